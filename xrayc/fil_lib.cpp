#include "xrayc/fil_lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "xrayc/fnm_lib.h"
#include "xrayc/sig_lib.h"

namespace xrayc {

namespace {

const std::string Facility = "FIL";
constexpr int kFacilityNumber = 2030;
constexpr int iDbgLevel = 1000;
// How much of a line longer than the caller's buffer is skipped to find its end: a line feed may
// never come, and the count must not overflow.
constexpr long long kSkipMax = 1LL << 20;

class FilErr : public XCErr {
  public:
    FilErr(int ier, int lineno, const std::string& message)
        : XCErr(kFacilityNumber, ier, message, Facility, lineno, iDbgLevel) {}
};

class FilErrNewName : public FilErr {
  public:
    FilErrNewName(int lineno, const std::string& name)
        : FilErr(1, lineno,
                 "Rename file returned EACCES (new name already exists, or bad path): ") {
        appMessage(name);
    }
};

class FilErrOldName : public FilErr {
  public:
    FilErrOldName(int lineno, const std::string& name)
        : FilErr(2, lineno, "Rename file returned ENOENT (old name doesn't exist, or bad path): ") {
        appMessage(name);
    }
};

class FilErrBadName : public FilErr {
  public:
    FilErrBadName(int lineno, const std::string& detail)
        : FilErr(3, lineno,
                 "Rename file returned EINVAL (invalid name, or read-only destination already "
                 "exists): ") {
        appMessage(detail);
    }
};

class FilErrDelAccess : public FilErr {
  public:
    FilErrDelAccess(int lineno, const std::string& name)
        : FilErr(4, lineno, "Remove file returned EACCES (file may be read-only): ") {
        appMessage(name);
    }
};

class FilErrDelNoEnt : public FilErr {
  public:
    FilErrDelNoEnt(int lineno, const std::string& name)
        : FilErr(5, lineno,
                 "Remove file returned ENOENT (file doesn't exist or is a directory): ") {
        appMessage(name);
    }
};

class FilErrNoDel : public FilErr {
  public:
    FilErrNoDel(int lineno, const std::string& name)
        : FilErr(6, lineno, "Could not remove file; file may be in use: ") {
        appMessage(name);
    }
};

std::string translate(const std::string& sBase, const std::string& sDflt) {
    std::string t;
    fnmTranslate(sBase, sDflt, &t);
    return t;
}

// Whether the existing file st describes may be opened for appending. Only a regular file is
// opened to learn it (never waited on, never created): the permissions do not tell everything,
// a file system's own files refuse writers whatever their mode. A folder never may.
bool appendable(const std::string& name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

XCFile::XCFile() : m_ref_p(new Stream) {}

XCFile::XCFile(const std::string& sBase, const std::string& sDflt, const std::string& sMode)
    : m_ref_p(new Stream) {
    open(sBase, sDflt, sMode);
}

XCFile::XCFile(const std::string& sBase, const std::string& sMode) : m_ref_p(new Stream) {
    open(sBase, std::string(), sMode);
}

XCFile::XCFile(const XCFile& other)
    : m_ref_p(other.m_ref_p), m_xer(other.m_xer), m_opened_name(other.m_opened_name) {
    ++m_ref_p->m_ref;
}

XCFile& XCFile::operator=(const XCFile& other) {
    if (this == &other || m_ref_p == other.m_ref_p) return *this;
    ++other.m_ref_p->m_ref;
    // What this object held is let go like at destruction, so nothing leaks.
    release();
    m_ref_p = other.m_ref_p;
    m_xer = other.m_xer;
    m_opened_name = other.m_opened_name;
    return *this;
}

XCFile::~XCFile() {
    release();
}

void XCFile::release() {
    if (--m_ref_p->m_ref == 0) {
        if (m_ref_p->m_fp) std::fclose(m_ref_p->m_fp);
        delete m_ref_p;
    }
    m_ref_p = nullptr;
}

std::FILE* XCFile::getFp() const {
    return m_ref_p->m_fp;
}

int XCFile::begin() {
    if (m_xer.testErr()) m_xer.clear();
    errno = 0;
    return 0;
}

int XCFile::failed(int line) {
    // A failure must never read as success, even where the library left errno alone.
    if (errno == 0) errno = EIO;
    const int e = errno;
    m_xer.set(Facility, line, iDbgLevel);
    return e;
}

void XCFile::freshStream() {
    if (!m_ref_p->m_fp) return;
    // Reopening gives this object a stream of its own; copies keep the old one, and a stream
    // nobody else holds is closed instead of leaked.
    if (m_ref_p->m_ref > 1) {
        --m_ref_p->m_ref;
        m_ref_p = new Stream;
    } else {
        std::fclose(m_ref_p->m_fp);
        m_ref_p->m_fp = nullptr;
    }
}

int XCFile::open(const std::string& sBase, const std::string& sDflt, const std::string& sMode) {
    begin();
    m_opened_name = translate(sBase, sDflt);
    freshStream();
    errno = 0;
    m_ref_p->m_unended = false;
    m_ref_p->m_fp = std::fopen(m_opened_name.c_str(), sMode.c_str());
    if (!m_ref_p->m_fp) return failed(__LINE__);
    return 0;
}

int XCFile::open(const std::string& sBase, const std::string& sMode) {
    return open(sBase, std::string(), sMode);
}

int XCFile::openNoFollow(const std::string& sBase, const std::string& sDflt,
                         const std::string& sMode) {
    begin();
    if (sMode.empty() || (sMode[0] != 'w' && sMode[0] != 'a')) {
        errno = EINVAL;
        return failed(__LINE__);
    }
    const bool update = sMode.find('+') != std::string::npos;
    const int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | (update ? O_RDWR : O_WRONLY) |
                      (sMode[0] == 'w' ? O_TRUNC : O_APPEND);
    const std::string name = translate(sBase, sDflt);
    errno = 0;
    const int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0) return failed(__LINE__);
    std::FILE* fp = ::fdopen(fd, sMode.c_str());
    if (fp == nullptr) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return failed(__LINE__);
    }
    freshStream();
    m_ref_p->m_unended = false;
    m_ref_p->m_fp = fp;
    m_opened_name = name;
    return 0;
}

int XCFile::close() {
    begin();
    std::FILE* fp = m_ref_p->m_fp;
    if (!fp) return 0;
    m_ref_p->m_fp = nullptr;
    m_opened_name.clear();
    if (std::fclose(fp) != 0) return failed(__LINE__);
    return 0;
}

int XCFile::getline(char* p, int n) {
    begin();
    std::FILE* fp = m_ref_p->m_fp;
    if (!fp) {
        errno = EBADF;
        return failed(__LINE__);
    }
    if (n <= 0) return 0;
    if (n == 1) {
        p[0] = '\0';
        return 0;
    }
    if (!std::fgets(p, n, fp)) {
        p[0] = '\0';
        if (std::ferror(fp)) return failed(__LINE__);
        return -1;
    }
    return 0;
}

int XCFile::getlineXc(char* line, int n, int* nret, bool bDi, const std::vector<int>* field_list) {
    begin();
    if (nret) *nret = 0;
    if (n <= 0) return 0;
    std::FILE* fp = m_ref_p->m_fp;
    if (!fp) {
        line[0] = '\0';
        errno = EBADF;
        return failed(__LINE__);
    }
    const int room = n - 1;
    if (m_ref_p->m_unended) {
        line[0] = '\0';
        return unended(room, false);
    }
    int len = 0;        // characters stored
    int nchars = 0;     // characters of the line read
    size_t field = 0;   // next entry of the field list
    bool any = false;   // anything of this line read, line feed included
    bool full = false;  // buffer filled before the end of the line
    int c;
    for (;;) {
        if (len >= room) {
            full = true;
            break;
        }
        c = getc_unlocked(fp);
        if (c == EOF) break;
        any = true;
        if (c == '\n') break;
        line[len++] = static_cast<char>(c);
        ++nchars;
        if (field_list && field < field_list->size() && nchars == (*field_list)[field]) {
            ++field;
            if (len < room) line[len++] = ' ';
        }
    }
    line[len] = '\0';
    bool cut = false;  // characters of the line were thrown away
    if (full) {
        // Skip the rest of the line so that the next call starts on the next one, but only so
        // far: a line feed may never come (a device, a pipe, a huge file).
        long long skipped = 0;
        bool crOnly = true;  // all that was skipped is one carriage return
        bool ended = false;
        while (skipped < kSkipMax && (c = getc_unlocked(fp)) != EOF) {
            any = true;
            if (c == '\n') {
                ended = true;
                break;
            }
            crOnly = ++skipped == 1 && c == '\r';
        }
        if (!ended && skipped >= kSkipMax) {
            // at the bound exactly, the line's end may be the very next character
            c = getc_unlocked(fp);
            if (c == '\n' || c == EOF) ended = true;
        }
        if (!ended && skipped >= kSkipMax) {
            // what follows is the middle of that line: nothing more of the file is a line
            m_ref_p->m_unended = true;
            if (nret) *nret = len;
            return unended(room, true);
        }
        // with bDi the carriage return that ends a DOS line would have been removed anyway
        cut = skipped > 0 && !(bDi && crOnly);
    }
    if (std::ferror(fp)) {
        if (nret) *nret = len;
        return failed(__LINE__);
    }
    if (!any) return -1;
    if (bDi && len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    if (nret) *nret = len;
    if (cut) {
        // A line cut short must never read as the whole line: the caller refuses it, naming
        // its file and line, and the next call still starts on the next line.
        errno = EOVERFLOW;
        m_xer.set(0, EOVERFLOW, "line longer than " + std::to_string(room) + " characters",
                  Facility, __LINE__, iDbgLevel);
        return EOVERFLOW;
    }
    return 0;
}

int XCFile::unended(int room, bool first) {
    errno = EOVERFLOW;
    const std::string skip = std::to_string(kSkipMax);
    m_xer.set(0, EOVERFLOW,
              first ? "line longer than " + std::to_string(room) +
                          " characters and not ended within " + skip +
                          " more: the file is read no further"
                    : "a line before was not ended within " + skip +
                          " characters: the file is read no further",
              Facility, __LINE__, iDbgLevel);
    return EOVERFLOW;
}

int XCFile::puts(const char* p) {
    begin();
    std::FILE* fp = m_ref_p->m_fp;
    if (!fp) {
        errno = EBADF;
        return failed(__LINE__);
    }
    if (std::fputs(p, fp) == EOF) return failed(__LINE__);
    return 0;
}

int XCFile::read(void* p, int n, int* nret) {
    begin();
    std::FILE* fp = m_ref_p->m_fp;
    if (!fp) {
        if (nret) *nret = 0;
        errno = EBADF;
        return failed(__LINE__);
    }
    if (n <= 0) {
        if (nret) *nret = 0;
        return 0;
    }
    const size_t got = std::fread(p, 1, static_cast<size_t>(n), fp);
    if (got < static_cast<size_t>(n) && std::ferror(fp)) {
        if (nret) *nret = static_cast<int>(got);
        return failed(__LINE__);
    }
    if (got == 0) {
        if (nret) *nret = -1;
        return -1;
    }
    if (nret) *nret = static_cast<int>(got);
    return 0;
}

int XCFile::write(const void* p, int n, int* nret) {
    begin();
    std::FILE* fp = m_ref_p->m_fp;
    if (!fp) {
        if (nret) *nret = 0;
        errno = EBADF;
        return failed(__LINE__);
    }
    if (n <= 0) {
        if (nret) *nret = 0;
        return 0;
    }
    const size_t put = std::fwrite(p, 1, static_cast<size_t>(n), fp);
    if (nret) *nret = static_cast<int>(put);
    if (put < static_cast<size_t>(n)) return failed(__LINE__);
    return 0;
}

int XCFile::seek(long n, seekmode mode) {
    begin();
    std::FILE* fp = m_ref_p->m_fp;
    if (!fp) {
        errno = EBADF;
        return failed(__LINE__);
    }
    const int whence = mode == beg ? SEEK_SET : mode == cur ? SEEK_CUR : SEEK_END;
    if (std::fseek(fp, n, whence) != 0) return failed(__LINE__);
    m_ref_p->m_unended = false;  // the caller chose where the lines start again
    return 0;
}

bool XCFile::eof() const {
    return m_ref_p->m_fp && std::feof(m_ref_p->m_fp);
}

bool XCFile::fail() const {
    return m_xer.testErr() || eof();
}

bool filExists(const std::string& file, const std::string& dflt, bool* isReadOnly) {
    const std::string name = translate(file, dflt);
    if (isReadOnly) *isReadOnly = false;
    // Asked of the file system, never by opening: an open waits on a pipe without a writer,
    // and may take the only opening a writer gives.
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return false;
    if (isReadOnly) *isReadOnly = !appendable(name, st);
    return true;
}

namespace {

std::string kindOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "a device";
}

}  // namespace

std::string filSpecialKind(const std::string& file, const std::string& dflt) {
    struct stat st {};
    const std::string name = translate(file, dflt);
    return ::stat(name.c_str(), &st) == 0 ? kindOf(st) : std::string();
}

std::string filSpecialKind(const XCFile& f) {
    struct stat st {};
    std::FILE* fp = f.getFp();
    return fp != nullptr && ::fstat(::fileno(fp), &st) == 0 ? kindOf(st) : std::string();
}

int filDelete(const std::string& file, const std::string& dflt, bool bNoExc) {
    const std::string name = translate(file, dflt);
    // unlink, not remove: this deletes files, never (empty) directories
    if (::unlink(name.c_str()) == 0) return 0;
    const int e = errno;
    if (bNoExc) return -1;
    if (e == EACCES) throw FilErrDelAccess(__LINE__, name);
    if (e == ENOENT) throw FilErrDelNoEnt(__LINE__, name);
    throw FilErrNoDel(__LINE__, name);
}

int filRename(const std::string& file, const std::string& dflt, const std::string& newfile,
              const std::string& newdflt, bool bNoExc) {
    const std::string oldName = translate(file, dflt);
    const std::string newName = translate(newfile, newdflt);
    if (std::rename(oldName.c_str(), newName.c_str()) == 0) return 0;
    const int e = errno;
    if (bNoExc) return -1;
    if (e == EACCES) throw FilErrNewName(__LINE__, newName);
    if (e == ENOENT) throw FilErrOldName(__LINE__, oldName);
    throw FilErrBadName(__LINE__, oldName + " -> " + newName);
}

int filCanCreate(const std::string& file, const std::string& dflt) {
    const std::string name = translate(file, dflt);
    if (name.empty()) return ENOENT;
    if (name.size() >= PATH_MAX) return ENAMETOOLONG;
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return 0;
    }
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : name.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf.empty()) return EISDIR;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (max > 0 && leaf.size() > static_cast<size_t>(max)) return ENAMETOOLONG;
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return errno;
    return 0;
}

