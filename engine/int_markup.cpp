#include <cmath>

#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "engine/mark_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

namespace {

// Holds the engine's reflection mutex for one scope: the frame's overlay is shared by every
// spot on it, and an error passing through must release the lock.
class ReflectionLock {
  public:
    ReflectionLock() : m_mutex(intReflectionMutex()) {
        if (m_mutex) xrayc::thrLockMutex(m_mutex);
    }
    ~ReflectionLock() {
        if (m_mutex) xrayc::thrUnlockMutex(m_mutex);
    }
    ReflectionLock(const ReflectionLock&) = delete;
    ReflectionLock& operator=(const ReflectionLock&) = delete;

  private:
    void* m_mutex;
};

struct MarkupScratch {
    xrayc::FVector cenAlpha1{3, 0};
    xrayc::FVector cenAlpha2{3, 0};
};

xrayc::XCPerThread<MarkupScratch>& markupScratch() {
    static xrayc::XCPerThread<MarkupScratch> s;
    return s;
}

}  // namespace

void intDrawMarkups(int iSeq, int nrows, int ncols, int x0, int y0, int x1, int y1,
                    bool bWideSinglet, const xrayc::FVector& cenXYZ, const double dlambda[3],
                    const Xforms& xforms, const double& zspotlo, const double& zspothi,
                    const double& zframe_lo, const double& zframe_hi,
                    xrayc::XCFrame<unsigned int>* markframe) {
    const double a1 = intsGetAlpha1Dist();
    const double a2 = a1 + 1.0;
    MarkupScratch& s = markupScratch().mine();
    xrayc::FVector& cenAlpha1 = s.cenAlpha1;
    xrayc::FVector& cenAlpha2 = s.cenAlpha2;
    for (int i = 0; i < 3; ++i) {
        cenAlpha1.az(i) = static_cast<float>(cenXYZ.az(i) + a1 * dlambda[i]);
        cenAlpha2.az(i) = static_cast<float>(cenXYZ.az(i) + a2 * dlambda[i]);
    }
    int ax, ay, bx, by, bx0, by0, bx1, by1;
    double dz;
    intGetSpotBoundsThisZ(nrows, ncols, bWideSinglet, cenAlpha1, xforms, zspotlo, zspothi,
                          zframe_lo, zframe_hi, &ax, &ay, &bx0, &by0, &bx1, &by1, &dz);
    intGetSpotBoundsThisZ(nrows, ncols, bWideSinglet, cenAlpha2, xforms, zspotlo, zspothi,
                          zframe_lo, zframe_hi, &bx, &by, &bx0, &by0, &bx1, &by1, &dz);
    ReflectionLock lock;
    markDrawBox(markframe, x0, y0, x1, y1, 255, static_cast<unsigned int>(iSeq));
    markDrawPixel(markframe, ax, ay, 1);
    markDrawPixel(markframe, bx, by, 100);
}
