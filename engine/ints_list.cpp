// Listings of the integration: single spots by verbosity (records, observed profile,
// projections of observed and model profile) and the run's region model profiles. Their work
// storage and mask switches are fields of the module's IntsState (engine/ints_internal.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "engine/int_lib.h"
#include "engine/ints_internal.h"
#include "engine/ints_lib.h"
#include "link/inti_data.h"
#include "xrayc/env_lib.h"
#include "xrayc/str_lib.h"

namespace {

// Component number of an unused record. intsWriteListVerbose counts records up to the first one
// carrying it, so a spot's used records must stand at the front without gaps.
constexpr int kEmpty = -999;
const char* const kRule = "------------------------";

// Halves go away from zero whatever the rounding mode: 12.5 gives 13 and -12.5 gives -13.
int roundHalfAway(double v) {
    return static_cast<int>(std::lround(v));
}

// Satellite indices a record of sample isamp shows: its Q-vectors in the index model.
int nQVectors(int isamp) {
    const SampCompound* s = HKLs::hklGetSampCompound();
    if (s == nullptr || isamp < 0 || isamp >= static_cast<int>(s->m_Sample.size())) return 0;
    const auto& smp = s->m_Sample[static_cast<size_t>(isamp)];
    if (smp.m_SSubsystem.empty()) return 0;
    const int nq = static_cast<int>(smp.m_SSubsystem[0].m_q.size());
    // The smaller of the sample's satellite count and the Q-vectors of its first subsystem, held
    // to 0..3 so that a caller reads at most six indices. With 2 satellite indices but one
    // Q-vector the result is 1, and four indices are printed.
    return std::clamp(std::min(smp.m_nSatIndices, nq), 0, 3);
}

std::string realText(float v, int width) {
    std::string s;
    xrayc::strFromF(v, &s, width, true, false, 1e-30);
    return s;
}

// ZENT$PRINT_MASKS non-zero, read once into *flag (-1 until read).
bool printMasks(int* flag) {
    // A failed read stores 0 as well, so the variable is asked for once per flag and a later
    // change to it goes unnoticed while the flag keeps its value.
    if (*flag < 0) {
        int v = 0;
        *flag = xrayc::envGetAsInt("ZENT$PRINT_MASKS", &v) == 0 && v != 0 ? 1 : 0;
    }
    return *flag == 1;
}

void sendRegions(int irun, const Models& m) {
    const int n = m.nprofiles();
    for (int j = 0; j < n; ++j)
        intiSendProfile(irun, j, n, m.profile(j), m.nContributions(j), m.defaultProfileWeight(j));
}

}  // namespace

// The status code is the caller's and is repeated on each line, whatever the single records carry.
// With a count of 0 nothing is printed and rf itself comes back.
const RfReflection* intsPrintReflection(int nTwinComponents, const RfReflection* rf,
                                        const SpotStatus& status, const std::string& title,
                                        PINT_PUTLINEFUNC PUTLINE) {
    const int n = nTwinComponents;
    char buf[160];
    if (n > 1) {
        std::snprintf(buf, sizeof buf, "%d Component%s:", n, n > 1 ? "s" : "");
        PUTLINE(buf);
    }
    const int code = status.bitmask();
    for (int j = 0; j < n; ++j) {
        const RfReflection& r = rf[j];
        std::string line = title;
        const int nidx = 3 + nQVectors(r.iSample);
        for (int i = 0; i < nidx; ++i) {
            std::snprintf(buf, sizeof buf, "%4d ", r.iHKLs.hkl()[i]);
            line += buf;
        }
        std::snprintf(buf, sizeof buf, " | %2d ", r.iComponentNum);
        line += buf;
        line += realText(r.fI, 7) + " " + realText(r.fSigma, 7);
        // The status is printed in hexadecimal with at least four digits: 0x84 appears as 0084.
        std::snprintf(buf, sizeof buf, "%2d%8.2f%8.2f%8.2f%6.2f%6.2f%6.2f%7.2f%5.4x", r.iBatNo,
                      r.xyzObs[0], r.xyzObs[1], r.xyzObs[2], -3.0, -3.0, -3.0, r.fCorrel, code);
        line += buf;
        PUTLINE(line);
    }
    if (n > 1) PUTLINE(" ");
    return rf + n;
}

