// Pixel exclusion for profile assembly: the index-space half-box of a spot's own reflection
// (intExc_dHKLMax), angle differences folded into (-180, 180] (intFoldAngle), the part of a
// spot's scan range and pixel box that falls on one frame (intGetSpotBoundsThisZ), and whether
// one pixel enters the spot's profile or is a neighbour's, inactive or topped
// (intExcludePixelFromProfile). It calls nothing else of the engine; profile assembly, mark-ups,
// twin models and partiality call into it.
#include <algorithm>
#include <cmath>

#include "crystal/hkl_lib.h"
#include "engine/int_lib.h"
#include "profiles/prof_lib.h"
#include "reflections/rf_lib.h"

const double intExc_dHKLMax[3] = {0.5, 0.5, 0.5};

double intFoldAngle(double d) {
    if (!(std::fabs(d) <= 3600.0)) d = std::fmod(d, 360.0);
    while (d > 180.0) d -= 360.0;
    while (d <= -180.0) d += 360.0;
    return d;
}

namespace {

// The rounding of the box edges: to nearest, halves away from zero.
int roundInt(double v) {
    return static_cast<int>(std::lround(v));
}

bool insideBox(const double p[3], const double box[3]) {
    return std::fabs(p[0]) <= box[0] && std::fabs(p[1]) <= box[1] && std::fabs(p[2]) <= box[2];
}

// Whether the pixel at index position dhklx belongs to the spot's own reflection rather than
// to a neighbour.
bool isOwnPixel(const double dhklx[3], const HKLs& iHKLs, int nSatelliteIndices, int iSample,
                int iSubsystem, int iLatt) {
    if (nSatelliteIndices <= 0) {
        if (std::fabs(dhklx[0]) <= intExc_dHKLMax[0] && std::fabs(dhklx[1]) <= intExc_dHKLMax[1] &&
            std::fabs(dhklx[2]) <= intExc_dHKLMax[2])
            return true;
        // a systematically absent neighbour lays no claim to the pixel
        return iLatt != 0 &&
               HKLs::hklIsAbsent(iSample, iLatt, iHKLs.h() + roundInt(dhklx[0]),
                                 iHKLs.k() + roundInt(dhklx[1]), iHKLs.l() + roundInt(dhklx[2]),
                                 iHKLs.m(), iHKLs.n(), iHKLs.p());
    }
    HKLs j;
    j.nIntSingleSubsystem(iSample, dhklx[0], dhklx[1], dhklx[2], iSubsystem);
    bool same = true;
    for (int i = 0; i < 6; ++i) same = same && j.m_indices[i] == iHKLs.m_indices[i];
    if (same) return true;
    // two index sets at one reciprocal position are the same reflection
    if (std::fabs(j.fh(iSample) - iHKLs.fh(iSample)) <= 0.02 &&
        std::fabs(j.fk(iSample) - iHKLs.fk(iSample)) <= 0.02 &&
        std::fabs(j.fl(iSample) - iHKLs.fl(iSample)) <= 0.02)
        return true;
    return iLatt != 0 && j.isAbsent(iSample, iLatt);
}

}  // namespace

