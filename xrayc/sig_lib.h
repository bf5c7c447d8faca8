// Interruption of the process: SIGINT, SIGQUIT, SIGTERM, a hang-up (SIGHUP) and a console that
// can no longer be written (SIGPIPE) end it without the temporaries it was writing, since an
// interrupted writer never reaches its own clean-up.
#pragma once

#include <functional>
#include <string>

namespace xrayc {

// Registers a temporary to be removed if the process is interrupted; a relative name is taken
// from the working directory of now. Returns the registration, or -1 when the name is too long
// for the registry or the registry is full (that temporary is then left behind).
int sigTempAdd(const std::string& name);
// Ends a registration of sigTempAdd; -1 is ignored.
void sigTempDrop(int slot);
// Removes every registered temporary with async-signal-safe calls only; the registrations
// stay. Returns how many were removed.
int sigTempRemoveAll();
// Lets SIGINT, SIGQUIT, SIGTERM, SIGHUP and SIGPIPE remove the registered temporaries, write to
// the standard error what was interrupted and end the process with 128 + the signal number (130,
// 131, 143, 129 and 141). A signal ignored from the start (nohup, the background of a script) stays
// ignored.
void sigInstallInterruptHandler();
// Runs f, the step that puts a result in place (a rename), so that an interrupt does not come
// in between: one that comes while f runs waits for it, and once one has come f is not run and
// this thread waits for the process's end. Returns what f returned.
int sigUninterrupted(const std::function<int()>& f);
// The name of an interrupting signal, as the interrupt message gives it ("SIGQUIT"); "signal"
// for any other.
const char* sigName(int sig);
// For a console write that failed with err: EPIPE (the console's reader has gone, met as an
// error where SIGPIPE is ignored) ends the process as SIGPIPE does once the handler is
// installed. Returns otherwise.
void sigOnConsoleWriteFailed(int err);

// Marks the program as waiting for its user, where says where ("at the command prompt"): an
// interrupt meanwhile says so and that no run was going. For the length of a console read;
// where must outlive it (a literal).
class SigAwaitingInput {
  public:
    explicit SigAwaitingInput(const char* where);
    ~SigAwaitingInput();
    SigAwaitingInput(const SigAwaitingInput&) = delete;
    SigAwaitingInput& operator=(const SigAwaitingInput&) = delete;

  private:
    const char* m_previous;
};

// A temporary file held for removal if the process is interrupted, for as long as it is a
// temporary: from before it is made until it is renamed, removed or handed on. Going out of
// scope removes the file. The name is the file system's (already translated); a relative one is
// the working directory's of the moment it is held.
class SigTemp {
  public:
    SigTemp() = default;
    explicit SigTemp(const std::string& name) { hold(name); }
    ~SigTemp() { (void)remove(); }
    SigTemp(SigTemp&& other) noexcept;
    SigTemp& operator=(SigTemp&& other) noexcept;  // the file held before is removed
    SigTemp(const SigTemp&) = delete;
    SigTemp& operator=(const SigTemp&) = delete;

    // Holds name before the file is made, so that no interrupt comes while it exists unheld:
    // one that comes first finds nothing to remove. For a name no other file can have. The
    // file held before is removed.
    void hold(const std::string& name);
    // Makes the file with make (0 or a system error number) and holds it if made: for a file
    // created exclusively, whose name is another's until the create succeeds. Meanwhile the
    // interrupting signals wait on this thread, and an interrupt taken on another thread waits
    // for the create, so the file is never made unheld. Returns make's result; the file held
    // before is removed first.
    int create(const std::string& name, const std::function<int()>& make);
    // create with an empty file made exclusively under name (already translated): 0, or the
    // system error number (EEXIST when another file has the name).
    int createEmpty(const std::string& name);
    // Removes the file and ends the hold: 0, or the system error number of the removal
    // (ENOENT when no file had the name). 0 when nothing is held.
    int remove();
    // Ends the hold and leaves the file: it was renamed or removed otherwise, or is kept.
    void release();

    const std::string& name() const { return m_name; }
    bool empty() const { return m_name.empty(); }

  private:
    std::string m_name;
    int m_slot = -1;
};

}  // namespace xrayc
