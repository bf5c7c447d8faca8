// The reader: a parameter file's cards into the image, card by card with every number checked
// and the required cards present; the older one-component "._pr" file; and the opening of
// either, waiting for the file when asked to.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "crystal/krp_internal.h"
#include "geometry/geo_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

using namespace krp_detail;

namespace {

// The state of one pass over a card file. readKRP fetches lines through get and hands each card to
// apply, which writes straight into the image; spatial and spin read on by themselves to the end
// of the file. endChecks runs last, because the number of components and samples is known only
// then.
struct Reader {
    KRP& k;
    xrayc::XCFile& f;
    // Result of the last read of the main loop, spatial or spin, whichever stopped last; readKRP
    // returns it.
    int status = -1;
    Where where{f.getFilename(), 0, ""};
    // Kept because the matrices are checked only after the whole file is read, when where already
    // points to another line.
    Where ortWhere[KRP_MAXCOMP] = {};  // the last orientation card of each component
    Where smapWhere = {};              // the last sample-map card

    const std::string& key(int card) const { return cards().key[card]; }

    // The next line, counted for the errors; the read status.
    int get(char* line) { return nextLine(f, line, where); }
    // A scan of the current line of a card.
    Scan scan(const char* line, int col, int card) {
        where.key = key(card);
        // The scan gets the address of where, not a copy, so the key has to be set before anything
        // is read through it.
        return Scan(line, col, &where);
    }

    // c is 0-based and the count only grows: a card of component 3 (c = 2) makes it 3, and
    // endChecks then asks for the cards of component 2 as well.
    void raise(int c) {
        if (k.m_nComponents < c + 1) k.m_nComponents = c + 1;
    }
    void raiseSamples(int s) {
        if (k.m_nSamples < s + 1) k.m_nSamples = s + 1;
    }

    // Takes the given line and everything after it unchanged. The loop ends only on a non-zero
    // status, so nothing is left for the caller to read.
    void spin(const char* first) {
        k.m_pSpinLines.emplace_back(first);
        char line[kLineRoom];
        while ((status = get(line)) == 0) k.m_pSpinLines.emplace_back(line);
    }

    void ref(int card, const char* line) {
        std::string s = line;
        if (card == REF1 || card == REF5) {
            // older form: two blanks inserted, then the key renamed
            const auto part = [&](size_t from, size_t n) {
                // substr throws when it starts beyond the end of the text, so a short line gives
                // an empty part instead.
                return from < s.size() ? s.substr(from, n) : std::string();
            };
            // On a long enough line the seven columns from 55 move to 56 and the text from column
            // 62 moves to 64, which opens one blank on each side of that field.
            s = part(0, 55) + " " + part(55, 7) + " " + part(62, std::string::npos);
            // at least 57 characters now, so the key's columns are there
            if (card == REF1) {
                s[4] = 'K';
            } else {
                s[3] = '0';
                s[4] = '5';
            }
        }
        k.m_pReflArray.push_back(s);
    }

    // Reads an n by n matrix, one row per line, the first on the card itself. n comes from the
    // q-vectors read so far, so the QVEC cards of a sample must stand before its WINV cards.
    void winv(int card, const char* line, int s) {
        const int n = 3 + k.m_nQVec[s];
        // Each row may deliver up to 7 values before its count is tested. The last row of the
        // largest matrix starts at 30, so the reads reach index 36, one more than KRP_WINVSIZE
        // alone would hold.
        float vals[KRP_WINVSIZE + 7];
        Scan sc = scan(line, 7, card);
        // Asks for 7 values although n is at most 6, so that a surplus value shows up as a wrong
        // count instead of being passed over.
        if (sc.reals(vals, 7, nullptr, fVec) != n)
            throw KRPErrWInvElements(__LINE__, key(card), at(where));
        char next[kLineRoom];
        // The other rows must follow directly, each repeating the first six characters of the same
        // key; a blank or foreign line in between is an error.
        for (int row = 1; row < n; ++row) {
            if (get(next) != 0) throw KRPErrWInvEOF(__LINE__, key(card), atEnd(where));
            if (std::strlen(next) < 6 || !sameNoCase(next, key(card).c_str(), 6))
                throw KRPErrWInvRows(__LINE__, key(card), at(where));
            Scan r = scan(next, 7, card);
            if (r.reals(vals + row * n, 7, nullptr, fVec) != n)
                throw KRPErrWInvElements(__LINE__, key(card), at(where));
        }
        // Tested here because the result of setWInv is not looked at below; with room left and n *
        // n elements it has no reason to refuse.
        if (k.m_maxSubsystem[s] >= KRP_MAXWINV)
            throw KRPErrWInvTooMany(__LINE__, key(card), at(where));
        k.setWInv(vals, n * n, s);
        raiseSamples(s);
    }

