// Matching two reflection files: the records of a file paired with those of a second one
// by their indices, written as combined records.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "reflections/rf_internal.h"
#include "reflections/rf_lib.h"

using namespace rf_internal;

namespace {

// A fixed file of the matching could not be opened, read or written.
class RfErrMatchFile : public RfErr {
  public:
    RfErrMatchFile(int line, const std::string& what, const std::string& file)
        : RfErr(22, line, "Can't " + what + " file for matching: " + file) {}
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Matching two reflection files

namespace {

// Any nonzero result from puts ends the run with an error naming the file's target, so callers
// need no check of their own.
void putText(xrayc::XCTempFile& t, const char* text) {
    if (t.file().puts(text) != 0) throw RfErrMatchFile(__LINE__, "write", t.target());
}

}  // namespace

// Merges the two inputs in one pass, holding one record of each: equal records are paired, and
// otherwise the one that rfcmp puts first goes to its file's extras. This relies on both inputs
// already being in rfcmp order; nothing here sorts them or checks it.
void rfMatch() {
    struct Fixed {
        const char* name;
        const char* mode;
        const char* tag;
    };
    // The rows stand in the order of the enum below, which indexes both this table and the
    // handles; note that Replace2 comes before Replace1. Change the two together.
    const Fixed kFiles[] = {
        {"deskew05_0m.raw", "r", "FS"},      {"deskew03_0m.raw", "r", "FE"},
        {"deskew05_match.raw", "w", "GS"},   {"deskew03_match.raw", "w", "GE"},
        {"deskew05_extra.raw", "w", "XS"},   {"deskew03_extra.raw", "w", "XE"},
        {"deskew03_replace.raw", "w", "ER"}, {"deskew05_replace.raw", "w", "SR"}};
    enum { In1, In2, Match1, Match2, Extra1, Extra2, Replace2, Replace1 };
    // handles not closed when the run fails are dropped: outputs keep their old contents
    std::unique_ptr<RfFile> files[8];
    int ier = 0;
    // The status is printed before the handle is tested, so a failed open still shows its code
    // ahead of the error.
    auto openRf = [&](int i) {
        files[i].reset(rfOpen(kFiles[i].name, "", kFiles[i].mode, &ier, false));
        std::printf("Open %s:  %d\n", kFiles[i].tag, ier);
        if (!files[i]) throw RfErrMatchFile(__LINE__, "open", kFiles[i].name);
    };
    for (int i = In1; i <= Extra2; ++i) openRf(i);
    xrayc::XCTempFile table, plot;
    if (table.open("deskew05_03.combined", "") != 0)
        throw RfErrMatchFile(__LINE__, "open", "deskew05_03.combined");
    std::printf("Open COMBINED\n");
    openRf(Replace2);
    openRf(Replace1);
    const bool plotOpen = plot.open("deskew05_03.plt", "") == 0;
    std::printf("Open PL:  %d\n", ier);
    if (!plotOpen) throw RfErrMatchFile(__LINE__, "open", "deskew05_03.plt");

    RfFile* const in1 = files[In1].get();
    RfFile* const in2 = files[In2].get();
    // True when a record was read, false at the end of the file (-1); any other code throws, so a
    // read error cannot pass for the end.
    auto next = [](RfFile* fp, RfReflection* r) {
        const int rc = rfReadLine(fp, r);
        if (rc != 0 && rc != -1) throw RfErrMatchFile(__LINE__, "read", fp->name());
        return rc == 0;
    };
    std::vector<RfCombinedRec> pairs;
    RfReflection r1, r2;
    bool has1 = next(in1, &r1), has2 = next(in2, &r2);
    int matches = 0, extras1 = 0, extras2 = 0;
    double sumI1 = 0, sumI2 = 0, sumLP1 = 0, sumLP2 = 0;
    while (has1 || has2) {
        // Once one file has ended, the fixed -1 or 1 sends the rest of the other to its extras.
        const int c = has1 && has2 ? rfcmp(r1, r2) : has1 ? -1 : 1;
        // Pairing is one to one, as both files advance: if file 1 holds two equal records and file
        // 2 just one, the second becomes an extra of file 1.
        if (c == 0) {
            RfCombinedRec p{};
            p.iHKLs = HKLKey(r1.iHKLs);
            p.iBatNo = r1.iBatNo;
            p.fI1 = r1.fI;
            p.fSigma1 = r1.fSigma;
            p.fI2 = r2.fI;
            p.fSigma2 = r2.fSigma;
            // From here on the combined record takes its values from file 1 alone; file 2 gives it
            // only intensity and sigma.
            std::copy(r1.xyzObs, r1.xyzObs + 3, p.xyzObs);
            p.fCorLPAF = r1.fCorLPAF;
            p.fCorLorentz = r1.fCorLorentz;
            p.fCorrel = r1.fCorrel;
            p.iSTL = r1.iSTL;
            pairs.push_back(p);
            sumI1 += r1.fI;
            sumLP1 += r1.fCorLPAF;
            sumI2 += r2.fI;
            sumLP2 += r2.fCorLPAF;
            rfWrite(files[Match1].get(), r1, 0);
            rfWrite(files[Match2].get(), r2, 0);
            RfReflection scaled = r1;
            // Puts file 1's intensity on file 2's correction: with factors 0.5 and 0.6 the ratio
            // is 1.2, so 100 with sigma 5 becomes 120 with sigma 6. The record's own fCorLPAF
            // stays as it was.
            const float ratio = r2.fCorLPAF / r1.fCorLPAF;
            scaled.fI *= ratio;
            scaled.fSigma *= ratio;
            rfWrite(files[Replace1].get(), scaled, 0);
            // File 1's record with file 2's intensity and sigma, unscaled.
            RfReflection swapped = r1;
            swapped.fI = r2.fI;
            swapped.fSigma = r2.fSigma;
            rfWrite(files[Replace2].get(), swapped, 0);
            // Reading overwrites r1 and r2, so this must follow every use of the pair.
            has1 = next(in1, &r1);
            has2 = next(in2, &r2);
            ++matches;
        } else if (c < 0) {
            rfWrite(files[Extra1].get(), r1, 0);
            has1 = next(in1, &r1);
            ++extras1;
        } else {
            rfWrite(files[Extra2].get(), r2, 0);
            has2 = next(in2, &r2);
            ++extras2;
        }
    }
    std::printf("MATCHES = %d;  FILE1 EXTRAS = %d;  FILE2 EXTRAS = %d\n", matches, extras1,
                extras2);
    // Ratios of totals over matched pairs, not means of ratios: intensities 100 and 10 against 50
    // and 10 give 110/60, about 1.83.
    std::printf("I(1/2) = %f   Lp(1/2) = %f\n", sumI1 / sumI2, sumLP1 / sumLP2);
    for (const char* line : {"!@!XST/L\n", "!@!YIntensity Ratio\n", "!@!S0\n", "!@!M.\n",
                             "!@!C3,2\n", "!@!V0,0,1,1\n", "!@!L0.0, 0.5,0.0,1.5\n"})
        putText(plot, line);
    std::printf("Sorting...\n");
    // Strongest file 1 intensity first; ties keep their reading order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const RfCombinedRec& a, const RfCombinedRec& b) { return a.fI1 > b.fI1; });
    std::printf("Writing combined output\n");
    const size_t upto = std::min<size_t>(pairs.size(), 40000);
    // Every fourth pair of the strongest 40000 is listed, at most 10000 rows; ten pairs give rows
    // 0, 4 and 8.
    for (size_t i = 0; i < upto; i += 4) {
        const RfCombinedRec& p = pairs[i];
        char line[256];
        std::snprintf(line, sizeof line,
                      "%4d %4d %4d %4d %10.3f %10.3f %10.3f %10.3f %8.2f %8.2f %8.2f %7.3f %7.3f "
                      "%7.2f %8.4f\n",
                      p.iHKLs.h(), p.iHKLs.k(), p.iHKLs.l(), p.iBatNo, p.fI1, p.fSigma1, p.fI2,
                      p.fSigma2, p.xyzObs[0], p.xyzObs[1], p.xyzObs[2], p.fCorLPAF, p.fCorLorentz,
                      p.fCorrel, p.iSTL * 0.0001);
        putText(table, line);
        // A pair whose second intensity lies within -1 to 1 keeps its table row but gets no plot
        // point. The ratio plotted is file 2 over file 1, the inverse of the one printed above.
        if (std::fabs(p.fI2) > 1.0f) {
            std::snprintf(line, sizeof line, "%10.3f, %10.3f\n", p.iSTL * 0.0001, p.fI2 / p.fI1);
            putText(plot, line);
        }
    }
    // every output written: only now do they replace their targets
    for (int i = In1; i <= Replace1; ++i) {
        // The name is copied first because the handle is given up to rfClose on the next line and
        // is not used again.
        const std::string name = files[i]->name();
        if (rfClose(files[i].release()) != 0) throw RfErrMatchFile(__LINE__, "write", name);
    }
    if (table.commit() != 0) throw RfErrMatchFile(__LINE__, "write", table.target());
    if (plot.commit() != 0) throw RfErrMatchFile(__LINE__, "write", plot.target());
}
