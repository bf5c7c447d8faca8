// Test helper: a program driven by keys typed into a real terminal (a private tmux server).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/xrayc/ends_within.h"

// The whole standard output of a shell command.
inline std::string runCapture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

inline bool haveTmux() {
    return std::system("tmux -V >/dev/null 2>&1") == 0;
}

// One detached session of 100x40 running a shell command. The server's socket lives in the
// given directory, so nothing is shared with other runs; the server is killed on destruction.
class TmuxSession {
  public:
    TmuxSession(const std::filesystem::path& dir, const std::string& command)
        : m_tmux("tmux -S '" + (dir / "tmux.sock").string() + "'") {
        m_started = std::system((m_tmux + " -f /dev/null new-session -d -s t -x 100 -y 40 '" +
                                 command + "'")
                                    .c_str()) == 0;
    }
    ~TmuxSession() { kill(); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return m_started; }

    std::string screen() const { return runCapture(m_tmux + " capture-pane -p -t t 2>/dev/null"); }

    // True once the text shows on the screen, false when it has not shown within the patience.
    bool waitFor(const std::string& text) const {
        return testutil::pollUntil([&] { return screen().find(text) != std::string::npos; },
                                   std::chrono::milliseconds(50));
    }

    // Types the keys followed by ENTER.
    void keys(const std::string& k) const {
        EXPECT_EQ(std::system((m_tmux + " send-keys -t t '" + k + "' Enter").c_str()), 0) << k;
    }

    // Presses one key as tmux names it ("C-c"), without ENTER.
    void press(const std::string& key) const {
        EXPECT_EQ(std::system((m_tmux + " send-keys -t t " + key).c_str()), 0) << key;
    }

    void kill() {
        if (!m_started) return;
        m_started = false;
        const int rc = std::system((m_tmux + " kill-server 2>/dev/null").c_str());
        (void)rc;  // the server ends by itself once its only program has exited
    }

  private:
    std::string m_tmux;
    bool m_started = false;
};
