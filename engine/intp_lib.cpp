#include "engine/intp_lib.h"

#include <algorithm>
#include <atomic>
#include <cmath>

int intpHash(const IntpMarkedSpot& s) {
    return s.m_key.hash();
}

void intpMarkArea(xrayc::XCFrame<unsigned int>* frame, const double& xpred, const double& ypred,
                  const double& xsize, const double& ysize) {
    // The box edges stay reals until they are known to lie on the frame: a prediction far off
    // (or not a number) would not fit an int.
    const double xlo = std::trunc(xpred - xsize / 2), xhi = std::trunc(xpred + xsize / 2 + 0.999);
    const double ylo = std::trunc(ypred - ysize / 2), yhi = std::trunc(ypred + ysize / 2 + 0.999);
    const int ncols = frame->nx(), nrows = frame->ny();
    // a box wholly off the frame has no pixel inside its ellipse
    if (!(xhi >= 0 && xlo <= ncols - 1 && yhi >= 0 && ylo <= nrows - 1)) return;
    const double a = std::max(xhi - xlo + 1, 1.0) / 2.0;
    const double b = std::max(yhi - ylo + 1, 1.0) / 2.0;
    const double xc = (xlo + xhi) / 2.0, yc = (ylo + yhi) / 2.0;
    const int xmin = static_cast<int>(std::max(xlo, 0.0));
    const int xmax = static_cast<int>(std::min(xhi, ncols - 1.0));
    const int ymin = static_cast<int>(std::max(ylo, 0.0));
    const int ymax = static_cast<int>(std::min(yhi, nrows - 1.0));
    unsigned int* px = frame->data();
    // Slices on other threads mark overlapping ellipses of the same frame: each pixel's bit is
    // set atomically instead of under one lock, which made the threads take turns. Setting a
    // bit is idempotent, so the frame is the same whatever the order.
    // A column's share of the ellipse is the same on every row: worked out once per column of
    // a strip of the box instead of once per pixel.
    constexpr int kStrip = 128;
    double dx2[kStrip];
    for (int x0 = xmin; x0 <= xmax; x0 += kStrip) {
        const int x1 = std::min(x0 + kStrip - 1, xmax);
        for (int ix = x0; ix <= x1; ++ix) {
            const double dx = (ix - xc) / a;
            dx2[ix - x0] = dx * dx;
        }
        for (int iy = ymin; iy <= ymax; ++iy) {
            const double dy = (iy - yc) / b;
            const double dy2 = dy * dy;
            unsigned int* row = px + static_cast<size_t>(iy) * ncols;
            for (int ix = x0; ix <= x1; ++ix) {
                if (dx2[ix - x0] + dy2 > 1.0) continue;
                std::atomic_ref<unsigned int> p(row[ix]);
                if ((p.load(std::memory_order_relaxed) & 0x80000000u) == 0)
                    p.fetch_or(0x80000000u, std::memory_order_relaxed);
            }
        }
    }
}
