// A small TCP server with a fixed number of client slots: listens on one port, takes waiting
// clients into free slots without blocking, and writes one buffer to every client. It never
// reads from its clients.
#pragma once

#include <string>
#include <vector>

#include "xrayc/ipc_lib.h"

namespace xrayc {

using IPCLIST = std::vector<IpcConnection*>;

class XCIpcServer : public XCIpc {
  public:
    XCIpcServer() = default;
    ~XCIpcServer() override;

    std::string getFacility() const override;

    // sAddress: the interface to listen on; empty means loopback only, "*" every interface.
    void open(int iPort, int nMax, int ID, float timeout, float granularity,
              const std::string& sAddress = std::string());
    int updateConnections(int maxAccept, int* iAddedAt, int ID, float timeout, float granularity);
    int writeMultiple(const char* buf, int nbytes, float timeout, float granularity, IPCLIST* list);
    void close();

    const IpcConnection* getConnection(int i) const { return m_connections[i]; }

  private:
    IPCLIST m_connections;
    IpcConnection m_listen;
    bool m_opened = false;
};

}  // namespace xrayc
