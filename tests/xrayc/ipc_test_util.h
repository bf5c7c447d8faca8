// Test helpers for the socket layer and the progress link: a free loopback port, and a plain
// client that splits what it receives at the NUL bytes, as a graphical client does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/xrayc/ends_within.h"

namespace ipctest {

using Clock = std::chrono::steady_clock;

// Seconds a client waits for the server before it gives up.
constexpr double kWait = static_cast<double>(testutil::kPatience.count());

inline double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A loopback port that nobody listens on just now.
inline int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);
    return ntohs(sa.sin_port);
}

class NulClient {
  public:
    NulClient() = default;
    NulClient(const NulClient&) = delete;
    NulClient& operator=(const NulClient&) = delete;
    ~NulClient() { close(); }

    // Retries until the wait runs out; rcvbuf > 0 shrinks the receive buffer first.
    bool connectTo(int port, const char* address = "127.0.0.1", double wait = kWait,
                   int rcvbuf = 0) {
        const auto t = Clock::now();
        do {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (rcvbuf > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address, &sa.sin_addr);
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
            close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (secondsSince(t) < wait);
        return false;
    }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    // The next n messages without their NULs; fewer when the wait runs out or the stream ends.
    std::vector<std::string> read(size_t n, double wait = kWait) {
        std::vector<std::string> out;
        const auto t = Clock::now();
        while (out.size() < n) {
            const size_t nul = m_pending.find('\0');
            if (nul != std::string::npos) {
                out.push_back(m_pending.substr(0, nul));
                m_pending.erase(0, nul + 1);
                continue;
            }
            if (m_bEnded || !fill(wait - secondsSince(t))) break;
        }
        return out;
    }

    // Every whole message until the server ends the stream; an unfinished last one in *rest.
    std::vector<std::string> readToEnd(double wait, std::string* rest) {
        std::vector<std::string> out = read(static_cast<size_t>(-1), wait);
        *rest = m_pending;
        return out;
    }

    bool ended() const { return m_bEnded; }

  private:
    bool fill(double wait) {
        if (wait <= 0.0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait * 1000.0)) <= 0) return false;
        char buf[65536];
        const ssize_t got = ::recv(m_fd, buf, sizeof buf, 0);
        if (got <= 0) {
            m_bEnded = true;
            return false;
        }
        m_pending.append(buf, static_cast<size_t>(got));
        return true;
    }

    int m_fd = -1;
    std::string m_pending;
    bool m_bEnded = false;
};

}  // namespace ipctest
