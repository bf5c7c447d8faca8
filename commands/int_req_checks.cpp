// The run's checks: the output name's extension fitted to the sample model, the wavelength
// memory that holds every run to the first one's wavelengths (kept for the process), the
// topped-peak level, and the warnings on projected overlap and on weak model profiles. Set-up
// (int_req_setup.cpp) and the frame loop (int_req_loop.cpp) call them; they call only into
// the libraries below, never into another int_req file. The module's one IntReqState
// (int_req_internal.h) is defined here, at the bottom of its files; of it this file writes the
// wavelength memory.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands/int_req.h"
#include "commands/int_req_internal.h"
#include "engine/int_lib.h"
#include "geometry/physchar.h"
#include "profiles/mprf_lib.h"
#include "xrayc/env_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

namespace {

intreq_internal::IntReqState s_intreq;

}  // namespace

intreq_internal::IntReqState& intreq_internal::intReqState() {
    return s_intreq;
}

namespace {

// ---- output extension

const int MaxOutputComponents = 8;

std::string extensionOf(const std::string& name) {
    std::string ext;
    xrayc::fnmMask(name, ".A", &ext);
    return ext;
}

// The first four characters decide, case ignored; a shorter extension never matches.
bool extIs(const std::string& ext, const char* lit) {
    return ext.size() >= 4 && xrayc::strCompare(ext, lit, true, 4) == 0;
}

bool envFlagSet(const char* name) {
    int v = 0;
    return xrayc::envGetAsInt(name, &v) == 0 && v != 0;
}

const double WaveTolerance = 1e-5;

std::string threeWaves(const double* w) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    for (int i = 0; i < 3; ++i) s << std::setw(8) << w[i];
    return s.str();
}

// ---- topped peaks

const int TprDefaultTop = 60000;
const int TprMinForcedTop = 1000;
const double TprShutterlessFullScale = 60000.05;

// ---- weak profiles

const int ProfileRegions = 9;
const float WeakProfileIOvSig = 3.0f;

// The model and working profiles' per-region I/sigma, zeros without models.
void profileStats(xrayc::FVector* pstats, xrayc::FVector* wstats) {
    *pstats = 0.0f;
    *wstats = 0.0f;
    const Models* m = intModels();
    if (m == nullptr || pstats->size() < m->nprofiles() || wstats->size() < m->nprofiles()) return;
    for (int i = 0; i < m->nprofiles(); ++i) {
        pstats->az(i) = m->m_prof_nsigma.az(i);
        wstats->az(i) = m->workSigma(i);
    }
}

}  // namespace

// ---- run checks --------------------------------------------------------------------------

void intreqValidateOutputExtension(std::string* sOutName, const SampCompound& samp,
                                   PINT_PUTWARNFUNC PUTWARN) {
    const bool bHKLF5 = envFlagSet("ZENT$HKLF5");
    int nOut = 0;
    const int n = std::min(samp.nTotalComponents(), MaxOutputComponents);
    for (int i = 0; i < n; ++i)
        if (samp.iMap(i) >= 0) ++nOut;
    const bool bModulated = samp.bIsWantedModulated();

    const std::string ext = extensionOf(*sOutName);
    const char* to = nullptr;
    const char* msg = nullptr;
    if (bModulated) {
        if (!extIs(ext, ".ram")) {
            to = ".ram";
            msg = "Modulated structure. Output extension changed to .ram";
        }
    } else if (nOut <= 1) {
        if (extIs(ext, ".mul")) {
            to = ".raw";
            msg = "Single output sample component. Output extension changed from .mul to .raw";
        } else if (extIs(ext, ".mub")) {
            to = "._rb";
            msg = "Single output sample component. Output extension changed from .mub to ._rb";
        }
    } else if (bHKLF5) {
        if (extIs(ext, ".mul")) {
            to = ".hkl";
            msg = "ZENT$HKLF5 set. Output extension changed from .mul to .hkl";
        } else if (extIs(ext, ".mub")) {
            to = "._rb";
            msg = "ZENT$HKLF5 set. Output extension changed from .mub to ._rb";
        }
    } else if (extIs(ext, "._rb")) {
        to = ".mub";
        msg = "Multiple sample components. Output extension changed from ._rb to .mub";
    } else if (!extIs(ext, ".mul") && !extIs(ext, ".mub")) {
        to = ".mul";
        msg = "Multiple sample components. Output extension changed to .mul";
    }
    if (to == nullptr) return;
    std::string changed;
    xrayc::fnmMerge(to, *sOutName, &changed);
    *sOutName = changed;
    PUTWARN(3, true, msg);
}

