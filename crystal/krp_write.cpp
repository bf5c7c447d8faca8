// The writer: the image as a parameter file, each card in its fixed columns, every number
// proven to come back as the reader takes it; written to a temporary beside the target and
// renamed over it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crystal/krp_internal.h"
#include "xrayc/env_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

using namespace krp_detail;

namespace {

// Every line is checked; a failed write is an error of the system naming the file.
class Writer {
  public:
    // Keeps a reference, so the file must outlive the Writer.
    explicit Writer(xrayc::XCFile& f) : m_f(f) {}
    // The text goes out as given: the caller supplies the newline. A nonzero code from puts is
    // taken as the system's error number.
    void text(const std::string& s) {
        const int rc = m_f.puts(s);
        if (rc != 0) throw sysErr(rc, __LINE__, m_f.getFilename());
    }

  private:
    xrayc::XCFile& m_f;
};

// One card line built field by field. Every number must come back from the line as the
// reader takes it (from the reader's column, blank-separated, within its field's range): a
// value that is not finite, lies outside its range or would run into the text before it is
// refused with the item named, and the finished line is read back as the final proof.
class CardLine {
  public:
    // col is a zero-based offset into the line, used twice: place() refuses a number starting
    // before it, and done() begins its scan there. The key serves the error messages alone; the
    // caller puts the visible key on the line with text().
    CardLine(const std::string& key, int col, const std::string& file)
        : m_key(stripTrailing(key)), m_col(col), m_file(file) {}
    // Appended without a check and not counted as an item. Use it for the key, blanks and the line
    // end: a word or number added here would shift the items that done() scans.
    CardLine& text(const std::string& t) {
        m_line += t;
        return *this;
    }
    // maxlen has to match the precision in fmt when the next field may follow without a blank, as
    // it is where the read-back stops. A word is not compared on the way back; done() asks just
    // that one is found.
    CardLine& word(const char* fmt, const std::string& w, size_t maxlen = std::string::npos) {
        m_line += xrayc::strPrintf(fmt, w.c_str());
        m_items.push_back({'w', 0.0f, 0, nullptr, maxlen});
        return *this;
    }
    // The range is tested on v before formatting. Rounding to the format's decimals is accepted as
    // such, but it can carry a value over the edge of its range, which the second range test
    // inside done() then catches.
    CardLine& real(const char* fmt, double v, const Field& f) {
        const int item = static_cast<int>(m_items.size()) + 1;
        if (!std::isfinite(v) || !f.holds(v)) refuse(item, f, num(v));
        const std::string t = xrayc::strPrintf(fmt, v);
        place(item, f, t);
        // Stores the value of the printed text, not v: 0.123456 through "%10.4f" is kept as
        // 0.1235. The conversion is the same strtod and cast to float as in Scan::real, so done()
        // can compare with == and needs no tolerance.
        m_items.push_back({'r', static_cast<float>(std::strtod(t.c_str(), nullptr)), 0, &f, 0});
        return *this;
    }
    CardLine& integer(const char* fmt, int v, const Field& f) {
        const int item = static_cast<int>(m_items.size()) + 1;
        if (!f.holds(v)) refuse(item, f, std::to_string(v));
        place(item, f, xrayc::strPrintf(fmt, v));
        m_items.push_back({'i', 0.0f, v, &f, 0});
        return *this;
    }
    // The finished line, read back as the reader would.
    const std::string& done() const {
        // Line number 0 is harmless here, since the scan's own errors are swallowed below and
        // replaced by refuse().
        const Where w{m_file, 0, m_key};
        Scan sc(m_line.c_str(), m_col, &w);
        for (size_t k = 0; k < m_items.size(); ++k) {
            const Item& it = m_items[k];
            const int item = static_cast<int>(k) + 1;
            bool same = false;
            // An error thrown by the scan leaves same false, so a misread value and an unreadable
            // one end in the same refusal, worded for the writer with key, item and file.
            try {
                std::string s;
                float r = 0.0f;
                int i = 0;
                // The scan moves on with each call, so the items must be taken in the order in
                // which they were added.
                if (it.type == 'w') same = sc.word(&s, it.maxlen);
                if (it.type == 'r') same = sc.real(&r, *it.f) && r == it.real;
                if (it.type == 'i') same = sc.integer(&i, *it.f) && i == it.integer;
            } catch (const xrayc::XCErr&) {
            }
            // A word has no Field, so fAnyReal stands in to give the message a name.
            if (!same)
                refuse(item, it.f ? *it.f : fAnyReal,
                       it.type == 'r'   ? num(it.real)
                       : it.type == 'i' ? std::to_string(it.integer)
                                        : "a word");
        }
        // A reference into this object: use it while the CardLine lives, as the callers do by
        // handing it straight to Writer::text().
        return m_line;
    }

