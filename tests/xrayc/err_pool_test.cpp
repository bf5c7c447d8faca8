// The last error raised on pool threads, in a program that never opens the error library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace {

struct Raiser {
    int slot = 0;
    int rounds = 0;
};

std::string textOf(int slot, int k) {
    // longer than any short-string buffer, so a torn copy shows as a leak or a wrong text
    return "pool slot " + std::to_string(slot) + " raised error number " + std::to_string(k) +
           " of its round";
}

void raiseMany(void* args) {
    const auto* r = static_cast<const Raiser*>(args);
    for (int k = 0; k < r->rounds; ++k)
        xrayc::XCErr e(r->slot + 1, k, textOf(r->slot, k), "POOL" + std::to_string(r->slot),
                       k + 1);
}

TEST(LastXCErrOnPool, IsOneWholeErrorWithoutOpeningTheLibrary) {
    constexpr int kThreads = 8, kRounds = 500, kRepeats = 10;
    ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(kThreads, false, false));
    for (int rep = 0; rep < kRepeats; ++rep) {
        std::vector<Raiser> raisers(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            raisers[i] = {i, kRounds};
            xrayc::thrRunTaskInPool(i, raiseMany, &raisers[i]);
        }
        xrayc::thrWaitForTasksInPool(0, kThreads);

        const xrayc::XCErr* last = xrayc::errGetLastXCErr();
        const int code = last->get();
        const int slot = (code >> 16) - 1, k = code & 0xffff;
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, kThreads);
        ASSERT_LT(k, kRounds);
        EXPECT_EQ(std::string(last->what()), "POOL" + std::to_string(slot) + ":" +
                                                 std::to_string(k + 1) + " " + textOf(slot, k));
    }
    xrayc::thrTerminateGlobalThreadPool();
}

}  // namespace
