// The spot size of the next pass of a shape refinement, from the run's spot-size sums, its RMS
// model profile and its spot transform. It reads the engine's run state through its accessors
// and sits beside the run, so the spot support of ints_lib, which the run builds on, never
// calls back into it. Its working values, the previous size among them, are the run's
// (IntState::spotSize, int_internal.h).
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "console/list_lib.h"
#include "engine/int_internal.h"
#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "profiles/mprf_lib.h"
#include "profiles/prof_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/env_lib.h"

namespace {

// Edge value of the profile relative to its peak against the size factor for background
// fractions 0.25, 0.75 and 1.0.
struct tableRow {
    // Rows must stay in ascending tMax, because profileEdgeFactor walks up them and divides by the
    // difference of neighbouring keys.
    double tMax;
    double tBG[3];
};
constexpr tableRow tableStruct[8] = {{0.01, {0.7, 0.95, 1.0}}, {0.02, {0.8, 0.99, 1.01}},
                                     {0.05, {0.9, 1.05, 1.3}}, {0.1, {1.0, 1.1, 1.4}},
                                     {0.15, {1.05, 1.2, 1.5}}, {0.2, {1.1, 1.3, 1.6}},
                                     {0.5, {1.2, 1.4, 1.8}},   {1.0, {1.5, 1.6, 2.0}}};
constexpr double tFracBG[3] = {0.25, 0.75, 1.0};
// Cap on the mean I/sigma: at 50 the term 1 - 0.02 * r reaches 0, so it never turns negative.
constexpr double fIOvSMax = 50.0;

// The size factor of an axis whose face reaches t of the peak, at background fraction fracBG.
double profileEdgeFactor(double t, double fracBG) {
    // Interpolates between rows first, then between background columns; both inputs are held at
    // the table's ends. For t = 0.03 and fracBG = 0.5, rows 0.02 and 0.05 give 0.833 and 1.01 in
    // the first two columns, and halfway between them the factor is about 0.922.
    double row[3];
    if (t <= tableStruct[0].tMax) {
        std::copy(std::begin(tableStruct[0].tBG), std::end(tableStruct[0].tBG), row);
    } else if (t >= tableStruct[7].tMax) {
        std::copy(std::begin(tableStruct[7].tBG), std::end(tableStruct[7].tBG), row);
    } else {
        // The search needs no bound check, since t is below the last row's key here and k stops at
        // 7 at the latest.
        int k = 1;
        while (tableStruct[k].tMax < t) ++k;
        const tableRow& a = tableStruct[k - 1];
        const tableRow& b = tableStruct[k];
        const double f = (t - a.tMax) / (b.tMax - a.tMax);
        for (int i = 0; i < 3; ++i) row[i] = a.tBG[i] + f * (b.tBG[i] - a.tBG[i]);
    }
    if (fracBG <= tFracBG[0]) return row[0];
    if (fracBG >= tFracBG[2]) return row[2];
    const int i = fracBG <= tFracBG[1] ? 0 : 1;
    const double f = (fracBG - tFracBG[i]) / (tFracBG[i + 1] - tFracBG[i]);
    return row[i] + f * (row[i + 1] - row[i]);
}

std::string fmt3(const char* label, double a, double b, double c) {
    char line[160];
    std::snprintf(line, sizeof line, "%s%f %f %f", label, a, b, c);
    return line;
}

}  // namespace

