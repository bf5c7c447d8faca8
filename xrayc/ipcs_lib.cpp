/*
 * Keeps one listening socket and a fixed set of client slots that are made when the server opens.
 * Waiting clients are accepted into slots whose connection is closed, and one buffer can be
 * written to all slots or to a given list. A write that returns -1 closes its connection, which
 * frees the slot for a later client. Closing the server deletes the slots and allows a new open.
 */
#include "xrayc/ipcs_lib.h"

namespace xrayc {

// The list holds owning raw pointers, which the vector would not delete by itself.
XCIpcServer::~XCIpcServer() {
    close();
}

std::string XCIpcServer::getFacility() const {
    return "IPCS";
}

void XCIpcServer::open(int iPort, int nMax, int ID, float timeout, float granularity,
                       const std::string& sAddress) {
    if (m_opened) return;
    try {
        openServerConnection(&m_listen, iPort, nMax, ID, sAddress);
    } catch (...) {
        // release the socket of a failed open now, so that a later open can attach afresh
        m_listen.setOpen(true);
        // Takes effect only because the flag was just raised: closeConnection ignores a connection
        // not marked open.
        closeConnection(&m_listen);
        throw;
    }
    setTimeout(timeout);
    setGranularity(granularity);
    m_connections.reserve(static_cast<size_t>(nMax > 0 ? nMax : 0));
    for (int i = 0; i < nMax; ++i) m_connections.push_back(new IpcConnection);
    m_opened = true;
}

int XCIpcServer::updateConnections(int maxAccept, int* iAddedAt, int ID, float timeout,
                                   float granularity) {
    if (iAddedAt != nullptr) *iAddedAt = -1;
    if (!m_opened) return 0;
    int accepted = 0;
    bool first = true;
    for (int attempt = 0; attempt < maxAccept; ++attempt) {
        int slot = -1;
        for (size_t i = 0; i < m_connections.size(); ++i) {
            if (!m_connections[i]->isOpen()) {
                slot = static_cast<int>(i);
                break;
            }
        }
        if (slot < 0) break;
        if (first && iAddedAt != nullptr) *iAddedAt = slot;
        first = false;
        if (acceptConnectionToServer(m_listen, m_connections[slot], ID, timeout, granularity))
            ++accepted;
    }
    return accepted;
}

int XCIpcServer::writeMultiple(const char* buf, int nbytes, float timeout, float granularity,
                               IPCLIST* list) {
    // Free slots need no test here: write returns -1 for them and they are not counted.
    IPCLIST& cons = list != nullptr ? *list : m_connections;
    int reached = 0;
    for (IpcConnection* con : cons)
        if (write(con, buf, nbytes, timeout, granularity) > 0) ++reached;
    return reached;
}

void XCIpcServer::close() {
    if (!m_opened) return;
    closeConnection(&m_listen);
    for (IpcConnection* con : m_connections) delete con;
    m_connections.clear();
    m_opened = false;
}

}  // namespace xrayc