    // Reads the table's heading, sizes the table with newSpatial, then fills it from the lines
    // below until the file ends or a line starting with '[' begins the spin part. In either case
    // the rest of the file is used up.
    void spatial(const char* line) {
        where.key = "DATA SPATIAL";
        Scan sc(line, 13, &where);
        std::string names[2];
        float r[4] = {};
        int iv[7] = {};
        const Field fr[4] = {fSpaVersion, fSpaCentre, fSpaCentre, fSpaDist};
        const Field* fi[7] = {&fSpaEntries, &fSpaFrame, &fSpaFrame, &fSpaCells,
                              &fSpaCells,   &fSpaCells, &fSpaCells};
        // count is the number of fields read from the left: 2 names, 4 reals, then up to 7
        // integers. Each group is tried only when the one before it was complete, so field number
        // count goes to iv[count - 6].
        int count = sc.words(names, 2, 15);
        if (count == 2) count += sc.reals(r, 4, fr);
        while (count >= 6 && count < 13 && sc.integer(&iv[count - 6], *fi[count - 6])) ++count;
        // Three lengths are valid: 8 ends with the frame rows, 9 adds the frame columns, and 13
        // adds the tiles and the cells per tile. Any other count means a broken line.
        if (count != 8 && count != 9 && count != 13)
            throw KRPErrRead(__LINE__, ": DATA SPATIAL", at(where));
        // Set before the layout test below, which may replace the marker by the row count.
        if (count == 8) iv[2] = KRP_NOTGIVEN;
        if (count < 13) {
            // Versions from 4.5 to 5.5 qualify, but only with the entry count of that layout: 2 x
            // 2 tiles x 37 x 37 cells = 5476.
            if (std::fabs(r[0] - 5.0f) <= 0.5f && iv[0] == 5476) {
                // the version-5 layout: 2 by 2 tiles of 37 by 37 cells, square frames
                iv[2] = iv[1];
                iv[3] = iv[4] = 2;
                iv[5] = iv[6] = 37;
            } else {
                iv[3] = iv[4] = iv[5] = iv[6] = KRP_NOTGIVEN;
            }
        }
        // Must come before the first append: it makes the room, here 4 values per entry, or 21904
        // for 5476 entries.
        k.newSpatial(names[0], names[1], r[0], r[1], r[2], r[3], iv[0], iv[1], iv[2], iv[3], iv[4],
                     iv[5], iv[6]);
        // Frames of more than 4096 x 4096 pixels use columns one wider; exactly 4096 x 4096 still
        // uses 8. The product is formed in 64 bits so that large sizes cannot overflow an int. A
        // not-given column count makes it negative and also leads to 8.
        const size_t width =
            static_cast<long long>(iv[1]) * static_cast<long long>(iv[2]) > 16777216LL ? 9 : 8;
        char data[kLineRoom];
        int nline = 0;
        while ((status = get(data)) == 0) {
            if (firstNonBlank(data) == '[') {
                spin(data);
                return;
            }
            ++nline;
            const size_t len = std::strlen(data);
            // At most ten values per line. The second test stops at the end of a short line, and
            // the last field may be narrower than width.
            for (size_t fld = 0; fld < 10 && fld * width < len; ++fld) {
                // each value in its own columns
                char buf[16] = {};
                // At most 9 characters go into the 16 zeroed ones, so buf stays terminated.
                std::memcpy(buf, data + fld * width, std::min(width, len - fld * width));
                Scan col(buf, 0, &where, static_cast<int>(fld) + 1);
                int v = 0;
                // A field that yields no integer ends this line, not the table.
                if (!col.integer(&v, fSpaValue)) break;
                std::string rest;
                // Something after the integer within the same columns, as in "12 34", means that
                // the line does not keep to the column width.
                if (col.word(&rest))
                    throw KRPErrValue(__LINE__, where, static_cast<int>(fld) + 1, fSpaValue,
                                      stripTrailing(buf), "is not an integer");
                // The file holds thousandths: 1234 is stored as 1.234. A refusal means more values
                // than the heading announced.
                if (k.appendSpatialValue(static_cast<float>(v * 0.001)) != 0)
                    throw KRPErrSpatial(__LINE__, nline, at(where));
            }
        }
    }

