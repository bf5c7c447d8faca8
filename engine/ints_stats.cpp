// Statistics of a run: the per-frame table of the written spots with its printed lines, the
// hand-over of every spot to the run summary, and the model profiles' I/sigma figures. The
// hand-over's work storage is a field of the module's IntsState (engine/ints_internal.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/int_lib.h"
#include "engine/ints_internal.h"
#include "engine/ints_lib.h"
#include "engine/ovr_lib.h"
#include "xrayc/str_lib.h"

namespace {

// Must equal the value intBuildRf puts into unused slots; the loops here skip slots by it.
constexpr int kEmpty = -999;

int roundHalfAway(double v) {
    return static_cast<int>(std::lround(v));
}

std::string trimLeft(const std::string& s) {
    const size_t i = s.find_first_not_of(' ');
    // A string of blanks only has no first character to start from, and substr would throw on
    // npos.
    return i == std::string::npos ? std::string() : s.substr(i);
}

}  // namespace

// Adds one spot to the frame's sums: column 0 takes all components, column c component c. Each
// filled slot counts by itself, so an overlap of two adds 2 to column 0, with the aggregate
// intensity each time. The table needs 18 rows and maxsampcomp + 1 columns, zeroed before the
// first spot of a frame.
void intsAccumFrameStats(const RfReflection* rf, int maxslots, int maxsampcomp, const float& qusage,
                         xrayc::XCMatrix<float>* perFrame) {
    xrayc::XCMatrix<float>& t = *perFrame;
    for (int j = 0; j < maxslots; ++j) {
        const RfReflection& r = rf[j];
        if (r.iComponentNum == kEmpty) continue;
        // Components above maxsampcomp share the last column. The lower limit of 1 keeps a record
        // from being added to column 0 twice.
        const int c = std::clamp(std::abs(r.iComponentNum), 1, maxsampcomp);
        const int cols[2] = {0, c};
        if (r.status.isOkForPerFrameStats()) {
            float d[3];
            for (int i = 0; i < 3; ++i) d[i] = r.xyzObs[i] - r.xyzPred[i];
            for (const int col : cols) {
                t.az(0, col) += 1.0f;
                for (int i = 0; i < 3; ++i) {
                    // Rows 1 to 3 sum the observed minus predicted differences, rows 4 to 6 their
                    // squares; intsFinishFrameStats turns them into mean and rms errors.
                    t.az(1 + i, col) += d[i];
                    t.az(4 + i, col) += d[i] * d[i];
                }
                t.az(7, col) += r.fIAggregate;
                t.az(8, col) += static_cast<float>(r.iBgSum);
                // A record without a positive sigma adds nothing here but is still counted in row
                // 0, so it lowers the mean I/sigma.
                if (r.fSigma > 0.0f) t.az(9, col) += r.fIAggregate / r.fSigma;
                t.az(10, col) += r.fCorrel * r.fCorrel;
                if (2.0f * r.fSigma > r.fIAggregate) t.az(11, col) += 1.0f;
            }
        }
        // Outside the status test, so records left out of the other sums count too. Row 13
        // therefore keeps its own number of entries.
        if (qusage > 0.0f) {
            for (const int col : cols) {
                t.az(12, col) += qusage;
                t.az(13, col) += 1.0f;
            }
        }
    }
}

// Turns the sums into means, rms values and percentages in place. It must run once, after the last
// spot of the frame: a second call would divide again.
void intsFinishFrameStats(xrayc::XCMatrix<float>* perFrame, int maxsampcomp,
                          const xrayc::DVector& computedSize, const float& fBeam) {
    xrayc::XCMatrix<float>& t = *perFrame;
    for (int col = 0; col <= maxsampcomp; ++col) {
        const float n = t.az(0, col);
        // The count is held as a float, so this asks for at least one record. An empty column
        // keeps its zeros and is not divided by zero.
        if (n > 0.999f) {
            for (int e = 1; e <= 11; ++e) t.az(e, col) /= n;
            // The rms is taken about zero, not about the mean: differences of 3 and 4 give sqrt(25
            // / 2), about 3.54.
            for (const int e : {4, 5, 6, 10})
                t.az(e, col) = std::sqrt(std::max(t.az(e, col), 0.0f));
            // 3 weak records out of 12 give 25 percent.
            t.az(11, col) *= 100.0f;
        }
        if (t.az(13, col) > 0.9f) t.az(12, col) = t.az(12, col) * 100.0f / t.az(13, col);
        for (int i = 0; i < 3; ++i) t.az(14 + i, col) = static_cast<float>(computedSize.az(i));
        t.az(17, col) = fBeam;
    }
}

