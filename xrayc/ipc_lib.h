// TCP connections of the client link: IpcConnection holds one socket, XCIpc opens, accepts,
// writes, reads and closes them with polled time-outs.
#pragma once

#include <string>

namespace xrayc {

class IpcConnection {
  public:
    IpcConnection();
    ~IpcConnection();
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;

    // Creates the connection's socket; the connection stays closed.
    void attach(int iUserID);

    int ID() const { return m_ID; }
    bool isOpen() const { return m_bIsOpen; }
    void setID(int id) { m_ID = id; }
    void setOpen(bool b) { m_bIsOpen = b; }

  private:
    friend class XCIpc;
    int socket() const;  // -1 when no socket is attached
    void adopt(int s);   // takes over an accepted descriptor
    void drop();         // closes and forgets the socket

    void* m_pSysData = nullptr;  // owned int: the socket descriptor
    int m_ID = 0;
    bool m_bIsOpen = false;
    int m_iSeq;
};

class XCIpc {
  public:
    XCIpc();
    virtual ~XCIpc();
    XCIpc(const XCIpc&) = delete;
    XCIpc& operator=(const XCIpc&) = delete;

    virtual std::string getFacility() const;

    float getTimeout() const { return m_fTimeout; }
    float getGranularity() const { return m_fGranularity; }
    void setTimeout(float sec) { m_fTimeout = sec < 0.0f ? 0.0f : sec; }
    void setGranularity(float sec) { m_fGranularity = sec < 0.001f ? 0.001f : sec; }

    // sAddress: the interface to listen on; empty means loopback only, "*" every interface.
    void openServerConnection(IpcConnection* con, int iPort, int nMax, int ID,
                              const std::string& sAddress = std::string());
    bool acceptConnectionToServer(const IpcConnection& server, IpcConnection* newCon, int ID,
                                  float timeout, float granularity);
    // Sends all nbytes or drops the connection: a peer that cannot take them within the
    // time-out (default kDefaultWriteLimit when timeout is not above 0) is closed, so a
    // message is never left half-sent on an open connection. Returns nbytes, -1, or -2
    // (ESHUTDOWN before any byte went; the connection stays open).
    int write(IpcConnection* con, const char* buf, int nbytes, float timeout, float granularity);
    int read(IpcConnection* con, char* buf, int nbytes, float timeout, float granularity);
    void openClientConnection(IpcConnection* con, int iPort, const std::string& server,
                              float timeout, float granularity);
    void closeConnection(IpcConnection* con);

    static constexpr float kDefaultWriteLimit = 5.0f;

  protected:
    float m_fTimeout = 0.0f;
    float m_fGranularity = 0.25f;
    int m_iSeqNum;

  private:
    // The waiting rule of read and accept: true when input is ready within the time-out.
    bool waitForInput(const IpcConnection& con, float timeout, float granularity, const char* what);
};

}  // namespace xrayc
