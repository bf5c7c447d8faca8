// Mark-ups of a frame's spots: one spot's pixel box and centre pixels drawn into its frame's
// overlay under the reflection lock (intDrawMarkups), and the per-thread queues through which
// profile assembly on the pool leaves its marks to be drawn afterwards in spot order
// (intQueueMarkups, intDrawQueuedMarkups, intDropQueuedMarkups). It calls down into the drawing
// of mark_lib.cpp, the spot bounds of int_exclude.cpp, the alpha-1 offset of ints_lib.cpp and
// the reflection mutex of int_lib.cpp. The queues are a part of the engine's state record
// (IntMarkupState); the per-thread scratch stays beside it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "engine/mark_lib.h"
#include "xrayc/perthread.h"
#include "xrayc/thr_lib.h"

using namespace int_internal;

namespace {

// One spot's marks on one frame: its pixel box and its alpha-1 and alpha-2 centre pixels.
struct MarkOp {
    xrayc::XCFrame<unsigned int>* frame;
    int iSeq;
    int x0, y0, x1, y1;
    int ax, ay, bx, by;
};

// Per-thread scratch, not state: nothing in it outlives one spot's marks.
struct MarkupScratch {
    xrayc::FVector cenAlpha1{3, 0};
    xrayc::FVector cenAlpha2{3, 0};
};

xrayc::XCPerThread<MarkupScratch>& markupScratch() {
    static xrayc::XCPerThread<MarkupScratch> s;
    return s;
}

constexpr int kMarkSlots = static_cast<int>(xrayc::XCPerThread<MarkupScratch>::kSlots);

}  // namespace

// The mark-ups' part of the engine's state record, made afresh with each run: the marks queued
// during pool work, one list per pool thread index (each written only by its own thread), and
// the calling thread's list that gathers them for drawing. The lists keep their room from frame
// to frame.
struct IntMarkupState {
    std::vector<MarkOp> lists[kMarkSlots];
    std::vector<MarkOp> all;
};

void IntPartDelete::operator()(IntMarkupState* p) const {
    delete p;
}

IntPart<IntMarkupState> intNewMarkupState() {
    return IntPart<IntMarkupState>(new IntMarkupState);
}

namespace {

// Outside a run the part is made on the calling thread: integration drops the queued marks
// before its pool work starts.
IntMarkupState& markupState() {
    IntPart<IntMarkupState>& p = intState().markup;
    if (!p) p = intNewMarkupState();
    return *p;
}

std::vector<MarkOp>& queuedMarks(int id) {
    return markupState().lists[id];
}
std::vector<MarkOp>& gatheredMarks() {
    return markupState().all;
}

MarkOp markOpFor(int iSeq, int nrows, int ncols, int x0, int y0, int x1, int y1, bool bWideSinglet,
                 const xrayc::FVector& cenXYZ, const double dlambda[3], const Xforms& xforms,
                 const double& zspotlo, const double& zspothi, const double& zframe_lo,
                 const double& zframe_hi, xrayc::XCFrame<unsigned int>* markframe) {
    const double a1 = intsGetAlpha1Dist();
    const double a2 = a1 + 1.0;
    MarkupScratch& s = markupScratch().mine();
    xrayc::FVector& cenAlpha1 = s.cenAlpha1;
    xrayc::FVector& cenAlpha2 = s.cenAlpha2;
    for (int i = 0; i < 3; ++i) {
        cenAlpha1.az(i) = static_cast<float>(cenXYZ.az(i) + a1 * dlambda[i]);
        cenAlpha2.az(i) = static_cast<float>(cenXYZ.az(i) + a2 * dlambda[i]);
    }
    MarkOp op{markframe, iSeq, x0, y0, x1, y1, 0, 0, 0, 0};
    int bx0, by0, bx1, by1;
    double dz;
    intGetSpotBoundsThisZ(nrows, ncols, bWideSinglet, cenAlpha1, xforms, zspotlo, zspothi,
                          zframe_lo, zframe_hi, &op.ax, &op.ay, &bx0, &by0, &bx1, &by1, &dz);
    intGetSpotBoundsThisZ(nrows, ncols, bWideSinglet, cenAlpha2, xforms, zspotlo, zspothi,
                          zframe_lo, zframe_hi, &op.bx, &op.by, &bx0, &by0, &bx1, &by1, &dz);
    return op;
}

void draw(const MarkOp& op) {
    markDrawBox(op.frame, op.x0, op.y0, op.x1, op.y1, 255, static_cast<unsigned int>(op.iSeq));
    markDrawPixel(op.frame, op.ax, op.ay, 1);
    markDrawPixel(op.frame, op.bx, op.by, 100);
}

}  // namespace

void intDrawMarkups(int iSeq, int nrows, int ncols, int x0, int y0, int x1, int y1,
                    bool bWideSinglet, const xrayc::FVector& cenXYZ, const double dlambda[3],
                    const Xforms& xforms, const double& zspotlo, const double& zspothi,
                    const double& zframe_lo, const double& zframe_hi,
                    xrayc::XCFrame<unsigned int>* markframe) {
    const MarkOp op = markOpFor(iSeq, nrows, ncols, x0, y0, x1, y1, bWideSinglet, cenXYZ, dlambda,
                                xforms, zspotlo, zspothi, zframe_lo, zframe_hi, markframe);
    ReflectionLock lock;
    draw(op);
}

void intQueueMarkups(int iSeq, int nrows, int ncols, int x0, int y0, int x1, int y1,
                     bool bWideSinglet, const xrayc::FVector& cenXYZ, const double dlambda[3],
                     const Xforms& xforms, const double& zspotlo, const double& zspothi,
                     const double& zframe_lo, const double& zframe_hi,
                     xrayc::XCFrame<unsigned int>* markframe) {
    const int id = xrayc::thrGetCurrentPoolThreadID();
    if (id < 0 || id >= kMarkSlots) {
        // not a pool thread: nothing can run beside it
        intDrawMarkups(iSeq, nrows, ncols, x0, y0, x1, y1, bWideSinglet, cenXYZ, dlambda, xforms,
                       zspotlo, zspothi, zframe_lo, zframe_hi, markframe);
        return;
    }
    queuedMarks(id).push_back(markOpFor(iSeq, nrows, ncols, x0, y0, x1, y1, bWideSinglet, cenXYZ,
                                        dlambda, xforms, zspotlo, zspothi, zframe_lo, zframe_hi,
                                        markframe));
}

int intDrawQueuedMarkups() {
    std::vector<MarkOp>& all = gatheredMarks();
    all.clear();
    for (int id = 0; id < kMarkSlots; ++id) {
        std::vector<MarkOp>& l = queuedMarks(id);
        all.insert(all.end(), l.begin(), l.end());
        l.clear();
    }
    // a spot's marks are all made by one thread, in their order: a stable sort by spot keeps it
    std::stable_sort(all.begin(), all.end(),
                     [](const MarkOp& a, const MarkOp& b) { return a.iSeq < b.iSeq; });
    ReflectionLock lock;
    for (const MarkOp& op : all) draw(op);
    return static_cast<int>(all.size());
}

void intDropQueuedMarkups() {
    for (int id = 0; id < kMarkSlots; ++id) queuedMarks(id).clear();
}