void intsPrintFrameStats(const SampCompound& samp, const xrayc::XCMatrix<float>& perFrame,
                         int iFrame, const std::string& ext, bool bHeader,
                         PINT_PUTLINEFUNC PUTLINE) {
    const int ncomp = samp.nTotalComponents();
    const bool several = ncomp > 1;
    if (bHeader) {
        if (several)
            PUTLINE(
                "Component numbers S.C(F) below: S=sample, C=component in sample, "
                "F=component in file");
        PUTLINE(std::string(several ? "  Comp" : "") +
                "    # File #Ref  ErrX  ErrY  ErrZ  RmsX"
                "  RmsY  RmsZ Inorm #Sig %<2s <Cor> %Ful XSiz YSiz ZSiz  Beam");
    }
    const std::string label = trimLeft(ext);
    // A single component would only repeat the totals, so column 0 alone is printed. Otherwise the
    // table's width limits the rows, whatever the number of components.
    const int last = several ? std::min(ncomp, perFrame.ncolumns() - 1) : 0;
    for (int col = 0; col <= last; ++col) {
        auto e = [&](int i) { return perFrame.az(i, col); };
        std::string inorm;
        xrayc::strFromF(e(7), &inorm, 6, true, false, 1e-30);
        char line[256];
        std::snprintf(
            line, sizeof line,
            "%5d%5s%5d%6.2f%6.2f%6.2f%6.2f%6.2f%6.2f%7s%4d%5d%6.2f%5d%5.2f%5.2f%5.2f%6.3f", iFrame,
            label.c_str(), roundHalfAway(e(0)), e(1), e(2), e(3), e(4), e(5), e(6), inorm.c_str(),
            roundHalfAway(e(9)), roundHalfAway(e(11)), e(10), roundHalfAway(e(12)), e(14), e(15),
            e(16), e(17));
        std::string prefix;
        if (several) {
            if (col == 0) {
                prefix = "   All";
            } else {
                char p[40];
                const int m = samp.iMap(col - 1);
                const int c = samp.iComp(col - 1);
                // A map entry of -2 with component 1 in column 3 prints as 2.1(3). The sign is
                // dropped, and an entry of 0 prints as sample 1.
                std::snprintf(p, sizeof p, "%d.%d(%d)", m == 0 ? 1 : std::abs(m), c, col);
                prefix = p;
            }
        }
        PUTLINE(prefix + line);
    }
    if (last > 0) PUTLINE(" ");
}

// Measures the spot's extents from its pixels and passes them on. Callers that have the extents
// already can go straight to intsAccumOverallStatsWithExtents. The two vectors are module storage,
// overwritten by the next call.
void intsAccumOverallStats(const RfReflection* rf, const Profile& pixels, const float* pthresh,
                           const float& fStrongThresh, const double& avMissingI,
                           const double& avMissingV, const xrayc::DVector& hklOverlap, bool bNoFull,
                           bool bFromCache, bool bWasCached) {
    IntsState& st = intsState();
    xrayc::FVector& ext = st.ext;
    xrayc::FVector& facemax = st.facemax;
    float used = 0.0f;
    pixels.getExtents(*pthresh, &ext, &facemax, &used);
    intsAccumOverallStatsWithExtents(rf, ext, facemax, used, pthresh, fStrongThresh, avMissingI,
                                     avMissingV, hklOverlap, bNoFull, bFromCache, bWasCached);
}

void intsAccumOverallStatsWithExtents(const RfReflection* rf, const xrayc::FVector& ext,
                                      const xrayc::FVector& facemax, float used,
                                      const float* pthresh, const float& fStrongThresh,
                                      const double& avMissingI, const double& avMissingV,
                                      const xrayc::DVector& hklOverlap, bool bNoFull,
                                      bool bFromCache, bool bWasCached) {
    // One input record serves all spots, so a field not assigned below would carry over from the
    // spot before.
    OvrStatInput& in = intsState().overall;
    int n = 0;
    for (int j = 0; j < RF_MAXSPOTCOMP; ++j) n += rf[j].iComponentNum != kEmpty ? 1 : 0;
    // Only the pointer is stored, so the caller's records must stay alive until ovrAccum returns.
    in.m_rf = rf;
    for (int i = 0; i < 3; ++i) {
        in.m_xyzExtent.az(i) = ext.az(i);
        in.m_xyzMax.az(i) = facemax.az(i);
        in.m_hklOverlap.az(i) = hklOverlap.az(i);
    }
    in.m_ncomponents = n;
    in.m_fracUsed = used;
    in.m_thresh = *pthresh;
    in.m_strong = fStrongThresh;
    in.m_avMissingI = avMissingI;
    in.m_avMissingV = avMissingV;
    in.m_bNoFull = bNoFull;
    in.m_bFromCache = bFromCache;
    in.m_bWasCached = bWasCached;
    intsGetFullScaleStats(&in.m_minfullscale, &in.m_maxfullscale, &in.m_minframe, &in.m_maxframe);
    ovrAccum(in);
}

// Gives the I/sigma figures of the model profiles. When there are no models, or either vector is
// shorter than the number of profiles, both vectors are set to zero, so callers cannot tell that
// case from true zeros.
void intGetProfileStats(xrayc::FVector* pstats, xrayc::FVector* wstats) {
    const Models* m = intModels();
    if (m != nullptr && pstats->nEl() >= m->nprofiles() && wstats->nEl() >= m->nprofiles()) {
        m->pnsigmas(pstats);
        m->wnsigmas(wstats);
        return;
    }
    *pstats = 0.0f;
    *wstats = 0.0f;
}
