#include "engine/intp_lib.h"

#include <algorithm>
#include <atomic>

int intpHash(const IntpMarkedSpot& s) {
    return s.m_key.hash();
}

void intpMarkArea(xrayc::XCFrame<unsigned int>* frame, const double& xpred, const double& ypred,
                  const double& xsize, const double& ysize) {
    int xmin = static_cast<int>(xpred - xsize / 2);
    int ymin = static_cast<int>(ypred - ysize / 2);
    int xmax = static_cast<int>(xpred + xsize / 2 + 0.999);
    int ymax = static_cast<int>(ypred + ysize / 2 + 0.999);
    const double a = std::max(xmax - xmin + 1, 1) / 2.0;
    const double b = std::max(ymax - ymin + 1, 1) / 2.0;
    const double xc = (xmin + xmax) / 2.0, yc = (ymin + ymax) / 2.0;
    const int ncols = frame->nx(), nrows = frame->ny();
    xmin = std::clamp(xmin, 0, ncols - 1);
    xmax = std::clamp(xmax, 0, ncols - 1);
    ymin = std::clamp(ymin, 0, nrows - 1);
    ymax = std::clamp(ymax, 0, nrows - 1);
    unsigned int* px = frame->data();
    // Slices on other threads mark overlapping ellipses of the same frame: each pixel's bit is
    // set atomically instead of under one lock, which made the threads take turns. Setting a
    // bit is idempotent, so the frame is the same whatever the order.
    for (int iy = ymin; iy <= ymax; ++iy) {
        const double dy = (iy - yc) / b;
        unsigned int* row = px + static_cast<size_t>(iy) * ncols;
        for (int ix = xmin; ix <= xmax; ++ix) {
            const double dx = (ix - xc) / a;
            if (dx * dx + dy * dy > 1.0) continue;
            std::atomic_ref<unsigned int> p(row[ix]);
            if ((p.load(std::memory_order_relaxed) & 0x80000000u) == 0)
                p.fetch_or(0x80000000u, std::memory_order_relaxed);
        }
    }
}
