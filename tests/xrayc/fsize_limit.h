// A file-size limit for tests of writes that fail as on a full disk: while a FileSizeLimit lives,
// no file may grow beyond the bytes given and a write past them fails with EFBIG (SIGXFSZ is
// ignored rather than ending the process); the earlier limit and handler come back when it goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace testutil {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(long bytes) {
        getrlimit(RLIMIT_FSIZE, &m_was);
        m_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit r = m_was;
        r.rlim_cur = static_cast<rlim_t>(bytes);
        m_set = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_was);
        signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // whether the limit took effect
    bool set() const { return m_set; }

  private:
    rlimit m_was{};
    void (*m_handler)(int) = SIG_DFL;
    bool m_set = false;
};

}  // namespace testutil