    // Entry i gives the sample number of component i + 1. The card "1 1 -2" stores 1, 1, -2 and
    // zeros after that, and sets the sample count to 2, the largest number without its sign.
    void smap(const char* line) {
        Scan sc = scan(line, 5, SMAP);
        int v[8] = {};
        const int n = sc.ints(v, 8, fSample);
        if (n < 1) throw KRPErrShort(__LINE__, ": SMAP", at(where));
        // Starts at 1, so a card of zeros still leaves one sample.
        int most = 1;
        for (int i = 0; i < n; ++i) {
            if (v[i] < -KRP_MAXSAMP || v[i] > KRP_MAXSAMP)
                throw KRPErrSampRange(__LINE__, placeOf(where, i + 1, fSample, v[i]));
            most = std::max(most, v[i] < 0 ? -v[i] : v[i]);
        }
        for (int i = 0; i < KRP_MAXCOMP; ++i) k.m_iMap[i] = i < n ? v[i] : 0;
        // Assigned, not raised, so this card can also lower a count that earlier sample cards had
        // reached; later ones may raise it again.
        k.m_nSamples = most;
        k.m_bHasSMAP = true;
        // Kept for the error endChecks raises when no sample is wanted.
        smapWhere = where;
    }

    // Applies one card; true when the card ends the card part of the file.
    bool apply(int card, const char* line) {
        // base selects the case and c the array entry, so one case serves the same card of all
        // components or samples.
        const int base = baseCard(card);
        const int c = krp_get_component(card);
        // Made for every card, even those that read their text in another way, because scan also
        // records the key for the error messages.
        Scan sc = scan(line, 7, card);
        std::string w[6];
        float r[10];
        switch (base) {
            case FILEID:
                // As in most cases here, the fields go to the local w or r first and are counted,
                // so a short card throws before it changes its members.
                if (sc.words(w, 6) != 6) throw KRPErrShort(__LINE__, ": FILEID", at(where));
                k.m_sProgram = w[0];
                k.m_sVersion = w[1];
                k.m_sKRPVer = w[2];
                k.m_sDate = w[3];
                k.m_sTime = w[4];
                k.m_sCrystalID = w[5];
                break;
            case SITEID:
                if (sc.words(w, 2, 36) != 2) throw KRPErrShort(__LINE__, ": SITEID", at(where));
                k.m_sUser = w[0];
                k.m_sSite = w[1];
                break;
            case TITLE:
            case CHEM: {
                // Both take the rest of the line with its inner blanks. A blank title is accepted,
                // whereas CHEM must contain at least one word.
                std::string t = fromColumn(line, 6);
                xrayc::strLJust(&t);
                if (base == TITLE) {
                    k.m_sTitle = t;
                } else {
                    if (!Scan(line, 6).word(&w[0]))
                        throw KRPErrShort(__LINE__, ": CHEM", at(where));
                    k.m_sChem = t;
                }
                break;
            }
            case CELL:
            case CELLSD:
                // Six cell values followed by the volume, or the errors of the same seven.
                if (sc.reals(r, 7, base == CELL ? fCell : fCellSD) != 7)
                    throw KRPErrRead(__LINE__, key(card), at(where));
                for (int i = 0; i < 6; ++i) (base == CELL ? k.m_faCell : k.m_faCellSD)[c][i] = r[i];
                (base == CELL ? k.m_fVol : k.m_fVolSD)[c] = r[6];
                raise(c);
                break;
            case ORT1:
            case ORT2:
            case ORT3: {
                if (sc.reals(r, 3, fOrt) != 3) throw KRPErrRead(__LINE__, key(card), at(where));
                // The three keys must keep consecutive numbers for this. The matrix is stored by
                // columns, so the third value of ORT2 goes to 1 + 3 * 2 = 7.
                const int row = base - ORT1;
                for (int j = 0; j < 3; ++j) k.m_faOrt[c][row + 3 * j] = r[j];
                ortWhere[c] = where;
                raise(c);
                break;
            }
            case SOURCE:
                if (!sc.word(&w[0]) || sc.reals(r, 6, fSource) != 6)
                    throw KRPErrRead(__LINE__, ": SOURCE", at(where));
                k.m_sTarget = w[0];
                k.m_fAlphaBar = r[0];
                k.m_fAlpha1 = r[1];
                k.m_fAlpha2 = r[2];
                k.m_fAlphaRatio = r[3];
                k.m_fKv = r[4];
                k.m_fMa = r[5];
                break;
            case LIMITS: {
                if (sc.reals(r, 10, fLimits) != 10)
                    throw KRPErrRead(__LINE__, ": LIMITS", at(where));
                // The order of the pointers is the order of the numbers on the card.
                float* to[10] = {&k.m_fTthMin,   &k.m_fTthMax,  &k.m_fOmgMin, &k.m_fOmgMax,
                                 &k.m_fPhiMin,   &k.m_fPhiMax,  &k.m_fChiMin, &k.m_fChiMax,
                                 &k.m_fOmMTtMin, &k.m_fOmMTtMax};
                for (int i = 0; i < 10; ++i) *to[i] = r[i];
                break;
            }
            case MORPH:
            case DNSMET:
            case CCOLOR: {
                if (!sc.word(&w[0]))
                    throw KRPErrShort(__LINE__, ": " + stripTrailing(key(card)), at(where));
                (base == MORPH ? k.m_sMorph : base == DNSMET ? k.m_sDnsMet : k.m_sCColor) = w[0];
                break;
            }
            case CSIZE:
                if (sc.words(w, 5) != 5) throw KRPErrShort(__LINE__, ": CSIZE", at(where));
                k.m_sCSize1 = w[0];
                k.m_sCSize2 = w[1];
                k.m_sCSize3 = w[2];
                k.m_sDensity = w[3];
                k.m_sTemp = w[4];
                break;
            case ADPAR: {
                int rows = 0, cols = 0;
                const int n = sc.fields({{'r', &r[0], fAdpar[0]},
                                         {'r', &r[1], fAdpar[1]},
                                         {'r', &r[2], fAdpar[2]},
                                         {'i', &rows, fAdpar[3]},
                                         {'i', &cols, fAdpar[4]}});
                // The last field, the column count, may be absent; the frame is then square.
                if (n < 4) throw KRPErrRead(__LINE__, ": ADPAR", at(where));
                if (n == 4) cols = rows;
                if (!goodFrameSize(rows))
                    throw KRPErrFrameSize(__LINE__, placeOf(where, 4, fAdpar[3], rows));
                if (!goodFrameSize(cols))
                    throw KRPErrFrameSize(__LINE__, placeOf(where, 5, fAdpar[4], cols));
                k.m_fXCen = r[0];
                // the file counts y from the other edge
                k.m_fYCen = static_cast<float>(rows - 1) - r[1];
                // With 512 rows, a y of 200 has become 511 - 200 = 311 in the line above, which is
                // why the row count must be known and checked first.
                k.m_fDist = r[2];
                k.m_iFrameRows = rows;
                k.m_iFrameCols = cols;
                break;
            }
            case ADCOR:
                if (sc.reals(r, 6, fAdcor) != 6) throw KRPErrRead(__LINE__, key(card), at(where));
                // Only the second value, the y-centre term, changes sign. Subtracting from 0 keeps
                // a zero as plain 0 where a minus sign would make it -0.
                for (int i = 0; i < 6; ++i) k.m_faDetPar[c][i] = i == 1 ? 0.0f - r[i] : r[i];
                raise(c);
                break;
            case ZEROS:
                if (sc.reals(r, 6, fZeros) != 6) throw KRPErrRead(__LINE__, key(card), at(where));
                k.m_fTthZero[c] = r[0];
                k.m_fOmgZero[c] = r[1];
                k.m_fChiZero[c] = r[2];
                for (int i = 0; i < 3; ++i) k.m_faTrans[c][i] = r[3 + i];
                raise(c);
                break;
            case SMAP:
                // Scans the line again from column 5, since sc starts at column 7.
                smap(line);
                break;
            case BRAVAIS:
                if (sc.words(w, 2) != 2) throw KRPErrShort(__LINE__, ": BRAVAIS", at(where));
                k.m_iCrySys[c] = krpCrystalSystemToNum(w[0]);
                k.m_iLattice[c] = krpLatticeCenToNum(w[1]);
                // On this and the other sample cards c is a sample index, so the sample count is
                // raised and not the component count.
                raiseSamples(c);
                break;
            case MOSAIC:
                if (sc.reals(r, 2, fMosaic) != 2) throw KRPErrRead(__LINE__, ": MOSAIC", at(where));
                k.m_fMosaicIP[c] = r[0];
                k.m_fMosaicTP[c] = r[1];
                raiseSamples(c);
                break;
            case SYMM:
                if (sc.words(w, 2) != 2) throw KRPErrShort(__LINE__, ": SYMM", at(where));
                k.m_sLaue[c] = w[0];
                k.m_sPointGp[c] = w[1];
                k.m_bHasSymm[c] = true;
                raiseSamples(c);
                break;
            case QVEC:
                if (sc.reals(r, 3, nullptr, fVec) != 3)
                    throw KRPErrQVecElements(__LINE__, key(card), at(where));
                // Refused when the sample already has KRP_MAXQVEC vectors. readKRP empties the
                // lists first, so only the vectors of this file count.
                if (k.setQVec(r, c) != 0) throw KRPErrNumQVecs(__LINE__, key(card), at(where));
                raiseSamples(c);
                break;
            case LATVEC:
                if (sc.reals(r, 6, nullptr, fVec) != 6)
                    throw KRPErrLatVecElements(__LINE__, key(card), at(where));
                if (k.setLatVec(r, c) != 0) throw KRPErrNumLatVecs(__LINE__, key(card), at(where));
                raiseSamples(c);
                break;
            case WINV:
                winv(card, line, c);
                break;
            case ZENTOV: {
                int n = 0, n2s = 0, is = 0, ic = 0, inf = 0;
                const int got = sc.fields({{'i', &n, fCount},
                                           {'i', &n2s, fCount},
                                           {'r', &r[0], fTheta},
                                           {'r', &r[1], fFracObs},
                                           {'i', &is, fSample},
                                           {'i', &ic, fAnyInt},
                                           {'i', &inf, fAnyInt}});
                // The three slot numbers come together or not at all; 5 or 6 fields are an error.
                // Without them the record goes to slot 0. Numbers outside 0 to 8 are not reported
                // here: setZentOv drops such a record.
                if (got != 4 && got != 7) throw KRPErrRead(__LINE__, key(card), at(where));
                if (got == 4) is = ic = inf = 0;
                k.setZentOv(is, ic, inf, n, n2s, r[0], r[1]);
                break;
            }
            case ZENTGL: {
                int n = 0, is = 0, ic = 0, inf = 0;
                const int got = sc.fields({{'i', &n, fCount},
                                           {'r', &r[0], fTheta},
                                           {'r', &r[1], fTheta},
                                           {'i', &is, fSample},
                                           {'i', &ic, fAnyInt},
                                           {'i', &inf, fAnyInt}});
                if (got != 3 && got != 6) throw KRPErrRead(__LINE__, key(card), at(where));
                if (got == 3) is = ic = inf = 0;
                k.setZentGl(is, ic, inf, n, r[0], r[1]);
                break;
            }
            case ZENTMC: {
                int sim = 0, nsim = 0, nrefl = 0, is = 0, ic = 0, inf = 0;
                const int got = sc.fields({{'i', &sim, fAnyInt},
                                           {'i', &nsim, fCount},
                                           {'i', &nrefl, fCount},
                                           {'r', &r[0], fMicrons},
                                           {'r', &r[1], fMicrons},
                                           {'i', &is, fSample},
                                           {'i', &ic, fAnyInt},
                                           {'i', &inf, fAnyInt}});
                // Unlike ZENTOV and ZENTGL, this card has no short form without the slot numbers.
                if (got != 8) throw KRPErrRead(__LINE__, key(card), at(where));
                k.setZentMc(is, ic, inf, sim != 0, nsim, nrefl, r[0], r[1]);
                break;
            }
            case ZENTTD: {
                int n = 0;
                const int got = sc.fields({{'i', &n, fCount},
                                           {'r', &r[0], fTheta},
                                           {'r', &r[1], fTheta},
                                           {'r', &r[2], fAnyReal},
                                           {'r', &r[3], fAnyReal},
                                           {'r', &r[4], fAnyReal}});
                if (got != 6) throw KRPErrRead(__LINE__, ": ZENTTD", at(where));
                k.m_iZentTdNRefl = n;
                k.m_fZentTdThMin = r[0];
                k.m_fZentTdThMax = r[1];
                k.m_fZentTdSlope = r[2];
                k.m_fZentTdInt = r[3];
                k.m_fZentTdMax = r[4];
                break;
            }
            case FACE: {
                // the writer puts a blank before the text: drop it, so faces do not drift
                const size_t col = std::strlen(line) > 6 && line[6] == ' ' ? 7 : 6;
                k.m_pFaceArray.push_back(fromColumn(line, col));
                break;
            }
            case DATA: {
                std::string word;
                // Only DATA SPATIAL ends the card part. A DATA card with another word is passed
                // over and reading goes on with the next line.
                if (Scan(line, 6).word(&word) && word.size() >= 7 &&
                    sameNoCase(word.c_str(), "SPATIAL", 7)) {
                    spatial(line);
                    return true;
                }
                break;
            }
            default:  // the REF cards
                ref(card, line);
                break;
        }
        return false;
    }

