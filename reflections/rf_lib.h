// Reflection files: the record of one crystal component of one integrated spot with the spot's
// 18 status flags, the spot and the group of symmetry equivalents, and the handle of an open
// reflection file in one of its forms (long, short and modulated text, binary, XML for reading)
// with the operations that move one record. A spot of several components is a run of
// consecutive records; every record but the last carries its component number negated.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "crystal/hkl_lib.h"
#include "crystal/samp_lib.h"
#include "geometry/coordlib.h"
#include "xrayc/bitmask.h"
#include "xrayc/fil_lib.h"
#include "xrayc/sortlib.h"

// The most components one spot may have.
constexpr int RF_MAXSPOTCOMP = 12;

// The 18 status flags of a spot, by index; 15 of them pack into the status code of the
// reflection files (flags 7, 15 and 17 have no bit).
class SpotStatus {
  public:
    SpotStatus() { clear(); }

    void clear() {
        for (bool& b : m_status) b = false;
    }
    void set(int icode) { m_status[icode] = true; }
    void clear(int icode) { m_status[icode] = false; }
    bool isSet(int i) const { return m_status[i]; }
    bool isClear(int i) const { return !m_status[i]; }
    static constexpr int size() { return kFlags; }
    int nset() const {
        int n = 0;
        for (bool b : m_status) n += b ? 1 : 0;
        return n;
    }
    void merge(const SpotStatus& o) {
        for (int i = 0; i < kFlags; ++i) m_status[i] = m_status[i] || o.m_status[i];
    }
    // Part of the mask volume on inactive detector area, the intensity reconstructed.
    void setInactive() {
        m_status[2] = true;
        m_status[10] = true;
    }
    bool isInactive() const { return m_status[2] && m_status[10]; }

    // The status code: the OR of the bits of the set flags.
    int bitmask() const {
        int code = 0;
        for (int i = 0; i < kFlags; ++i)
            if (m_status[i]) code |= kBit[i];
        return code;
    }
    // Clears every flag, then sets those whose bits are on in imask.
    void bitmask(int imask) {
        for (int i = 0; i < kFlags; ++i) m_status[i] = kBit[i] != 0 && (imask & kBit[i]) != 0;
    }

    // Each true when no flag is set outside the predicate's allowed flags.
    bool isOkForOutput() const { return only(kOutput); }
    bool isOkForPerFrameStats() const { return only(kOutput); }
    bool isOkForUpdating() const { return only(kUpdating); }
    bool isOkForModelProfileUpdating() const { return only(kUpdating); }
    bool isOkForOrientationUpdating() const { return only(kUpdating); }
    bool isOkForPartitionTableUpdating() const { return only(kPartition); }
    bool isOkForSplittingVectorUpdating() const { return only(kPartition); }
    bool isOkForCompanionProfileUpdating() const { return only(kCompanion); }

    bool m_status[18];

  private:
    static constexpr int kFlags = 18;
    static constexpr int kBit[kFlags] = {0x1000, 0x0004, 0x0002, 0x0001, 0x0080, 0x0800,
                                         0x0200, 0,      0x0100, 0x0040, 0x0400, 0x2000,
                                         0x4000, 0x0020, 0x0008, 0,      0x0010, 0};
    // allowed flags as bit sets over the flag indices
    static constexpr int kOutput = 1 << 2 | 1 << 13 | 1 << 14 | 1 << 15 | 1 << 16 | 1 << 17;
    static constexpr int kUpdating = 1 << 2 | 1 << 7 | 1 << 13 | 1 << 15 | 1 << 17;
    static constexpr int kPartition = 1 << 2 | 1 << 7 | 1 << 15 | 1 << 17;
    static constexpr int kCompanion = 1 << 7 | 1 << 17;

    bool only(int allowed) const {
        for (int i = 0; i < kFlags; ++i)
            if (m_status[i] && (allowed & (1 << i)) == 0) return false;
        return true;
    }
};

// One component of one spot. The members from fIRaw on are working values of the
// integration engine that no file form carries.
class RfReflection {
  public:
    // Every member zero, the flags clear, the three detector positions (0, 0).
    RfReflection() = default;
    // Every member from iHKLs through fHKL to zero; the working values stay.
    void clear();