// Per axis, the mean measured box is scaled by S, for intensity and missing variance, and by the
// edge factor v; iPass decides how these combine with the current and previous sizes. newSize
// returns all three axes in degrees, and the factors stay in the run's sums for
// setReportedSpotSize.
void intNewSpotSize(int iPass, bool bWide, bool bUpdate, bool bTooMuchOverlap, const double& fracBG,
                    xrayc::DVector* newSize) {
    IntSpotSizeWork& w = intState().spotSize;
    int& iPrint = w.iPrint;
    Profile& p = w.p;
    xrayc::DVector& prevSize = w.prevSize;
    xrayc::DVector &directPix = w.directPix, &directDeg = w.directDeg, &newtemp = w.newtemp;
    xrayc::FVector &extents = w.extents, &maxbound = w.maxbound;
    if (iPrint < 0) {
        int v = 0;
        iPrint = xrayc::envGetAsInt("ZENT$SIZING_DIAG", &v) == 0 && v != 0 ? 1 : 0;
    }
    const bool diag = xrayc::dbgGetLevel() > 2 || iPrint == 1;

    IntSpotSizes& s = intSpotSizes();
    const XformSpotParam& xs = intXSpot();
    const Models* models = intModels();
    p.resize(Profile::m_dfltzhalf, Profile::m_dfltyhalf, Profile::m_dfltxhalf);
    models->getRMSProfile(&p);
    if (diag) p.print("RMS Profile", listPutLine, 132, 100.0f);

    const double sums[3] = {s.m_x, s.m_y, s.m_z}, wts[3] = {s.m_wx, s.m_wy, s.m_wz};
    for (int j = 0; j < 3; ++j) directPix.az(j) = wts[j] > 0 ? sums[j] / wts[j] : 0.0;
    directDeg.az(0) = directPix.az(0) * xs.m_pixToDeg;
    directDeg.az(1) = directPix.az(1) * xs.m_pixToDeg;
    directDeg.az(2) = directPix.az(2) * xs.m_frameToDeg;

    // Starts from the current size, which pass -1 returns unchanged and the later passes multiply;
    // z is already in degrees, so only x and y are converted.
    if (newSize->nEl() != 3) newSize->resize(3, 0);
    newSize->az(0) = xs.m_spotsizePPD.az(0) * xs.m_pixToDeg;
    newSize->az(1) = xs.m_spotsizePPD.az(1) * xs.m_pixToDeg;
    newSize->az(2) = xs.m_spotsizePPD.az(2);

    for (int j = 0; j < 3; ++j) s.m_adjIOvSig.az(j) = s.m_adjProfBounds.az(j) = 1.0;
    // The loop below only sets this flag, so a value left by the previous call must be cleared.
    s.m_zBasisPartiality = false;

    float peak = 0.0f;
    for (const float v : p) peak = std::max(peak, v);
    p.getExtents(0.02f * peak, &extents, &maxbound);

    const double rRaw = s.m_wIOvSig > 0 ? s.m_fIOvSig / s.m_wIOvSig : 0.0;
    const double r = std::clamp(rRaw, 1.0, fIOvSMax);
    const double m = s.m_wMissing > 0 ? s.m_dMissingV / s.m_wMissing : 0.0;
    const double dMissingBias = std::clamp(m - 0.2, 0.0, 0.8);
    double B = 1.0, zMosaic = 0.0;
    for (int j = 0; j < 3; ++j) {
        // A mean missing variance of 0.6 gives a bias of 0.4, so bz is 0.75 for the scan and B is
        // 0.875 for x and y. From 1.0 upward bz stays at 0.5.
        const double bz = 1.0 - 0.625 * dMissingBias;
        B = j == 2 ? bz : (1.0 + bz) / 2.0;
        // From r = 1 to r = 50 the margin before B falls from about 1.316 to 1.1, so weaker data
        // get a larger box.
        double S = ((1.0 - 0.02 * r) * 0.2 + 1.0) * 1.1 * B;
        newtemp.az(j) = S * directDeg.az(j);
        // Below three frames the measured extent gives way to the model's mosaic value, and
        // outside wide mode its factor before B rises with r, from 0.712 to 1.3.
        if (j == 2 && directPix.az(2) < 3.0) {
            S = B * (bWide ? 1.0 : 0.7 + 0.6 * 0.02 * r);
            zMosaic = models->zMosaic(directDeg.az(2));
            newtemp.az(2) = S * zMosaic;
            s.m_zBasisPartiality = true;
        }
        const double v = profileEdgeFactor(maxbound.az(j), fracBG);
        double factor = v;
        if (iPass == -1) {
            newtemp.az(j) *= v;
        } else if (iPass >= -2 && iPass <= 2) {
            // When v pushes the estimate towards the previous size, the two are averaged: a = 0.4,
            // b = 0.6 and v = 1.2 give 0.5 rather than 0.48.
            const double a = newtemp.az(j), b = prevSize.az(j);
            if ((b > a && v > 1) || (b < a && v < 1)) {
                // halfway to the previous size; a zero estimate takes the previous one's half
                newtemp.az(j) = 0.5 * (a + b);
                factor = a != 0 ? newtemp.az(j) / a : 1.0;
            } else {
                newtemp.az(j) = a * v;
            }
        } else if (j == 2 && !bTooMuchOverlap && s.m_zBasisPartiality) {
            newtemp.az(2) *= v;
        } else {
            // Passes outside -2 to 2 scale the current size, not the fresh estimate.
            newtemp.az(j) = newSize->az(j) * v;
        }
        s.m_adjIOvSig.az(j) = S;
        s.m_adjProfBounds.az(j) = factor;
    }
    // Pass -1 leaves its estimate in newtemp, for the listing only.
    if (iPass != -1)
        for (int j = 0; j < 3; ++j) newSize->az(j) = newtemp.az(j);

    if (diag) {
        char line[160];
        listPutLine("Computing updated spot size:");
        std::snprintf(line, sizeof line, "dMissing, Bias: %f %f", m, B);
        listPutLine(line);
        listPutLine(fmt3("direcDeg: ", directDeg.az(0), directDeg.az(1), directDeg.az(2)));
        listPutLine(fmt3("direcPix: ", directPix.az(0), directPix.az(1), directPix.az(2)));
        listPutLine(fmt3("extents:  ", extents.az(0), extents.az(1), extents.az(2)));
        listPutLine(fmt3("maxBoun:  ", maxbound.az(0), maxbound.az(1), maxbound.az(2)));
        listPutLine(fmt3("adjBoun:  ", s.m_adjProfBounds.az(0), s.m_adjProfBounds.az(1),
                         s.m_adjProfBounds.az(2)));
        listPutLine(
            fmt3("adjIOvS:  ", s.m_adjIOvSig.az(0), s.m_adjIOvSig.az(1), s.m_adjIOvSig.az(2)));
        std::snprintf(line, sizeof line, "zPar,I/s: %d %f %f", s.m_zBasisPartiality ? 1 : 0,
                      models->zMosaic(directDeg.az(2)), rRaw);
        listPutLine(line);
        listPutLine(fmt3("newTemp:  ", newtemp.az(0), newtemp.az(1), newtemp.az(2)));
        listPutLine(fmt3("prevSize: ", prevSize.az(0), prevSize.az(1), prevSize.az(2)));
        listPutLine(fmt3("newSize:  ", newSize->az(0), newSize->az(1), newSize->az(2)));
    }
    // Comes last because the loop compares against the old size and the listing prints it.
    if (bUpdate)
        for (int j = 0; j < 3; ++j) prevSize.az(j) = newSize->az(j);
}