    // Runs after the last line. It first asks for the required cards, then checks the matrices,
    // and finally fills the gaps in the sample map and the sample values, so that users of the
    // image find no markers left in the counted samples.
    void endChecks(const bool* seen) {
        for (int card = 0; card <= kLastRequired; ++card)
            if (!seen[card]) throw KRPErrMissing(__LINE__, key(card), " in KRP file " + where.file);
        for (int n = 2; n <= k.m_nComponents; ++n) {
            // Component 1 has its cards at the start of the table. Component 2 begins at
            // kGroupFirst and each further one kGroupSize later; the first kGroupRequired cards of
            // a group must be present.
            const int first = kGroupFirst + kGroupSize * (n - 2);
            for (int card = first; card < first + kGroupRequired; ++card)
                if (!seen[card])
                    throw KRPErrMissing(__LINE__, key(card), " in KRP file " + where.file);
        }
        for (int c = 0; c < k.m_nComponents; ++c) checkOrientation(k.m_faOrt[c], ortWhere[c]);
        bool anyWanted = false;
        // A zero takes the entry before it, and a leading zero becomes 1. Going upwards passes a
        // value through several gaps: with three samples, 1 0 0 becomes 1 1 1.
        for (int i = 0; i < k.m_nSamples; ++i) {
            if (k.m_iMap[i] == 0) k.m_iMap[i] = i == 0 ? 1 : k.m_iMap[i - 1];
            if (k.m_iMap[i] >= 0) anyWanted = true;
        }
        // Reached only when all the counted entries are negative. The map starts as all ones, so
        // this takes a sample-map card, and smapWhere is then filled in.
        if (!anyWanted) throw KRPErrSampNeg(__LINE__, at(smapWhere));
        // Sample 1 is the starting point and is not filled itself. Each sample can take over what
        // its predecessor has just received, so the order must be upwards.
        for (int s = 1; s < k.m_nSamples; ++s) {
            if (k.m_iCrySys[s] == KRP_NOTGIVEN) k.m_iCrySys[s] = k.m_iCrySys[s - 1];
            if (k.m_iLattice[s] == KRP_NOTGIVEN) k.m_iLattice[s] = k.m_iLattice[s - 1];
            // The real markers are found by a threshold instead of an exact comparison with -9999.
            if (k.m_fMosaicIP[s] < -9000.0f) k.m_fMosaicIP[s] = k.m_fMosaicIP[s - 1];
            if (k.m_fMosaicTP[s] < -9000.0f) k.m_fMosaicTP[s] = k.m_fMosaicTP[s - 1];
            if (k.m_sLaue[s] == "-9999") k.m_sLaue[s] = k.m_sLaue[s - 1];
            if (k.m_sPointGp[s] == "-9999") k.m_sPointGp[s] = k.m_sPointGp[s - 1];
        }
    }
};

}  // namespace

