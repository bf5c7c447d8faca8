// Mark-up drawing and writing. The module's state is the one MarkState below: the output
// directory, set by markSetOutputDir at the start of a run (which makes the record afresh),
// and the square frame markWrite pads non-square frames into.
#include "engine/mark_lib.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framebg/frq_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/hdr_lib.h"

namespace {

using Frame = xrayc::XCFrame<unsigned int>;

struct MarkState {
    std::string outDir;  // ends in '/' unless empty
    // the square frame that carries a non-square frame to the file, kept for the run
    std::unique_ptr<Frame> work;
    int workSide = 0;
};

MarkState s_mark;

unsigned char* overlayOf(Frame* f) {
    if (f->markup().nEl() != f->nEl()) f->enableMarkupOverlay();
    return f->markup().data();
}

// Pixel (x, y) when it lies on the frame.
inline void put(unsigned char* ov, int cols, int rows, int x, int y, unsigned char c) {
    if (x >= 0 && x < cols && y >= 0 && y < rows) ov[x + static_cast<size_t>(y) * cols] = c;
}

// Half-way values go to the even neighbour, as the default rounding mode does.
inline int nearestEven(double v) {
    return static_cast<int>(std::nearbyint(v));
}

bool sameText(std::string a, std::string b) {
    auto low = [](std::string& s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    low(a);
    low(b);
    return a == b;
}

[[noreturn]] void throwWriteError(int err, const std::string& name, const std::string& why) {
    errno = err != 0 ? err : EIO;
    xrayc::FraErr e(__LINE__);
    e.appMessage(": " + name + (why.empty() ? std::string() : " (" + why + ")"));
    throw e;
}

}  // namespace

void markDrawPixel(Frame* frame, int x0, int y0, unsigned char cval) {
    unsigned char* ov = overlayOf(frame);
    put(ov, frame->nx(), frame->ny(), x0, y0, cval);
}

void markDrawLine(Frame* frame, int x0, int y0, int x1, int y1, unsigned char cval,
                  unsigned int /*itype*/) {
    unsigned char* ov = overlayOf(frame);
    const int cols = frame->nx(), rows = frame->ny();
    if (x0 == x1 && y0 == y1) {
        put(ov, cols, rows, x0, y0, cval);
        return;
    }
    const int64_t adx = std::llabs(static_cast<int64_t>(x0) - x1);
    const int64_t ady = std::llabs(static_cast<int64_t>(y0) - y1);
    if (adx < ady) {
        if (y0 > y1) {
            std::swap(x0, x1);
            std::swap(y0, y1);
        }
        const double s = (static_cast<double>(x1) - x0) / (static_cast<double>(y1) - y0);
        double x = x0;
        int64_t y = y0;
        // a line starting far above the frame joins it at row 0
        if (y < 0) {
            x += s * static_cast<double>(-y);
            y = 0;
        }
        for (; y <= y1 && y < rows; ++y, x += s)
            put(ov, cols, rows, nearestEven(x), static_cast<int>(y), cval);
    } else {
        if (x0 > x1) {
            std::swap(x0, x1);
            std::swap(y0, y1);
        }
        const double s = (static_cast<double>(y1) - y0) / (static_cast<double>(x1) - x0);
        double y = y0;
        int64_t x = x0;
        if (x < 0) {
            y += s * static_cast<double>(-x);
            x = 0;
        }
        for (; x <= x1 && x < cols; ++x, y += s)
            put(ov, cols, rows, static_cast<int>(x), nearestEven(y), cval);
    }
}

void markDrawBox(Frame* frame, int x0, int y0, int x1, int y1, unsigned char cval,
                 unsigned int itype) {
    unsigned char* ov = overlayOf(frame);
    const int cols = frame->nx(), rows = frame->ny();
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // corners left out, by the low three bits of itype
    bool skip00 = false, skip01 = false, skip10 = false, skip11 = false;  // (x, y) lo = 0, hi = 1
    switch (itype & 7u) {
        case 1:
            skip00 = true;
            break;
        case 2:
            skip01 = true;
            break;
        case 3:
            skip10 = true;
            break;
        case 4:
            skip11 = true;
            break;
        case 5:
            skip00 = skip11 = true;
            break;
        case 6:
            skip10 = skip01 = true;
            break;
        case 7:
            skip00 = skip01 = skip10 = skip11 = true;
            break;
        default:
            break;
    }
    auto isSkipped = [&](int x, int y) {
        const bool xlo = x == x0, xhi = x == x1, ylo = y == y0, yhi = y == y1;
        return (skip00 && xlo && ylo) || (skip01 && xlo && yhi) || (skip10 && xhi && ylo) ||
               (skip11 && xhi && yhi);
    };
    const int ylo = std::max(y0, 0), yhi = std::min(y1, rows - 1);
    const int xlo = std::max(x0, 0), xhi = std::min(x1, cols - 1);
    if (ylo > yhi || xlo > xhi) return;
    for (int y = ylo; y <= yhi; ++y) {
        unsigned char* row = ov + static_cast<size_t>(y) * cols;
        if (y == y0 || y == y1) {
            for (int x = xlo; x <= xhi; ++x)
                if (!isSkipped(x, y)) row[x] = cval;
        } else {
            // only the sides of the inner rows lie on the outline
            if (x0 >= 0 && !isSkipped(x0, y)) row[x0] = cval;
            if (x1 < cols && !isSkipped(x1, y)) row[x1] = cval;
        }
    }
}

void markSetOutputDir(const std::string& outdir) {
    s_mark = MarkState{};
    s_mark.outDir = outdir;
    if (!outdir.empty() && outdir.back() != '/') s_mark.outDir += '/';
}

void markWrite(FrameQueue* q, bool /*bShowBGMarking*/) {
    FrameAndHKLs* slot = q != nullptr ? q->pLRU() : nullptr;
    if (slot == nullptr || slot->m_pathname.empty()) return;
    Frame& f = slot->m_frame;

    std::string nameExt, ext;
    xrayc::fnmMask(slot->m_pathname, "A.B", &nameExt);
    xrayc::fnmMask(slot->m_pathname, ".B", &ext);
    const std::string target = s_mark.outDir + "mrk_" + nameExt;
    const xrayc::FrameFormat format = sameText(ext, ".qfrm") ? xrayc::VALLOR : xrayc::KUVOI;

    // the slot is overwritten next, so its pixels are converted where they lie: masked-out
    // pixels (all bits set) show as 0, pixels inside predicted spots lose the marking bit and
    // stand out by 32 counts; then a mark v != 0 of the overlay replaces its pixel by v (one
    // pass over the pixels instead of a conversion and a table pass in the writer)
    unsigned int* px = f.data();
    const int n = f.nEl();
    for (int i = 0; i < n; ++i) {
        const unsigned int v = px[i];
        const unsigned int lifted = (v & 0x80000000u) ? (v & 0x7FFFFFFFu) + 32 : v;
        px[i] = v == 0xFFFFFFFFu ? 0u : lifted;
    }
    if (f.markup().nEl() == n) {
        const unsigned char* ov = f.markup().data();
        for (int i = 0; i < n; ++i) px[i] = ov[i] != 0 ? ov[i] : px[i];
    }

    const int cols = f.nx(), rows = f.ny();
    Frame* out = &f;
    if (cols != rows) {
        const int side = std::max(cols, rows);
        if (!s_mark.work || s_mark.workSide != side) {
            s_mark.work.reset();
            s_mark.work = std::make_unique<Frame>("Markup Frame", side, side);
            s_mark.workSide = side;
        }
        Frame& w = *s_mark.work;
        w.set(0u);
        w.header() = f.header();
        w.header().put(xrayc::hdrNROWS, side);
        w.header().put(xrayc::hdrNCOLUMNS, side);
        w.header().put(xrayc::hdrNPIXELBYTES, 4);
        w.header().put(xrayc::hdrNOVERFLOWS, 0);
        // the marks are burnt in already
        for (int y = 0; y < rows; ++y)
            std::memcpy(w.data() + static_cast<size_t>(y) * side,
                        px + static_cast<size_t>(y) * cols, sizeof(unsigned int) * cols);
        out = &w;
    }

    xrayc::XCTempFile tf;
    std::string why;
    const int rc = tf.open(target, "", true, &why);
    if (rc != 0) throwWriteError(rc, target, why);
    out->write(tf.file(), format, false, false, nullptr);
    if (tf.commit(&why) != 0) throwWriteError(0, target, why);
}