    HKLs iHKLs;
    float fI{};
    float fSigma{};
    int iBatNo{};
    float cosI[3]{};
    float cosD[3]{};
    SpotStatus status;
    float xyzObs[3]{};
    float xyzPred[3]{};
    float fCorLPAF{};
    float fCorrel{};
    float fAccumTime{};
    float fSwing{};
    float fRot{};
    int iAxis{};
    int iSTL{};
    int iPkSum{};
    int iBgSum{};
    float fRotRel{};
    int iCryst{};
    float fPkFrac{};
    int iKey{};
    int iMult{};
    float fCorLorentz{};
    CoordXYGeo fXYGeo;
    float fChi{};
    float fOtherAngle{};
    int iComponentNum{};
    float fHKL[3]{};
    float fIRaw{};
    int iOvStrength{};
    CoordXYRaw xyPredRaw;
    CoordXYRaw xyObsRaw;
    int nSlots{};
    int nRescanned{};
    int iSample{};
    bool bUnwanted{};
    float fIAggregate{};
    float fNonPartial{};
    float fMinFrame{};
    float fMaxFrame{};
    float fRPred{};
};

// One spot: up to RF_MAXSPOTCOMP component records in file order, the last in use being the
// spot's prime record, each with a flag that leaves it out when the spot is written.
class RfMulti {
  public:
    RfMulti() = default;
    // The first n records (n held to 0..RF_MAXSPOTCOMP); exclude may be null (none excluded).
    RfMulti(const RfReflection* rf, int n, const bool* exclude);
    RfMulti(const RfMulti& s) { copy(s); }
    RfMulti& operator=(const RfMulti& s) {
        copy(s);
        return *this;
    }

    // Takes the count of s held to 0..RF_MAXSPOTCOMP and that many records and flags.
    void copy(const RfMulti& s);
    // No records, no exclusions.
    void clear();
    RfReflection* p(int i) { return i >= 0 && i < RF_MAXSPOTCOMP ? &m_rf[i] : nullptr; }
    const RfReflection* p(int i) const { return i >= 0 && i < RF_MAXSPOTCOMP ? &m_rf[i] : nullptr; }
    bool* pbExclude(int i) { return i >= 0 && i < RF_MAXSPOTCOMP ? &m_exclude[i] : nullptr; }
    int n() const { return m_ncomponents; }
    bool bExclude(int i) const { return i >= 0 && i < RF_MAXSPOTCOMP && m_exclude[i]; }
    // True when every record in use is excluded, so writing the spot writes nothing.
    bool bExclude() const;

    int m_ncomponents = 0;
    RfReflection m_rf[RF_MAXSPOTCOMP];
    bool m_exclude[RF_MAXSPOTCOMP] = {};
};

// Spot slots of a group: at most RF_MAXGROUPSLOTS - 1 member spots, the last slot receiving the
// spot that is read ahead.
constexpr int RF_MAXGROUPSLOTS = 8192;

// The spot slots of a group, each made when it is first reached: a group seldom holds more
// than a few dozen spots, and making all of them at once wrote the whole 25 MB every time a
// group buffer was made. A slot not yet made reads as a new spot.
class RfGroupSlots {
  public:
    // user-provided, so that a value-initialised group does not clear its slots either
    RfGroupSlots() {}
    RfGroupSlots(const RfGroupSlots&) = delete;
    RfGroupSlots& operator=(const RfGroupSlots&) = delete;

    RfMulti& operator[](int i) {
        for (; m_made <= i; ++m_made) new (slot(m_made)) RfMulti;
        return *slot(i);
    }
    const RfMulti& operator[](int i) const { return i < m_made ? *slot(i) : unmade(); }

  private:
    static_assert(std::is_trivially_destructible_v<RfMulti>);
    RfMulti* slot(int i) { return std::launder(reinterpret_cast<RfMulti*>(m_buf) + i); }
    const RfMulti* slot(int i) const {
        return std::launder(reinterpret_cast<const RfMulti*>(m_buf) + i);
    }
    static const RfMulti& unmade() {
        static const RfMulti fresh;
        return fresh;
    }

