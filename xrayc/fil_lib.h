// The system's buffered file: a standard I/O stream opened by a name that goes through
// logical-name translation. Operations never throw; each returns 0 or the system error
// number (reads -1 at end of file) and keeps the failure in the object. Copies share one
// stream through a reference count.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/sig_lib.h"

namespace xrayc {

class XCFile {
  public:
    enum seekmode { beg = 0, cur = 1, end = 2 };

    XCFile();
    XCFile(const std::string& sBase, const std::string& sDflt, const std::string& sMode);
    XCFile(const std::string& sBase, const std::string& sMode);
    XCFile(const XCFile& other);
    XCFile& operator=(const XCFile& other);
    ~XCFile();

    int open(const std::string& sBase, const std::string& sDflt, const std::string& sMode);
    int open(const std::string& sBase, const std::string& sMode);
    // As open for writing ("w", "w+", "a", "a+"), but a symbolic link at the name is not
    // followed (ELOOP): a file kept open under a name in a shared folder, such as a listing,
    // must not be steered elsewhere by a link another user planted there.
    int openNoFollow(const std::string& sBase, const std::string& sDflt, const std::string& sMode);
    int close();

    int getline(char* p, int n);
    // One line without its line feed, at most n - 1 characters. 0, -1 at end of file, or the
    // system error number; a longer line gives EOVERFLOW with its first n - 1 characters, and
    // the next call reads the line after it. A line whose end does not come within a bounded
    // skip (a device, a pipe that sends no line feed) gives EOVERFLOW too, and so does every
    // later call until the file is positioned again or reopened.
    int getlineXc(char* line, int n, int* nret, bool bDi,
                  const std::vector<int>* field_list = nullptr);
    int getlineDi(char* line, int n, int* nret = nullptr,
                  const std::vector<int>* field_list = nullptr) {
        return getlineXc(line, n, nret, true, field_list);
    }
    int getlineSk(char* line, int n, int* nret = nullptr,
                  const std::vector<int>* field_list = nullptr) {
        return getlineXc(line, n, nret, false, field_list);
    }
    int puts(const char* p);
    int puts(const std::string& s) { return puts(s.c_str()); }
    int read(void* p, int n, int* nret = nullptr);
    int write(const void* p, int n, int* nret = nullptr);
    int seek(long n, seekmode mode);

    bool eof() const;
    bool fail() const;
    bool operator!() const { return fail(); }

    int getLastError(std::string* s = nullptr) const { return m_xer.get(s); }
    const XCErr& getLastErrAsExc() const { return m_xer; }
    std::string getFilename() const { return m_opened_name; }
    std::FILE* getFp() const;

  private:
    // One per opened file, shared by all copies: closing through one copy closes the
    // stream for all of them instead of leaving the others a dangling handle.
    struct Stream {
        std::FILE* m_fp = nullptr;
        int m_ref = 1;
        bool m_unended = false;  // a line's end was not found: the stream is mid-line
    };

    void release();
    int begin();
    int failed(int line);
    // Closes the stream held, or leaves it to the copies that share it, before another opens.
    void freshStream();
    int unended(int room, bool first);

    Stream* m_ref_p;
    XCErr m_xer;
    std::string m_opened_name;

    friend class XCTempFile;  // a temporary is known by the name of the file it will become
};

// Whether the file (translated with dflt) is there, whether or not it may be read: a file the
// user may not read is still one that exists, to be refused by its reader with the reason, never
// taken for a missing one. *isReadOnly whether it may not be opened for appending. Asked without
// opening it for reading: a pipe or a device is never waited on, nor a writer's opening taken.
bool filExists(const std::string& file, const std::string& dflt = std::string(),
               bool* isReadOnly = nullptr);
// What a file is when it is no regular file: "a pipe", "a device", "a socket" or "a folder";
// empty for a regular file and for none. For the messages that refuse it where a file is read
// more than once or replaced.
std::string filSpecialKind(const std::string& file, const std::string& dflt = std::string());
// The same of an open file.
std::string filSpecialKind(const XCFile& f);
int filDelete(const std::string& file, const std::string& dflt = std::string(),
              bool bNoExc = false);
int filRename(const std::string& file, const std::string& dflt, const std::string& newfile,
              const std::string& newdflt, bool bNoExc = false);
// Whether a file of this name (translated with dflt) can be written: 0, or the system error
// number that writing it would meet at the end (a folder that is missing, is no folder or may
// not be written; a name too long; a folder in the file's place). An existing file that is
// neither a regular file nor a folder (a device, a pipe) is not judged here.
int filCanCreate(const std::string& file, const std::string& dflt = std::string());

// Makes a new file under the first of the names nextName gives (already translated) that no
// file has, exclusively: a name another file or a link holds is passed over, never written
// through. make(name) makes it (0 or the system error number, EEXIST when the name is taken; an
// empty make creates an empty file), and *held holds it from its create on, under held->name().
// A bounded number of names is tried. 0, or the system error number with the reason, naming the
// folder, in *why. For every temporary and run file, so that all are made the one safe way.
int filCreateUnique(const std::function<std::string()>& nextName,
                    const std::function<int(const std::string&)>& make, SigTemp* held,
                    std::string* why = nullptr);

// The check every commit of a result file makes first: 0 to go on, else the system error number
// and in *why the reason no result may be put in place now (the listing layer registers the state
// of the command's listing at start-up: a command whose listing could not be written replaces no
// file). Without one, commits are not checked. It may be called from any thread.
using PFFILCOMMITCHECK = int (*)(std::string* why);
void filSetCommitCheck(PFFILCOMMITCHECK pf);

// A result file written under a unique temporary name beside its target and renamed over the
// target only after every write, the flush, the sync and the close succeeded, so a failed or
// abandoned write never leaves the target half written. The temporary takes the mode of the
// file it replaces; an uncommitted temporary is deleted when the object goes, or when a signal
// that ends a run (SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM; sig_lib) ends the process.
// Only a regular file hands its mode on; in place of anything else (a device, a pipe, a link,
// which the rename replaces rather than writes through) the temporary keeps the umask's mode.
class XCTempFile {
  public:
    XCTempFile() = default;
    XCTempFile(const XCTempFile&) = delete;
    XCTempFile& operator=(const XCTempFile&) = delete;
    ~XCTempFile() { abandon(); }