// First resets what cards raise or append to, so that a second read into the same image does not
// add to the first. Members set by a single optional card keep their old value when that card is
// absent.
int KRP::readKRP(xrayc::XCFile& f) {
    m_nComponents = 1;
    m_nSamples = 1;
    for (int i = 0; i < KRP_MAXCOMP; ++i) m_iMap[i] = 1;
    clearQVec();
    clearLatVec();
    clearWInv();
    m_bFilledFromPR = false;
    m_pFaceArray.clear();
    m_pReflArray.clear();
    m_pSpinLines.clear();
    newSpatial("Unknown", "Unknown", 6.0f, 256, 256, 5.0f, 0, 512, 512, 1, 1, 56, 56);

    Reader rd{*this, f};
    bool seen[KRP_NCARDS] = {};
    bool anyCard = false;
    char line[kLineRoom];
    while ((rd.status = rd.get(line)) == 0) {
        // A '[' line starts the spin part only once a card has been seen; before that it is
        // treated like any other line.
        if (anyCard && firstNonBlank(line) == '[') {
            rd.spin(line);
            break;
        }
        const int card = matchCard(line);
        // Lines that match no card are skipped without an error.
        if (card < 0) continue;
        seen[card] = true;
        anyCard = true;
        if (rd.apply(card, line)) break;
    }
    rd.endChecks(seen);
    return rd.status;
}