    int m_made = 0;
    alignas(RfMulti) std::byte m_buf[sizeof(RfMulti) * RF_MAXGROUPSLOTS];
};

// The observations of one symmetry-unique reflection. About 25 MB: make it on the heap.
class RfGroup {
  public:
    RfGroup() {}
    // The first n spots (n held to 0..RF_MAXGROUPSLOTS).
    RfGroup(const RfMulti* rf, int n);
    RfGroup(const RfGroup& g) { copy(g); }
    RfGroup& operator=(const RfGroup& g) {
        copy(g);
        return *this;
    }

    void copy(const RfGroup& g);
    void clear() { m_neq = 0; }
    RfMulti* p(int i) { return i >= 0 && i < RF_MAXGROUPSLOTS ? &m_rf[i] : nullptr; }
    const RfMulti* p(int i) const { return i >= 0 && i < RF_MAXGROUPSLOTS ? &m_rf[i] : nullptr; }
    int n() const { return m_neq; }

    int m_neq = 0;
    RfGroupSlots m_rf;
};

// The form of an open reflection file.
enum RfFileType {
    RF_HKL_LONG = 1,
    RF_HKL_SHORT = 2,
    RF_BINARY = 3,
    RF_MODULATED = 4,
    RF_WEXO_XML = 5,  // reading only
};

// Bit c (1..8) skips spots holding component c; bit 0 skips spots of several components.
typedef xrayc::XCBitMask<9> RfMask;

namespace rf_internal {
struct LineRead;
}

// The handle of one open reflection file, either read or written as its mode says. Made by
// rfOpen and freed by rfClose.
class RfFile {
  public:
    // Takes over the open file.
    RfFile(xrayc::XCFile* fp, RfFileType type);
    // A file written whole: the records go to a temporary that rfClose renames over the target;
    // a handle freed without rfClose leaves the target as it was.
    RfFile(std::unique_ptr<xrayc::XCTempFile> temp, RfFileType type);
    RfFile(const RfFile&) = delete;
    RfFile& operator=(const RfFile&) = delete;
    ~RfFile();

    // Keeps a copy of the spot for the next spot read; a spot already waiting is overwritten.
    void pushback(const RfMulti& rf);
    // Hands the waiting spot to rf (unless it is the waiting spot itself) and empties the slot.
    void pop(RfMulti* rf);
    // Back to the start of the file with the counters at 0; 0. A file that cannot be positioned
    // (a pipe) is refused, naming it and what it is.
    int rewind();
    // For a text file read whole more than once: the records of the pass from its start (or from
    // the next rewind) are kept, and the passes after the next rewind take them as they were
    // read instead of converting the text again. A pass that fails keeps none, and a file too
    // large for every record to be kept in 64 MB is read each time.
    void keepRecords();

    // The name messages quote: the target of a file written whole.
    const std::string& name() const { return m_name; }

    int m_nrefls = 0;  // records read or written
    int m_lineno = 0;  // lines or binary records read or written, comments included
    xrayc::XCFile* m_fp = nullptr;
    RfFileType m_type = RF_HKL_LONG;
    bool m_bIsPushedBack = false;
    RfMulti m_pushback;

  private:
    friend RfFile* rfOpen(const std::string& sBase, const std::string& sDflt,
                          const std::string& sMode, int* ier, bool bForceShortHKL);
    friend int rfClose(RfFile* fp);
    friend int rfReadLine(RfFile* fp, RfReflection* rf);

    void setBuffer();
    // The next binary record's bytes, read ahead in whole blocks; null with *rc -1 at the end,
    // the system error number of a failed read, or 1 for a record cut short.
    const unsigned char* nextRecord(int size, int* rc);
    // The next line of a text file into line (room for max + 3 characters), read ahead in whole
    // blocks. At most max + 2 characters of a line are taken, so that an endless line (a device
    // giving NUL bytes) ends the read instead of filling the memory; a failed read is the
    // system error, never the end of the file.
    rf_internal::LineRead nextLine(size_t max, char* line);

