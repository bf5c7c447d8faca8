#include "console/ansi_lib.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "console/kbd_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace {

constexpr double kReplyWait = 5.0;  // seconds the terminal has to answer the query
constexpr int kDefaultRows = 24;
constexpr int kDefaultCols = 80;

std::string num(int n) {
    if (n < 0) n = 0;
    if (n > 999) n = 999;
    std::string s;
    xrayc::strFromI(n, &s, 3, 10, '0', false);
    return s;
}

// The module's state: whether the console is plain, written by ansiSetPlain, read from any
// thread.
struct AnsiState {
    std::atomic<bool> bPlain{false};
};
AnsiState s_ansi;

// Every sequence goes out here, and none on a plain console.
void seq(const std::string& s) {
    if (s_ansi.bPlain.load()) return;
    std::fputs(s.c_str(), stdout);
}

// Non-canonical input without echo for the lifetime of the object, so that the terminal's
// reply, which has no line end, is delivered at once and not shown.
class RawInput {
  public:
    RawInput() {
        if (::tcgetattr(0, &m_saved) != 0) return;
        termios raw = m_saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        m_bOk = ::tcsetattr(0, TCSANOW, &raw) == 0;
    }
    ~RawInput() {
        if (m_bOk) ::tcsetattr(0, TCSANOW, &m_saved);
    }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

  private:
    termios m_saved{};
    bool m_bOk = false;
};

// A number of the terminal's reply; 0 when it is none or beyond an int.
int replyNumber(const std::string& text) {
    int v = 0;
    return xrayc::strToIChecked(text, &v, 10) == 0 ? v : 0;
}

// Asks for the cursor position; true when a whole reply came.
bool queryCursor(int* irow, int* icol) {
    *irow = 1;
    *icol = 1;
    if (s_ansi.bPlain.load() || !::isatty(0) || !::isatty(1)) return false;
    RawInput raw;
    seq("\33[6n");
    std::fflush(stdout);
    std::string row, col;
    std::string* target = &row;
    int nSeen = 0;  // characters of the reply so far, the ESC counted as the first
    const double start = xrayc::timSecnds(0.0);
    for (;;) {
        const double left = kReplyWait - xrayc::timSecnds(start);
        if (left <= 0.0) return false;
        pollfd p{0, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000.0)));
        if (r <= 0) continue;  // time-out or a signal: the clock decides
        const int c = kbdPoll();
        if (xrayc::timSecnds(start) > kReplyWait) return false;
        if (c == KBD_EMPTY) {
            // readable yet nothing to read: the terminal has gone
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
            continue;
        }
        const int ch = c & 0x7f;
        if (nSeen == 0) {
            if (ch == 27) nSeen = 1;
            continue;
        }
        if (++nSeen == 2) continue;  // the "[" after the ESC
        if (ch == 'R') {
            *irow = replyNumber(row);
            *icol = replyNumber(col);
            return true;
        }
        if (ch == ';')
            target = &col;
        else
            target->push_back(static_cast<char>(ch));
    }
}

}  // namespace

void ansiSetPlain(bool bPlain) {
    s_ansi.bPlain = bPlain;
}

void ansiPutS(const std::string& s, bool bNewLine) {
    if (bNewLine)
        std::puts(s.c_str());
    else
        std::fputs(s.c_str(), stdout);
}

void ansiEraseL() {
    seq("\33[0K");
}
void ansiReset() {
    seq("\33[0m");
}
void ansiReverse() {
    seq("\33[7m");
}
void ansiBlink() {
    seq("\33[5m");
}
void ansiULine() {
    seq("\33[4m");
}
void ansiBold() {
    seq("\33[1m");
}
void ansiCurSav() {
    seq("\33"
        "7");
}
void ansiCurRes() {
    seq("\33"
        "8");
}
void ansiHome() {
    seq("\33[1;1H");
}
void ansiClear() {
    seq("\33[2J");
}

void ansiEraseD(int n) {
    seq(n > 1 ? "\33[2J" : n == 1 ? "\33[1J" : "\33[0J");
}
void ansiAttr(int iattr) {
    seq("\33[" + num(iattr) + "m");
}
void ansiEraseCol(int i) {
    seq("\33[>" + num(i) + "m");
}
void ansiBackCol(int i) {
    seq("\33[=" + num(i) + "m");
}
void ansiCharCol(int i) {
    seq("\33[<" + num(i) + "m");
}
void ansiBorders(int i, int j) {
    seq("\33[" + num(i) + ";" + num(j) + "r");
}
void ansiScrDown(int i) {
    seq("\33[" + num(i) + "t");
}
void ansiCurHVP(int iy, int ix) {
    seq("\33[" + num(iy) + ";" + num(ix) + "H");
}
void ansiCurUp(int nlines) {
    seq("\33[" + num(nlines) + "A");
}
void ansiCurDn(int nlines) {
    seq("\33[" + num(nlines) + "B");
}
void ansiCurRt(int ncols) {
    seq("\33[" + num(ncols) + "C");
}
void ansiCurLt(int ncols) {
    seq("\33[" + num(ncols) + "D");
}

void ansiCurGet(int* irow, int* icol) {
    queryCursor(irow, icol);
}

void ansiCrtSize(int* nrows, int* ncols) {
    *nrows = kDefaultRows;
    *ncols = kDefaultCols;
    if (!::isatty(0) || !::isatty(1)) return;
    ansiCurSav();
    ansiCurHVP(999, 999);
    int r = 1, c = 1;
    const bool answered = queryCursor(&r, &c);
    ansiCurRes();
    std::fflush(stdout);
    if (answered) {
        *nrows = r;
        *ncols = c;
    }
}
