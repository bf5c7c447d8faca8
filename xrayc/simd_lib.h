// Per-processor versions of hot loops: an AVX2 clone beside the default, picked at load time.
#pragma once

// The loader's resolver runs before the thread sanitizer's runtime is up and would crash in
// its instrumentation, so that build keeps the default version only.
#if defined(__SANITIZE_THREAD__)
#define XRAYC_AVX2_CLONES
#else
#define XRAYC_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