    std::unique_ptr<char[]> m_buf;             // stream buffer, freed after the stream
    std::unique_ptr<unsigned char[]> m_block;  // binary records or text read ahead
    int m_blockLen = 0;
    int m_blockPos = 0;
    std::unique_ptr<xrayc::XCFile> m_own;
    std::unique_ptr<xrayc::XCTempFile> m_temp;
    std::string m_name;
    bool m_bEnded = false;  // a short-form file met its "0 0 0" line
    // A read refused where the file cannot be read on (a line not read to its end, a binary
    // record of zero bytes only): every later read fails until the file is rewound.
    bool m_bStopped = false;
    // Items of every record line of a text file: its generation or variant, fixed by its first
    // record (0 until then).
    int m_nItems = 0;

    // What one read of a kept pass gave: the record, the result and the counters after it.
    struct Kept {
        RfReflection rf;
        int rc;
        int lineno, nrefls, nItems;
        bool ended, wrote;
    };
    enum class Keeping { None, Filling, Full };
    Keeping m_keeping = Keeping::None;
    std::vector<Kept> m_kept;
    size_t m_keptNext = 0;  // the next read replayed once Full
    // The kept pass's next read replayed into rf with its result in *rc; false when none is
    // kept.
    bool replayKept(RfReflection* rf, int* rc);
    // Keeps a read of the pass being kept (wrote: whether it set the record's members).
    void keep(const RfReflection& rf, int rc, bool wrote);
    void dropKept();
    // A text file's next record; *wrote (when given) tells whether rf's members were set.
    int readText(RfReflection* rf, bool* wrote);
    // An XML file's next record.
    int readXML(RfReflection* rf);
    // Refuses a line of a text file that cannot be one of its form (bounds: the columns of the
    // fixed-column forms, none for XML); a line not read to its end stops the file.
    void refuseDamagedLine(const rf_internal::LineRead& got, size_t max,
                           const std::vector<int>* bounds);
};

// Opens a reflection file, its form chosen by the first four characters of the extension
// (case ignored): ".hkl" short text when read and its first line not starting with "!" has 28
// to 99 characters, or when written with bForceShortHKL, else long text; "._rb" and ".mub"
// binary; ".ram" modulated text; ".y" XML, read only; any other long text. A file opened "w"
// is written whole. Returns the handle with *ier 0, or null with *ier -1 when the file cannot
// be opened. An XML file opened to write is refused before anything is created.
RfFile* rfOpen(const std::string& sBase, const std::string& sDflt, const std::string& sMode,
               int* ier, bool bForceShortHKL = false);
// Closes the file (a file written whole replaces its target here) and frees the handle;
// 0 or the system error number.
int rfClose(RfFile* fp);

// Writes one record in the file's form. iComponentSign > 0 writes |component|, < 0 -|component|,
// 0 the record's own number. A value that could not be read back is refused before anything is
// written, and so is a satellite (m, n or p not 0) in a form without satellite indices; every
// failure is thrown.
void rfWrite(RfFile* fp, const RfReflection& rf, int iComponentSign);
// Reads the next record: 0, -1 at the end of the file, or the system error number of a failed
// read; malformed content is thrown.
int rfReadLine(RfFile* fp, RfReflection* rf);

// The value of attribute item (case counts) in an XML line: the text between the quotation
// marks after item=". False when the attribute is not there (*value untouched).
bool rfGetItemXML(std::string s, std::string item, std::string* value);
// A value that does not convert is stored as 0.
bool rfGetItemXML(std::string s, std::string item, float* value);
bool rfGetItemXML(std::string s, std::string item, int* value);

// Whole spots and groups of symmetry equivalents. mask: bit c (1..8) skips spots holding
// component c, bit 0 spots of several components and spots with a record of component 0.
// statmask: a record whose status code shares a bit with it is left out of its spot, and a spot
// left empty is passed over.