  private:
    // What done() needs to check one item. f points at the caller's Field without owning it, so
    // that Field must live until done() has run; a temporary passed to real() or integer() would
    // leave it dangling. It is null for a word.
    struct Item {
        char type;
        float real;  // as the reader gets it from the written text
        int integer;
        const Field* f;
        size_t maxlen;
    };
    // A number must start at or after the reader's column and be parted from the text
    // before it by a blank, or by its sign when a number precedes it.
    void place(int item, const Field& f, const std::string& t) {
        // The format's padding counts as separation: lead is the number of blanks in front, and at
        // the offset where the number itself begins.
        const size_t lead = t.find_first_not_of(' ');
        const size_t at = m_line.size() + (lead == std::string::npos ? t.size() : lead);
        // Example: 123456.789 through "%10.4f" gives "123456.7890", which fills more than its
        // width and has no blank in front. Straight after another number it is refused, as the
        // digits would merge. -12345.6789 is let through there, because its sign ends the number
        // before it. After a word even a sign does not help: the word would swallow it.
        const bool parted =
            lead > 0 || m_line.empty() || m_line.back() == ' ' ||
            ((t[0] == '-' || t[0] == '+') && !m_items.empty() && m_items.back().type != 'w');
        if (at < static_cast<size_t>(m_col) || !parted) refuse(item, f, stripTrailing(t));
        m_line += t;
    }
    // Throws with the name the CardLine was given, which during KRP::write() is that of the
    // temporary; write() puts the requested name in its place.
    [[noreturn]] void refuse(int item, const Field& f, const std::string& value) const {
        throw KRPErrWriteValue(__LINE__, m_key, item, f.name, value, m_file);
    }
    std::string m_key;
    int m_col;
    std::string m_file;
    std::string m_line;
    // Index k holds item k + 1, the numbering that Scan uses too; the size gives the number of the
    // next item.
    std::vector<Item> m_items;
};

// A text written as one word: blanks become "_" and an empty text the image's default "?",
// so the reader finds exactly one word where the writer put one.
std::string asWord(const std::string& s) {
    // Example: "  red brown " becomes "red_brown", and a string of blanks becomes "?". Only blanks
    // are dropped at the front, so a leading tab turns into "_".
    std::string t = stripTrailing(s);
    size_t lead = 0;
    while (lead < t.size() && t[lead] == ' ') ++lead;
    t.erase(0, lead);
    if (t.empty()) return "?";
    for (char& c : t)
        if (c == ' ' || c == '\t') c = '_';
    return t;
}

// Both formats are ten wide, so the choice of decimals does not move the columns.
const char* axisFmt(bool five) {
    return five ? "%10.5f" : "%10.4f";
}

// Looks at three uncertainties, the axes or, with the pointer moved by 3, the angles. One of
// 0.00004 would print as "0.0000" with four decimals and be lost. Zero does not ask for the fifth
// decimal.
bool fiveDecimals(const float* sd) {
    for (int k = 0; k < 3; ++k)
        if (sd[k] > 0.0f && sd[k] < 0.0001f) return true;
    return false;
}

}  // namespace

