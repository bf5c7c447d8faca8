// Per-processor versions of hot loops: AVX-512 and AVX2 clones beside the default, picked at
// load time. The loops they serve are integer-only, so every clone gives the same bits.
#pragma once

// The loader's resolver runs before the thread sanitizer's runtime is up and would crash in
// its instrumentation, so that build keeps the default version only.
#if defined(__SANITIZE_THREAD__)
#define XRAYC_SIMD_CLONES
#else
#define XRAYC_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