// Unlike the card file, this one has a fixed order: name, wavelength, three orientation rows,
// distance, detector corrections and beam centre must follow each other. Only the lines after them
// are optional. The results go to component 1.
int KRP::readPR(xrayc::XCFile& f) {
    m_bFilledFromPR = true;
    m_nComponents = 1;
    m_pFaceArray.clear();
    m_pReflArray.clear();
    m_pSpinLines.clear();
    newSpatial("Unknown", "Unknown", 6.0f, 256, 256, 5.0f, 0, 512, 512, 1, 1, 56, 56);
    m_sTitle = "KRP created from ._pr file: " + f.getFilename();

    char line[kLineRoom];
    Where where{f.getFilename(), 0, ""};
    // The next line, counted for the errors; the read status.
    const auto get = [&]() { return nextLine(f, line, where); };
    // One required line: its key (compared on keylen characters) and values from column 5.
    const auto next = [&](const char* key, int keylen, const char* tag) {
        if (get() < 0) throw KRPErrRead(__LINE__, tag, atEnd(where));
        if (!sameNoCase(line, key, keylen)) throw KRPErrRead(__LINE__, tag, at(where));
    };
    // The values of the current line.
    const auto values = [&]() {
        where.key = std::string(line, strnlen(line, 4));
        return Scan(line, 5, &where);
    };
    int st;
    float r[6];
    next("NAME:", 5, ": NAME");
    std::string word;
    m_sCrystalID = Scan(line, 5).word(&word) ? word : "?";

    next("WAVE:", 5, ": WAVE");
    if (values().reals(r, 1, &fWave) != 1) throw KRPErrRead(__LINE__, ": WAVE", at(where));
    m_fAlphaBar = r[0];
    // Stays 0 when the wavelength is not within 0.001 of an anode in the table; m_sTarget then
    // keeps the text it had.
    m_fAlpha1 = m_fAlpha2 = 0.0f;
    for (const Anode& a : mTarget) {
        if (std::fabs(a.mean - r[0]) <= 0.001f) {
            m_fAlpha1 = a.alpha1;
            m_fAlpha2 = a.alpha2;
            m_sTarget = a.name;
        }
    }

    for (int row = 0; row < 3; ++row) {
        next("ORT", 3, ": ORT");
        if (values().reals(r, 3, fOrt) != 3) throw KRPErrRead(__LINE__, ": ORT", at(where));
        for (int j = 0; j < 3; ++j) m_faOrt[0][row + 3 * j] = r[j];
    }
    checkOrientation(m_faOrt[0], where);
    // Cell and volume are computed from the orientation matrix; the numbers on the file's own CELL
    // lines are not used.
    m_fVol[0] = geoGetCell(m_faOrt[0], m_faCell[0]);
    float dv[6];
    geoVolume(m_faCell[0], dv);
    double var = 0.0;
    for (int i = 0; i < 6; ++i) {
        // The file is not asked for errors, so each cell value gets 0.1 %: an edge of 10 gets
        // 0.01. The volume's error is the root of the summed squares of dv times these errors.
        m_faCellSD[0][i] = 0.001f * m_faCell[0][i];
        var += static_cast<double>(dv[i] * m_faCellSD[0][i]) * (dv[i] * m_faCellSD[0][i]);
    }
    m_fVolSD[0] = static_cast<float>(std::sqrt(var));

    next("DIST:", 5, ": DIST");
    if (values().reals(r, 1, &fAdpar[2]) != 1) throw KRPErrRead(__LINE__, ": DIST", at(where));
    m_fDist = r[0];
    next("DETP:", 5, ": DETP");
    if (values().reals(r, 6, fAdcor) != 6) throw KRPErrRead(__LINE__, ": DETP", at(where));
    // The six values are taken as they stand, without the change of sign that the ADCOR card
    // makes.
    for (int i = 0; i < 6; ++i) m_faDetPar[0][i] = r[i];
    next("XCYC:", 5, ": XCYC");
    if (values().reals(r, 2, fAdpar) != 2) throw KRPErrRead(__LINE__, ": XCYC", at(where));
    // Kept because the frame size may follow later. For a y of 200 the centre is 311 with the 512
    // rows assumed here; a SIZE of 1024 then replaces it by 1023 - 200 = 823.
    const float yRead = r[1];
    m_fXCen = r[0];
    m_fYCen = 511.0f - yRead;

    // Optional lines, each only in its place; anything else ends the file.
    const char* const keys[5] = {"CELL:", "SIZE:", "CELL:", "ZERO:", "TRAN:"};
    // First key still allowed. The search starts here, so a key may be left out but not come back:
    // after SIZE (1) the search starts at 2 and a CELL line is still accepted, while a second SIZE
    // ends the reading.
    int pos = 0;
    for (;;) {
        if ((st = get()) != 0) return st;
        int j = pos;
        while (j < 5 && !sameNoCase(line, keys[j], 5)) ++j;
        if (j == 5) return 0;
        // Also done for a CELL line, whose values are then ignored.
        Scan sc = values();
        if (j == 1) {
            if (sc.reals(r, 1, &fPRSize) != 1) throw KRPErrRead(__LINE__, ": SIZE", at(where));
            const int size = static_cast<int>(std::lround(r[0]));
            m_iFrameRows = m_iFrameCols = size;
            m_fYCen = r[0] - 1.0f - yRead;
        } else if (j == 3) {
            // The line has a fourth value, a phi zero, which must be present and in range but is
            // not stored.
            const Field fz[4] = {fZeros[0], fZeros[1], fZeros[2], {"phi zero", -kTurn, kTurn}};
            if (sc.reals(r, 4, fz) != 4) throw KRPErrRead(__LINE__, ": ZERO", at(where));
            m_fTthZero[0] = r[0];
            m_fOmgZero[0] = r[1];
            m_fChiZero[0] = r[2];
        } else if (j == 4) {
            if (sc.reals(r, 3, fZeros + 3) != 3) throw KRPErrRead(__LINE__, ": TRAN", at(where));
            for (int i = 0; i < 3; ++i) m_faTrans[0][i] = r[i];
            // Last of the possible lines, so the rest of the file is not read.
            return 0;
        }
        pos = j + 1;
    }
}