// The loops run over the half widths of obs, so var and mod must cover at least the same box.
void intsPrintProjections(int nTwinComponents, const RfReflection* rf, const Profile& obs,
                          const Profile& var, const Profile& mod, const float& thresh,
                          const float& scale, PINT_PUTLINEFUNC PUTLINE) {
    const int hx = obs.profxhalf(), hy = obs.profyhalf(), hz = obs.profzhalf();
    const int dims[3] = {2 * hx + 1, 2 * hy + 1, 2 * hz + 1};
    std::vector<double> po[3], pm[3];
    // A negative start marks an axis to which no voxel contributed; the scaling below then skips
    // it instead of dividing by zero.
    double big[3] = {-99.0, -99.0, -99.0};
    for (int a = 0; a < 3; ++a) {
        po[a].assign(static_cast<size_t>(dims[a]), 0.0);
        pm[a].assign(static_cast<size_t>(dims[a]), 0.0);
    }
    for (int z = -hz; z <= hz; ++z)
        for (int y = -hy; y <= hy; ++y)
            for (int x = -hx; x <= hx; ++x) {
                const float o = obs(z, y, x), v = var(z, y, x), m = mod(z, y, x);
                // Written as a negated conjunction so that a NaN in any of the three values also
                // drops the voxel. An observation of -9990 or lower counts as absent.
                if (!(v > 0.0f && o > -9990.0f && m > thresh)) continue;
                const size_t at[3] = {static_cast<size_t>(x + hx), static_cast<size_t>(y + hy),
                                      static_cast<size_t>(z + hz)};
                for (int a = 0; a < 3; ++a) {
                    po[a][at[a]] += o;
                    pm[a][at[a]] += static_cast<double>(m) * scale;
                    big[a] = std::max({big[a], std::fabs(po[a][at[a]]), std::fabs(pm[a][at[a]])});
                }
            }
    // Observed and model sums of an axis share one divisor, so their heights stay comparable: with
    // all contributions positive, peaks of 200 and 250 print as 80 and 100.
    for (int a = 0; a < 3; ++a) {
        if (!(big[a] > 0.0)) continue;
        for (size_t i = 0; i < po[a].size(); ++i) {
            po[a][i] = po[a][i] * 100.0 / big[a];
            pm[a][i] = pm[a][i] * 100.0 / big[a];
        }
    }
    const int n = nTwinComponents;
    char buf[160];
    std::snprintf(buf, sizeof buf, "Projections for %d Component%s:", n, n >= 2 ? "s" : "");
    PUTLINE(buf);
    for (int j = 0; j < n; ++j) {
        std::snprintf(buf, sizeof buf, "Projection HKL,I,Sigma: %4d%4d%4d%13.5e%13.5e",
                      rf[j].iHKLs.h(), rf[j].iHKLs.k(), rf[j].iHKLs.l(),
                      static_cast<double>(rf[j].fI), static_cast<double>(rf[0].fSigma));
        PUTLINE(buf);
    }
    // Each array decays to a pointer to its three axis vectors; the first line printed is the
    // observation, the second the scaled model.
    for (const std::vector<double>* p : {po, pm}) {
        std::string line;
        for (int a = 0; a < 3; ++a) {
            if (a > 0) line += " | ";
            for (const double v : p[a]) {
                std::snprintf(buf, sizeof buf, "%4d", roundHalfAway(v));
                line += buf;
            }
        }
        PUTLINE(line);
    }
}