    // Creates the temporary for target (translated with dflt); 0 or the system error number,
    // with the reason in *why. bUpdate opens it for reading as well as writing.
    int open(const std::string& target, const std::string& dflt, bool bBinary = false,
             std::string* why = nullptr, bool bUpdate = false);
    XCFile& file() { return m_file; }
    const std::string& target() const { return m_target; }
    const std::string& tempName() const { return m_temp; }
    // Everything of commit but the rename: the registered check, the flush, the sync and the
    // close; 0, or the system error number with the reason in *why (a write that failed before
    // included). The temporary stays, to be committed (then the check asked again and the file
    // only renamed) or abandoned. For a set of files that are put in place together or not at
    // all: every file is flushed first.
    int flush(std::string* why = nullptr);
    // Asks the registered check, flushes, syncs, closes and renames over the target; on any
    // failure the temporary is deleted, the target left as it was, and the reason put in *why.
    // 0, or the system error number of the failure.
    int commit(std::string* why = nullptr);
    // As commit, but the file takes the name given instead of the target's, and only where no
    // file has it: never over another file.
    int commitNew(const std::string& name, std::string* why = nullptr);
    // Closes and deletes the temporary; the target is not touched.
    void abandon();

  private:
    friend class XCLateCommit;
    // The steps of commit: each gives the reason it failed, or nothing.
    std::string flushReason();
    std::string closeReason();    // sync and close
    std::string finishReason();   // sync, close and rename
    std::string commitReason();   // the two in turn
    std::string commitRefusal();  // the registered check's reason, if it refuses
    std::string failure(int e);   // keeps e (EIO for none) and gives its text
    int settled(const std::string& reason, std::string* why);
    void forget();  // the temporary is gone or renamed: it is no longer ours

    XCFile m_file;
    std::string m_target;
    std::string m_temp;
    SigTemp m_held;          // held for removal on an interrupt from its create on
    int m_err = 0;           // the system error number of the failure the reason tells
    bool m_bClosed = false;  // flushed, synced and closed: a commit only renames
};

// A temporary that is written and committed on a thread of its own: the writing, the flush, the
// sync, the close and the rename go on beside the caller until settle(). For a large file that
// nothing reads again before the writer settles: the encoding takes time and the sync waits for
// the disk. A held write stops short of the rename: the written temporary stays, readable under
// tempName(), until commit() puts it in place or drop() removes it (or the object goes).
// Its states, and the calls that move it from one to another:
//   idle     startWriting           -> writing
//   writing  settle, the write committed or failed (reported once)    -> idle
//   writing  settle, a held write flushed and closed                  -> held
//   held     commit, renamed or refused (the temporary then deleted)  -> idle
//   held     drop, or temp() for the next file (the temporary deleted) -> idle
// Every call but pending(), target() and tempName() settles a write going first; the
// destructor settles too, and a temporary still held is deleted.
class XCLateCommit {
  public:
    XCLateCommit() = default;
    XCLateCommit(const XCLateCommit&) = delete;
    XCLateCommit& operator=(const XCLateCommit&) = delete;
    ~XCLateCommit() { (void)settle(); }

    // Open it; a commit still going is settled first, its result lost, and a held temporary
    // dropped.
    XCTempFile& temp();
    // Writes the opened temporary with write on the commit's own thread, then flushes and
    // commits it there (with bHold, flushes and closes it only). write must own what it writes
    // and hand no work to the worker pool (its thread is not the pool's). What it throws fails
    // the commit, as settle() reports.
    void startWriting(std::function<void(XCFile&)> write, bool bHold = false);
    // Waits for the write started last; 0, or non-zero with the reason in *why (the temporary
    // deleted and the target left as it was). 0 when none was started.
    int settle(std::string* why = nullptr);
    // Settles, then asks the registered check and renames a held temporary over the target; 0,
    // or as settle() (a refusal deletes the temporary).
    int commit(std::string* why = nullptr);
    // Settles and removes a held temporary; the target is not touched.
    void drop();
    // A write going or a temporary held.
    bool pending() const { return m_state != State::idle; }
    const std::string& target() const { return m_tf.target(); }
    const std::string& tempName() const { return m_tf.tempName(); }

  private:
    enum class State { idle, writing, held };
    XCTempFile m_tf;
    std::thread m_thread;
    std::string m_reason;  // why the write failed, set by its thread
    State m_state = State::idle;
};

}  // namespace xrayc
