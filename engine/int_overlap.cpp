// The pairwise overlap test of two predicted reflections, shared by the overlap chains of spot
// preparation (int_predict.cpp) and the hold buffer's decision to hold a spot (rfwb_hold.cpp).
// It reads the run's model profiles (int_lib.cpp) and calls nothing else of the engine.
#include <algorithm>
#include <cmath>

#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "profiles/prof_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/perthread.h"

using namespace int_internal;

namespace {

// Separation scale: two spots one twin separation apart shift the profile by 0.95 of it.
constexpr double kSepBasis = 0.95;
// Voxels below this share of the model's peak do not count as part of the spot.
constexpr float kSignificant = 0.02f;

// The model box at the first reflection, one per thread so that the test may run anywhere.
struct OverlapScratch {
    Profile box;
};
// Per-thread scratch, not state: it stays outside the engine's record (nothing outlives a test).
xrayc::XCPerThread<OverlapScratch> gScratch;

}  // namespace

bool intIsOverlap(const CoordXYRaw& xy1pred, float r1pred, const CoordXYRaw& xy2pred, float r2pred,
                  int /*nrows*/, int /*ncols*/, const Xforms& xforms,
                  const xrayc::DVector& dBoxSizePPD, double twinBoxRatio, double twinSeparation,
                  double twinMinComVol, bool bWide) {
    if (dBoxSizePPD.nEl() < 3) throw IntErrBoxSize(__LINE__);
    const double dx = static_cast<double>(xy2pred.m_x) - xy1pred.m_x;
    const double dy = static_cast<double>(xy2pred.m_y) - xy1pred.m_y;
    const double dzBox = xrayc::fpFold180(static_cast<double>(r2pred) - r1pred);
    const double boxz = dBoxSizePPD.az(2);
    if (!(std::fabs(dx) < dBoxSizePPD.az(0) && std::fabs(dy) < dBoxSizePPD.az(1) &&
          std::fabs(dzBox) < boxz))
        return false;
    if (twinBoxRatio < -1.0) return true;
    // wide frames: the angular offset scales the share afterwards instead of shifting the box
    const double dz = bWide ? 0.0 : dzBox;

    const Models* models = intModels();
    if (models == nullptr) throw IntErrNoModels(__LINE__);
    Profile& box = gScratch.mine().box;
    if (box.profzhalf() != Profile::m_dfltzhalf || box.profyhalf() != Profile::m_dfltyhalf ||
        box.profxhalf() != Profile::m_dfltxhalf)
        box.resize(Profile::m_dfltzhalf, Profile::m_dfltyhalf, Profile::m_dfltxhalf);
    float unusedThresh = 0.0f;
    int unusedRegion = 0;
    models->getProfile(static_cast<float>(xrayc::frmPixToReduced(xy1pred.m_x)),
                       static_cast<float>(xrayc::frmPixToReduced(xy1pred.m_y)), &box, &unusedThresh,
                       nullptr, &unusedRegion, false);
    const float* v = box.data();
    const int nvox = box.nEl();
    float vmax = 0.0f;
    for (int k = 0; k < nvox; ++k) vmax = std::max(vmax, v[k]);
    const float fThresh = kSignificant * vmax;

    // the smear's reach at the faces holds no information of its own
    const int zh = box.profzhalf(), yh = box.profyhalf(), xh = box.profxhalf();
    const int izhi = zh - std::max(static_cast<int>(Profile::m_zsmear) - 1, 0);
    const int iyhi = yh - std::max(static_cast<int>(Profile::m_ysmear) - 1, 0);
    const int ixhi = xh - std::max(static_cast<int>(Profile::m_xsmear) - 1, 0);

    const double fSep = twinSeparation > 0.0 ? kSepBasis / twinSeparation : kSepBasis;
    const int idij[3] = {static_cast<int>(fSep * xforms.xyzToPx(dx, dy, dz)),
                         static_cast<int>(fSep * xforms.xyzToPy(dx, dy, dz)),
                         static_cast<int>(fSep * xforms.xyzToPz(dx, dy, dz))};

    // voxel (z, y, x) of the box: z varies fastest
    const int nz = 2 * zh + 1, ny = 2 * yh + 1;
    auto at = [&](int z, int y, int x) { return v[(z + zh) + nz * ((y + yh) + ny * (x + xh))]; };
    long sumP = 0, sumI = 0;
    for (int ix = -ixhi; ix <= ixhi; ++ix) {
        const int sx = ix - idij[0];
        const bool inx = sx >= -ixhi && sx <= ixhi;
        for (int iy = -iyhi; iy <= iyhi; ++iy) {
            const int sy = iy - idij[1];
            const bool inxy = inx && sy >= -iyhi && sy <= iyhi;
            for (int iz = -izhi; iz <= izhi; ++iz) {
                if (!(at(iz, iy, ix) >= fThresh)) continue;
                ++sumP;
                const int sz = iz - idij[2];
                if (inxy && sz >= -izhi && sz <= izhi && at(sz, sy, sx) >= fThresh) ++sumI;
            }
        }
    }
    if (sumP == 0) return false;
    double shared = static_cast<double>(sumI);
    if (bWide) shared *= 1.0 - std::fabs(dzBox) / boxz;
    return shared / static_cast<double>(sumP) >= twinMinComVol;
}
