// The demonstration's output to the last byte: data/demo.tvk run by the built program on the
// synthetic run of the build tree at one and at eight computing threads, every file it writes
// digested (times, dates, thread counts and temporary names masked) and compared with the
// digests of the program as it was before its integration was made faster. A change of any
// result shows here as the file whose digest moved.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/shell/demo_dir.h"
#include "tests/shell/text_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinary = ZENTA_BINARY_DIR "/zenta";

// 64-bit FNV-1a.
std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// What may differ between two runs of the same input: dates (alone, as in the plots' titles,
// or with clock times), elapsed seconds, the thread count, the processors the process may use
// and the numbers of temporary files.
std::string masked(const std::string& text) {
    static const std::regex date(R"(\d\d/\d\d/\d\d(\d\d)?( \d\d:\d\d:\d\d)?)");
    static const std::regex seconds(R"(\(sec\):.*)");
    static const std::regex threads(R"(/TH=\d+)");
    static const std::regex nthreads(R"(Number of threads to be used:\s*\d+)");
    static const std::regex ncpus(R"(Logical CPUs detected:\s*\d+)");
    static const std::regex temps(R"((unsorted|corrfilt)\d+)");
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        line = std::regex_replace(line, date, "<date>");
        line = std::regex_replace(line, seconds, "(sec):");
        line = std::regex_replace(line, threads, "/TH=n");
        line = std::regex_replace(line, nthreads, "Number of threads to be used: n");
        line = std::regex_replace(line, ncpus, "Logical CPUs detected: n");
        line = std::regex_replace(line, temps, "$1#");
        out += line;
        out += '\n';
    }
    return out;
}

bool isText(const std::string& s) {
    for (const unsigned char c : s)
        if (c == 0 || (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f')) return false;
    return true;
}

std::uint64_t fileDigest(const fs::path& p) {
    const std::string s = readFile(p);
    return fnv1a(isText(s) ? masked(s) : s);
}

struct Stored {
    const char* file;
    std::uint64_t digest;
};

// The demo's results before the integration was sped up (the plots' digests taken again, the
// same results, when their titles' dates were first masked), taken again when the intensity
// of a spot's tails beyond the profile box came to be restored. The reflection files are sorted
// (demo.raw and demt.raw by INTEGRATE, demo.hkl by SORT), so the order in which the threads
// finished spots does not enter.
const Stored kStored[] = {
    {"demo.raw", 0x3e57ee24eeb3339aull},    {"demo.hkl", 0x3e57ee24eeb3339aull},
    {"demt.raw", 0x3e57ee24eeb3339aull},    {"demm.krp", 0xade3f487734298ecull},
    {"demt.krp", 0xe698a08daedc067bull},    {"demo._ma", 0x7efc59dd805f8e82ull},
    {"demo._ls", 0x07d3ab94dcba6a16ull},    {"demt._ls", 0xc9d3059ed3de5a9aull},
    {"demo.edi", 0x8d41b7b1a8bb213eull},    {"demo.exi", 0x05207631a96e33f6ull},
    {"demo.exx", 0x820775cd3720b410ull},    {"demo.exz", 0xfa7f842b64ab1978ull},
    {"demo.eyy", 0x2ab8fbbe36c689a3ull},    {"demo.eyz", 0x1591d0a86b28ae50ull},
    {"demo.ezz", 0xcd09a690a035eb8bull},    {"demt.edi", 0x8d41b7b1a8bb213eull},
    {"demt.exi", 0xa30cde802ed50c9full},    {"demt.exx", 0xbfac9d234d6fde7dull},
    {"demt.exz", 0x0d02795e8c3b2cc5ull},    {"demt.eyy", 0x94bb972beb76b8ceull},
    {"demt.eyz", 0xa4aedba868d7eb25ull},    {"demt.ezz", 0xadc389996b7dfd92ull},
    {"console.out", 0x42cc8a85d3f37292ull},
};

class DemoDigest : public ::testing::TestWithParam<int> {
  protected:
    static void SetUpTestSuite() {
        // nothing of the machine's own settings may steer the run
        // (the user's name and site go into the parameter files and frame headers)
        for (const char* v :
             {"KUVO_SYSTEM", "KUVO_ON", "KUVO_SWCHAR", "ZENT_DBGLEVEL", "KUVO_DBGLEVEL",
              "ZENT_LINK_ADDRESS", "LOGNAME", "KUVO_SITE", "KUVO_USER", "KUVO_ADMODEL"})
            unsetenv(v);
        setenv("ZENT_SYSTEM", ZENTA_SOURCE_DIR "/data/help/", 1);
    }
};

TEST_P(DemoDigest, EveryOutputIsTheSameToTheLastByte) {
#if defined(__SANITIZE_ADDRESS__)
    // The bytes are the optimised program's to keep; under the sanitizers the demo's whole run
    // is checked for memory faults by the acceptance test, and twice more would cost minutes.
    GTEST_SKIP() << "the output digest is checked in the optimised build";
#endif
    const int threads = GetParam();
    const fs::path dir = demoDir("digest_th" + std::to_string(threads));
    ASSERT_FALSE(dir.empty());
    setenv("ZENT_DIAG_DIR", (dir.string() + "/").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    const std::string cmd = "cd '" + dir.string() + "' && '" + kBinary +
                            "' /NOPROMPT /TH=" + std::to_string(threads) +
                            " demo.tvk < /dev/null > console.out 2>&1";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << readFile(dir / "console.out");
    ASSERT_NE(readFile(dir / "console.out").find("Integration completed normally"),
              std::string::npos)
        << readFile(dir / "console.out");
    std::string table;
    for (const Stored& s : kStored) {
        ASSERT_TRUE(fs::exists(dir / s.file)) << s.file;
        const std::uint64_t d = fileDigest(dir / s.file);
        char line[96];
        std::snprintf(line, sizeof line, "    {\"%s\", 0x%016llxull},\n", s.file,
                      static_cast<unsigned long long>(d));
        table += line;
        EXPECT_EQ(d, s.digest) << s.file << " differs from the stored result";
    }
    if (HasFailure()) std::printf("digests of this run:\n%s", table.c_str());
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Threads, DemoDigest, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return "TH" + std::to_string(i.param);
                         });

}  // namespace
