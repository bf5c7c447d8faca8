/*
 * Turns a run's results into lines of text for the connected clients: histograms, per-frame and
 * per-reflection records, profiles, sample maps, twin laws, least-squares fits and Monte-Carlo
 * simulations. A sender takes an IntiHold, gives up if intiIsActive() is false, then formats lines
 * that open with a short label and carry their values in a fixed order. Coverage and statistics
 * tables share one path, sendHistogram, which differs only in the row function it is given. Those
 * tables and the simulation data write their own begin and end lines, while twin laws and
 * simulation progress rely on the caller to send begin, items and end in that order. Run and frame
 * numbers come from arguments or from the current tags, and only intiSendPerFrameData writes
 * shared state back, the connection count.
 */
#include "link/inti_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>

#include "link/inti_lib.h"

// The senders here send through intiSendText and intiSendFormatted, which go out whatever the
// connection count says: each sender applies the sender rule itself, once for a series that
// must be completed.

namespace {

// Longest header line intiSendBegOfHis sends; a longer title is cut to fit.
constexpr size_t kMaxFormatted = 255;
// Passed as iRun or iFrame to intiSendLSData, this asks for the current tag instead. It is also a
// value that tagA turns into 0.
constexpr int kUnset = -9999;
constexpr int kSpotRecords = 12;  // the most components one spot can have
// Lines that carry a component-to-sample map have this many entries whatever the number of
// components, with 0 in the places that are not filled.
constexpr int kMapEntries = 8;
constexpr int kCoverageValues = 12;  // values read from each row of a coverage table
constexpr int kStatValues = 22;      // and of a statistics table

// Rule A: an unset tag counts as 0.
int tagA(int tag) {
    // Only values below -9998 count as unset: -9999 gives 0, but -9998 and other negative tags
    // pass unchanged.
    return tag < -9998 ? 0 : tag;
}

// The nearest integer, halves away from zero, held to the range of int (NaN gives 0) so
// that a wild value cannot make the conversion undefined.
int roundAway(double x) {
    // NaN has to be caught first, because it fails both range comparisons below and would reach
    // the cast.
    if (std::isnan(x)) return 0;
    // Halves move away from zero on both sides: 2.5 gives floor(3.0) = 3 and -2.5 gives ceil(-3.0)
    // = -3, where floor(x + 0.5) alone would give -2.
    const double r = x < 0.0 ? std::ceil(x - 0.5) : std::floor(x + 0.5);
    // Both int limits are exact as doubles, so the comparison is exact too. Infinities also end
    // here, at the nearer limit.
    if (r >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (r <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}

// Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2, with the same handling of NaN
// and out-of-range values as roundAway.
int truncToInt(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::trunc(x);
    if (r >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (r <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}

// A null map reads as all zeros. The index is not checked against the map's length, so a caller
// must keep k within the entries it knows to exist.
int mapEntry(const int* iMap, int k) {
    return iMap == nullptr ? 0 : iMap[k];
}

// nValues: the values every row is read for; a narrower table would be read past its rows.
void sendHistogram(const std::string& id, const std::string& title, int nRows, int nCols,
                   int nValues, int iSample, int iComponent, int iInFile, int iSatellites,
                   void (*row)(int r, const double* v), const double* histo) {
    // A table that cannot be read in full is dropped before the header goes out, so clients never
    // see a begun histogram without rows. With nRows of 0 or less a null pointer is accepted, and
    // the result is a header, the sample line and the end line.
    if (nRows > 0 && (histo == nullptr || nCols < nValues)) return;
    // The senders called below take a hold of their own while this one is alive, so IntiHold has
    // to allow nesting on one thread.
    IntiHold hold;
    if (!intiIsActive()) return;
    const int run = tagA(intiGetRunTag());
    const int frame = tagA(intiGetFrameTag());
    intiSendBegOfHis(run, frame, id, nRows, nCols, title);
    intiSendHisSampleInfo(run, frame, iSample, iComponent, iInFile, iSatellites);
    // Rows lie one after another, nCols values apart. nCols may exceed nValues; the row function
    // then ignores the surplus, but the step must still be the full nCols. Widening to ptrdiff_t
    // first keeps the product from overflowing int in a large table.
    for (int r = 0; r < nRows; ++r) row(r, histo + static_cast<ptrdiff_t>(r) * nCols);
    intiSendEndOfHis();
}

// Sends one coverage row from v[0] to v[11], which is why kCoverageValues is 12. The first two
// values are the limits of the row, and column c takes v[c + 1], so column 10 reads v[11].
void coverageRow(int r, const double* v) {
    intiSendHisX(r, static_cast<float>(v[0]), static_cast<float>(v[1]));
    // Columns 1, 2 and 6 go out as integers, the others as reals. The casts to int or float pick
    // the overload, and with it the type flag and the number of digits in the line.
    intiSendHisY(r, 1, roundAway(v[2]));
    intiSendHisY(r, 2, roundAway(v[3]));
    for (int c = 3; c <= 5; ++c) intiSendHisY(r, c, static_cast<float>(v[c + 1]));
    intiSendHisY(r, 6, roundAway(v[7]));
    for (int c = 7; c <= 10; ++c) intiSendHisY(r, c, static_cast<float>(v[c + 1]));
}

// Sends one statistics row from v[0] to v[21], matching kStatValues. Columns 1 to 4 are rounded to
// integers; columns 5 to 20 stay double and so keep 14 digits, where a coverage row sends 7.
void statRow(int r, const double* v) {
    intiSendHisX(r, v[0], v[1]);
    for (int c = 1; c <= 4; ++c) intiSendHisY(r, c, roundAway(v[c + 1]));
    for (int c = 5; c <= 20; ++c) intiSendHisY(r, c, v[c + 1]);
}

// Status flags of a spot that keep it from the clients: 0, 1 and 3 to 12.
bool reportable(const SpotStatus& s) {
    // Flag 2 alone does not hold a spot back, and flags above 12 are not looked at. All of them
    // still reach the client in the bitmask of the reflection line.
    for (int f = 0; f <= 12; ++f)
        if (f != 2 && s.isSet(f)) return false;
    return true;
}

// Pairs a label with its value so that a run of lines can be written as a table and sent by one
// loop. The order of the table is the order on the wire.
struct LabelledFloat {
    const char* label;
    float value;
};

}  // namespace

// ---- Histograms -------------------------------------------------------------------------

void intiSendBegOfHis(int iRun, int iFrame, const std::string& id, int nRows, int nCols,
                      const std::string& title) {
    IntiHold hold;
    if (!intiIsActive()) return;
    // The identifier is held to five characters, and a '~' in it becomes '_', because the first
    // '~' of the line marks where the title starts.
    std::string ident = id.substr(0, 5);
    std::replace(ident.begin(), ident.end(), '~', '_');
    char head[96];
    std::snprintf(head, sizeof head, "BegHis %3d %5d %5s %5d %5d ~", iRun, iFrame, ident.c_str(),
                  nRows, nCols);
    // The title is appended rather than formatted, so percent signs in it have no effect. For run
    // 1, frame 12, 36 rows and 12 columns the line reads "BegHis   1    12 COVER    36    12 ~"
    // and then the title.
    std::string text = head + title;
    if (text.size() > kMaxFormatted) text.resize(kMaxFormatted);
    intiSendText(text);
}

void intiSendHisSampleInfo(int iRun, int iFrame, int iSample, int iComponent, int iInFile,
                           int iSatellites) {
    IntiHold hold;
    if (intiIsActive())
        intiSendFormatted("HisSmp %3d %5d %5d %5d %5d %5d", iRun, iFrame, iSample, iComponent,
                          iInFile, iSatellites);
}

// The row limits take the place of column 0, so value columns start at 1. The third number tells
// the reader how to parse what follows: 0 for integers, 1 for reals.
void intiSendHisX(int iRow, int lo, int hi) {
    IntiHold hold;
    if (intiIsActive()) intiSendFormatted("HisX   %5d     0     0 %d %d", iRow, lo, hi);
}

// Seven significant digits suit a float. The double overload sends 14, so the argument's type
// decides the precision and changing a cast at a call changes the output.
void intiSendHisX(int iRow, float lo, float hi) {
    IntiHold hold;
    if (intiIsActive())
        intiSendFormatted("HisX   %5d     0     1 %.7g %.7g", iRow, static_cast<double>(lo),
                          static_cast<double>(hi));
}

void intiSendHisX(int iRow, double lo, double hi) {
    IntiHold hold;
    if (intiIsActive()) intiSendFormatted("HisX   %5d     0     1 %.14lg %.14lg", iRow, lo, hi);
}

void intiSendHisY(int iRow, int iCol, int value) {
    IntiHold hold;
    if (intiIsActive()) intiSendFormatted("HisY   %5d %5d     0 %d", iRow, iCol, value);
}

void intiSendHisY(int iRow, int iCol, float value) {
    IntiHold hold;
    if (intiIsActive())
        intiSendFormatted("HisY   %5d %5d     1 %.7g", iRow, iCol, static_cast<double>(value));
}

void intiSendHisY(int iRow, int iCol, double value) {
    IntiHold hold;
    if (intiIsActive()) intiSendFormatted("HisY   %5d %5d     1 %.14lg", iRow, iCol, value);
}

void intiSendEndOfHis() {
    IntiHold hold;
    if (intiIsActive()) intiSendText("EndHis");
}

void intiSendCoverage(const std::string& sTitle, const double* histo, int nRows, int nCols,
                      int iSample, int iComponent, int iInFile, int iSatellites) {
    sendHistogram("COVER", sTitle, nRows, nCols, kCoverageValues, iSample, iComponent, iInFile,
                  iSatellites, coverageRow, histo);
}

void intiSendStatHisto(const std::string& sTitle, const std::string& sLabel, const double* histo,
                       int nRows, int nCols, int iSample, int iComponent, int iInFile,
                       int iSatellites) {
    std::string id = sLabel.substr(0, 5);
    // Pads a short label to five characters and then turns every blank into '_', so the identifier
    // remains one unbroken field: "A b" becomes "A_b__".
    id.resize(5, ' ');
    std::replace(id.begin(), id.end(), ' ', '_');
    sendHistogram(id, sTitle, nRows, nCols, kStatValues, iSample, iComponent, iInFile, iSatellites,
                  statRow, histo);
}

// ---- Per-frame and per-reflection data ---------------------------------------------------

void intiSendPerFrameData(int nComponents, int iRun, int iFrame,
                          const xrayc::XCMatrix<float>& perFrame) {
    constexpr int kQuantities = 18;
    IntiHold hold;
    if (!intiIsActive()) return;
    // With several components there is one row more than components: row 0, then one row for each
    // component. With two components the rows are 0, 1 and 2; with one or fewer there is a single
    // row.
    const int rows = nComponents > 1 ? nComponents + 1 : 1;
    // The matrix is read with its row index running fastest, so nrows() is the number of
    // quantities and each matrix column holds one output row.
    const int e1 = perFrame.nrows();
    // a table without room for every row's quantities would be read past its end
    if (e1 < kQuantities || perFrame.ncolumns() < rows) return;
    const float* m = perFrame.data();
    struct Fixed {
        const char* label;
        int q;
    };
    // The second member is the quantity's index in the row. Indices used here run up to 17, so
    // kQuantities must grow if a higher one is added.
    const Fixed kErr[] = {{"ErrX  ", 1}, {"ErrY  ", 2}, {"ErrZ  ", 3},
                          {"RmsX  ", 4}, {"RmsY  ", 5}, {"RmsZ  ", 6}};
    const Fixed kMeans[] = {
        {"Inorm ", 7}, {"#Sig  ", 9}, {"<Cor> ", 10}, {"%<2s  ", 11}, {"%Ful  ", 12}};
    const Fixed kSize[] = {{"XSiz  ", 14}, {"YSiz  ", 15}, {"ZSiz  ", 16}};
    for (int r = 0; r < rows; ++r) {
        // The step is the matrix's real row count, not kQuantities, since it may hold more
        // quantities than are sent. With 18 quantities, row 2 starts at element 36.
        const float* v = m + static_cast<ptrdiff_t>(e1) * r;
        // A lone row is labelled component 1, while in a table of several rows the label is the
        // row number, starting from 0.
        const int comp = nComponents > 1 ? r : 1;
        // the count of clients reached is kept at these points of every row
        intiSetNumConnections(
            intiSendFormatted("Comp   %3d %5d %4d%4d", iRun, iFrame, comp, nComponents));
        intiSendFormatted("Beam   %3d %5d %8.3f", iRun, iFrame, static_cast<double>(v[17]));
        // The count is stored as a float and cut to an integer. The small addition keeps a value
        // just under a whole number from losing one: 41.9995 becomes 42.0005 and is sent as 42.
        intiSendFormatted("#Ref   %3d %5d %8d", iRun, iFrame,
                          truncToInt(static_cast<double>(v[0]) + 0.001));
        for (const auto& f : kErr)
            intiSendFormatted("%s %3d %5d %8.3f", f.label, iRun, iFrame,
                              static_cast<double>(v[f.q]));
        for (const auto& f : kMeans) {
            const int n = intiSendFormatted("%s %3d %5d %.7g", f.label, iRun, iFrame,
                                            static_cast<double>(v[f.q]));
            // The count returned for "Inorm" is the one among these means that is not stored.
            if (f.q != 7) intiSetNumConnections(n);
        }
        for (const auto& f : kSize)
            intiSetNumConnections(intiSendFormatted("%s %3d %5d %8.3f", f.label, iRun, iFrame,
                                                    static_cast<double>(v[f.q])));
    }
}

// rf must point to a group of kSpotRecords consecutive records, one spot's components. The first
// record decides for the whole group: if it is unwanted or carries a blocking flag, no line is
// sent. Brief mode also suppresses these lines.
void intiSendPerReflData(const SampCompound& samp, int iRun, int iFrame, const RfReflection* rf) {
    if (rf == nullptr || rf[0].bUnwanted) return;
    IntiHold hold;
    if (!intiIsActive() || intiIsBrief()) return;
    // the group's first record carries the spot's flags
    if (!reportable(rf[0].status)) return;
    // Goes from the last record to the first, so clients receive a spot's components in reverse
    // order. Records with component number -999 are empty slots and are skipped.
    for (int i = kSpotRecords - 1; i >= 0; --i) {
        const RfReflection& r = rf[i];
        if (r.iComponentNum == -999) continue;
        const int first = roundAway(r.fMinFrame);
        const int last = roundAway(r.fMaxFrame);
        // The sign of the component number is ignored for the lookup but kept in the line that is
        // sent.
        const int c = std::abs(r.iComponentNum);
        int isamp = 0;
        // Map entries are sample numbers counted from 1, and their sign is dropped. Component -2
        // with a second map entry of 3 gives isamp = 2. A component outside the map, or a zero
        // entry, leaves sample 0.
        if (c >= 1 && c <= kMapEntries && c <= samp.m_iMap.size() && samp.m_iMap.az(c - 1) != 0)
            isamp = std::abs(samp.m_iMap.az(c - 1)) - 1;
        // A sample number beyond the list falls back to the first sample. An empty list also ends
        // here, and the next statement then avoids indexing it and takes 0 satellite indices.
        if (isamp >= static_cast<int>(samp.m_Sample.size())) isamp = 0;
        const int nsat =
            samp.m_Sample.empty() ? 0 : samp.m_Sample[static_cast<size_t>(isamp)].m_nSatIndices;
        const HKLs& hkl = r.iHKLs;
        const double px = r.xyPredRaw.m_x;
        const double py = r.xyPredRaw.m_y;
        const double pz = r.xyzPred[2];
        // Offsets are observed minus predicted, in the same units as the predicted position sent
        // before them.
        const double dx = r.xyObsRaw.m_x - r.xyPredRaw.m_x;
        const double dy = r.xyObsRaw.m_y - r.xyPredRaw.m_y;
        const double dz = r.xyzObs[2] - r.xyzPred[2];
        const unsigned code = static_cast<unsigned>(r.status.bitmask());
        // The label tells the client how many indices to expect: "Refl" has three, "Rflm" has six.
        if (nsat == 0) {
            intiSendFormatted(
                "Refl   %3d %5d%5d%5d%5d%4d%8.2f%8.2f%8.2f%7.2f%7.2f%7.2f%5.4x%7.3f %.7g %.7g "
                "%d %d",
                iRun, iFrame, hkl.h(), hkl.k(), hkl.l(), r.iComponentNum, px, py, pz, dx, dy, dz,
                code, static_cast<double>(r.fCorrel), static_cast<double>(r.fI),
                static_cast<double>(r.fSigma), first, last);
        } else {
            // Satellite indices the sample does not use are sent as 999 to keep the number of
            // fields fixed. With one satellite index the line carries m, 999, 999; with two it
            // carries m, n, 999.
            intiSendFormatted(
                "Rflm   %3d %5d%5d%5d%5d%5d%5d%5d%4d%8.2f%8.2f%8.2f%7.2f%7.2f%7.2f%5.4x%7.3f "
                "%.7g %.7g %d %d",
                iRun, iFrame, hkl.h(), hkl.k(), hkl.l(), hkl.m(), nsat < 2 ? 999 : hkl.n(),
                nsat < 3 ? 999 : hkl.p(), r.iComponentNum, px, py, pz, dx, dy, dz, code,
                static_cast<double>(r.fCorrel), static_cast<double>(r.fI),
                static_cast<double>(r.fSigma), first, last);
        }
    }
}

// ---- Profiles and the sample map ---------------------------------------------------------

void intiSendProfile(int iRun, int iRegion, int nRegions, const xrayc::XCCube<float>& p,
                     int nContrib, double wt) {
    IntiHold hold;
    if (!intiIsActive()) return;
    const bool cube = p.nDimen() == 3;
    // Anything but a three-dimensional array gets zero extents, so only the size line goes out and
    // p's data is never read.
    const int e1 = cube ? p.nsections() : 0;
    const int e2 = cube ? p.nrows() : 0;
    const int e3 = cube ? p.ncolumns() : 0;

    std::ostringstream size;
    // The classic locale keeps digit grouping and a decimal comma out of the line, whatever global
    // locale the program has set.
    size.imbue(std::locale::classic());
    // A negative region stands for a single profile, so the number of regions is sent as 1 and the
    // label further down becomes "Prof00".
    size << "ProfSz " << (iRegion < 0 ? 1 : nRegions) << ' ' << e1 << ' ' << e2 << ' ' << e3 << ' '
         << iRun << ' ' << nContrib << ' ' << static_cast<float>(wt);
    intiSendText(size.str());

    const float* v = p.data();
    const int n = e1 * e2 * e3;
    float hi = 0.0f;
    float lo = 0.0f;
    for (int i = 0; i < n; ++i) {
        // Both limits start from the first element rather than 0, so hi is negative when all
        // values are.
        hi = i == 0 ? v[i] : std::max(hi, v[i]);
        lo = i == 0 ? v[i] : std::min(lo, v[i]);
    }
    // The largest magnitude of either sign. Values of 50 and -200 give big = 200 and are sent as
    // 250 and -1000, so a scaled value needs no more than the five characters of its field. An
    // all-zero profile divides by 1 instead of 0.
    float big = std::max(hi, -lo);
    if (big == 0.0f) big = 1.0f;
    const float factor = 1.0f / big;

    char label[16];
    std::snprintf(label, sizeof label, "Prof%02d", iRegion + 1);
    char field[32];
    for (int j = 0; j < e1; ++j) {
        for (int i = 0; i < e2; ++i) {
            std::string row = label;
            std::snprintf(field, sizeof field, "%4d%5d", j, i);
            row += field;
            for (int k = 0; k < e3; ++k) {
                // The first index runs fastest in memory, so the values of one text row lie e1 *
                // e2 elements apart. Each line holds one (j, i) pair followed by its e3 values.
                const float x = factor * 1000.0f * v[j + e1 * (i + e2 * k)];
                std::snprintf(field, sizeof field, "%5d", roundAway(x));
                row += field;
            }
            intiSendText(row);
        }
    }
}

void intiSendSampleMap(const SampCompound& samp) {
    IntiHold hold;
    if (!intiIsActive()) return;
    std::string text = "SMap  ";
    char field[16];
    for (int k = 0; k < kMapEntries; ++k) {
        // Places past the end of the map are sent as 0, so the line has eight entries for a map of
        // any length.
        std::snprintf(field, sizeof field, "%4d", k < samp.m_iMap.size() ? samp.m_iMap.az(k) : 0);
        text += field;
    }
    intiSendText(text);
}

// ---- Twin laws ---------------------------------------------------------------------------

void intiSendBegTwinLaws(int iSample, int nSamples, int nComponents, const int* iMap) {
    IntiHold hold;
    if (!intiIsActive()) return;
    // Limits only how much of iMap is read; the line still reports nComponents as given. With two
    // components, iMap[0] and iMap[1] are sent, followed by six zeros.
    const int n = std::clamp(nComponents, 0, kMapEntries);
    std::string text;
    char field[64];
    std::snprintf(field, sizeof field, "BegLaw %3d %3d %3d", iSample, nSamples, nComponents);
    text = field;
    for (int k = 0; k < kMapEntries; ++k) {
        std::snprintf(field, sizeof field, " %3d", k < n ? mapEntry(iMap, k) : 0);
        text += field;
    }
    intiSendText(text);
}

// Sends the nine elements of buf column by column, so buf[1] goes out as Law21 and buf[3] as
// Law12. buf must hold nine values; a null pointer sends nothing.
void intiSendTwinLaw(int iComponent, int jComponent, const float* buf) {
    static const char* const kLabels[9] = {"Law11 ", "Law21 ", "Law31 ", "Law12 ", "Law22 ",
                                           "Law32 ", "Law13 ", "Law23 ", "Law33 "};
    if (buf == nullptr) return;
    IntiHold hold;
    if (!intiIsActive()) return;
    // No tagA here, so an unset tag reaches the client unchanged instead of as 0.
    const int run = intiGetRunTag();  // rule C: the tags as they are
    const int frame = intiGetFrameTag();
    for (int k = 0; k < 9; ++k)
        intiSendFormatted("%s %3d %5d %3d %3d %.7g", kLabels[k], run, frame, iComponent, jComponent,
                          static_cast<double>(buf[k]));
}

void intiSendEndTwinLaws() {
    IntiHold hold;
    if (intiIsActive()) intiSendText("EndLaw");
}

// ---- Least-squares results ---------------------------------------------------------------

void intiSendLSData(ZentaLSResultsType iType, int iSample, int nSamples, const int* iMap,
                    int iComponent, int nComponents, int iRun, int iFrame,
                    const ZentaLSResults& r) {
    IntiHold hold;
    if (!intiIsActive()) return;
    // Only kUnset brings in the current tag. A run or frame given by the caller is sent as it is,
    // without passing through tagA.
    const int run = iRun == kUnset ? tagA(intiGetRunTag()) : iRun;
    const int frame = iFrame == kUnset ? tagA(intiGetFrameTag()) : iFrame;

    intiSendFormatted("LSStat %3d %5d %d", run, frame, r.m_istatus);
    intiSendFormatted("LSRefl %3d %5d %d", run, frame, r.m_nrefl);
    intiSendFormatted("LSComp %3d %5d %4d%4d", run, frame, iComponent, nComponents);
    intiSendFormatted("LSType %3d %5d %4d", run, frame, static_cast<int>(iType));
    intiSendFormatted("Sample %3d %5d %4d", run, frame, iSample);
    intiSendFormatted("NSamps %3d %5d %4d", run, frame, nSamples);
    // Reads all eight entries whatever nComponents says, so a non-null iMap must have room for
    // eight.
    for (int k = 1; k <= kMapEntries; ++k)
        intiSendFormatted("SComp%d %3d %5d %4d", k, run, frame, mapEntry(iMap, k - 1));

    // The smallest of the stated count and the two list lengths bounds the loop, so neither list
    // is read past its end. Each line still reports m_nhicor as the total.
    const int ncor = std::min(
        {r.m_nhicor, static_cast<int>(r.m_shicor.size()), static_cast<int>(r.m_fhicor.size())});
    for (int i = 1; i <= ncor; ++i)
        intiSendFormatted("LSHCor %3d %5d %4d %4d %.12lg %s", run, frame, i, r.m_nhicor,
                          static_cast<double>(r.m_fhicor[static_cast<size_t>(i - 1)]),
                          r.m_shicor[static_cast<size_t>(i - 1)].c_str());

    // Integers and reals share one format from here on. With 12 significant digits a whole number
    // in the range of a 32-bit int is printed exactly and without a decimal point.
    const auto value = [run, frame](const char* label, double v) {
        intiSendFormatted("%s %3d %5d %.12lg", label, run, frame, v);
    };
    // The label table and the array must both have at least n entries; nothing checks this.
    const auto values = [&value](const char* const* labels, const float* v, int n) {
        for (int i = 0; i < n; ++i) value(labels[i], static_cast<double>(v[i]));
    };
    // The orientation matrix is labelled column by column, as in intiSendTwinLaw: element 1 is
    // Ort21 and element 3 is Ort12.
    static const char* const kOrt[9] = {"Ort11 ", "Ort21 ", "Ort31 ", "Ort12 ", "Ort22 ",
                                        "Ort32 ", "Ort13 ", "Ort23 ", "Ort33 "};
    static const char* const kCell[6] = {"A     ", "B     ", "C     ",
                                         "Alpha ", "Beta  ", "Gamma "};
    static const char* const kEsd[6] = {"EsdA  ", "EsdB  ", "EsdC  ", "EsdAlp", "EsdBet", "EsdGam"};
    static const char* const kCsd[6] = {"CsdA  ", "CsdB  ", "CsdC  ", "CsdAlp", "CsdBet", "CsdGam"};
    static const char* const kEuler[3] = {"Euler1", "Euler2", "Euler3"};
    static const char* const kZero[4] = {"Zero1 ", "Zero2 ", "Zero3 ", "Zero4 "};
    static const char* const kTrans[3] = {"Trans1", "Trans2", "Trans3"};
    static const char* const kDet[6] = {"X-Cen ", "Y-Cen ", "Dist  ", "Pitch ", "Roll  ", "Yaw   "};
    static const char* const kQVec[3][3] = {{"QVec00", "QVec01", "QVec02"},
                                            {"QVec10", "QVec11", "QVec12"},
                                            {"QVec20", "QVec21", "QVec22"}};
    static const char* const kQEsd[3][3] = {{"QEsd00", "QEsd01", "QEsd02"},
                                            {"QEsd10", "QEsd11", "QEsd12"},
                                            {"QEsd20", "QEsd21", "QEsd22"}};
    static const char* const kQEsC[3][3] = {{"QEsC00", "QEsC01", "QEsC02"},
                                            {"QEsC10", "QEsC11", "QEsC12"},
                                            {"QEsC20", "QEsC21", "QEsC22"}};

    values(kOrt, r.m_ort, 9);
    values(kCell, r.m_cell, 6);
    value("Vol   ", r.m_vol);
    values(kEsd, r.m_cellesd, 6);
    value("EsdVol", r.m_volesd);
    values(kCsd, r.m_cellesdcor, 6);
    value("CsdVol", r.m_volesdcor);
    value("Worst ", r.m_worstres);
    value("Best  ", r.m_bestres);
    value("Min2Th", r.m_tthmin);
    value("Max2Th", r.m_tthmax);
    value("CrySys", r.m_crysys);
    value("Mask  ", r.m_mask);
    values(kEuler, r.m_euler, 3);
    values(kZero, r.m_zeros, 4);
    values(kTrans, r.m_xtltrans, 3);
    values(kDet, r.m_detpar, 6);
    value("Starti", r.m_compfstart);
    value("Finali", r.m_compffinal);
    value("GOFi  ", r.m_compgof);
    value("RLVErr", r.m_rlvthresh);
    value("Wave  ", r.m_wave);
    value("WavESD", r.m_wave_relesd);
    value("Cycles", r.m_ilskount);
    value("SubTyp", r.m_ilstype);
    value("RefIn ", r.m_nlsinput);
    value("RefEx ", r.m_nlsexcl);
    value("RefUs ", r.m_ncompused);
    value("Free  ", r.m_nlsfree);
    value("RefIni", r.m_ncompinput);
    value("RefExi", r.m_ncompexcl);
    value("Freei ", r.m_ncompfree);
    value("NQVec ", r.m_nqvec);
    const float* qv[3] = {r.m_qvec0, r.m_qvec1, r.m_qvec2};
    const float* qe[3] = {r.m_qvec0esd, r.m_qvec1esd, r.m_qvec2esd};
    const float* qc[3] = {r.m_qvec0esdcor, r.m_qvec1esdcor, r.m_qvec2esdcor};
    // The three groups follow one another whole: all vectors, then all of their first esds, then
    // the second set. All three vectors are sent whatever NQVec says.
    for (int q = 0; q < 3; ++q) values(kQVec[q], qv[q], 3);
    for (int q = 0; q < 3; ++q) values(kQEsd[q], qe[q], 3);
    for (int q = 0; q < 3; ++q) values(kQEsC[q], qc[q], 3);
    value("NFilt ", r.m_nlsfiltered);
    value("NX    ", r.m_nx);
    value("NY    ", r.m_ny);
    value("NZ    ", r.m_nz);
    value("AvEsdX", r.m_avesd_x);
    value("AvEsdY", r.m_avesd_y);
    value("AvEsdZ", r.m_avesd_z);
    value("GoFX  ", r.m_gof_x);
    value("GoFY  ", r.m_gof_y);
    value("GoFZ  ", r.m_gof_z);
    value("SVDFil", r.m_svdfilter);
    value("Expans", r.m_expansion);
    value("ZWt   ", r.m_zwt);
    value("WtMeth", r.m_iweight_mode);
    value("SVDMin", r.m_svdmin);
    value("MaxCyc", r.m_maxcycles);
    value("Start ", r.m_fstart);
    value("Final ", r.m_ffinal);
    value("GOF   ", r.m_gof);
}

// ---- Monte-Carlo results -----------------------------------------------------------------

void intiSendBegSimProgress() {
    // Opens the progress series; the caller follows it with intiSendSimProgress lines and closes
    // it with intiSendEndSimProgress.
    IntiHold hold;
    if (intiIsActive()) intiSendText("BegSPr");
}

void intiSendSimProgress(int iSim, int nSimulations, int iSample, int nSamples,
                         const ZentaLSSingleSimulation& r) {
    IntiHold hold;
    if (intiIsActive())
        intiSendFormatted("SimPrg %d %d %d %d %d %d", iSample, nSamples, r.m_iverb, r.m_ilstype,
                          iSim, nSimulations);
}

void intiSendEndSimProgress() {
    IntiHold hold;
    if (intiIsActive()) intiSendText("EndSPr");
}

// Sends a whole Monte-Carlo study between "BegSim" and "EndSim". Every reason to refuse is tested
// before the first line, so a series that has begun runs through to its end line.
void intiSendSimData(int nSimulations, int iSample, int nSamples, const int* iMap, int nComponents,
                     const ZentaLSSimResults& r) {
    if (nSimulations <= 0) return;
    // the results must hold every simulation and the reference record after them
    if (r.m_sim.size() < static_cast<size_t>(nSimulations) + 1) return;
    IntiHold hold;
    if (!intiIsActive()) return;
    // The reference record is the last element of m_sim; the settings common to the study are
    // taken from it.
    const ZentaLSSingleSimulation& ref = r.m_sim.back();
    // components that every record read here holds an entry for
    size_t held = ref.m_compsim.size();
    // One record with fewer components limits the study for all, since the loops below use the
    // same component index in every record. If three are asked for and one record holds two, ncomp
    // is 2.
    for (int s = 0; s < nSimulations; ++s)
        held = std::min(held, r.m_sim[static_cast<size_t>(s)].m_compsim.size());
    const int ncomp = std::clamp(nComponents, 0, static_cast<int>(held));

    intiSendText("BegSim");
    intiSendFormatted("SDNSim %4d", nSimulations);
    intiSendFormatted("SDType %4d", ref.m_ilstype);
    intiSendFormatted("SDSamp %4d", iSample);
    intiSendFormatted("SDNSmp %4d", nSamples);
    for (int k = 1; k <= kMapEntries; ++k)
        intiSendFormatted("SDCmp%d %4d", k, k <= nComponents ? mapEntry(iMap, k - 1) : 0);
    intiSendFormatted("SDSeed %4d", ref.m_iseed);
    intiSendFormatted("SDVerb %4d", ref.m_iverb);
    intiSendFormatted("SDRlim %4d", ref.m_ireflim);
    const LabelledFloat errs[] = {{"SDErrU", ref.m_err_mic}, {"SDErrP", ref.m_err_pix},
                                  {"SDErrD", ref.m_err_deg}, {"SDSpaU", ref.m_spa_mic},
                                  {"SDSpaP", ref.m_spa_pix}, {"SDSpaD", ref.m_spa_deg}};
    for (const auto& e : errs)
        intiSendFormatted("%s %.12lg", e.label, static_cast<double>(e.value));
    for (int c = 1; c <= ncomp; ++c) {
        const ZentaLSCompSingleSimulation& rc = ref.m_compsim[static_cast<size_t>(c - 1)];
        intiSendFormatted("SDRefl %4d %4d %4d %10d %10d", c, rc.m_ikeepN, rc.m_ikeepM,
                          rc.m_nrefl_undecimated, rc.m_nrefl_decimated);
    }

    static const char* const kSimCell[13] = {"SDAaxs", "SDBaxs", "SDCaxs", "SDAlph", "SDBeta",
                                             "SDGamm", "SDVol ", "SDXcen", "SDYcen", "SDDist",
                                             "SDPitc", "SDRoll", "SDYaw "};
    const bool single = ref.m_ilstype == 1;
    // When m_ilstype is 1 there is one block, read from component entry 0 and labelled component
    // 0. Otherwise there is a block for each component, labelled from 1. If some record holds no
    // components, no block is sent in either case.
    const int nblocks = single ? std::min(1, static_cast<int>(held)) : ncomp;
    for (int b = 1; b <= nblocks; ++b) {
        const int comp = single ? 0 : b;
        for (int s = 1; s <= nSimulations; ++s) {
            const ZentaLSCompSingleSimulation& sc =
                r.m_sim[static_cast<size_t>(s - 1)].m_compsim[static_cast<size_t>(b - 1)];
            // Gathers values in the order of kSimCell: six cell values, the volume at index 6,
            // then six detector values at 7 to 12.
            float v[13];
            std::copy(sc.m_cell, sc.m_cell + 6, v);
            v[6] = sc.m_vol;
            std::copy(sc.m_detpar, sc.m_detpar + 6, v + 7);
            for (int i = 0; i < 13; ++i)
                intiSendFormatted("%s %8d %8d %.12lg", kSimCell[i], comp, s,
                                  static_cast<double>(v[i]));
        }
        // After the block's simulations come the reference values for the same component, sent
        // with 0 where the simulation number stands, so simulations must be numbered from 1.
        const ZentaLSCompSingleSimulation& rc = ref.m_compsim[static_cast<size_t>(b - 1)];
        // "SDEsdC " has seven characters
        const LabelledFloat res[] = {{"SDLSA ", rc.m_cell[0]},
                                     {"SDLSB ", rc.m_cell[1]},
                                     {"SDLSC ", rc.m_cell[2]},
                                     {"SDLSAl", rc.m_cell[3]},
                                     {"SDLSBe", rc.m_cell[4]},
                                     {"SDLSGa", rc.m_cell[5]},
                                     {"SDLSVo", rc.m_vol},
                                     {"SDEsdA", rc.m_cellesd[0]},
                                     {"SDEsdB", rc.m_cellesd[1]},
                                     {"SDEsdC ", rc.m_cellesd[2]},
                                     {"SDEAlp", rc.m_cellesd[3]},
                                     {"SDEBet", rc.m_cellesd[4]},
                                     {"SDEGam", rc.m_cellesd[5]},
                                     {"SDEVol", rc.m_volesd},
                                     {"SDSimA", rc.m_cellesdsim[0]},
                                     {"SDSimB", rc.m_cellesdsim[1]},
                                     {"SDSimC", rc.m_cellesdsim[2]},
                                     {"SDSAlp", rc.m_cellesdsim[3]},
                                     {"SDSBet", rc.m_cellesdsim[4]},
                                     {"SDSGam", rc.m_cellesdsim[5]},
                                     {"SDSVol", rc.m_volesdsim},
                                     {"SDSXce", rc.m_detparesdsim[0]},
                                     {"SDSYce", rc.m_detparesdsim[1]},
                                     {"SDSDis", rc.m_detparesdsim[2]},
                                     {"SDSPit", rc.m_detparesdsim[3]},
                                     {"SDSRol", rc.m_detparesdsim[4]},
                                     {"SDSYaw", rc.m_detparesdsim[5]},
                                     {"SDComA", rc.m_cellesdall[0]},
                                     {"SDComB", rc.m_cellesdall[1]},
                                     {"SDComC", rc.m_cellesdall[2]},
                                     {"SDCAlp", rc.m_cellesdall[3]},
                                     {"SDCBet", rc.m_cellesdall[4]},
                                     {"SDCGam", rc.m_cellesdall[5]},
                                     {"SDCVol", rc.m_volesdall}};
        for (const auto& e : res)
            intiSendFormatted("%s %8d %8d %.12lg", e.label, comp, 0, static_cast<double>(e.value));
    }

    // These values belong to a simulation as a whole, so their lines carry its number but no
    // component.
    for (int s = 1; s <= nSimulations; ++s) {
        const ZentaLSSingleSimulation& sim = r.m_sim[static_cast<size_t>(s - 1)];
        intiSendFormatted("%s %8d %.12lg", "SDNCyc", s, static_cast<double>(sim.m_ilskount));
        intiSendFormatted("%s %8d %.12lg", "SDNFil", s, static_cast<double>(sim.m_nlsfiltered));
        intiSendFormatted("%s %8d %.12lg", "SDFBeg", s, static_cast<double>(sim.m_fstart));
        intiSendFormatted("%s %8d %.12lg", "SDFFin", s, static_cast<double>(sim.m_ffinal));
        intiSendFormatted("%s %8d %.12lg", "SDGOF ", s, static_cast<double>(sim.m_gof));
    }

    for (int s = 1; s <= nSimulations + 1; ++s) {
        // the reference record last, numbered 0
        const int number = s <= nSimulations ? s : 0;
        // Simulation s lives at index s - 1. The extra last pass uses ref, so with 100 simulations
        // the numbers sent run from 1 to 100 and then 0.
        const ZentaLSSingleSimulation& from =
            s <= nSimulations ? r.m_sim[static_cast<size_t>(s - 1)] : ref;
        const LabelledFloat rms[] = {{"SDXMMU", from.m_rms_xmod_u}, {"SDYMMU", from.m_rms_ymod_u},
                                     {"SDZMMD", from.m_rms_zmod_d}, {"SDXSpU", from.m_rms_xspa_u},
                                     {"SDYSpU", from.m_rms_yspa_u}, {"SDXOvU", from.m_rms_xall_u},
                                     {"SDYOvU", from.m_rms_yall_u}, {"SDXMMP", from.m_rms_xmod_p},
                                     {"SDYMMP", from.m_rms_ymod_p}, {"SDZMMD", from.m_rms_zmod_d},
                                     {"SDXSpP", from.m_rms_xspa_p}, {"SDYSpP", from.m_rms_yspa_p},
                                     {"SDXOvP", from.m_rms_xall_p}, {"SDYOvP", from.m_rms_yall_p}};
        for (const auto& e : rms)
            intiSendFormatted("%s %8d %.12lg", e.label, number, static_cast<double>(e.value));
    }
    intiSendText("EndSim");
}