// The next accepted spot (a spot given back with RfFile::pushback first): 0, or rfReadLine's
// non-zero result (-1 at the end), rf then holding an unfinished spot.
int rfReadMulti(RfFile* fp, const RfMask& mask, int statmask, RfMulti* rf);
// Writes the records not excluded, the last of them with a non-negative component number and
// the others negated; returns the number written.
int rfWriteMulti(RfFile* fp, const RfMulti& rf);
// As rfReadMulti, every record read keyed anew (iKey, iMult) with the point group of the sample
// of its component in s.
int rfRekeyMulti(RfFile* fp, const SampCompound& s, const RfMask& mask, int statmask, RfMulti* rf);
// The consecutive spots whose prime records share one key (a prime without a key, 0 or -1, is
// keyed with the Laue class ipointgp[c - 1] and Friedel flag ifriedel[c - 1] of its component
// c); the first spot of the next group is given back to the handle. 0 with the group in rf, or
// the reader's non-zero result when no spot could be read.
int rfReadGroup(RfFile* fp, const RfMask& mask, int statmask, const int* ipointgp,
                const int* ifriedel, RfGroup* rf);

// ---- External sort and merge of reflection files: the unit is the whole spot (an RfMulti is
// the record of the sort library's merge), every file a reflection file in the form of its
// name. A sort fills loads of spots as large as the memory allows, puts each in order through
// small (packed key, place) entries and merges the runs.

// One input of the sort, opened at its first read; with a sample model (sort mode) every spot
// is keyed anew as it is read.
class RfSortInputFile : public xrayc::SortInputFile {
  public:
    RfSortInputFile() = default;
    RfSortInputFile(std::string name, std::string dflt, int recsize, void* pUser);
    ~RfSortInputFile() override;

    // The next spot into buf: sizeof(RfMulti), or 0 at the end (*ier the reader's code); a
    // null buf closes the file.
    int read(void* buf, int* ier) const override;
    RfSortInputFile* createNew(std::string name, std::string dflt, int recsize,
                               void* pUser) const override;

    mutable int m_nReflRecords = 0;  // records (spot components) read
};

// The output or a temporary output of the sort, opened at its first write; a write with a null
// buf closes it, *ier then holding the close's status.
class RfSortOutputFile : public xrayc::SortOutputFile {
  public:
    RfSortOutputFile() = default;
    RfSortOutputFile(std::string name, std::string dflt, int recsize, void* pUser);
    ~RfSortOutputFile() override;

    int write(const void* buf, int* ier) const override;
    // Frees the open file without closing it: a result file's target keeps what it had.
    void abandon() const override;
    RfSortOutputFile* createNew(std::string name, std::string dflt, int recsize,
                                void* pUser) const override;

    mutable int m_nReflRecords = 0;  // records written
    // The sort's own temporary files are written in place, without the sync and rename that
    // put a result file in place whole: the sort removes them itself.
    bool m_bTemporary = false;
};

// Sorts the inputs into outfile with the sample model s (every spot keyed anew with its
// sample's point group), or merges inputs already sorted when s is null. Equal spots keep
// their input order. Lists progress through PUTLINE; iVerbosity > 0 lists the point groups.
// Failures are thrown.
void rfSort(const std::vector<std::string>& inlist, const std::string& indflt,
            const std::string& outfile, const std::string& outdflt, const SampCompound* s,
            int (*PUTLINE)(const std::string&), int iVerbosity);
// The order of spots by their prime records: key, |component|, the six indices, the spot's
// record count, batch, frame position, intensity.
bool rfSortCompare(const void* a, const void* b, void* u);
// -1, 0 or +1: key, the six indices, batch, then frame positions equal within 2.
int rfcmp(const RfReflection& ra, const RfReflection& rb);

// ---- Matching two integrations of one data record, record by record, on fixed file names in
// the current directory ("deskew05_0m.raw" and "deskew03_0m.raw", both sorted alike).

// One pair of records that describe the same observation.
struct RfCombinedRec {
    HKLKey iHKLs;  // indices of the first record
    int iBatNo;
    float fI1, fSigma1;  // the first record's
    float fI2, fSigma2;  // the second record's
    float xyzObs[3];
    float fCorLPAF, fCorLorentz, fCorrel;
    int iSTL;
};

// Pairs the records of the two files in rfcmp's order; writes the paired and the unpaired
// records of each, the first's paired records with the second's intensity and rescaled by the
// ratio of the corrections, a table of every fourth pair by decreasing intensity and a plot of
// the intensity ratio. Progress goes to the standard output; a file that cannot be opened,
// read or written stops the run with an error.
void rfMatch();
