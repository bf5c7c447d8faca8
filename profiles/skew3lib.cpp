/*
 * Extends the pixel grid to a box of three dimensions: it lays out the box, averages each pixel
 * with its neighbours and collects the statistics of the outer faces that give the first seeds.
 * newSpot sets the extents that the other methods walk by, so it comes first. The inherited
 * growing steps reach this geometry through the overridden getNeighbors, which serves lists cached
 * per thread, while the final choice of seeds is handed back to seedFromBorder in the base class.
 */
#include "profiles/skew3lib.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "xrayc/perthread.h"

namespace {

// Per-thread neighbour lists of every pixel of the last grid shape seen on the thread.
struct Skew3Rec {
    int nx = -1, ny = -1, nz = -1;
    std::vector<SkewLib::NeighborInfo> table;
};
// Per-thread scratch, outside the module's state record.
constinit xrayc::XCPerThread<Skew3Rec> skew3Recs;

}  // namespace

Skew3Pixels::Skew3Pixels(int n) : SkewPixels(n) {}

Skew3Pixels::~Skew3Pixels() = default;

void Skew3Pixels::newSpot(int nx, int ny, int nz, int iclass) {
    m_nx = nx;
    m_ny = ny;
    m_nz = nz;
    // A negative extent counts as zero here, which makes the set empty.
    shape(std::max(nx, 0) * std::max(ny, 0) * std::max(nz, 0), iclass);
}

void Skew3Pixels::gatherNeighbors(int ix, int iy, int iz, SkewLib::NeighborInfo* info) const {
    info->m_n = 0;
    // A position outside the box ends with an empty list, not an error.
    if (ix < 0 || iy < 0 || iz < 0 || ix >= m_nx || iy >= m_ny || iz >= m_nz) return;
    for (int z = std::max(iz - 1, 0); z <= std::min(iz + 1, m_nz - 1); ++z)
        for (int y = std::max(iy - 1, 0); y <= std::min(iy + 1, m_ny - 1); ++y)
            for (int x = std::max(ix - 1, 0); x <= std::min(ix + 1, m_nx - 1); ++x)
                if (x != ix || y != iy || z != iz)
                    info->m_iaddr[info->m_n++] = x + m_nx * (y + m_ny * z);
}

const SkewLib::NeighborInfo& Skew3Pixels::getNeighbors(int p) const {
    Skew3Rec& rec = skew3Recs.mine();
    // The cache belongs to the thread and not to the set: sets of equal shape share it, and
    // alternating between two shapes rebuilds it at each switch. A returned list is good only
    // until a set of another shape asks on the same thread.
    if (rec.nx != m_nx || rec.ny != m_ny || rec.nz != m_nz) {
        const int n = std::max(m_nx, 0) * std::max(m_ny, 0) * std::max(m_nz, 0);
        rec.table.resize(static_cast<size_t>(std::max(n, 1)));
        for (int iz = 0; iz < m_nz; ++iz)
            for (int iy = 0; iy < m_ny; ++iy)
                for (int ix = 0; ix < m_nx; ++ix)
                    gatherNeighbors(ix, iy, iz, &rec.table[ix + m_nx * (iy + m_ny * iz)]);
        if (n == 0) rec.table[0].m_n = 0;
        rec.nx = m_nx;
        rec.ny = m_ny;
        rec.nz = m_nz;
    }
    if (p < 0 || p >= m_ndim) {
        static const SkewLib::NeighborInfo kNone;
        return kNone;
    }
    return rec.table[p];
}

void Skew3Pixels::smooth() {
    SkewPixel* px = data();
    for (int iz = 0; iz < m_nz; ++iz)
        for (int iy = 0; iy < m_ny; ++iy)
            for (int ix = 0; ix < m_nx; ++ix) {
                double s = 0;
                for (int z = std::max(iz - 1, 0); z <= std::min(iz + 1, m_nz - 1); ++z)
                    for (int y = std::max(iy - 1, 0); y <= std::min(iy + 1, m_ny - 1); ++y)
                        for (int x = std::max(ix - 1, 0); x <= std::min(ix + 1, m_nx - 1); ++x) {
                            // 6 at the centre, 4 on a face, 2 on an edge, 1 on a corner
                            const int off = std::abs(x - ix) + std::abs(y - iy) + std::abs(z - iz);
                            // An inner pixel collects weights 6 + 6*4 + 12*2 + 8*1 = 62. A corner
                            // pixel of a box at least two wide collects 6 + 3*4 + 3*2 + 1 = 25, so
                            // a flat value of 62 becomes 25 there.
                            const int k = off == 0 ? 6 : (off == 1 ? 4 : (off == 2 ? 2 : 1));
                            s += k * static_cast<double>(px[x + m_nx * (y + m_ny * z)].m_I);
                        }
                // the border divides by the full kernel too
                px[ix + m_nx * (iy + m_ny * iz)].m_ISmoothed = static_cast<float>(s / 62.0);
            }
}

int Skew3Pixels::initSeed(bool bReseed, double* mean, double* var) {
    const SkewPixel* px = data();
    int nb = 0;
    double m = 0, m2 = 0;
    for (int iz = 0; iz < m_nz; ++iz)
        for (int iy = 0; iy < m_ny; ++iy) {
            const bool edge = iz == 0 || iz == m_nz - 1 || iy == 0 || iy == m_ny - 1;
            for (int ix = 0; ix < m_nx; ++ix) {
                // On an outer layer or row the whole run of ix counts; elsewhere just its two ends
                // do.
                if (!edge && ix != 0 && ix != m_nx - 1) continue;
                const SkewPixel& q = px[ix + m_nx * (iy + m_ny * iz)];
                if (q.isClassIgnore()) continue;
                ++nb;
                const double d = q.m_ISmoothed - m;
                m += d / nb;
                m2 += d * (q.m_ISmoothed - m);
            }
        }
    return seedFromBorder(bReseed, nb, m, nb > 0 ? m2 / nb : 0.0, mean, var);
}
