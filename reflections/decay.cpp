/*
 * Measures how fast intensity changes with exposure time and corrects a reflection file for it.
 * decay walks through the input once, gathers runs of repeated measurements, turns each run into a
 * relative rate with decayLineFit, and fits those rates with the same routine to give slope and
 * yintr. decayApply takes the two numbers in a separate pass and scales what it writes. In both
 * loops a record whose read throws an XCErr is counted and skipped, while a positive return code
 * ends the call with an exception. Rates keep the sign of the change, so a loss is negative and
 * its correction factor is above 1.
 */
#include "reflections/decay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "reflections/rf_lib.h"
#include "reflections/rf_spotout.h"
#include "xrayc/err_lib.h"
#include "xrayc/mth_lib.h"
#include "xrayc/str_lib.h"

namespace {

const char* const Facility = "DECAY";
constexpr int FacilityNumber = 2022;
constexpr int DbgLevel = 10;

// The subclasses use codes 1 to 4 for opening the input, opening the output, reading and writing,
// in that order.
class DecayErr : public xrayc::XCErr {
  public:
    DecayErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class DecayErrInputOpen : public DecayErr {
  public:
    DecayErrInputOpen(int line, const std::string& name)
        : DecayErr(1, line, "Can't open input file " + name) {}
};

class DecayErrOutputOpen : public DecayErr {
  public:
    DecayErrOutputOpen(int line, const std::string& name)
        : DecayErr(2, line, "Can't open output file " + name) {}
};

// The input could not be read to its end.
class DecayErrInputRead : public DecayErr {
  public:
    DecayErrInputRead(int line, const std::string& name, int rc)
        : DecayErr(3, line,
                   "Error reading input file " + name + ": system error " + std::to_string(rc)) {}
};

// The output could not be completed; the target was left as it was.
class DecayErrOutputWrite : public DecayErr {
  public:
    DecayErrOutputWrite(int line, const std::string& name)
        : DecayErr(4, line, "Can't write output file " + name) {}
};

// The message of an error without the facility and line in front of it.
class ErrText : public xrayc::XCErr {
  public:
    explicit ErrText(const xrayc::XCErr& e) : xrayc::XCErr(e) {}
    // The reference points into this object. Passing ErrText(e).message() straight to a function
    // is fine, because the temporary lives to the end of that expression; storing the reference
    // would not be.
    const std::string& message() const { return m_msg; }
};

// The limits apply to the observations of one check reflection, its first record included, and to
// the check reflections of one call. What goes beyond them is dropped, and a single warning for
// each follows the results.
constexpr int kMaxObs = 64;
constexpr int kMaxChecks = 100000;
// A later record joins a check reflection within these of its first record.
constexpr double kSwingTol = 0.05;
constexpr double kPixelTol = 10.0;

// Must match the start of the error text letter for letter, since tooManyComponents recognises the
// case by nothing else.
const char* const kTooMany = "Too many components in input spot";

// Only the leading characters are compared, so details that follow them in the message do not
// matter. A message shorter than the prefix does not match.
bool tooManyComponents(const std::string& msg) {
    return msg.compare(0, std::char_traits<char>::length(kTooMany), kTooMany) == 0;
}

void warnTooMany(DECAY_PPUTWARNFUNC PUTWARN, const RfReflection& first, int nread) {
    std::string s = "WARNING: Time decay--too many spot components; HKLMNP,line in file: ";
    for (int i = 0; i < 6; ++i) s += std::to_string(first.iHKLs.hkl()[i]);
    PUTWARN(2, true, s + ", " + std::to_string(nread));
}

// Closes the input on every way out.
struct InputCloser {
    void operator()(RfFile* fp) const { rfClose(fp); }
};
// Frees an output that was not completed without touching its target.
struct OutputAbandoner {
    void operator()(RfFile* fp) const { delete fp; }
};

// Time in hours, intensity and its sigma, held in double for the fit.
struct Observation {
    double t, i, s;
};

// All six indices must agree as well as the component number, so equal indices on two components
// are two reflections.
bool sameReflection(const RfReflection& a, const RfReflection& b) {
    for (int i = 0; i < 6; ++i)
        if (a.iHKLs.hkl()[i] != b.iHKLs.hkl()[i]) return false;
    return a.iComponentNum == b.iComponentNum;
}

// The comparison is with the first record of the run, not with the previous one, so a slow drift
// cannot carry a run beyond the tolerances. The limits are strict: a swing difference of exactly
// 0.05 is already another setting.
bool sameSetting(const RfReflection& a, const RfReflection& ref) {
    return std::fabs(static_cast<double>(a.fSwing) - ref.fSwing) < kSwingTol &&
           std::fabs(static_cast<double>(a.xyzObs[0]) - ref.xyzObs[0]) < kPixelTol &&
           std::fabs(static_cast<double>(a.xyzObs[1]) - ref.xyzObs[1]) < kPixelTol;
}

}  // namespace

int decayLineFit(const double* x, const double* y, const double* sigmay, int npts, double* slope,
                 double* varslope, double* yintr, double* varyintr, double* cor) {
    *slope = *varslope = *yintr = *varyintr = *cor = 0.0;
    // The outputs were zeroed just before, so no points gives a line of zeros and one point a flat
    // line through it.
    if (npts <= 0) return 0;
    if (npts == 1) {
        *yintr = y[0];
        return 0;
    }
    // This weighted fit supplies the variances and the correlation that are returned if too few
    // points pass the selection below.
    xrayc::mthLinearLS(x, y, sigmay, npts, slope, varslope, yintr, varyintr, cor);
    // The unweighted fit is to replace only the slope and intercept. Its variances and correlation
    // go to these dummies, so that those of the weighted fit survive.
    double dummyVar = 0.0, dummyCor = 0.0;
    xrayc::mthLinearLS(x, y, nullptr, npts, slope, &dummyVar, yintr, &dummyVar, &dummyCor);

    // weight 1 for the points near the unweighted line, 0 for the others
    static thread_local std::vector<double> w;
    // The vector keeps its contents between calls, but the loop writes each of the npts entries,
    // so nothing old reaches the fit.
    w.resize(static_cast<size_t>(npts));
    int accepted = 0;
    for (int i = 0; i < npts; ++i) {
        // A point 12 off the line counts as near with sigma 5 (12 < 15) and not with sigma 3 (12 >
        // 9). A sigma of zero is never near, even for a point exactly on the line.
        const bool near = std::fabs(y[i] - (*yintr + *slope * x[i])) < 3.0 * sigmay[i];
        w[static_cast<size_t>(i)] = near ? 1.0 : 0.0;
        if (near) ++accepted;
    }
    // With one accepted point or none, a line cannot be fitted, and the results of the two earlier
    // fits stand.
    if (accepted > 1)
        xrayc::mthLinearLS(x, y, w.data(), npts, slope, varslope, yintr, varyintr, cor);
    return 0;
}

void decay(const std::string& infile, const std::string& indflt, const double& sigthresh,
           int verbosity, int* npts, double* slope, double* yintr, double* stl2min, double* stl2max,
           DECAY_PPUTLINEFUNC PUTLINE, DECAY_PPUTWARNFUNC PUTWARN) {
    *npts = 0;
    *stl2min = 9999.0;
    *stl2max = 0.0;
    int ier = 0;
    std::unique_ptr<RfFile, InputCloser> in(rfOpen(infile, indflt, "r", &ier));
    if (!in || ier != 0) throw DecayErrInputOpen(__LINE__, infile);
    PUTLINE("");
    PUTLINE("Computing time decay correction from " + infile);

    // Kept per thread between calls, so threads do not share them. ref still holds the last call's
    // reflection on entry, which is why it is reset below.
    static thread_local RfMulti spot;
    static thread_local RfReflection ref;
    ref.iHKLs.h(-9999);  // matches no record: the first record starts a check reflection
    bool haveRef = false;

    std::vector<Observation> obs;
    obs.reserve(kMaxObs);
    std::vector<double> rate, rateSd, stl2;
    std::vector<double> ox, oy, os;  // one check reflection's fit
    ox.reserve(kMaxObs);
    oy.reserve(kMaxObs);
    os.reserve(kMaxObs);
    bool obsLimit = false, checkLimit = false;
    int nread = 0, nbad = 0, nmulti = 0, nweak = 0;

    // Fits the observations held (two or more) as one check reflection of the reference.
    const auto closeCheck = [&] {
        // A reflection measured once says nothing about change; its obs is still empty here.
        if (obs.size() < 2) return;
        if (static_cast<int>(rate.size()) >= kMaxChecks) {
            checkLimit = true;
            return;
        }
        ox.clear();
        oy.clear();
        os.clear();
        for (const Observation& o : obs) {
            ox.push_back(o.t);
            oy.push_back(o.i);
            os.push_back(o.s);
        }
        double m = 0, vm = 0, b = 0, vb = 0, cor = 0;
        const int status = decayLineFit(ox.data(), oy.data(), os.data(),
                                        static_cast<int>(obs.size()), &m, &vm, &b, &vb, &cor);
        // iSTL holds sin theta / lambda in units of 0.0001: 2500 gives s = 0.25 and s2 = 0.0625.
        const double s = ref.iSTL * 0.0001, s2 = s * s;
        *stl2min = std::min(*stl2min, s2);
        *stl2max = std::max(*stl2max, s2);
        // These stand when the fitted intensity at time zero is not positive and no relative rate
        // can be formed. The reflection still counts and enters the final fit with rate 0 and
        // deviation 1.
        double r = 0.0, sd = 1.0;
        if (status == 0 && b > 0.0) {
            // relative change of intensity per hour
            r = m / b;
            // With b = 1000, m = -20 and vm = 25 the rate is -0.02 per hour and its deviation 5 /
            // 1000 = 0.005. The uncertainty of b is not included.
            sd = std::sqrt(vm) / b;
        }
        rate.push_back(r);
        rateSd.push_back(sd);
        stl2.push_back(s2);
        const int num = static_cast<int>(rate.size());
        if (num == 1) {
            PUTLINE("");
            PUTLINE(
                "    #   H   K   L   M   N   P Comp     Decay     Sigma   ST/L**2  Correl  "
                "Status");
        }
        if (verbosity > 2) PUTLINE("");
        const HKLs& h = ref.iHKLs;
        PUTLINE(xrayc::strPrintf("%5d%4d%4d%4d%4d%4d%4d%5d%10.3f%10.5f%10.6f%8.3f%8d", num, h.h(),
                                 h.k(), h.l(), h.m(), h.n(), h.p(), ref.iComponentNum, r, sd, s2,
                                 cor, status));
        if (verbosity > 2) {
            PUTLINE(" Obs#   Hours          Iobs         Icalc       delta I      sigma(I)");
            for (const Observation& o : obs) {
                const double calc = b + m * o.t;
                PUTLINE(xrayc::strPrintf("%5d%8.3f%14.5e%14.5e%14.5e%14.5e", num, o.t, o.i, calc,
                                         o.i - calc, o.s));
            }
        }
        ++*npts;
    };

    for (;;) {
        int rc;
        try {
            rc = rfReadMulti(in.get(), RfMask(), 0, &spot);
        } catch (const xrayc::XCErr& e) {
            // A failed record counts as read, so that the total and the count of exclusions stay
            // consistent. The run in progress is not ended by it.
            ++nread;
            ++nbad;
            if (tooManyComponents(ErrText(e).message())) warnTooMany(PUTWARN, spot.m_rf[0], nread);
            continue;
        }
        // Positive codes are system errors and must not pass for the end of the file, or a
        // truncated read would give a rate from part of the data.
        if (rc > 0) throw DecayErrInputRead(__LINE__, in->name(), rc);
        if (rc != 0) break;
        ++nread;
        // Overlaps, and weak records below, are skipped before the comparison with ref. They
        // therefore do not break a run: the next good record of the same reflection still joins
        // it.
        if (spot.m_ncomponents > 1) {
            ++nmulti;
            continue;
        }
        RfReflection& r = spot.m_rf[0];
        // With sigthresh 10 and sigma 5, I = 50 is used and I = 49 is not.
        if (static_cast<double>(r.fI) < sigthresh * r.fSigma) {
            ++nweak;
            continue;
        }
        // Component 0 is taken as 1, so that records numbered 0 and 1 can match in sameReflection.
        if (r.iComponentNum == 0) r.iComponentNum = 1;
        if (haveRef && sameReflection(r, ref)) {
            // The same reflection at another setting is passed over and does not become the new
            // reference, so later records are still compared with the original one.
            if (!sameSetting(r, ref)) continue;
            if (static_cast<int>(obs.size()) >= kMaxObs) {
                obsLimit = true;
                continue;
            }
            // The reference is stored only when a second measurement arrives. A reflection without
            // a repeat thus leaves obs empty, and closeCheck ignores it.
            if (obs.empty()) obs.push_back({ref.fAccumTime, ref.fI, ref.fSigma});
            obs.push_back({r.fAccumTime, r.fI, r.fSigma});
            continue;
        }
        // The order matters: the finished run is fitted with the old ref, then emptied, and only
        // then does the new record become the reference.
        closeCheck();
        obs.clear();
        ref = r;
        haveRef = true;
    }
    // No new reflection follows the last run, so it has to be closed here or it would be lost.
    closeCheck();

    const int nfit = static_cast<int>(rate.size());
    double varslope = 0.0, varyintr = 0.0, cor = 0.0;
    int status = 0;
    *slope = *yintr = 0.0;
    if (nfit > 1)
        status = decayLineFit(stl2.data(), rate.data(), rateSd.data(), nfit, slope, &varslope,
                              yintr, &varyintr, &cor);
    // Without a line to fit, the rate is taken as independent of s: the mean of the rates becomes
    // the intercept and the slope is 0. One check reflection with rate -0.02 gives yintr = -0.02;
    // none gives 0.
    if (nfit < 2 || status != 0) {
        double sum = 0.0;
        for (double v : rate) sum += v;
        *slope = varslope = varyintr = cor = 0.0;
        *yintr = nfit > 0 ? sum / nfit : 0.0;
    }

    PUTLINE("");
    PUTLINE(xrayc::strPrintf("Total reflections read from input file:      %10d", nread));
    PUTLINE(xrayc::strPrintf("Uninterpretable reflections (excluded):      %10d", nbad));
    PUTLINE(xrayc::strPrintf("Number of multi-component refls (excluded):  %10d", nmulti));
    PUTLINE(xrayc::strPrintf("Number below I/sigma threshold (excluded):   %10d", nweak));
    // These records passed the filters but need not have been used: those without a repeat or at
    // another setting are included.
    PUTLINE(xrayc::strPrintf("Remaining number considered for time decay:  %10d",
                             nread - nbad - nmulti - nweak));
    PUTLINE("");
    PUTLINE("TIME DECAY RESULTS:  Decay rate vs (ST/L)**2");
    PUTLINE("     Decay    StdDev     Slope    StdDev   #Points    Correl    Status");
    PUTLINE(xrayc::strPrintf("%10.4f%10.4f%10.4f%10.4f%10d%10.4f%10d", *yintr, std::sqrt(varyintr),
                             *slope, std::sqrt(varslope), *npts, cor, status));
    if (obsLimit) PUTWARN(2, true, "WARNING:  #Observations/reflection exceeded available space");
    if (checkLimit) PUTWARN(2, true, "WARNING:  #Check reflections exceeded available space");
    if (verbosity > 1 && nfit > 0) {
        PUTLINE("");
        PUTLINE("    # ST/L**2      DECAYobs     DECAYcalc         delta        StdDev");
        for (int i = 0; i < nfit; ++i) {
            const double calc = *yintr + *slope * stl2[i];
            PUTLINE(xrayc::strPrintf("%5d%8.3f%14.5e%14.5e%14.5e%14.5e", i, stl2[i], rate[i], calc,
                                     rate[i] - calc, rateSd[i]));
        }
    }
}

void decayApply(const std::string& infile, const std::string& indflt, const std::string& outfile,
                const std::string& outdflt, const double& slope, const double& yintr,
                int iVerbosity, double* decaymax, DECAY_PPUTLINEFUNC PUTLINE,
                DECAY_PPUTWARNFUNC PUTWARN) {
    (void)iVerbosity;
    *decaymax = 0.0;
    int ier = 0;
    std::unique_ptr<RfFile, InputCloser> in(rfOpen(infile, indflt, "r", &ier));
    if (!in || ier != 0) throw DecayErrInputOpen(__LINE__, infile);
    std::unique_ptr<RfFile, OutputAbandoner> out(rfOpen(outfile, outdflt, "w", &ier));
    if (!out || ier != 0) {
        in.reset();
        throw DecayErrOutputOpen(__LINE__, outfile);
    }
    PUTLINE("");
    PUTLINE("Applying decay correction from " + infile + " to " + outfile);

    static thread_local RfMulti spot;
    int nread = 0, nwritten = 0, nunread = 0;
    double sum = 0.0, fmin = 9999.0, fmax = -9999.0;
    for (;;) {
        int rc;
        try {
            rc = rfReadMulti(in.get(), RfMask(), 0, &spot);
        } catch (const xrayc::XCErr& e) {
            ++nread;
            ++nunread;
            const ErrText text(e);
            if (tooManyComponents(text.message()))
                warnTooMany(PUTWARN, spot.m_rf[0], nread);
            else
                PUTWARN(2, true,
                        "WARNING: Time decay--unreadable reflection omitted from output: " +
                            text.message());
            continue;
        }
        if (rc > 0) throw DecayErrInputRead(__LINE__, in->name(), rc);
        if (rc != 0) break;
        ++nread;
        // The clamp keeps the loop inside m_rf whatever count the spot carries.
        const int n = std::clamp(spot.m_ncomponents, 0, RF_MAXSPOTCOMP);
        double f = 1.0;
        for (int i = 0; i < n; ++i) {
            RfReflection& r = spot.m_rf[i];
            const double s = r.iSTL * 0.0001;
            // With slope -0.1, yintr -0.01 and s = 0.5 the rate is -0.025 - 0.01 = -0.035 per
            // hour. After 2 hours f = 1.07, which raises the intensity to make up for the loss.
            f = 1.0 - (slope * s * s + yintr) * r.fAccumTime;
            // A rate of 0.2 over 10 hours would give f = -1 and turn intensities negative, so f is
            // held at 0.01. Written as a negation, the test also catches a factor that is not a
            // number.
            if (!(f > 0.01)) f = 0.01;
            r.fI = static_cast<float>(r.fI * f);
            r.fSigma = static_cast<float>(r.fSigma * f);
        }
        // a spot the output form cannot hold is left out whole, never half written
        if (!rfWriteSpotOrWarn(out.get(), spot, PUTWARN)) continue;
        ++nwritten;
        // f is the factor of the spot's last record here. Only spots that were written reach the
        // statistics.
        sum += f;
        fmin = std::min(fmin, f);
        fmax = std::max(fmax, f);
    }

    // release() comes first so that the deleter cannot free the file again. A nonzero result means
    // the output was not completed and is reported before any totals are printed.
    const int outRc = rfCloseSpotFile(out.release());
    in.reset();
    if (outRc != 0) throw DecayErrOutputWrite(__LINE__, outfile);
    PUTLINE("");
    PUTLINE(xrayc::strPrintf("Number of reflections read from input file  = %10d", nread));
    PUTLINE(xrayc::strPrintf("Number of reflections corrected and written = %10d", nwritten));
    if (nunread > 0)
        PUTLINE(xrayc::strPrintf("Unreadable reflections (not written):%10d", nunread));
    PUTLINE(xrayc::strPrintf("Average, min, max correction factor: %9.3f%9.3f%9.3f",
                             nwritten > 0 ? sum / nwritten : sum, fmin, fmax));
    *decaymax = std::max(1.0 - fmin, fmax - 1.0);
}
