// Test helper: the global pool made again to give `threads` computing threads, the calling
// thread among them (one: no pool). Call through ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include "xrayc/thr_lib.h"

inline void usePoolThreads(int threads) {
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    if (threads > 1) {
        ASSERT_TRUE(xrayc::thrCreateGlobalThreadPool(threads - 1, false, false));
    }
    ASSERT_EQ(xrayc::thrGetComputingThreads(), threads);
}