void KRP::write(const std::string& file, const std::string& dflt, bool bDontAddSymm) const {
    std::string name;
    xrayc::fnmTranslate(file, dflt, &name);
    xrayc::XCTempFile out;
    const int rc = out.open(name, ".krp");
    if (rc != 0) throw sysErr(rc, __LINE__, file);
    try {
        writeKRP(out.file(), bDontAddSymm);
    } catch (const KRPErrWriteValue& e) {
        // Caught ahead of the general handler, so the card, item and value stay in the message and
        // just the file name is exchanged.
        throw e.forFile(file);
    } catch (const xrayc::XCErr& e) {
        // The error is rebuilt around the requested name. A code that is not positive cannot be an
        // error number of the system, so it is reported as EIO.
        const int code = e.get();
        throw sysErr(code > 0 ? code : EIO, __LINE__, file);
    }
    std::string why;
    // The output takes its final place here, after the last card has been written; an exception
    // from writeKRP() leaves without reaching this commit.
    if (out.commit(&why) != 0) throw KRPErr(0, EIO, __LINE__, why + ": " + file);
}

void KRP::writeKRP(xrayc::XCFile& f, bool bDontAddSymm) const {
    Writer w(f);
    const std::string file = f.getFilename();
    // A card whose values are read from column col.
    const auto card = [&](const std::string& key, int col = 7) { return CardLine(key, col, file); };
    std::string date, time, user, site;
    xrayc::timGetAsAscii(true, false, &date, true);
    xrayc::timGetAsAscii(false, true, &time);
    // asWord() runs before the format cuts each text to its width, so an empty program, version or
    // crystal name still holds its place as "?".
    w.text(xrayc::strPrintf("FILEID %-12.12s %-12.12s %-12.12s %-8.8s %-8.8s %-12.12s \n",
                            asWord(m_sProgram).c_str(), asWord(m_sVersion).c_str(), " 4.00",
                            date.c_str(), time.c_str(), asWord(m_sCrystalID).c_str()));
    xrayc::usrGetUserName(&user);
    // The environment's site wins; the one stored in the image is used when the lookup fails.
    if (xrayc::envGetAsChar("KUVO$SITE", &site) != 0) site = m_sSite;
    w.text(
        xrayc::strPrintf("SITEID %-36.36s%-36.36s \n", asWord(user).c_str(), asWord(site).c_str()));
    // title and formula left-justified, as the reader gives them back
    std::string title = m_sTitle, chem = m_sChem;
    xrayc::strLJust(&title);
    xrayc::strLJust(&chem);
    w.text(xrayc::strPrintf("TITLE  %-40.40s \n", title.c_str()));
    // The numbers follow each other with one blank, without fixed columns. fMap stays in scope
    // until done(), as the items keep its address.
    if (m_bHasSMAP) {
        CardLine l = card("SMAP", 5);
        l.text("SMAP   ");
        const Field fMap{"sample number", -KRP_MAXSAMP, KRP_MAXSAMP};
        for (int v : m_iMap) l.integer("%d ", v, fMap);
        w.text(l.text("\n").done());
    }
    w.text(
        xrayc::strPrintf("CHEM   %-80.80s \n", stripTrailing(chem).empty() ? "?" : chem.c_str()));

    // One component's cell, cell uncertainties, orientation, zeros and corrections; the
    // keys of the first component are spelt without number.
    const auto component = [&](int c) {
        const bool first = c == 0;
        // The uncertainties choose the decimals for the cell as well, so a value and its
        // uncertainty are written to the same precision.
        const bool axes5 = fiveDecimals(m_faCellSD[c]);
        const bool angles5 = fiveDecimals(m_faCellSD[c] + 3);
        // 999999.000 just fills "%10.3f"; a larger volume would overflow it, so its decimals are
        // dropped.
        const bool big = m_fVol[c] > 999999.0f;
        const std::string n = first ? "" : std::to_string(c + 1);
        CardLine cell = card("CELL" + n);
        cell.text(first ? "CELL  " : "CELL" + n + " ");
        for (int i = 0; i < 6; ++i)
            cell.real(axisFmt(i < 3 ? axes5 : angles5), m_faCell[c][i], fCell[i]);
        cell.text(" ").real(big ? "%10.0f" : "%10.3f", m_fVol[c], fCell[6]);
        w.text(cell.text(" \n").done());
        CardLine sd = card("CELLSD" + n);
        sd.text(first ? "CELLSD " : "CELLSD" + n + " ");
        // "CELLSD2 " is one character longer than "CELLSD ", so its first number is one narrower:
        // 7 + 9 and 8 + 8 both end at 16, and the later columns line up for all components.
        const char* sd1 = first ? (axes5 ? "%9.5f" : "%9.4f") : (axes5 ? "%8.5f" : "%8.4f");
        for (int i = 0; i < 6; ++i)
            sd.real(i == 0 ? sd1 : axisFmt(i < 3 ? axes5 : angles5), m_faCellSD[c][i], fCellSD[i]);
        sd.real(big ? "%10.1f" : "%10.3f", m_fVolSD[c], fCellSD[6]);
        w.text(sd.text(" \n").done());
        const float* o = m_faOrt[c];
        for (int r = 0; r < 3; ++r) {
            // The row's digit comes first, then the component's: "ORT12" is row 1 of component 2.
            const std::string key = "ORT" + std::to_string(r + 1) + n;
            CardLine ort = card(key);
            ort.text(key + (first ? "   " : "  "));
            // The matrix is stored by columns, so row r is read with a step of three: row 0 is
            // o[0], o[3], o[6].
            for (int j = 0; j < 3; ++j) ort.real("%16.7e", o[r + 3 * j], fOrt[j]);
            w.text(ort.text(" \n").done());
        }
        CardLine z = card("ZEROS" + n);
        // The same balance as for CELLSD: 6 + 11 for the first component and 7 + 10 for the others
        // make 17.
        z.text(first ? "ZEROS " : "ZEROS" + n + " ");
        const float zv[6] = {m_fTthZero[c],   m_fOmgZero[c],   m_fChiZero[c],
                             m_faTrans[c][0], m_faTrans[c][1], m_faTrans[c][2]};
        for (int i = 0; i < 6; ++i)
            z.real(i == 0  ? (first ? "%11.7f" : "%10.7f")
                   : i < 3 ? "%11.7f"
                           : "%10.4f",
                   zv[i], fZeros[i]);
        w.text(z.text(" \n").done());
    };
    const auto adcor = [&](int c) {
        const std::string n = c == 0 ? "" : std::to_string(c + 1);
        CardLine l = card("ADCOR" + n);
        l.text(c == 0 ? "ADCOR  " : "ADCOR" + n + " ");
        for (int i = 0; i < 6; ++i) {
            // The second correction is written with its sign reversed: 1.5 goes out as -1.5.
            // Subtracting from 0.0f keeps a zero positive, where a plain minus would give a
            // negative zero.
            const float d = m_faDetPar[c][i];
            l.real("%12.4f", i == 1 ? 0.0f - d : d, fAdcor[i]);  // no "-0.0000"
        }
        w.text(l.text(" \n").done());
    };

    component(0);
    // If either wavelength is missing, both are taken from the anode table, so the pair stays
    // consistent. The target is matched by its first two letters in either case. With no match the
    // stored values go on, and the ranges in fSource decide whether they can be written.
    float a1 = m_fAlpha1, a2 = m_fAlpha2;
    if (a1 <= 0.0f || a2 <= 0.0f) {
        for (const Anode& an : mTarget)
            if (m_sTarget.size() >= 2 && sameNoCase(m_sTarget.c_str(), an.name, 2)) {
                a1 = an.alpha1;
                a2 = an.alpha2;
            }
    }
    {
        CardLine l = card("SOURCE");
        l.text("SOURCE ").word("%-4.4s", asWord(m_sTarget));
        const float v[6] = {m_fAlphaBar, a1, a2, m_fAlphaRatio, m_fKv, m_fMa};
        for (int i = 0; i < 6; ++i) l.real(i < 4 ? "%10.5f" : "%8.2f", v[i], fSource[i]);
        w.text(l.text(" \n").done());
    }
    {
        CardLine l = card("LIMITS");
        // No blank after the key, so the first value has to bring one: " -180.00" starts at offset
        // 7 and passes, while "-1000.00" would start at 6 and is refused by place().
        l.text("LIMITS");
        const float v[10] = {m_fTthMin, m_fTthMax, m_fOmgMin, m_fOmgMax,   m_fPhiMin,
                             m_fPhiMax, m_fChiMin, m_fChiMax, m_fOmMTtMin, m_fOmMTtMax};
        for (int i = 0; i < 10; ++i) l.real("%8.2f", v[i], fLimits[i]);
        w.text(l.text(" \n").done());
    }
    w.text(xrayc::strPrintf("MORPH  %s \n", asWord(m_sMorph).c_str()));
    w.text(xrayc::strPrintf("DNSMET %s \n", asWord(m_sDnsMet).c_str()));
    w.text(xrayc::strPrintf("CCOLOR %s \n", asWord(m_sCColor).c_str()));
    // Five words told apart by position, so an unset one has to appear as "?" rather than as
    // blanks.
    w.text(xrayc::strPrintf("CSIZE  %-12.12s %-12.12s %-12.12s %-12.12s %-12.12s \n",
                            asWord(m_sCSize1).c_str(), asWord(m_sCSize2).c_str(),
                            asWord(m_sCSize3).c_str(), asWord(m_sDensity).c_str(),
                            asWord(m_sTemp).c_str()));
    {
        // The y centre is mirrored: with 1024 rows, a centre of 500 is written as 1023 - 500 =
        // 523. Whoever reads the card has to apply the same mirror with the same row count.
        CardLine l = card("ADPAR");
        // the file counts y from the other edge
        l.text("ADPAR  ")
            .real("%12.4f", m_fXCen, fAdpar[0])
            .real("%12.4f", static_cast<double>(m_iFrameRows - 1) - m_fYCen, fAdpar[1])
            .real("%12.4f", m_fDist, fAdpar[2]);
        // the reader takes no other frame sizes
        const Field fRows{"frame rows", 512, kFrameMax}, fCols{"frame columns", 512, kFrameMax};
        // The range of fRows alone would admit 700; goodFrameSize() also asks for a multiple of
        // 512. The item numbers 4 and 5 are given by hand, after the three reals, and must follow
        // any change to the card's fields.
        if (!goodFrameSize(m_iFrameRows))
            throw KRPErrWriteValue(__LINE__, "ADPAR", 4, fRows.name, std::to_string(m_iFrameRows),
                                   file);
        if (!goodFrameSize(m_iFrameCols))
            throw KRPErrWriteValue(__LINE__, "ADPAR", 5, fCols.name, std::to_string(m_iFrameCols),
                                   file);
        l.integer("%8d", m_iFrameRows, fRows).integer("%8d", m_iFrameCols, fCols);
        w.text(l.text(" \n").done());
    }
    adcor(0);
    // Bounded by the array size as well as by the count, so a count too large cannot index past
    // the arrays.
    for (int c = 1; c < m_nComponents && c < KRP_MAXCOMP; ++c) {
        component(c);
        adcor(c);
    }

    for (int s = 0; s < m_nSamples && s < KRP_MAXSAMP; ++s) {
        // The first sample's cards carry a blank, the second's '2', the third's '3'. It is one
        // character, so the columns stay the same for each sample. sfx is the same mark without
        // the blank, for the keys in errors.
        const char x = s == 0 ? ' ' : static_cast<char>('1' + s);
        const std::string sfx = s == 0 ? "" : std::string(1, x);
        w.text(xrayc::strPrintf("BRAVAI%c %-21.21s %-2.2s \n", s == 0 ? 'S' : x,
                                krpCrystalSystemToText(m_iCrySys[s]).c_str(),
                                krpLatticeCenToText(m_iLattice[s]).c_str()));
        // A first value below -9000 marks the sample's mosaic as unset, and both its values are
        // then taken from the first sample.
        const int ms = m_fMosaicIP[s] < -9000.0f ? 0 : s;
        CardLine mos = card("MOSAIC" + sfx);
        mos.text(std::string("MOSAIC") + x + " ")
            .real("%5.2f", m_fMosaicIP[ms], fMosaic[0])
            .real("%5.2f", m_fMosaicTP[ms], fMosaic[1]);
        w.text(mos.text(" \n").done());
        // bDontAddSymm holds back the card just for samples without symmetry of their own; where
        // m_bHasSymm is set it is written regardless.
        if (!bDontAddSymm || m_bHasSymm[s])
            w.text(xrayc::strPrintf("SYMM%c  %-8.8s%-8.8s \n", x, asWord(m_sLaue[s]).c_str(),
                                    asWord(m_sPointGp[s]).c_str()));
        for (int i = 0; i < m_nQVec[s]; ++i) {
            CardLine l = card("QVEC" + sfx);
            l.text(std::string("QVEC") + x + "  ");
            for (int j = 0; j < 3; ++j) l.real("%10.5f", m_faQVec[s][i][j], fVec);
            w.text(l.text(" \n").done());
        }
        for (int i = 0; i < m_nLatVec[s]; ++i) {
            CardLine l = card("LATVEC" + sfx);
            l.text(std::string("LATVEC") + x + " ");
            for (int j = 0; j < 6; ++j) l.real("%10.5f", m_faLatVec[s][i][j], fVec);
            w.text(l.text(" \n").done());
        }
        // The matrices grow with the modulation vectors: one vector gives 4 x 4. They are stored
        // by rows with step n, so row 2, column 1 is then element 9.
        const int n = 3 + m_nQVec[s];
        for (int m = 0; m < m_maxSubsystem[s]; ++m) {
            // One card per row, carrying neither the matrix nor the row number: the order of the
            // cards is all that places a row, so these loops must not be reordered.
            for (int row = 0; row < n; ++row) {
                CardLine l = card("WINV" + sfx);
                l.text(std::string("WINV") + x + "  ");
                for (int col = 0; col < n; ++col)
                    l.real("%10.5f", m_faWInv[s][m][row * n + col], fVec);
                w.text(l.text("\n").done());
            }
        }
    }

    {
        // The separate blanks keep neighbours apart even when a number fills its whole width,
        // which place() would otherwise refuse.
        CardLine l = card("ZENTTD");
        l.text("ZENTTD  ")
            .integer("%9d", m_iZentTdNRefl, fCount)
            .text(" ")
            .real("%9.4f", m_fZentTdThMin, fTheta)
            .text(" ")
            .real("%9.4f", m_fZentTdThMax, fTheta)
            .text(" ")
            .real("%12.6g", m_fZentTdSlope, fAnyReal)
            .text(" ")
            .real("%12.6g", m_fZentTdInt, fAnyReal)
            .text(" ")
            .real("%9.5f", m_fZentTdMax, fAnyReal);
        w.text(l.text(" \n").done());
    }
    // the sample, component and file-component numbers of a record
    const auto ids = [](CardLine& l, const KrpCIF& r) {
        l.text(" ").integer("%4d", r.m_isamp, fSample).text(" ").integer("%4d", r.m_icomp, fAnyInt);
        l.text(" ").integer("%4d", r.m_iinfile, fAnyInt);
    };
    // The records are walked three times, so the file holds all ZENTOV cards first, then the
    // ZENTGL and then the ZENTMC ones. A negative sample number skips a record; zero is still
    // written here.
    for (const KrpCIF& r : m_CIF) {
        if (r.m_isamp < 0) continue;
        CardLine l = card("ZENTOV");
        l.text("ZENTOV  ")
            .integer("%9d", r.m_iZentOvNMeas, fCount)
            .text(" ")
            .integer("%9d", r.m_iZentOvN2S, fCount)
            .text(" ")
            .real("%9.4f", r.m_fZentOvThMax, fTheta)
            .text(" ")
            .real("%9.6f", r.m_fZentOvFracObs, fFracObs);
        ids(l, r);
        w.text(l.text(" \n").done());
    }
    for (const KrpCIF& r : m_CIF) {
        if (r.m_isamp < 0) continue;
        CardLine l = card("ZENTGL");
        l.text("ZENTGL  ")
            .integer("%9d", r.m_iZentGlNRefl, fCount)
            .text(" ")
            .real("%9.4f", r.m_fZentGlThMin, fTheta)
            .text(" ")
            .real("%9.4f", r.m_fZentGlThMax, fTheta);
        ids(l, r);
        w.text(l.text(" \n").done());
    }
    for (const KrpCIF& r : m_CIF) {
        // Stricter than the two loops above: a record for sample 0, or without a file component,
        // gets no ZENTMC card.
        if (r.m_isamp <= 0 || r.m_iinfile <= 0) continue;
        CardLine l = card("ZENTMC");
        l.text("ZENTMC  ")
            .integer("%9d", r.m_bZentMcSimESDs ? 1 : 0, fAnyInt)
            .text(" ")
            .integer("%9d", r.m_nZentMcSim, fCount)
            .text(" ")
            .integer("%9d", r.m_nZentMcRefl, fCount)
            .text(" ")
            .real("%9.4f", r.m_fZentMcMMic, fMicrons)
            .text(" ")
            .real("%9.4f", r.m_fZentMcSMic, fMicrons);
        ids(l, r);
        w.text(l.text(" \n").done());
    }
    // Face lines are stored without their key and get it here; the reflection lines below go out
    // as they are. Trailing blanks are cut to one in both, so repeated reading and writing does
    // not lengthen them.
    for (const std::string& s : m_pFaceArray) w.text("FACE   " + stripTrailing(s) + " \n");
    for (const std::string& s : m_pReflArray) w.text(stripTrailing(s) + " \n");

    // The count, not the vector's size, drives the loop below, so m_pSpaArray must hold at least
    // m_nSpaArray values.
    if (!m_pSpaArray.empty() && m_nSpaArray > 0) {
        CardLine l = card("DATA SPATIAL", 13);
        l.text("DATA  SPATIAL ")
            .word("%-15.15s", asWord(m_sSpatial), 15)
            .text(" ")
            .word("%-15.15s", asWord(m_sFlood), 15)
            .real("%4.1f", 6.0, fSpaVersion)
            .real("%8.2f", m_fSpaXCen, fSpaCentre)
            .real("%8.2f", m_fSpaYCen, fSpaCentre)
            .real("%9.3f", m_fSpaDist, fSpaDist)
            .integer("%7d", m_nSpaPerTable, fSpaEntries)
            .integer("%5d", m_iSpaFrameRows, fSpaFrame)
            .integer("%5d", m_iSpaFrameCols, fSpaFrame);
        for (int v : {m_nSpaRowTiles, m_nSpaColTiles, m_nSpaSubRows, m_nSpaSubCols})
            l.text(" ").integer("%d", v, fSpaCells);
        w.text(l.text(" \n").done());
        // Frames beyond 4096 x 4096 pixels get nine columns per value instead of eight; that size
        // itself keeps eight. The product is formed in long long, as it could overflow an int.
        const bool wide = static_cast<long long>(m_iSpaFrameRows) * m_iSpaFrameCols > 16777216LL;
        // thousandths in fixed columns: a value must keep to its columns
        const double most = wide ? 99999999.5 : 9999999.5;
        std::string line;
        char buf[32];
        for (int i = 0; i < m_nSpaArray; ++i) {
            const double v = static_cast<double>(m_pSpaArray[static_cast<size_t>(i)]) * 1000.0;
            // The sign costs a column, so the limits differ: in eight columns a value must lie
            // above -9999999.5 and below 99999995 thousandths. The negated test also refuses a
            // NaN. Neighbours may touch, since these lines do not pass through CardLine. The
            // message gives the value in its own unit again.
            if (!(v > -most && v < 10.0 * most))
                throw KRPErrWriteValue(__LINE__, "DATA SPATIAL", i + 1, fSpaValue.name,
                                       num(v / 1000.0), file);
            // halves away from zero
            std::snprintf(buf, sizeof buf, wide ? "%9ld" : "%8ld", std::lround(v));
            line += buf;
            // Ten values to a line, with the last line cut short: 23 values make lines of 10, 10
            // and 3.
            if (i % 10 == 9 || i == m_nSpaArray - 1) {
                w.text(line + " \n");
                line.clear();
            }
        }
    }
    for (const std::string& s : m_pSpinLines) w.text(stripTrailing(s) + " \n");
}