int intreqCheckWavelengthInconsistency(int id, bool bOverwrite, const double& w0, const double& w1,
                                       const double& w2, int iSeverity, PINT_PUTWARNFUNC PUTWARN) {
    std::map<int, size_t>& index = s_intreq.waveIndex;
    std::vector<double>& values = s_intreq.waveValues;
    const double now[3] = {w0, w1, w2};
    const auto it = index.find(id);
    if (it == index.end()) {
        index[id] = values.size();
        values.insert(values.end(), now, now + 3);
        return 0;
    }
    double* stored = values.data() + it->second;
    if (bOverwrite) {
        std::copy(now, now + 3, stored);
        return 0;
    }
    bool bDiffer = false;
    for (int i = 0; i < 3; ++i)
        if (std::fabs(now[i] - stored[i]) > WaveTolerance) bDiffer = true;
    if (!bDiffer) return 0;
    PUTWARN(iSeverity, false, "");
    PUTWARN(iSeverity, false, "Wavelengths don't match those in first run");
    PUTWARN(2, false, "First run: " + threeWaves(stored));
    PUTWARN(2, false, "This run:  " + threeWaves(now));
    PUTWARN(iSeverity, true, "");
    return 1;
}

int intreqReconstructTopped(const double& fullScale) {
    int forced = 0;
    if (xrayc::envGetAsInt("ZENT$FORCE_TPR", &forced) == 0 && forced != 0)
        return forced >= TprMinForcedTop ? forced : TprDefaultTop;
    const PhysChar* det = physCurrentDetector();
    return det->m_bIsShutterless && fullScale < TprShutterlessFullScale ? TprDefaultTop : 0;
}

void intreqPrintMissingWarning(const double& trigger, const double& fracRejected,
                               const xrayc::XCVector<double>& hklOverlap, const double& maxMissing,
                               const double& distCm, PINT_PUTLINEFUNC PUTLINE,
                               PINT_PUTWARNFUNC PUTWARN) {
    if (!(fracRejected > trigger)) return;
    const double worst = std::max({hklOverlap.az(0), hklOverlap.az(1), hklOverlap.az(2)});
    const double farther = (worst + 1.0) * distCm;
    // Overlap is blamed, and a distance proposed, only where overlap was measured and the
    // distance, as printed, is another than the run's.
    const bool bOverlap = worst > 0 && std::round(farther * 100.0) > std::round(distCm * 100.0);
    PUTLINE("");
    std::ostringstream s;
    if (!bOverlap) {
        // Without overlap the parts missing lie off the frames, on inactive pixels or past the
        // run's ends, where a larger allowed missing fraction or distance rescues nothing.
        s << "WARNING: Spots with too much of their profile missing are projected to be ~"
          << std::setprecision(2) << fracRejected * 100.0 << "%.";
        PUTWARN(2, false, s.str());
        PUTWARN(2, false,
                "    Spot overlap accounts for few of them, if any: the profiles are cut by the");
        PUTWARN(2, true, "    run's first or last frame, the frame edges or inactive pixels.");
        return;
    }
    s << "WARNING: Rejections due to spot overlap are projected to be ~" << std::setprecision(2)
      << fracRejected * 100.0 << "%.";
    PUTWARN(2, false, s.str());
    const double sum = maxMissing + fracRejected;
    if (maxMissing <= 0.7 && sum <= 0.8) {
        s.str("");
        s << "    You could try increasing the maximum allowed missing I to " << std::fixed
          << std::setprecision(2) << std::min(sum, 0.7) << ".";
        PUTWARN(2, false, s.str());
    }
    s.str("");
    s << "    Increasing detector distance to " << std::fixed << std::setprecision(2) << farther
      << " cm should substantially reduce overlap";
    PUTWARN(2, false, s.str());
    PUTWARN(2, true, "    (if beam divergence is not too large).");
}

void intreqCheckProfileStats(PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    (void)PUTLINE;  // the per-region line below is composed for the listing but not printed
    xrayc::FVector pstats(ProfileRegions, 0);
    xrayc::FVector wstats(ProfileRegions, 0);
    profileStats(&pstats, &wstats);
    std::ostringstream line;
    line << "Model profile I/sigma per region: " << std::fixed << std::setprecision(1);
    bool bWeak = false;
    for (int i = 0; i < ProfileRegions; ++i) {
        const float v = pstats.az(i);
        line << std::setw(7) << v;
        // a region without a model (0) is not weak, only unknown
        if (v > 0.0f && v <= WeakProfileIOvSig) bWeak = true;
    }
    if (!bWeak) return;
    PUTWARN(2, false, "WARNING: at least one model profile is weak.");
    PUTWARN(2, true, "    Smaller strong spot threshold might help.");
}
