// Socket primitives of the client link: thin wrappers of the BSD socket calls that report
// success as 0 and failure as -1, leaving the system error number in errno.
#pragma once

#include <string>

namespace xrayc {

int ipcInit_p();
void ipcTerm_p();
int ipcGetLastError_p();

// IPv4 TCP socket with address reuse; *newsocket is -1 when none was made.
int ipcSocket_p(int* newsocket);
// sAddress is a dotted IPv4 address; empty binds the loopback interface only, "*" or
// "0.0.0.0" every interface. -2 when the address does not parse; -1 (EINVAL) for a port
// outside 0..65535.
int ipcBind_p(int s, int iPort, const std::string& sAddress = std::string());
int ipcListen_p(int s, int nMax);
int ipcAccept_p(int s, int* newsock);
int ipcSetConnectHost_p(const std::string& sHost);
int ipcConnect_p(int s, int iPort);
int ipcRecv_p(int s, char* buf, int nbytes);
// Blocking send without the broken-pipe signal: count sent, -2 for ESHUTDOWN, -1 otherwise.
int ipcSend_p(int s, const char* buf, int nbytes);
// As ipcSend_p, but never blocks: 0 when the socket cannot take a byte just now.
int ipcSendNoWait_p(int s, const char* buf, int nbytes);
// Waits up to iMsec milliseconds until s can take more bytes (or has failed, so that the next
// send reports why): 1 ready, 0 time-out, -1 when the poll itself failed.
int ipcWaitWriteable_p(int s, int iMsec);
void ipcClose_p(int s);
int ipcPollStatus_p(int s, int* readable, int* writeable, int* except);

}  // namespace xrayc
