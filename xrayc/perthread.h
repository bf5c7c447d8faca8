// Per-thread scratch of the hot kernels (geometry, profiles, background, refinement, engine).
// Each pool thread (the main thread 0, worker j
// as j + 1, the frame-reading worker included) owns one record, made by that thread on its
// first call and kept until the process ends, so the kernels take no lock and allocate
// nothing after a thread's first call. Records are cache-line aligned so that neighbouring
// threads never write the same line.
#pragma once

#include <memory>

#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace xrayc {

template <class Rec>
class XCPerThread {
  public:
    constexpr XCPerThread() = default;
    XCPerThread(const XCPerThread&) = delete;
    XCPerThread& operator=(const XCPerThread&) = delete;

    // The calling thread's record. Only the owning thread ever writes its slot, so the
    // lazy creation needs no lock.
    Rec& mine() {
        const int id = xrayc::thrGetCurrentPoolThreadID();
        if (static_cast<unsigned>(id) >= kSlots) [[unlikely]]
            throw xrayc::XCErr(0, 1, "Pool thread index beyond the per-thread scratch tables",
                               "THR", __LINE__);
        std::unique_ptr<Rec>& slot = m_rec[id];
        if (!slot) [[unlikely]]
            slot = std::make_unique<Rec>();
        return *slot;
    }

    // The global pool holds at most 1025 workers, numbered 1..1025 after the main thread.
    static constexpr unsigned kSlots = 1026;

  private:
    std::unique_ptr<Rec> m_rec[kSlots] = {};
};

}  // namespace xrayc