void intGetSpotBoundsThisZ(int nrows, int ncols, bool bWideSinglet, const xrayc::FVector& cenXYZ,
                           const Xforms& xforms, const double& zspotlo, const double& zspothi,
                           const double& zframe_lo, const double& zframe_hi, int* iXCenThisZ,
                           int* iYCenThisZ, int* x0, int* y0, int* x1, int* y1, double* dz) {
    const double c = cenXYZ.az(2);
    double lo, hi;
    if (zspotlo < zframe_lo) {
        if (zspothi > zframe_lo) {
            lo = zframe_lo;
            hi = std::min(zframe_hi, zspothi);
        } else {
            lo = hi = zframe_lo;
        }
    } else if (zspotlo >= zframe_hi) {
        lo = hi = zframe_hi;
    } else {
        lo = zspotlo;
        hi = std::min(zspothi, zframe_hi);
    }
    lo = intFoldAngle(lo - c);
    hi = intFoldAngle(hi - c);
    hi = lo + intFoldAngle(hi - lo);
    if (hi < lo) std::swap(lo, hi);
    *dz = 0.5 * (lo + hi);

    double dx, dy, ex, ey;
    if (bWideSinglet) {
        double ax, ay, aex, aey, bx, by, bex, bey;
        xforms.xyExtentPix(lo, &ax, &ay, &aex, &aey);
        xforms.xyExtentPix(hi, &bx, &by, &bex, &bey);
        dx = 0.5 * (ax + bx);
        dy = 0.5 * (ay + by);
        ex = std::max(ax + 0.5 * aex, bx + 0.5 * bex) - std::min(ax - 0.5 * aex, bx - 0.5 * bex);
        ey = std::max(ay + 0.5 * aey, by + 0.5 * bey) - std::min(ay - 0.5 * aey, by - 0.5 * bey);
    } else {
        xforms.xyExtentPix(*dz, &dx, &dy, &ex, &ey);
    }
    const double x = cenXYZ.az(0) + dx;
    const double y = cenXYZ.az(1) + dy;
    *iXCenThisZ = roundInt(x);
    *iYCenThisZ = roundInt(y);
    // the 0.499999985 make floor and ceiling of the edges, except at exact halves
    *x0 = roundInt(x - 0.5 * ex - 0.499999985);
    *x1 = roundInt(x + 0.5 * ex + 0.499999985);
    *y0 = roundInt(y - 0.5 * ey - 0.499999985);
    *y1 = roundInt(y + 0.5 * ey + 0.499999985);
    // at least two columns and rows, inside the frame
    *x0 = std::max(*x0, 0);
    *y0 = std::max(*y0, 0);
    *x1 = std::max(*x1, *x0 + 1);
    *y1 = std::max(*y1, *y0 + 1);
    *x1 = std::min(*x1, ncols - 1);
    *y1 = std::min(*y1, nrows - 1);
    *x0 = std::min(*x0, *x1 - 1);
    *y0 = std::min(*y0, *y1 - 1);
}

IntExclPixStatus intExcludePixelFromProfile(
    int /*iInstance*/, bool bWide, unsigned int ival, const double pxyzx[3], const double pxyz2[3],
    bool bAlpha12, Profile* mask, const double pxyzmax[3], const double /*pxyzmarg*/[3],
    const double dhklx[3], const HKLs& iHKLs, int nSpotComponents, int nSatelliteIndices,
    IntOvStrength iOvStrength, int iSample, int iSubsystem, int /*nSubsystems*/, int iLatt,
    IntTprPass eTprMode, int iMaxNonRescan, int* nRescanned, double dHklMax[3],
    SpotStatus* status) {
    if (!insideBox(pxyzx, pxyzmax) && (!bAlpha12 || !insideBox(pxyz2, pxyzmax))) return eExclTRUE;

    // spots of several components share their pixels by the model instead
    if ((nSpotComponents < 2 || iOvStrength == FULL) &&
        !isOwnPixel(dhklx, iHKLs, nSatelliteIndices, iSample, iSubsystem, iLatt)) {
        if (mask->isInsideMask(static_cast<float>(pxyzx[2]), static_cast<float>(pxyzx[1]),
                               static_cast<float>(pxyzx[0]), -2)) {
            status->set(15);
            for (int i = 0; i < 3; ++i) dHklMax[i] = std::max(dHklMax[i], std::fabs(dhklx[i]));
        }
        return eExclTRUE;
    }

    if (ival == 0xFFFFFFFFu) {
        const float z = bWide ? 0.0f : static_cast<float>(pxyzx[2]);
        if (mask->isInsideMask(z, static_cast<float>(pxyzx[1]), static_cast<float>(pxyzx[0]), -1))
            status->set(15);
        if (bAlpha12) {
            const float z2 = bWide ? 0.0f : static_cast<float>(pxyz2[2]);
            if (mask->isInsideMask(z2, static_cast<float>(pxyz2[1]), static_cast<float>(pxyz2[0]),
                                   -1))
                status->set(15);
        }
        return eExclTRUE;
    }
    if (eTprMode == eTprNone || static_cast<int>(ival & 0x7FFFFFFFu) <= iMaxNonRescan)
        return eExclFALSE;
    if (eTprMode == eTprRevert) {
        // a topped pixel in the mask's core is left out, elsewhere it is used as measured
        if (mask->isInsideMask(static_cast<float>(pxyzx[2]), static_cast<float>(pxyzx[1]),
                               static_cast<float>(pxyzx[0]), -2)) {
            ++*nRescanned;
            status->set(14);
            status->set(15);
            return eExclTRUE;
        }
        return eExclFALSE;
    }
    ++*nRescanned;
    status->set(16);
    return eExclTPR;
}
