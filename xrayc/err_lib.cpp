// Errors of the in-house library and the one store of the last error raised. The module's state
// is one record, ErrState, made on first use: XCErr::storeLast writes it, under its lock.
#include "xrayc/err_lib.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "xrayc/dbg_lib.h"

namespace xrayc {

namespace {

struct ErrState {
    XCErr LastXCErr;  // the last error raised, in any thread (errGetLastXCErr)
};

// Made on first use so that errors raised during static initialisation find it.
ErrState& errState() {
    static ErrState s;
    return s;
}

XCErr& lastErr() {
    return errState().LastXCErr;
}

// The store is written from any thread of any program, opened or not; a mutex that exists for
// the whole life of the process (its destructor is trivial) guards it from the first error on,
// outside the record.
std::mutex& lastErrMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

XCErr::XCErr(int ifacil, int ier, const std::string& message, const std::string& facility,
             int lineno, int idbglevel) {
    set(ifacil, ier, message, facility, lineno, idbglevel);
}

XCErr::XCErr(const XCErr& other)
    : std::exception(other),
      m_msg(other.m_msg),
      m_module(other.m_module),
      m_err(other.m_err),
      m_line(other.m_line),
      m_bNoMemory(other.m_bNoMemory),
      m_what(other.m_what) {}

XCErr& XCErr::operator=(const XCErr& other) {
    if (this != &other) {
        m_msg = other.m_msg;
        m_module = other.m_module;
        m_err = other.m_err;
        m_line = other.m_line;
        m_bNoMemory = other.m_bNoMemory;
        m_what = other.m_what;
    }
    return *this;
}

XCErr::~XCErr() = default;

void XCErr::compose() {
    m_what.clear();
    if (!m_module.empty()) {
        m_what = m_module;
        if (m_line > 0) {
            m_what += ':';
            m_what += std::to_string(m_line);
        }
        m_what += ' ';
    }
    if (!m_msg.empty())
        m_what += m_msg;
    else
        m_what += std::exception::what();
}

void XCErr::report(int idbglevel) const {
    if (dbgGetLevel() >= idbglevel) dbgStream() << m_what << endd;
}

void XCErr::storeLast() const {
    XCErr& last = lastErr();
    if (&last == this) return;
    std::lock_guard<std::mutex> lock(lastErrMutex());
    last = *this;
}

int XCErr::set(int ifacil, int ier, const std::string& message, const std::string& facility,
               int lineno, int idbglevel) {
    m_err = static_cast<int>(static_cast<unsigned>(ifacil) << 16) | ier;
    m_module = facility;
    m_line = lineno;
    m_msg = message;
    m_bNoMemory = false;
    compose();
    report(idbglevel);
    if (m_err == 0) return 0;
    storeLast();
    return m_err;
}

int XCErr::set(const std::string& facility, int lineno, int idbglevel) {
    const int e = errno;  // read before anything below can change it
    const int rc = set(0, e, std::system_category().message(e), facility, lineno, idbglevel);
    if (e == ENOMEM) setNoMemory();
    return rc;
}

int XCErr::set(const std::exception& e, const std::string& facility, int lineno, int idbglevel) {
    const int rc = set(0, -9999, e.what(), facility, lineno, idbglevel);
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) setNoMemory();
    return rc;
}

void XCErr::setNoMemory() {
    m_bNoMemory = true;
    if (m_err != 0) storeLast();
}

void XCErr::setMessage(const std::string& message, int lineno, int idbglevel) {
    m_msg = message;
    if (lineno >= 0) m_line = lineno;
    compose();
    report(idbglevel);
    if (m_err != 0) storeLast();
}

void XCErr::appMessage(const std::string& more) {
    setMessage(m_msg + more, -1, 2147483647);
}

void XCErr::clear() {
    set(0, 0, std::string(), std::string(), -1, 2147483647);
}

int XCErr::get(std::string* s) const {
    if (s) *s = m_what;
    return m_err;
}

const char* XCErr::what() const noexcept {
    return m_what.c_str();
}

// The last error's lock is made on first use and outlives rundown, so opening and closing have
// nothing left to create or destroy; workers still raising errors at exit stay safe.
void errLibOpen() {
    lastErrMutex();
}

int errLibClose() {
    return 0;
}

std::string errNoMemoryText(const std::string& command) {
    return "out of memory while running " + command;
}

XCErr* errGetLastXCErr() {
    return &lastErr();
}

}  // namespace xrayc