namespace {

constexpr int kTempTries = 100;  // unique names tried for a temporary before giving up

std::string errText(int e) {
    return std::system_category().message(e);
}

// The folder of a file's name, whole: a relative one with the current folder before it.
std::string folderOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash);
    if (slash == 0) dir = "/";
    if (!dir.empty() && dir[0] == '/') return dir;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return dir.empty() ? "." : dir;
    return dir.empty() ? std::string(cwd) : std::string(cwd) + "/" + dir;
}

}  // namespace

int filCreateUnique(const std::function<std::string()>& nextName,
                    const std::function<int(const std::string&)>& make, SigTemp* held,
                    std::string* why) {
    std::string name;
    for (int attempt = 1;; ++attempt) {
        name = nextName();
        // O_EXCL: a link at the name is taken as a file there and never followed
        const int rc =
            make ? held->create(name, [&] { return make(name); }) : held->createEmpty(name);
        if (rc == 0) return 0;
        if (rc != EEXIST || attempt >= kTempTries) {
            if (why)
                *why = "Can't create a temporary file in folder " + folderOf(name) + ": " +
                       errText(rc) +
                       (rc == EEXIST ? " (" + std::to_string(attempt) + " names tried)"
                                     : " (" + name + ")");
            return rc;
        }
    }
}