void KRP::read(const std::string& file, const std::string& dflt, PKRP_PUTSTRFUNC /*PUTSTR*/,
               double timeout) {
    std::string name;
    xrayc::fnmTranslate(file, dflt, &name);
    // a name without extension is a parameter file all the same
    if (xrayc::fnmGetPart(name, xrayc::EXTENSION) <= 0) {
        std::string t;
        name = xrayc::fnmMerge(name, ".krp", &t);
    }
    // Shortened for messages only; the file is opened under its full name.
    const std::string disp = xrayc::fnmTrim(name, 48);

    const double t0 = xrayc::timSecnds(0.0);
    bool told = false;
    xrayc::XCFile f;
    // The file is tried at least once, even with a timeout of 0. Any open error, not just a
    // missing file, is retried until the time is up. The pause between tries is 2 seconds, so the
    // wait can run past the timeout by about that much.
    for (;;) {
        const int rc = f.open(name, "", "r");
        if (rc == 0) break;
        if (timeout <= 0.0) throw sysErr(rc, __LINE__, disp);
        if (xrayc::timSecnds(t0) >= timeout)
            throw sysErr(rc, __LINE__, disp, " (timeout exceeded)");
        if (!told) {
            // The carriage return leaves the cursor on the same line, and without a newline the
            // text needs the flush to appear. It is printed once per wait.
            std::printf("Waiting for %s...\r", disp.c_str());
            std::fflush(stdout);
            told = true;
        }
        xrayc::timSuspend(2.0);
    }

    std::string ext;
    xrayc::fnmGetPart(name, xrayc::EXTENSION, &ext);
    int st = 0;
    try {
        st = xrayc::strCompare(ext, "._pr", true) == 0 ? readPR(f) : readKRP(f);
    } catch (...) {
        // Closes the file before the error goes on to the caller. The image keeps whatever was
        // read up to that point.
        f.close();
        throw;
    }
    f.close();
    // 0 means that reading stopped before the end and -1 that the end was reached; both are
    // success. Anything else is a system error number.
    if (st != 0 && st != -1) throw sysErr(st, __LINE__, disp);
}