// Merges the status of the spot's records into one, then decides from it and the verbosity what to
// print: good spots from level 7, rejected ones from level 3, while the 0x10 and 0x20 bits act
// whatever the status.
void intsWriteListVerbose(const RfReflection* rf, bool bShapeOnly, int iVerbosity,
                          const Profile& pixels, const Profile& pixvar, const Profile& model,
                          const float& fScale, PINT_PUTLINEFUNC PUTLINE) {
    IntsState& st = intsState();
    SpotStatus& merged = st.listStatus;
    std::ostringstream& text = st.listText;
    // Status and text live in the module state and keep the previous spot's contents, so both must
    // be emptied before this spot is added.
    merged.clear();
    text.str("");
    int n = 0;
    while (n < RF_MAXSPOTCOMP && rf[n].iComponentNum != kEmpty) merged.merge(rf[n++].status);
    char buf[64];
    std::snprintf(buf, sizeof buf, "HKLs (%d component%s): ", n, n > 1 ? "s" : "");
    text << buf;
    for (int j = 0; j < n; ++j) {
        std::snprintf(buf, sizeof buf, "%s%4d%4d%4d", j > 0 ? "; " : "", rf[j].iHKLs.h(),
                      rf[j].iHKLs.k(), rf[j].iHKLs.l());
        text << buf;
    }

    if (bShapeOnly && (iVerbosity & 0x40) == 0) return;
    const int v = iVerbosity & 15;
    const bool good = merged.isOkForOutput();
    if ((iVerbosity & 0x10) != 0 || (v >= 7 && good))
        intsPrintReflection(n, rf, merged, "", PUTLINE);
    if (v > 6 && good) {
        pixels.print("Good Spot.  " + text.str(), PUTLINE, 96, 100.0f);
        PUTLINE(kRule);
    }
    if ((iVerbosity & 0x20) != 0)
        intsPrintProjections(n, rf, pixels, pixvar, model, 0.0f, fScale, PUTLINE);
    // Only rejected spots go on from here; one with status bit 7 set is passed over silently at
    // every level.
    if (good || merged.isSet(7) || v < 3) return;
    // Levels 3 and 4 list a reject only when status bits 2 and 3 are both clear; higher levels
    // list each one that gets here. With verbosity 0x14 such a spot's records appear twice, first
    // through the 0x10 bit and then under the reject title.
    if (v > 4 || (merged.isClear(2) && merged.isClear(3)))
        intsPrintReflection(n, rf, merged, "Reject: ", PUTLINE);
    // Levels 4, 6 and 8 add the profile, the other levels do not. At level 4 it is printed even
    // when bit 2 or 3 has kept the record lines back.
    if (v == 4 || v == 6 || v == 8) {
        pixels.print("Rejected Spot.  " + text.str(), PUTLINE, 96, 100.0f);
        PUTLINE(kRule);
    }
}

void intPrintProfiles(int irun, bool bAverage, bool bSkewness, PINT_PUTLINEFUNC PUTLINE) {
    if (bAverage) {
        intPrintAverageProfiles(irun, bSkewness, PUTLINE);
        return;
    }
    const Models* m = intModels();
    if (m == nullptr) return;
    // The last argument selects what is printed: 0 the profiles, 4 or 5 the masks.
    m->print("", PUTLINE, 96, 100.0f, 0);
    if (printMasks(&intsState().miPrintMasks)) m->print("", PUTLINE, 96, 1.0f, bSkewness ? 5 : 4);
    sendRegions(irun, *m);
}

void intPrintAverageProfiles(int irun, bool bSkewness, PINT_PUTLINEFUNC PUTLINE) {
    IntsState& st = intsState();
    Profile& avg = st.average;
    const Models* m = intModels();
    if (m == nullptr) return;
    m->printAverage("", PUTLINE, 96, 100.0f, 0);
    // The masks are those of the region models here too, switched by a flag separate from the one
    // intPrintProfiles uses.
    if (printMasks(&st.miPrintAverageMasks)) m->print("", PUTLINE, 96, 1.0f, bSkewness ? 5 : 4);
    // The average is built in storage kept in the module state, brought to the default half widths
    // (z, y, x) before it is filled.
    avg.resize(Profile::m_dfltzhalf, Profile::m_dfltyhalf, Profile::m_dfltxhalf);
    m->getAverageProfile(&avg);
    // Index -1 with a count of 1 sets the average apart from the region profiles, which
    // sendRegions numbers from 0.
    intiSendProfile(irun, -1, 1, avg, m->nTotalContributions(), m->avDefaultProfileWeight());
}