int XCTempFile::open(const std::string& target, const std::string& dflt, bool bBinary,
                     std::string* why, bool bUpdate) {
    abandon();
    m_target = translate(target, dflt);
    // what the rename at the end would meet fails the open, before anything is written
    if (const int rc = filCanCreate(m_target); rc != 0) {
        if (why) *why = errText(rc) + ": " + m_target;
        return rc;
    }
    // Beside the target: the rename then stays within one directory and replaces the target
    // in one step.
    const size_t slash = m_target.rfind('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : m_target.substr(0, slash + 1);
    // "x": never take over a file some other process is writing
    const std::string mode = std::string(bBinary ? "wb" : "w") + (bUpdate ? "+x" : "x");
    const int rc = filCreateUnique(
        [&] {
            std::string uniq;
            return dir + fnmUniq("zentaTemp.tmp", &uniq);
        },
        [&](const std::string& name) { return m_file.open(name, "", mode); }, &m_held, why);
    if (rc != 0) return rc;
    m_temp = m_held.name();
    // Only a regular file in the target's place hands its mode on. Anything else (a device, a
    // pipe, a link, which the rename replaces rather than writes through) leaves the mode the
    // umask gave: a link to /dev/full must not make a world-writable result.
    struct stat st {};
    if (::lstat(m_target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        (void)::fchmod(::fileno(m_file.getFp()), st.st_mode & 07777);
    // Writers that record their file's name (a frame's FILENAM item) record the target's.
    m_file.m_opened_name = m_target;
    return 0;
}

std::string XCTempFile::failure(int e) {
    m_err = e > 0 ? e : EIO;
    return errText(m_err);
}

std::string XCTempFile::flushReason() {
    if (m_temp.empty()) return failure(EBADF);
    if (m_bClosed) return {};
    std::FILE* fp = m_file.getFp();
    if (fp == nullptr) return failure(EIO);
    if (std::ferror(fp)) {
        // the reason the write that failed was given: kept by the file, or, for a write made
        // on the stream itself, met again by the flush of what it left
        int e = m_file.getLastError();
        if (e <= 0 || e >= 65536) {
            errno = 0;
            e = std::fflush(fp) != 0 ? errno : 0;
        }
        return failure(e);
    }
    // buffered data reaches the system here, so a full disk shows before the rename
    if (std::fflush(fp) != 0) return failure(errno);
    return {};
}

std::string XCTempFile::closeReason() {
    if (m_bClosed) return {};
    std::string reason;
    std::FILE* fp = m_file.getFp();
    if (fp == nullptr)
        reason = failure(EIO);
    else if (::fsync(::fileno(fp)) != 0 && errno != EINVAL && errno != ENOTSUP)
        reason = failure(errno);
    if (m_file.close() != 0 && reason.empty()) {
        const int e = m_file.getLastError();
        (void)failure(e > 0 && e < 65536 ? e : EIO);
        reason = m_file.getLastErrAsExc().what();
    }
    return reason;
}

std::string XCTempFile::finishReason() {
    std::string reason = closeReason();
    // an interrupt comes before the rename, which then never happens, or after it
    if (reason.empty()) {
        const int e = sigUninterrupted(
            [this] { return std::rename(m_temp.c_str(), m_target.c_str()) != 0 ? errno : 0; });
        if (e != 0) reason = failure(e);
    }
    return reason;
}

int XCTempFile::settled(const std::string& reason, std::string* why) {
    if (reason.empty()) {
        forget();
        return 0;
    }
    abandon();
    if (why) *why = reason;
    return m_err != 0 ? m_err : EIO;
}

namespace {
// The module's one setting, no record: start-up sets it while any writer's thread reads it,
// lock-free.
std::atomic<PFFILCOMMITCHECK> mCommitCheck{nullptr};
}  // namespace

std::string XCTempFile::commitRefusal() {
    const PFFILCOMMITCHECK check = mCommitCheck.load();
    std::string why;
    if (check == nullptr) return why;
    const int e = check(&why);
    if (e == 0) return {};
    m_err = e;
    return why;
}

void filSetCommitCheck(PFFILCOMMITCHECK pf) {
    mCommitCheck = pf;
}

std::string XCTempFile::commitReason() {
    // asked again for a file flushed earlier (a held one, one of a set): the check may have
    // turned since, and what it refuses is never put in place
    std::string reason = commitRefusal();
    if (reason.empty()) reason = flushReason();
    return reason.empty() ? finishReason() : reason;
}

int XCTempFile::flush(std::string* why) {
    m_err = 0;
    std::string reason = commitRefusal();
    if (reason.empty()) reason = flushReason();
    if (reason.empty()) reason = closeReason();
    if (reason.empty()) {
        m_bClosed = true;
        return 0;
    }
    if (why) *why = reason;
    return m_err;
}

int XCTempFile::commit(std::string* why) {
    m_err = 0;
    return settled(commitReason(), why);
}

int XCTempFile::commitNew(const std::string& name, std::string* why) {
    m_err = 0;
    std::string reason = commitRefusal();
    if (reason.empty()) reason = flushReason();
    if (reason.empty()) reason = closeReason();
    // a second link to the temporary takes the name only where none is: link never replaces
    if (reason.empty()) {
        const int e = sigUninterrupted(
            [this, &name] { return ::link(m_temp.c_str(), name.c_str()) != 0 ? errno : 0; });
        if (e != 0) reason = failure(e) + ": " + name;
    }
    if (reason.empty()) (void)std::remove(m_temp.c_str());
    return settled(reason, why);
}

XCTempFile& XCLateCommit::temp() {
    drop();
    return m_tf;
}

namespace {

// What a late writer raised, as the reason its commit failed.
std::string writeReason(const std::function<void(XCFile&)>& write, XCFile& f) {
    try {
        write(f);
        return {};
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error while writing";
    }
}

}  // namespace

void XCLateCommit::startWriting(std::function<void(XCFile&)> write, bool bHold) {
    (void)settle();  // a thread still joinable cannot be replaced
    m_reason.clear();
    m_tf.m_err = 0;
    m_state = State::writing;
    auto run = [this, bHold, w = std::move(write)] {
        // nothing may leave the thread, which would end the process: a commit that runs out
        // of memory (its reasons are composed as text) fails as such
        try {
            std::string reason = writeReason(w, m_tf.file());
            if (reason.empty() && bHold && m_tf.flush(&reason) != 0 && reason.empty())
                reason = "write failed";
            m_reason = reason.empty() && !bHold ? m_tf.commitReason() : reason;
        } catch (const std::bad_alloc&) {
            m_tf.m_err = ENOMEM;
            m_reason = "out of memory";
        } catch (...) {
            m_tf.m_err = EIO;
            m_reason = "unknown error while committing";
        }
    };
    try {
        m_thread = std::thread(run);
    } catch (const std::system_error&) {
        run();  // no thread to be had: here, then
    }
}

int XCLateCommit::settle(std::string* why) {
    if (m_state != State::writing) return 0;
    if (m_thread.joinable()) m_thread.join();
    // only a held write stops flushed and closed: the temporary stays ours until commit() or
    // drop()
    if (m_reason.empty() && m_tf.m_bClosed) {
        m_state = State::held;
        return 0;
    }
    m_state = State::idle;
    return m_tf.settled(m_reason, why);
}

int XCLateCommit::commit(std::string* why) {
    if (const int rc = settle(why); rc != 0 || m_state != State::held) return rc;
    m_state = State::idle;
    return m_tf.commit(why);  // flushed and closed already: the check and the rename are left
}

void XCLateCommit::drop() {
    (void)settle();
    if (m_state != State::held) return;
    m_state = State::idle;
    m_tf.abandon();
}

void XCTempFile::abandon() {
    m_bClosed = false;
    if (m_temp.empty()) return;
    (void)m_file.close();
    (void)m_held.remove();
    m_temp.clear();
}

void XCTempFile::forget() {
    m_bClosed = false;
    m_held.release();
    m_temp.clear();
}

}  // namespace xrayc
