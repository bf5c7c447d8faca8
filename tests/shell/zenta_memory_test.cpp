// The program run short of memory in INTEGRATE on the generated demo run: the command fails
// saying so and naming itself, the batch run ends with status 2, no temporary is left and every
// earlier output is kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/shell/demo_dir.h"
#include "tests/shell/text_file.h"

namespace fs = std::filesystem;

namespace {

// Far below what INTEGRATE needs on one thread (its frame queue and background alone take more
// than the rest), about twice what the program needs to start and read its configuration.
constexpr rlim_t kAddressSpace = 24u << 20;

// The demo's INTEGRATE alone, on one thread so that what is asked of memory does not depend on
// the machine.
const char* const kCommands =
    "@demo_configure\n"
    "INTEGRATE demo_01_0001.qfrm demo.raw /ORIENTATION=demo.krp /SPATIAL=$NULL /NFRAMES=60 &\n"
    "  /POINTGROUP=mmm /SMAP=1 /GLOBAL=Y /NODECAY=N /RESOLUTION=1.0\n"
    "EXIT\n";

// Runs the command file in dir under the address-space limit, the console in console.out;
// the exit status, or -1 when it did not end by itself within the deadline.
int runLimited(const fs::path& dir) {
    std::fflush(nullptr);  // nothing buffered here is written twice
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0 || !std::freopen("console.out", "w", stdout) ||
            ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0 || !std::freopen("/dev/null", "r", stdin))
            ::_exit(120);
        for (const char* v : {"KUVO_SYSTEM", "KUVO_ON", "KUVO_SWCHAR", "ZENT_DBGLEVEL",
                              "KUVO_DBGLEVEL", "ZENT_LINK_ADDRESS"})
            ::unsetenv(v);
        ::setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
        ::setenv("ZENT_DIAG_DIR", (dir.string() + "/").c_str(), 1);
        // threads take stacks of the stack limit's size: a machine's large one must not
        // decide where the run stops
        rlimit stack{};
        if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur > (8u << 20)) {
            stack.rlim_cur = 8u << 20;
            ::setrlimit(RLIMIT_STACK, &stack);
        }
        const rlimit lim{kAddressSpace, kAddressSpace};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(122);
        ::execl(ZENTA_BINARY_DIR "/zenta", "zenta", "/NOPROMPT", "/TH=1", "memory.tvk", nullptr);
        ::_exit(121);
    }
    if (pid < 0) return -1;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool anyTemporary(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("zentaTemp", 0) == 0) return true;
    return false;
}

TEST(ZentaMemory, RunningOutIsTheCommandsErrorAndLosesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
#endif
    const fs::path dir = demoDir("memory");
    ASSERT_FALSE(dir.empty());
    writeFile(dir / "memory.tvk", kCommands);
    // results of an earlier run
    const char* const kEarlier[] = {"demo.raw", "demo._ma", "demo.hkl", "demm.krp"};
    for (const char* f : kEarlier) writeFile(dir / f, std::string("earlier ") + f + "\n");

    const int rc = runLimited(dir);
    const std::string console = readFile(dir / "console.out");
    EXPECT_EQ(rc, 2) << console;
    EXPECT_NE(console.find("out of memory while running INTEGRATE"), std::string::npos) << console;
    EXPECT_EQ(console.find("std::bad_alloc"), std::string::npos) << console;
    EXPECT_FALSE(anyTemporary(dir));
    for (const char* f : kEarlier)
        EXPECT_EQ(readFile(dir / f), std::string("earlier ") + f + "\n") << f;
    fs::remove_all(dir);
}

}  // namespace
