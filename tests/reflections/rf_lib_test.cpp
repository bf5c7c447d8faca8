/*
 * Tests the reflection library from single records up to whole sort, merge and match runs. Helpers
 * build records with known values, write them to files in a temporary directory through the
 * library's own writer, and read them back; results are compared with the input values, with exact
 * bytes, or with what the C library's print and scan make of the same line. Expected errors are
 * caught in one place, which splits the thrown number into facility and code. File names are
 * relative, so the file tests depend on the fixture having entered its directory first. The later
 * spot, group and sort tests also need the symmetry tables to be set up, and the sort tests share
 * one global list of report lines that must be emptied before it is compared.
 */
#include "reflections/rf_lib.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Relies on a default-constructed status having no flag set: the packing test compares the result
// with exactly one bit, so a flag left over from construction would show there.
SpotStatus withFlags(std::initializer_list<int> flags) {
    SpotStatus s;
    for (int f : flags) s.set(f);
    return s;
}

// A status has 18 flags, numbered 0 to 17, but its code has 15 bits, in an order unrelated to the
// flag numbers. Flags 7, 15 and 17 have no bit. For example flag 3 is bit 0 and flag 16 is bit 4,
// so the pair packs to 1 + 16 = 0x11.
TEST(SpotStatus, PacksFifteenFlagsIntoTheStatusCode) {
    // flag of each code bit, lowest bit first
    const int kFlagOfBit[15] = {3, 2, 1, 14, 16, 13, 9, 4, 8, 6, 10, 5, 0, 11, 12};
    for (int b = 0; b < 15; ++b) {
        EXPECT_EQ(withFlags({kFlagOfBit[b]}).bitmask(), 1 << b) << kFlagOfBit[b];
        // Starts from the three flags that have no code bit. Unpacking must clear these too,
        // although no code could name them; otherwise nset() would be 4 here instead of 1.
        SpotStatus s = withFlags({7, 15, 17});
        s.bitmask(1 << b);  // unpacking clears every other flag first
        EXPECT_EQ(s.nset(), 1);
        EXPECT_TRUE(s.isSet(kFlagOfBit[b])) << b;
    }
    EXPECT_EQ(withFlags({7, 15, 17}).bitmask(), 0);
    EXPECT_EQ(withFlags({3, 16}).bitmask(), 0x11);
    SpotStatus s;
    s.bitmask(0x11);
    EXPECT_EQ(s.nset(), 2);
    EXPECT_TRUE(s.isSet(3) && s.isSet(16));
    s.bitmask(0x1ff);  // the low 8 bits of a text line, and bit 8
    // These are the first nine entries of the table above, bits 0 to 8 of 0x1ff, so unpacking
    // takes the ninth bit as well as the eight that a text line is written with.
    for (int f : {3, 2, 1, 14, 16, 13, 9, 4, 8}) EXPECT_TRUE(s.isSet(f)) << f;
    EXPECT_EQ(s.nset(), 9);
    s.bitmask(0x7fff);
    EXPECT_EQ(s.nset(), 15);
    EXPECT_EQ(s.bitmask(), 0x7fff);
}

// Read together, the rows show which flags block what. Flag 7 blocks output but not updating,
// while 14 and 16 do the reverse; 13 blocks the partition and companion tables; 2 or 15 blocks the
// companion profile only; 0 blocks everything, and 17 alone blocks nothing. Since a row passes
// only if every listed flag is allowed, adding 12 to the harmless set 2, 13, 15 turns output and
// updating off.
TEST(SpotStatus, PredicatesAllowOnlyTheirFlags) {
    // Four answers cover eight predicates, because some share a rule: per-frame statistics follow
    // output, model profile and orientation follow updating, and the splitting vector follows the
    // partition table. A change that separates two of them needs a new column here.
    struct Case {
        std::vector<int> flags;
        bool output, updating, partition, companion;
    };
    const Case kCases[] = {
        {{}, true, true, true, true},
        {{2, 13, 15}, true, true, false, false},
        {{2, 7, 15, 17}, false, true, true, false},
        {{2, 13, 15, 12}, false, false, false, false},
        {{7}, false, true, true, true},
        {{17}, true, true, true, true},
        {{14}, true, false, false, false},
        {{16}, true, false, false, false},
        {{13}, true, true, false, false},
        {{0}, false, false, false, false},
    };
    for (const auto& c : kCases) {
        SpotStatus s;
        for (int f : c.flags) s.set(f);
        const std::string what = ::testing::PrintToString(c.flags);
        EXPECT_EQ(s.isOkForOutput(), c.output) << what;
        EXPECT_EQ(s.isOkForPerFrameStats(), c.output) << what;
        EXPECT_EQ(s.isOkForUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForModelProfileUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForOrientationUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForPartitionTableUpdating(), c.partition) << what;
        EXPECT_EQ(s.isOkForSplittingVectorUpdating(), c.partition) << what;
        EXPECT_EQ(s.isOkForCompanionProfileUpdating(), c.companion) << what;
    }
}

// Inactive means flags 2 and 10 together; either one alone is not enough. Flag 2 is code bit 1 and
// flag 10 is code bit 10, which gives the 0x0402 expected after setInactive().
TEST(SpotStatus, InactiveNeedsBothFlagsAndMergeOrsTheFlags) {
    EXPECT_FALSE(withFlags({2}).isInactive());
    EXPECT_FALSE(withFlags({10}).isInactive());
    SpotStatus s;
    s.setInactive();
    EXPECT_TRUE(s.isInactive());
    EXPECT_EQ(s.bitmask(), 0x0402);
    // Merging adds flags and removes none: 2 and 10 stay, 5 and 17 join them, so four are set.
    // Flag 17 arrives although it has no code bit, which shows that the merge works on the flags
    // and not on the packed code.
    s.merge(withFlags({5, 17}));
    EXPECT_EQ(s.nset(), 4);
    EXPECT_TRUE(s.isSet(17) && s.isSet(5));
    s.clear(2);
    EXPECT_TRUE(s.isClear(2));
    EXPECT_FALSE(s.isInactive());
    s.clear();
    EXPECT_EQ(s.nset(), 0);
    EXPECT_EQ(SpotStatus::size(), 18);
}

// Fills some members of both kinds, then clears. Code that reuses one record between reads can
// count on the file members going back to zero, status included, while the working values survive
// until their owner changes them. A member added to the record has to be put on one side or the
// other.
TEST(RfReflection, ClearZeroesTheFileMembersAndKeepsTheWorkingValues) {
    RfReflection r;
    // A new record starts with no flags and zero coordinates, in the raw prediction as well as in
    // the geometric position, before clear() has been called at all.
    EXPECT_EQ(r.status.nset(), 0);
    EXPECT_EQ(r.xyPredRaw.m_x, 0.0f);
    EXPECT_EQ(r.fXYGeo.m_y, 0.0f);
    r.iHKLs = HKLs(1, 2, 3, 4, 5, 6);
    r.fI = 10.0f;
    r.cosD[2] = 0.5f;
    r.status.set(4);
    r.xyzPred[1] = 3.0f;
    r.iMult = -2;
    r.fXYGeo = CoordXYGeo(1.5f, 2.5f);
    r.iComponentNum = -3;
    r.fHKL[0] = 0.25f;
    r.fIRaw = 7.0f;
    r.xyObsRaw = CoordXYRaw(11.0f, 12.0f);
    r.bUnwanted = true;
    r.fMaxFrame = 9.0f;
    r.fRPred = 0.125f;
    r.clear();
    EXPECT_EQ(r.iHKLs.h(), 0);
    EXPECT_EQ(r.iHKLs.p(), 0);
    EXPECT_EQ(r.fI, 0.0f);
    EXPECT_EQ(r.cosD[2], 0.0f);
    EXPECT_EQ(r.status.nset(), 0);
    EXPECT_EQ(r.xyzPred[1], 0.0f);
    EXPECT_EQ(r.iMult, 0);
    EXPECT_EQ(r.fXYGeo.m_x, 0.0f);
    EXPECT_EQ(r.iComponentNum, 0);
    EXPECT_EQ(r.fHKL[0], 0.0f);
    // the integration engine's working values stay
    EXPECT_EQ(r.fIRaw, 7.0f);
    EXPECT_EQ(r.xyObsRaw.m_y, 12.0f);
    EXPECT_TRUE(r.bUnwanted);
    EXPECT_EQ(r.fMaxFrame, 9.0f);
    EXPECT_EQ(r.fRPred, 0.125f);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reflection files

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "tests/shell/temp_dir.h"
#include "xrayc/err_lib.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns and NUL bytes as they are, which the byte comparisons below
// need. A file that does not open gives an empty string, the same as an empty file, so tests that
// care about existence ask the file system instead.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is a temporary, destroyed at the end of the statement, so
// the content is flushed and the file closed before the next line of a test opens it.
void spit(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// The RF code of what f throws (0 when it throws nothing); the facility must be RF's.
int rfCode(const std::function<void()>& f, std::string* what = nullptr) {
    // An error number holds the facility in its upper 16 bits and the code in the lower 16, so
    // 2003 << 16 | 24 comes back as 24. Exceptions of other types are not caught and fail the test
    // that called. When nothing is thrown the text in what keeps its earlier content, so a caller
    // should check the code before it trusts the text.
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get() >> 16, 2003) << e.what();
        EXPECT_EQ(e.getFacility(), "RF");
        if (what) *what = e.what();
        return e.get() & 0xffff;
    }
    return 0;
}

// Every member a file form can carry set to a value its columns hold exactly; satellite indices
// only where asked, since only the modulated form holds them.
RfReflection fullRecord(bool satellite = false) {
    RfReflection r;
    r.iHKLs = satellite ? HKLs(3, -4, 5, 1, -1, 2) : HKLs(3, -4, 5, 0, 0, 0);
    r.fI = 1234.5f;
    r.fSigma = 12.5f;
    r.iBatNo = 7;
    // Five decimals are what the text columns print, and in units of 0.00001 they are also whole
    // numbers for the binary fields: 0.12345 travels as 12345. Values with more decimals would
    // come back changed and break the round-trip comparisons.
    const float ci[3] = {0.12345f, -0.54321f, 0.8f}, cd[3] = {-0.1f, -0.99999f, 0.33333f};
    for (int i = 0; i < 3; ++i) {
        r.cosI[i] = ci[i];
        r.cosD[i] = cd[i];
    }
    // Flags 3, 14 and 4 are code bits 0, 3 and 7, which add up to 1 + 8 + 128 = 0x89. Flag 0 is
    // bit 12, beyond the eight bits a text line is written with, so this one record shows the
    // difference between the text and binary forms.
    for (int f : {3, 14, 4, 0}) r.status.set(f);  // 0x89 in text, 0x1089 in binary
    const float xo[3] = {100.25f, 200.5f, 3.75f}, xp[3] = {101.5f, -199.25f, 3.5f};
    for (int i = 0; i < 3; ++i) {
        r.xyzObs[i] = xo[i];
        r.xyzPred[i] = xp[i];
    }
    r.fCorLPAF = 1.234f;
    r.fCorrel = 0.95f;
    r.fAccumTime = 2.5f;
    r.fSwing = -10.25f;
    r.fRot = 45.5f;
    r.iAxis = 3;
    r.iSTL = 4321;
    r.iPkSum = 99999;
    r.iBgSum = -55;
    r.fRotRel = 0.5f;
    r.iCryst = 2;
    r.fPkFrac = 0.875f;
    r.iKey = 123456789;
    r.iMult = -4;
    r.fCorLorentz = 1.5f;
    r.fXYGeo = CoordXYGeo(12.5f, -7.25f);
    r.fChi = 54.736f;
    r.fOtherAngle = -30.125f;
    r.iComponentNum = 2;
    return r;
}

// The temporary directory is entered once for the whole suite, not once per test, so files written
// by one test are still there for the next. Tests therefore write what they read themselves, or
// use names of their own.
class RfFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sDir = enterTempDir("rf_lib_test", &sOld); }
    static void TearDownTestSuite() { leaveTempDir(sOld, sDir); }

    // The error number starts at 99 so that a 0 afterwards proves rfOpen set it. A null handle is
    // reported but still returned, so the calling test goes on with it.
    static RfFile* open(const std::string& name, const std::string& mode, bool force = false) {
        int ier = 99;
        RfFile* fp = rfOpen(name, "", mode, &ier, force);
        EXPECT_NE(fp, nullptr) << name;
        EXPECT_EQ(ier, 0);
        return fp;
    }
    // Writes the records with one component sign and returns the file's bytes.
    static std::string write(const std::string& name, const std::vector<RfReflection>& recs,
                             int sign = 0, bool force = false) {
        // The file must be closed before it is read back, because a file opened for writing takes
        // its final name only at the close; reading earlier would give the previous content or
        // nothing.
        RfFile* fp = open(name, "w", force);
        for (const RfReflection& r : recs) rfWrite(fp, r, sign);
        EXPECT_EQ(rfClose(fp), 0);
        return slurp(name);
    }
    // Every record of the file.
    static std::vector<RfReflection> readAll(const std::string& name, int* lines = nullptr,
                                             int* refls = nullptr) {
        RfFile* fp = open(name, "r");
        std::vector<RfReflection> v;
        // One record receives every read and is copied into the vector each time. A member that a
        // read leaves alone would therefore still hold the value of the record before it.
        RfReflection r;
        int rc;
        while ((rc = rfReadLine(fp, &r)) == 0) v.push_back(r);
        // The loop ends on any non-zero result, so this check separates the normal end of file,
        // -1, from other outcomes. A refused line does not get here, since it throws.
        EXPECT_EQ(rc, -1);
        // The counters belong to the handle and are taken before rfClose, after which the handle
        // is not used again. Lines include comments; reflections count only the records delivered.
        if (lines) *lines = fp->m_lineno;
        if (refls) *refls = fp->m_nrefls;
        rfClose(fp);
        return v;
    }
    // The one record of a file holding text.
    static RfReflection readText(const std::string& name, const std::string& text) {
        spit(name, text);
        const std::vector<RfReflection> v = readAll(name);
        EXPECT_EQ(v.size(), 1u) << text;
        // A wrong record count is reported above without stopping the test, so an empty result
        // gives a default record here rather than an access beyond the end of the vector.
        return v.empty() ? RfReflection() : v[0];
    }

    // Static because the suite's set-up and tear-down are static and run outside any test object.
    // A derived fixture uses the same two variables.
    static fs::path sDir, sOld;
};

fs::path RfFileTest::sDir, RfFileTest::sOld;

// The extension selects the form; a default name supplies it when the given name has none. Only
// the .hkl extension is ambiguous. When reading, the length of the first line that is not a
// comment decides; when writing, the force argument does.
TEST_F(RfFileTest, FormFollowsTheExtensionAndTheFirstLineOfAnHklFile) {
    // These are the lengths of a full record line without its line feed: 80 characters in the
    // short form and 255 in the long form.
    const std::string c80(80, '1'), c255(255, '1');
    struct Case {
        const char* name;
        const char* dflt;
        const char* mode;
        std::string content;  // written first when not empty
        bool force;
        RfFileType want;
    };
    // The reading rows mark out the lengths that count as short: 28 and 99 characters give the
    // short form, 27 and 100 the long one. Comments are passed over, and lines after the first
    // record have no say, as d2 and d6 show. Longer extensions go by their beginning, so .hklx
    // acts as .hkl and .ramp as .ram. Force has no effect on .raw.
    const Case kCases[] = {
        {"d1.HKL", "", "r", c80 + "\n", false, RF_HKL_SHORT},
        {"d2.HKL", "", "r", "! a comment\n!\n" + c80 + "\n" + c255 + "\n", false, RF_HKL_SHORT},
        {"d3.hkl", "", "r", std::string(28, '1') + "\r\n", false, RF_HKL_SHORT},
        {"d4.hkl", "", "r", std::string(99, '1'), false, RF_HKL_SHORT},
        {"d5.HKL", "", "r", c255 + "\n", false, RF_HKL_LONG},
        {"d6.HKL", "", "r", std::string(27, '1') + "\n" + c80 + "\n", false, RF_HKL_LONG},
        {"d7.HKL", "", "r", std::string(100, '1') + "\n", false, RF_HKL_LONG},
        {"d8.hklx", "", "r", c80 + "\n", false, RF_HKL_SHORT},
        {"w1.hkl", "", "w", "", false, RF_HKL_LONG},
        {"w2.hkl", "", "w", "", true, RF_HKL_SHORT},
        {"w3.raw", "", "w", "", true, RF_HKL_LONG},
        {"b1._rb", "", "wb", "", false, RF_BINARY},
        {"b1._rb", "", "rb", "", false, RF_BINARY},
        {"b2.MUB", "", "w", "", false, RF_BINARY},
        {"m1.RAM", "", "w", "", false, RF_MODULATED},
        {"m2.ramp", "", "w", "", false, RF_MODULATED},
        {"x1.y", "", "r", "<x/>\n", false, RF_WEXO_XML},
        {"plain", "plain.raw", "w", "", false, RF_HKL_LONG},
        {"noext", "", "w", "", false, RF_HKL_LONG},
        {"l1.mul", "", "w", "", false, RF_HKL_LONG},
    };
    for (const Case& c : kCases) {
        // A row with no content does not create its file. The row that opens b1._rb for reading
        // depends on the row before it, which creates the file by opening it for writing and
        // closing it, so their order matters.
        if (!c.content.empty()) spit(c.name, c.content);
        int ier = 99;
        RfFile* fp = rfOpen(c.name, c.dflt, c.mode, &ier, c.force);
        ASSERT_NE(fp, nullptr) << c.name;
        EXPECT_EQ(ier, 0);
        EXPECT_EQ(fp->m_type, c.want) << c.name << " " << c.mode;
        // Finding out the form may have read several lines already, but none of them may show in
        // the line count, or every later error message would name the wrong line.
        EXPECT_EQ(fp->m_lineno, 0);
        EXPECT_EQ(rfClose(fp), 0);
    }
    // The name "plain" took its extension from the default "plain.raw". The file exists although
    // no record was written, because closing an empty output still puts it in place.
    EXPECT_TRUE(fs::exists("plain.raw"));
}

// With no record line to measure, the choice falls to the long form. The look ahead must then go
// back to the start of the file: the comments are read a second time, now counted, before the end
// is reported.
TEST_F(RfFileTest, HklFileOfCommentsOnlyIsLongAndReadFromItsStart) {
    spit("comments.hkl", "! one\n! two\n");
    RfFile* fp = open("comments.hkl", "r");
    EXPECT_EQ(fp->m_type, RF_HKL_LONG);
    RfReflection r;
    EXPECT_EQ(rfReadLine(fp, &r), -1);
    EXPECT_EQ(fp->m_lineno, 2);  // both comments read again after the probe
    EXPECT_EQ(fp->m_nrefls, 0);
    rfClose(fp);
}

// Two kinds of failure are kept apart. A file that cannot be opened gives a null handle and -1,
// for the caller to deal with, while asking for XML output is a mistake in the call and throws
// code 12.
TEST_F(RfFileTest, MissingFileGivesNoHandleAndXmlIsNeverWritten) {
    int ier = 0;
    EXPECT_EQ(rfOpen("absent.raw", "", "r", &ier, false), nullptr);
    EXPECT_EQ(ier, -1);
    EXPECT_EQ(rfOpen("nodir/out.raw", "", "w", &ier, false), nullptr);
    EXPECT_EQ(ier, -1);

    // For an XML name any mode but plain "r" is taken as a request to write, "rb" included. The
    // refusal comes before the file is touched, which the existence check on each pass confirms.
    for (const char* mode : {"w", "rb", "a", "r+"}) {
        std::string what;
        EXPECT_EQ(rfCode([&] { rfOpen("new.y", "", mode, &ier, false); }, &what), 12) << mode;
        EXPECT_NE(what.find("Output of .y XML file is not supported"), std::string::npos);
        EXPECT_FALSE(fs::exists("new.y")) << mode;
    }
    spit("in.y", "");
    RfFile* fp = open("in.y", "r");
    // A handle opened for reading XML is also refused as a target for records, so the check is
    // made in the writer as well as at the open.
    EXPECT_EQ(rfCode([&] { rfWrite(fp, fullRecord(), 0); }), 12);
    rfClose(fp);
}

// A target the close could not put in place is refused by the open, for every form, before
// anything is written, and nothing is left behind.
TEST_F(RfFileTest, ATargetThatCannotBeMadeGivesNoHandle) {
    // Prepares one directory holding a single plain file, and a directory that already has the
    // name of an output file and is not empty, so that it could not be replaced by a file.
    fs::create_directory("made");
    fs::create_directories("adir.raw/inner");
    spit("made/plain", "a file");
    // Four reasons why a target cannot be made: its parent does not exist, its parent is a file,
    // its name is longer than the usual limit of 255 bytes, or it is itself a directory.
    const std::string kTargets[] = {"made/missing/out", "made/plain/out",
                                    "made/" + std::string(260, 'n'), "adir"};
    for (const std::string& t : kTargets)
        for (const char* ext : {".raw", "._rb", ".hkl", ".ram"}) {
            // Only adir.raw exists as a directory. With the other extensions the name would be
            // free and the open would rightly succeed, so those combinations are left out.
            if (t == "adir" && std::string(ext) != ".raw") continue;
            int ier = 0;
            EXPECT_EQ(rfOpen(t + ext, "", "w", &ier, false), nullptr) << t.substr(0, 20) << ext;
            EXPECT_EQ(ier, -1);
        }
    // The directory must hold exactly what was put there, which shows that neither a target nor a
    // temporary file was left by the attempts that were refused.
    EXPECT_EQ(fs::directory_iterator("made")->path().filename(), "plain");
    EXPECT_EQ(std::distance(fs::directory_iterator("made"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_directory("adir.raw/inner"));
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
}

// A new file is built under a temporary name and takes the place of its target at rfClose. Up to
// then a reader sees the old content, and a run that stops half way leaves the old file whole.
// Devices and appended files cannot work like that and are written directly.
TEST_F(RfFileTest, WrittenFileReplacesItsTargetOnlyAtClose) {
    spit("whole.raw", "old\n");
    RfFile* fp = open("whole.raw", "w");
    rfWrite(fp, fullRecord(), 0);
    EXPECT_EQ(slurp("whole.raw"), "old\n");
    EXPECT_EQ(rfClose(fp), 0);
    // A long record is 255 characters and a line feed, 256 bytes. The four bytes of the old
    // content are gone, so the file was replaced and not added to.
    EXPECT_EQ(slurp("whole.raw").size(), 256u);

    // a handle dropped without rfClose leaves the target and no temporary behind
    const auto before = std::distance(fs::directory_iterator("."), fs::directory_iterator());
    fp = open("whole.raw", "w");
    rfWrite(fp, fullRecord(), 0);
    // Deleting the handle without rfClose gives the output up: the temporary file is removed and
    // the target is not replaced. The number of directory entries is compared with the one counted
    // before the open.
    delete fp;
    EXPECT_EQ(slurp("whole.raw").size(), 256u);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), before);

    // a device is written in place, never replaced
    fp = open("/dev/null", "w");
    rfWrite(fp, fullRecord(), 0);
    EXPECT_EQ(rfClose(fp), 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    // appending writes in place
    fp = open("whole.raw", "a");
    rfWrite(fp, fullRecord(), 0);
    EXPECT_EQ(rfClose(fp), 0);
    // One record was there and one was added, 2 times 256 bytes, so append mode kept the existing
    // line.
    EXPECT_EQ(slurp("whole.raw").size(), 512u);
}

// Columns 13-28 of a short line for I and sigma; empty when the record is refused.
std::string iSigmaColumns(float i, float s, int* code) {
    // Writes a single record in the short form and returns offset 12, length 16, which is the
    // space after the three four-character indices. When the record is refused the whole file is
    // returned, so the caller can see that it stayed empty. The close has to come before the read.
    RfReflection r;
    r.fI = i;
    r.fSigma = s;
    int ier;
    RfFile* fp = rfOpen("is.hkl", "", "w", &ier, true);
    std::string line;
    *code = rfCode([&] { rfWrite(fp, r, 0); });
    rfClose(fp);
    line = slurp("is.hkl");
    return *code == 0 ? line.substr(12, 16) : line;
}

// Both numbers share sixteen columns, eight each, and the larger of the two normally decides the
// decimals of both. The format is chosen before rounding, and rounding may add a digit, so a value
// can outgrow its columns after the choice is made.
TEST_F(RfFileTest, IntensityAndSigmaTakeSixteenColumnsOrAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float i, s;
        const char* want;  // null: refused with code 7
    };
    // 9.999996 is below 10 and gets five decimals; it rounds to 10.00000, which just fills eight
    // columns. The negative value needs nine and is refused, as is -99999.96, which becomes
    // -100000.0. From 100000 on no decimals are left but the point is kept, so that the field
    // still reads as a real. Two million does not fit that way either and takes an exponent, with
    // the other field then printed at its own precision.
    const Case kCases[] = {
        {1234.5f, 12.3f, "  1234.5    12.3"},
        {5.5f, 0.25f, " 5.50000  0.2500"},
        {10.5f, 3.0f, "  10.500   3.000"},
        {150000.4f, 400.2f, " 150000.    400."},
        {9.999996f, 1.0f, "10.00000  1.0000"},
        {-998999.6f, 5000.0f, "-999000.   5000."},
        {0.05f, 1.0f, " 0.05000 1.00000"},
        {-0.05f, 1.0f, "-0.05000 1.00000"},
        {1.0f, 2000000.0f, " 1.00000 2.000e6"},
        {-2000000.0f, 1.0f, "-2.000e6 1.00000"},
        {-9.999996f, 1.0f, nullptr},
        {-99999.96f, 1.0f, nullptr},
        {nan, 1.0f, nullptr},
        {1.0f, nan, nullptr},
        {1.0f, inf, nullptr},
        {-inf, 1.0f, nullptr},
    };
    for (const Case& c : kCases) {
        int code = 0;
        const std::string cols = iSigmaColumns(c.i, c.s, &code);
        // The refusal must come before any byte goes out. A line begun and then given up would
        // shift every record after it.
        if (c.want == nullptr) {
            EXPECT_EQ(code, 7) << c.i << " " << c.s;
            EXPECT_EQ(cols, "") << "nothing written";
            continue;
        }
        ASSERT_EQ(code, 0) << c.i;
        EXPECT_EQ(cols, c.want);
        // what a reader of 3I4,2F8 takes from the two fields
        const double ri = std::strtod(cols.substr(0, 8).c_str(), nullptr);
        const double rs = std::strtod(cols.substr(8, 8).c_str(), nullptr);
        // The tolerance is relative above 1 and absolute below it. For 2.000e6 it is 1000,
        // matching the four digits printed, and for a sigma of 0.25 it is 0.0005.
        EXPECT_NEAR(ri, c.i, 5e-4 * std::max(1.0, std::fabs(double(c.i)))) << cols;
        EXPECT_NEAR(rs, c.s, 5e-4 * std::max(1.0, std::fabs(double(c.s)))) << cols;
    }
}

// The long line as the C library's formatted print makes it, for I and sigma off the
// fixed-width formatter's path.
std::string printedLongLine(const RfReflection& r) {
    // Serves as an independent reference for the fast formatter. The buffer is much longer than
    // the 256 bytes of a line because the print widths are minimums: a value too wide for its
    // column lengthens the line instead of being cut. Only values that fit give a line that can be
    // compared.
    char b[600];
    int n = std::snprintf(b, sizeof b, "%4d%4d%4d", r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l());
    // The larger magnitude selects one of four formats for the pair. In the last one "%7.0f." adds
    // the decimal point by hand, which keeps the field at eight columns: 150000.4 becomes "
    // 150000.".
    const double hi = std::max(std::fabs(r.fI), std::fabs(r.fSigma));
    const char* is = hi < 10       ? "%8.5f%8.4f"
                     : hi < 1000   ? "%8.3f%8.3f"
                     : hi < 100000 ? "%8.1f%8.1f"
                                   : "%7.0f.%7.0f.";
    n += std::snprintf(b + n, sizeof b - n, is, r.fI, r.fSigma);
    // The widths of these items and the 28 columns before them add up to 255. The status takes
    // three columns, a blank and two hexadecimal digits, so only its low eight bits are printed.
    std::snprintf(b + n, sizeof b - n,
                  "%4d%8.5f%8.5f%8.5f%8.5f%8.5f%8.5f %2x%7.2f%7.2f%8.2f%7.2f%7.2f%8.2f%6.3f%5.2f%"
                  "7.2f%7.2f%7.2f%2d%5d%9d%7d%7.2f%4d%6.3f%11d%3d%6.3f%8.2f%8.2f%8.3f%8.3f%4d\n",
                  r.iBatNo, r.cosI[0], r.cosD[0], r.cosI[1], r.cosD[1], r.cosI[2], r.cosD[2],
                  r.status.bitmask() & 0xff, r.xyzObs[0], r.xyzObs[1], r.xyzObs[2], r.xyzPred[0],
                  r.xyzPred[1], r.xyzPred[2], r.fCorLPAF, r.fCorrel, r.fAccumTime, r.fSwing, r.fRot,
                  r.iAxis, r.iSTL, r.iPkSum, r.iBgSum, r.fRotRel, r.iCryst, r.fPkFrac, r.iKey,
                  r.iMult, r.fCorLorentz, r.fXYGeo.m_x, r.fXYGeo.m_y, r.fChi, r.fOtherAngle,
                  r.iComponentNum);
    return b;
}

// Records whose every member fits its long-form columns: any float, exact ties of the printed
// precisions, negative zeros.
std::vector<RfReflection> randomRecords(int count, unsigned seed) {
    // The seed is a parameter, so a failure seen once comes back with the same records on every
    // run. The ranges below are limits of the columns, not of the members.
    std::mt19937 gen(seed);
    // reals of either kind: any float, or an exact tie of the printed precision
    auto real = [&](double lim) {
        std::uniform_real_distribution<double> u(-lim, lim);
        const float v = static_cast<float>(u(gen));
        // Rounding to eighths makes exact ties: 0.125 lies midway between 0.12 and 0.13 in a
        // column with two decimals. Adding 0.0 turns a negative zero into a positive one while
        // adding -0.0 keeps it, so both signs of zero reach the formatter.
        if (gen() % 3 == 0) return std::round(v * 8.0f) / 8.0f + (gen() % 2 ? 0.0f : -0.0f);
        return gen() % 7 == 0 ? -0.0f : v;
    };
    auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    std::vector<RfReflection> recs;
    for (int k = 0; k < count; ++k) {
        RfReflection r;
        r.iHKLs = HKLs(integer(-999, 9999), integer(-999, 9999), integer(-999, 9999), 0, 0, 0);
        // The four scales are taken in turn so that each intensity format is used by a quarter of
        // the records. The largest stays under a million, where the value still fits in eight
        // columns with a minus sign.
        const double scale[] = {9.0, 999.0, 99999.0, 998000.0};
        // The floor of 0.125 keeps the intensity away from small values, which the library prints
        // with a different pairing of decimals, and every fifth record is made negative. Sigma is
        // drawn from about the same range as the intensity, so the intensity normally decides the
        // format.
        r.fI = std::max(real(scale[k % 4]), 0.125f) * (k % 5 == 0 ? -1.0f : 1.0f);
        r.fSigma = std::max(std::fabs(real(std::fabs(r.fI))), 0.125f);
        r.iBatNo = integer(-999, 9999);
        for (int i = 0; i < 3; ++i) {
            r.cosI[i] = real(1.0);
            r.cosD[i] = real(1.0);
            r.xyzObs[i] = real(999.0);
            r.xyzPred[i] = real(999.0);
        }
        r.status.bitmask(integer(0, 0x7fff));
        r.fCorLPAF = real(9.0);
        r.fCorrel = real(9.0);
        r.fAccumTime = real(999.0);
        r.fSwing = real(999.0);
        r.fRot = real(999.0);
        r.iAxis = integer(-9, 99);
        r.iSTL = integer(-9999, 99999);
        r.iPkSum = integer(-99999999, 999999999);
        r.iBgSum = integer(-999999, 9999999);
        r.fRotRel = real(999.0);
        r.iCryst = integer(-999, 9999);
        r.fPkFrac = real(9.0);
        // The full range of an int fits: the lowest value, -2147483648, takes all eleven columns
        // of the key, leaving no blank before it.
        r.iKey = integer(INT_MIN, INT_MAX);
        r.iMult = integer(-99, 999);
        r.fCorLorentz = real(9.0);
        r.fXYGeo = CoordXYGeo(real(9999.0), real(9999.0));
        r.fChi = real(999.0);
        r.fOtherAngle = real(999.0);
        r.iComponentNum = integer(-999, 9999);
        recs.push_back(r);
    }
    return recs;
}

TEST_F(RfFileTest, LongLinesMatchTheLibraryPrintDigitForDigit) {
    const std::vector<RfReflection> recs = randomRecords(3000, 7);
    std::string want;
    for (const RfReflection& r : recs) want += printedLongLine(r);
    const std::string got = write("printed.raw", recs);
    // The sizes are compared first, so that the steps of 256 bytes below stay on line boundaries
    // in both strings. Comparing line by line then makes a failure show one record instead of the
    // whole text.
    ASSERT_EQ(got.size(), want.size());
    for (size_t at = 0; at < got.size(); at += 256)
        ASSERT_EQ(got.substr(at, 256), want.substr(at, 256)) << "line " << at / 256 + 1;
}

// The members of a long line as the C library's formatted scan reads it, split at its columns.
struct Scanned {
    int h, k, l;
    float i, s;
    int batch;
    // The cosines alternate in a line, so cosI[i] is found at 2 * i and cosD[i] at 2 * i + 1.
    float cos[6];
    unsigned status;
    float obs[3], pred[3], lp, correl, accum, swing, rot;
    int axis, stl, pk, bg;
    float rotrel;
    int cryst;
    float frac;
    int key, mult;
    float lor, gx, gy, chi, other;
    int comp;
};

int scanLong(const std::string& line, Scanned* o) {
    // These are the widths of the first 38 items; the 39th takes whatever is left of the line. A
    // formatted scan does not count leading blanks as part of a width, so on the joined columns "
    // 11000", meaning 1 and 1000, it would take 1100 as the first number. Putting a blank after
    // each column ends every number where its column ends.
    const int widths[] = {4, 4, 4, 8, 8, 4, 8, 8, 8, 8, 8, 8, 3,  7, 7, 8, 7, 7, 8,
                          6, 5, 7, 7, 7, 2, 5, 9, 7, 7, 4, 6, 11, 3, 6, 8, 8, 8, 8};
    std::string t;
    size_t col = 0;
    for (int w : widths) {
        t += line.substr(col, w) + " ";
        col += w;
    }
    t += line.substr(col);
    return std::sscanf(
        t.c_str(),
        "%4d%4d%4d%8f%8f%4d%8f%8f%8f%8f%8f%8f%3x%7f%7f%8f%7f%7f%8f%6f%5f%7f%7f%7f%2d%5d%9d%7d%7f%"
        "4d%6f%11d%3d%6f%8f%8f%8f%8f%4d",
        &o->h, &o->k, &o->l, &o->i, &o->s, &o->batch, &o->cos[0], &o->cos[1], &o->cos[2],
        &o->cos[3], &o->cos[4], &o->cos[5], &o->status, &o->obs[0], &o->obs[1], &o->obs[2],
        &o->pred[0], &o->pred[1], &o->pred[2], &o->lp, &o->correl, &o->accum, &o->swing, &o->rot,
        &o->axis, &o->stl, &o->pk, &o->bg, &o->rotrel, &o->cryst, &o->frac, &o->key, &o->mult,
        &o->lor, &o->gx, &o->gy, &o->chi, &o->other, &o->comp);
}

TEST_F(RfFileTest, LongLinesReadAsTheLibraryScanReadsThem) {
    std::string text;
    for (const RfReflection& r : randomRecords(2000, 8)) text += printedLongLine(r);
    // reals off the short way: more digits than a float holds, exponents, a bare point
    std::string odd = printedLongLine(fullRecord());
    odd.replace(12, 16, "16777217 1.234e3");
    odd.replace(32, 8, "  -.5e-1");
    odd.replace(219, 8, "33554433");
    odd.replace(227, 8, "      5.");
    text += odd;
    spit("scanned.raw", text);
    const std::vector<RfReflection> v = readAll("scanned.raw");
    ASSERT_EQ(v.size(), 2001u);
    for (size_t n = 0; n < v.size(); ++n) {
        Scanned o{};
        // Leaves the line feed out and requires all 39 items to convert, so that a fault in the
        // reference scan is not mistaken for one in the reader.
        ASSERT_EQ(scanLong(text.substr(n * 256, 255), &o), 39) << n;
        const RfReflection& r = v[n];
        const std::string at = "line " + std::to_string(n + 1);
        EXPECT_EQ(r.iHKLs.h(), o.h) << at;
        EXPECT_EQ(r.iHKLs.l(), o.l) << at;
        // Reals are compared for exact equality here, not within a tolerance: the reader must
        // round each decimal number to the same float as the C library does.
        EXPECT_EQ(r.fI, o.i) << at;
        EXPECT_EQ(r.fSigma, o.s) << at;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r.cosI[i], o.cos[2 * i]) << at;
            EXPECT_EQ(r.cosD[i], o.cos[2 * i + 1]) << at;
            EXPECT_EQ(r.xyzObs[i], o.obs[i]) << at;
            EXPECT_EQ(r.xyzPred[i], o.pred[i]) << at;
        }
        EXPECT_EQ(r.status.bitmask(), static_cast<int>(o.status)) << at;
        EXPECT_EQ(r.fCorLPAF, o.lp) << at;
        EXPECT_EQ(r.fCorrel, o.correl) << at;
        EXPECT_EQ(r.fAccumTime, o.accum) << at;
        EXPECT_EQ(r.fSwing, o.swing) << at;
        EXPECT_EQ(r.fRot, o.rot) << at;
        EXPECT_EQ(r.iAxis, o.axis) << at;
        EXPECT_EQ(r.iSTL, o.stl) << at;
        EXPECT_EQ(r.iPkSum, o.pk) << at;
        EXPECT_EQ(r.iBgSum, o.bg) << at;
        EXPECT_EQ(r.fRotRel, o.rotrel) << at;
        EXPECT_EQ(r.iCryst, o.cryst) << at;
        EXPECT_EQ(r.fPkFrac, o.frac) << at;
        EXPECT_EQ(r.iKey, o.key) << at;
        EXPECT_EQ(r.iMult, o.mult) << at;
        EXPECT_EQ(r.fCorLorentz, o.lor) << at;
        EXPECT_EQ(r.fXYGeo.m_x, o.gx) << at;
        EXPECT_EQ(r.fXYGeo.m_y, o.gy) << at;
        EXPECT_EQ(r.fChi, o.chi) << at;
        EXPECT_EQ(r.fOtherAngle, o.other) << at;
        EXPECT_EQ(r.iComponentNum, o.comp) << at;
    }
    EXPECT_EQ(v[2000].fI, 16777216.0f);
    EXPECT_EQ(v[2000].fSigma, 1234.0f);
    EXPECT_EQ(v[2000].cosI[0], -0.05f);
    EXPECT_EQ(v[2000].fXYGeo.m_x, 33554432.0f);
    EXPECT_EQ(v[2000].fXYGeo.m_y, 5.0f);
}

// Writes two records in each of the four writable forms, reads them back, and writes the result
// again. The byte comparison at the end catches losses that the member checks leave out, since any
// value changed on the way would print differently the second time.
TEST_F(RfFileTest, EveryFormReadsBackWhatItCarriesAndRewritesTheSameBytes) {
    struct Case {
        const char* name;
        bool force;
        size_t lineBytes;
    };
    // The size of a record identifies its form in this test. A modulated line is 268 bytes, 12
    // more than a long one, for its three extra indices of four columns.
    const Case kCases[] = {{"rt.raw", false, 256},
                           {"rt.hkl", true, 81},
                           {"rt.ram", false, 268},
                           {"rt._rb", false, 114}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const bool mod = c.lineBytes == 268;
        RfReflection a = fullRecord(mod), b = fullRecord();
        // -999 and 9999 are the lowest and highest indices that fit in four columns. Placed side
        // by side they leave no blank between numbers, so the reader has to split by column.
        b.iHKLs = mod ? HKLs(-999, 9999, 0, -999, 9999, -1) : HKLs(-999, 9999, 0, 0, 0, 0);
        b.fI = -0.05f;
        b.fSigma = 0.5f;
        b.iComponentNum = -8;
        b.status.clear();
        const std::string bytes = write(c.name, {a, b}, 0, c.force);
        ASSERT_EQ(bytes.size(), 2 * c.lineBytes);
        int lines = 0, refls = 0;
        const std::vector<RfReflection> v = readAll(c.name, &lines, &refls);
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(lines, 2);
        EXPECT_EQ(refls, 2);
        const RfFileType type = RfFileType(c.lineBytes == 81    ? RF_HKL_SHORT
                                           : c.lineBytes == 268 ? RF_MODULATED
                                           : c.lineBytes == 114 ? RF_BINARY
                                                                : RF_HKL_LONG);
        for (int k = 0; k < 2; ++k) {
            const RfReflection& w = k == 0 ? a : b;
            const RfReflection& r = v[k];
            for (int i = 0; i < 3; ++i) EXPECT_EQ(r.iHKLs.m_indices[i], w.iHKLs.m_indices[i]);
            for (int i = 3; i < 6; ++i)
                EXPECT_EQ(r.iHKLs.m_indices[i], type == RF_MODULATED ? w.iHKLs.m_indices[i] : 0);
            EXPECT_FLOAT_EQ(r.fI, w.fI);
            EXPECT_FLOAT_EQ(r.fSigma, w.fSigma);
            EXPECT_EQ(r.iBatNo, w.iBatNo);
            for (int i = 0; i < 3; ++i) {
                EXPECT_FLOAT_EQ(r.cosI[i], w.cosI[i]);
                EXPECT_FLOAT_EQ(r.cosD[i], w.cosD[i]);
            }
            // The short form ends after the cosines, so the reader fills in the rest. The peak sum
            // is the intensity with its fraction cut off: 1234.5 gives 1234 and -0.05 gives 0.
            if (type == RF_HKL_SHORT) {
                EXPECT_EQ(r.status.nset(), 0);
                EXPECT_EQ(r.iKey, -1);
                EXPECT_EQ(r.iComponentNum, 1);
                EXPECT_EQ(r.iPkSum, static_cast<int>(w.fI));
                continue;
            }
            // The binary field holds the whole 15-bit code, the text column only its low eight
            // bits. Flag 0 of the first record, bit 12, therefore survives in the binary file
            // alone.
            const int bits = type == RF_BINARY ? 0x7fff : 0xff;
            EXPECT_EQ(r.status.bitmask(), w.status.bitmask() & bits);
            for (int i = 0; i < 3; ++i) {
                EXPECT_FLOAT_EQ(r.xyzObs[i], w.xyzObs[i]);
                EXPECT_FLOAT_EQ(r.xyzPred[i], w.xyzPred[i]);
            }
            EXPECT_FLOAT_EQ(r.fCorLPAF, w.fCorLPAF);
            EXPECT_FLOAT_EQ(r.fCorrel, w.fCorrel);
            EXPECT_FLOAT_EQ(r.fAccumTime, w.fAccumTime);
            EXPECT_FLOAT_EQ(r.fSwing, w.fSwing);
            EXPECT_FLOAT_EQ(r.fRot, w.fRot);
            EXPECT_EQ(r.iAxis, w.iAxis);
            EXPECT_EQ(r.iSTL, w.iSTL);
            EXPECT_EQ(r.iPkSum, w.iPkSum);
            EXPECT_EQ(r.iBgSum, w.iBgSum);
            EXPECT_FLOAT_EQ(r.fRotRel, w.fRotRel);
            EXPECT_EQ(r.iCryst, w.iCryst);
            EXPECT_FLOAT_EQ(r.fPkFrac, w.fPkFrac);
            EXPECT_EQ(r.iKey, w.iKey);
            EXPECT_EQ(r.iMult, w.iMult);
            EXPECT_EQ(r.iComponentNum, w.iComponentNum);
            // A binary record has no fields for these five members. The Lorentz factor comes back
            // as 1, neutral for a factor, and the positions and angles as 0.
            const bool text = type != RF_BINARY;
            EXPECT_FLOAT_EQ(r.fCorLorentz, text ? w.fCorLorentz : 1.0f);
            EXPECT_FLOAT_EQ(r.fXYGeo.m_x, text ? w.fXYGeo.m_x : 0.0f);
            EXPECT_FLOAT_EQ(r.fXYGeo.m_y, text ? w.fXYGeo.m_y : 0.0f);
            EXPECT_FLOAT_EQ(r.fChi, text ? w.fChi : 0.0f);
            EXPECT_FLOAT_EQ(r.fOtherAngle, text ? w.fOtherAngle : 0.0f);
        }
        // Skipping the two letters "rt" keeps the extension and with it the form, so rt.raw is
        // rewritten as again.raw.
        const std::string again = std::string("again") + (c.name + 2);
        EXPECT_EQ(write(again, v, 0, c.force), bytes);
    }
}

// Fixes the byte layout, which files written elsewhere depend on. Reals are stored as scaled
// integers: the intensity 1234.5 becomes 1234500, bytes 44 d6 12 00, and the cosine 0.1 becomes
// 10000. The LP factor is scaled by 10000 and the peak fraction by 1000. Unlike the text forms,
// the three incident cosines come first and the three diffracted ones follow.
TEST_F(RfFileTest, BinaryRecordIsLittleEndianWithFieldsScaledAndRoundedHalfAway) {
    RfReflection r;
    r.iHKLs = HKLs(1, -2, 3, 0, 0, 0);
    r.iBatNo = 7;
    r.status.set(3);
    r.status.set(0);
    // Axis and component share one 16-bit field: axis 3 is the low byte, and component 2 shows up
    // as 0x42 in the high byte. The bytes 03 42 in the expected string are this pair.
    r.iAxis = 3;
    r.iComponentNum = 2;
    r.iSTL = 4321;
    r.fI = 1234.5f;
    r.fSigma = 12.3f;
    const float ci[3] = {0.1f, -0.2f, 0.3f}, cd[3] = {-0.5f, 0.25f, 0.75f};
    const float xo[3] = {100.25f, 200.5f, 3.5f}, xp[3] = {101.0f, 199.75f, 3.25f};
    for (int i = 0; i < 3; ++i) {
        r.cosI[i] = ci[i];
        r.cosD[i] = cd[i];
        r.xyzObs[i] = xo[i];
        r.xyzPred[i] = xp[i];
    }
    r.fCorLPAF = 1.5f;
    r.fCorrel = 0.875f;
    r.fAccumTime = 2.5f;
    r.fSwing = -10.0f;
    r.fRot = 45.125f;
    r.iPkSum = 99999;
    r.iBgSum = -55;
    r.fRotRel = 0.5f;
    r.iCryst = 1;
    r.fPkFrac = 0.75f;
    r.iKey = 123456789;
    r.iMult = -4;
    // packed independently with Python's struct ("<h3hhhhhii3i3i3i3iiiiiiiiihhih")
    const char* kHex =
        "00000100feff0300070001100342e11044d612000c30000010270000e0b1ffff30750000b03cffffa861000"
        "0f82401009a870100340f0300ac0d0000888a0100460c0300b20c0000983a00006b030000c4090000f0d8ff"
        "ff45b000009f860100c9fffffff40100000100ee0215cd5b07fcff";
    const std::string bytes = write("layout._rb", {r});
    ASSERT_EQ(bytes.size(), 114u);
    std::string hex;
    for (unsigned char c : bytes) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", c);
        hex += t;
    }
    EXPECT_EQ(hex, kHex);

    // I just below the limit; the next float values beyond it either way are refused
    r.fI = 2147483.5f;
    const std::string big = write("big._rb", {r});
    // Puts together the four bytes at offset 16, where the intensity is stored, lowest byte first.
    // The top byte is made unsigned before the shift, which also makes the whole sum unsigned for
    // the comparison.
    EXPECT_EQ(static_cast<unsigned char>(big[16]) | static_cast<unsigned char>(big[17]) << 8 |
                  static_cast<unsigned char>(big[18]) << 16 |
                  static_cast<unsigned>(static_cast<unsigned char>(big[19])) << 24,
              2147483500u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float i, s;
        int code;
    };
    // A bad intensity gives code 10 and a bad sigma code 11. The last row has both wrong and
    // expects 10, so the intensity must be checked first.
    const Case kRefused[] = {{2147483.75f, 1.0f, 10}, {-2147483.75f, 1.0f, 10}, {nan, 1.0f, 10},
                             {1.0f, 2147483.75f, 11}, {1.0f, -2147483.75f, 11}, {1.0f, nan, 11},
                             {2147483.75f, nan, 10}};
    for (const Case& c : kRefused) {
        r.fI = c.i;
        r.fSigma = c.s;
        RfFile* fp = open("refused._rb", "w");
        EXPECT_EQ(rfCode([&] { rfWrite(fp, r, 0); }), c.code) << c.i << " " << c.s;
        // A refused record must leave the handle as it was, with both counters at 0 and no bytes
        // in the file, so that a caller who catches the error can go on writing.
        EXPECT_EQ(fp->m_nrefls, 0);
        EXPECT_EQ(fp->m_lineno, 0);
        rfClose(fp);
        EXPECT_EQ(slurp("refused._rb"), "");
    }
}

TEST_F(RfFileTest, BinaryComponentNumberTravelsInTheAxisField) {
    struct Case {
        int comp, sign, want;
    };
    // A sign argument of 0 keeps the sign the record has, and 1 drops a minus. With -1, component
    // 2 becomes -2, while 1 stays 1 and -1 stays -1. Component 0 comes back as 1. The highest
    // number the field takes is 63; the next test has 64 refused.
    const Case kCases[] = {{0, 0, 1},  {1, 0, 1}, {1, -1, 1},  {-1, 0, -1}, {-1, -1, -1},
                           {-1, 1, 1}, {8, 0, 8}, {-8, 0, -8}, {2, -1, -2}, {63, 0, 63}};
    for (const Case& c : kCases) {
        RfReflection r = fullRecord();
        r.iAxis = 3;
        r.iComponentNum = c.comp;
        RfFile* fp = open("comp._rb", "w");
        rfWrite(fp, r, c.sign);
        rfClose(fp);
        const std::vector<RfReflection> v = readAll("comp._rb");
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].iComponentNum, c.want) << c.comp << " " << c.sign;
        EXPECT_EQ(v[0].iAxis, 3);
    }
}

// Covers the limits of each form's fields. The writer has to check them, because a number too wide
// for its column would push the rest of the line to the right, and a binary field would keep only
// part of the value; either way the file would read back wrong.
TEST_F(RfFileTest, ValuesThatWouldNotReadBackAreRefusedBeforeWriting) {
    struct Case {
        const char* name;
        bool force;
        std::function<void(RfReflection*)> set;
        int code, item;
    };
    // Four columns hold -999 to 9999, a 16-bit field -32768 to 32767. Rounding counts as well:
    // -999.996 prints as -1000.00, eight characters for seven columns. Cosines are refused beyond
    // 1 even where the column has room. Items are numbered within their form, so the multiplicity
    // is 33 in a long line and 36 in a modulated one. Peak and background sums have codes of their
    // own, 5 and 6, and item 0 here.
    const Case kCases[] = {
        {"w.raw", false, [](RfReflection* r) { r->iHKLs.h(10000); }, 19, 1},
        {"w.raw", false, [](RfReflection* r) { r->iHKLs.l(-1000); }, 19, 3},
        {"w.hkl", true, [](RfReflection* r) { r->iBatNo = 10000; }, 19, 6},
        {"w.raw", false, [](RfReflection* r) { r->iAxis = 100; }, 19, 25},
        {"w.raw", false, [](RfReflection* r) { r->iAxis = -10; }, 19, 25},
        {"w.raw", false, [](RfReflection* r) { r->iSTL = 100000; }, 19, 26},
        {"w.raw", false, [](RfReflection* r) { r->iCryst = -1000; }, 19, 30},
        {"w.raw", false, [](RfReflection* r) { r->iMult = 1000; }, 19, 33},
        {"w.raw", false, [](RfReflection* r) { r->iComponentNum = -1000; }, 19, 39},
        {"w.ram", false, [](RfReflection* r) { r->iHKLs.p(10000); }, 19, 6},
        {"w.ram", false, [](RfReflection* r) { r->iMult = -100; }, 19, 36},
        {"w.raw", false, [](RfReflection* r) { r->iPkSum = 1000000000; }, 5, 0},
        {"w.raw", false, [](RfReflection* r) { r->iPkSum = -100000000; }, 5, 0},
        {"w.raw", false, [](RfReflection* r) { r->iBgSum = -1000000; }, 6, 0},
        {"w.raw", false, [](RfReflection* r) { r->iBgSum = 10000000; }, 6, 0},
        {"w._rb", false, [](RfReflection* r) { r->iHKLs.k(32768); }, 19, 2},
        {"w._rb", false, [](RfReflection* r) { r->iBatNo = -32769; }, 19, 6},
        {"w._rb", false, [](RfReflection* r) { r->iSTL = 40000; }, 19, 26},
        {"w._rb", false, [](RfReflection* r) { r->iCryst = 32768; }, 19, 30},
        {"w._rb", false, [](RfReflection* r) { r->iMult = -40000; }, 19, 33},
        {"w._rb", false, [](RfReflection* r) { r->fPkFrac = 32.768f; }, 19, 31},
        {"w._rb", false, [](RfReflection* r) { r->iAxis = 256; }, 19, 25},
        {"w._rb", false, [](RfReflection* r) { r->iAxis = -1; }, 19, 25},
        {"w._rb", false, [](RfReflection* r) { r->iComponentNum = 64; }, 19, 39},
        {"w._rb", false, [](RfReflection* r) { r->fRot = 3e6f; }, 19, 24},
        {"w._rb", false, [](RfReflection* r) { r->cosI[1] = std::nanf(""); }, 19, 9},
        {"w._rb", false, [](RfReflection* r) { r->cosD[0] = 1.00001f; }, 19, 8},
        {"w._rb", false, [](RfReflection* r) { r->cosI[2] = -1.5f; }, 19, 11},
        // every real column of the text forms, as I and sigma are: wider, not finite, or (for
        // a cosine) beyond -1..1 once rounded
        {"w.raw", false, [](RfReflection* r) { r->cosI[0] = -1.00001f; }, 19, 7},
        {"w.raw", false, [](RfReflection* r) { r->cosD[2] = 12.5f; }, 19, 12},
        {"w.hkl", true, [](RfReflection* r) { r->cosD[1] = 1.5f; }, 19, 10},
        {"w.hkl", true, [](RfReflection* r) { r->cosI[2] = std::nanf(""); }, 19, 11},
        {"w.raw", false, [](RfReflection* r) { r->xyzObs[0] = -1000.0f; }, 19, 14},
        {"w.raw", false, [](RfReflection* r) { r->xyzObs[1] = 10000.0f; }, 19, 15},
        {"w.raw", false, [](RfReflection* r) { r->xyzObs[2] = 100000.0f; }, 19, 16},
        {"w.raw", false, [](RfReflection* r) { r->xyzPred[0] = -999.996f; }, 19, 17},
        {"w.raw", false, [](RfReflection* r) { r->xyzPred[1] = 1e30f; }, 19, 18},
        {"w.raw", false, [](RfReflection* r) { r->xyzPred[2] = -10000.0f; }, 19, 19},
        {"w.raw", false, [](RfReflection* r) { r->fCorLPAF = 100.0f; }, 19, 20},
        {"w.raw", false, [](RfReflection* r) { r->fCorrel = -10.0f; }, 19, 21},
        {"w.raw", false, [](RfReflection* r) { r->fAccumTime = std::nanf(""); }, 19, 22},
        {"w.raw", false, [](RfReflection* r) { r->fSwing = INFINITY; }, 19, 23},
        {"w.raw", false, [](RfReflection* r) { r->fRot = -1218.13f; }, 19, 24},
        {"w.raw", false, [](RfReflection* r) { r->fRotRel = 10000.0f; }, 19, 29},
        {"w.raw", false, [](RfReflection* r) { r->fPkFrac = -10.0f; }, 19, 31},
        {"w.raw", false, [](RfReflection* r) { r->fCorLorentz = 1000.0f; }, 19, 34},
        {"w.raw", false, [](RfReflection* r) { r->fXYGeo.m_x = -10000.0f; }, 19, 35},
        {"w.raw", false, [](RfReflection* r) { r->fXYGeo.m_y = 100000.0f; }, 19, 36},
        {"w.raw", false, [](RfReflection* r) { r->fChi = -1000.0f; }, 19, 37},
        {"w.raw", false, [](RfReflection* r) { r->fOtherAngle = -INFINITY; }, 19, 38},
        {"w.ram", false, [](RfReflection* r) { r->fRot = -1218.13f; }, 19, 27},
        {"w.ram", false, [](RfReflection* r) { r->cosD[0] = -2.0f; }, 19, 11},
        {"w.ram", false, [](RfReflection* r) { r->fOtherAngle = 12345.0f; }, 19, 41},
    };
    for (const Case& c : kCases) {
        RfReflection r = fullRecord();
        c.set(&r);
        RfFile* fp = open(c.name, "w", c.force);
        rfWrite(fp, fullRecord(), 0);
        std::string what;
        EXPECT_EQ(rfCode([&] { rfWrite(fp, r, 0); }, &what), c.code) << c.name << " " << c.item;
        if (c.item > 0) {
            EXPECT_NE(what.find("Item exceeds output format; line#,item#,value,file= 2," +
                                std::to_string(c.item) + ","),
                      std::string::npos)
                << what;
        }
        EXPECT_EQ(fp->m_lineno, 1);
        EXPECT_EQ(fp->m_nrefls, 1);
        const int lineBytes = fp->m_type == RF_BINARY ? 114 : 0;
        rfClose(fp);
        if (lineBytes) {
            EXPECT_EQ(slurp(c.name).size(), 114u) << "only the good record";
        }
        EXPECT_EQ(readAll(c.name).size(), 1u);
    }

    // the edges that fit are written, and read back
    RfReflection r = fullRecord();
    r.iPkSum = 999999999;
    r.iBgSum = -999999;
    r.fRot = -999.99f;
    r.fRotRel = 9999.99f;
    r.xyzObs[2] = 99999.99f;
    // The range of a cosine is checked on the printed value: 1.000004 is above 1 but prints as
    // 1.00000 with five decimals, so it is accepted and reads back as exactly 1.
    r.cosI[0] = 1.000004f;  // "1.00000"
    r.cosD[0] = -1.000004f;
    r.fChi = -999.999f;
    r.fCorrel = 99.99f;
    RfReflection s = fullRecord();
    s.iPkSum = -99999999;
    s.iBgSum = 9999999;
    s.fRot = 9999.99f;
    s.fCorLPAF = -9.999f;
    s.fOtherAngle = 9999.999f;
    // The comma expression makes the order certain: the file is written and closed first, then
    // read, and the records read are the value that is kept.
    const std::vector<RfReflection> v = (write("edges.raw", {r, s}), readAll("edges.raw"));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].iPkSum, 999999999);
    EXPECT_EQ(v[0].iBgSum, -999999);
    EXPECT_FLOAT_EQ(v[0].fRot, -999.99f);
    EXPECT_FLOAT_EQ(v[0].fRotRel, 9999.99f);
    EXPECT_FLOAT_EQ(v[0].xyzObs[2], 99999.99f);
    EXPECT_FLOAT_EQ(v[0].cosI[0], 1.0f);
    EXPECT_FLOAT_EQ(v[0].cosD[0], -1.0f);
    EXPECT_FLOAT_EQ(v[0].fChi, -999.999f);
    EXPECT_EQ(v[1].iPkSum, -99999999);
    EXPECT_EQ(v[1].iBgSum, 9999999);
    EXPECT_FLOAT_EQ(v[1].fRot, 9999.99f);
    EXPECT_FLOAT_EQ(v[1].fCorLPAF, -9.999f);
    EXPECT_FLOAT_EQ(v[1].fOtherAngle, 9999.999f);

    std::string what;
    RfFile* fp = open("bg.raw", "w");
    r.iBgSum = -1000000;
    EXPECT_EQ(rfCode([&] { rfWrite(fp, r, 0); }, &what), 6);
    EXPECT_NE(what.find("Bg sum exceeds output format; line#,value,file= 1,-1000000,"),
              std::string::npos)
        << what;
    rfClose(fp);
}

// A satellite has a non-zero m, n or p. In a form without columns for them it would read back as
// the main reflection with the same h, k and l, so the writer refuses it with code 23 and names
// the form.
TEST_F(RfFileTest, ASatelliteIsRefusedByEveryFormWithoutSatelliteIndices) {
    struct Case {
        const char* name;
        bool force;
        const char* form;
    };
    const Case kCases[] = {{"sat.raw", false, "long text"},
                           {"sat.mul", false, "long text"},
                           {"sat.hkl", true, "short text"},
                           {"sat._rb", false, "binary"},
                           {"sat.mub", false, "binary"}};
    RfReflection main = fullRecord(), sat = fullRecord();
    main.iHKLs = HKLs(0, -2, 0, 0, 0, 0);
    // The second satellite differs from its main reflection in p alone, so testing only m and n
    // would let it through.
    for (const HKLs& mnp : {HKLs(0, -2, 0, 1, -1, 0), HKLs(0, -2, 0, 0, 0, 1)}) {
        sat.iHKLs = mnp;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            RfFile* fp = open(c.name, "w", c.force);
            rfWrite(fp, main, 0);
            // The position is taken from the stream itself and so includes bytes still in its
            // buffer. If it is the same after the refusal, not even the start of the line was
            // written.
            const long size = std::ftell(fp->m_fp->getFp());
            std::string what;
            EXPECT_EQ(rfCode([&] { rfWrite(fp, sat, 0); }, &what), 23);
            std::ostringstream want;
            want << "line#,hklmnp,form,file= 2,0 -2 0 " << mnp.m() << " " << mnp.n() << " "
                 << mnp.p() << "," << c.form << "," << c.name;
            EXPECT_NE(what.find(want.str()), std::string::npos) << what;
            EXPECT_EQ(fp->m_nrefls, 1);
            EXPECT_EQ(std::ftell(fp->m_fp->getFp()), size) << "nothing of the satellite written";
            rfClose(fp);
            const std::vector<RfReflection> v = readAll(c.name);
            ASSERT_EQ(v.size(), 1u);
            EXPECT_TRUE(v[0].iHKLs.bIsNonSatellite());
        }
        // the modulated form writes it whole
        const std::vector<RfReflection> v = (write("sat.ram", {main, sat}), readAll("sat.ram"));
        ASSERT_EQ(v.size(), 2u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(v[1].iHKLs.m_indices[i], mnp.m_indices[i]);
    }
}

// Lines from earlier layouts stop after fewer items, and the reader supplies defaults for the
// missing ones. The lengths are those of whole columns: 251 ends after the 38th item, 213 after
// the 33rd.
TEST_F(RfFileTest, OlderAndShorterTextLinesReadWithTheirDefaults) {
    RfReflection w = fullRecord();
    const std::string line = write("full.raw", {w});
    ASSERT_EQ(line.size(), 256u);

    // ends after the other angle: component 1
    RfReflection r = readText("g251.raw", line.substr(0, 251) + "\n");
    EXPECT_EQ(r.iComponentNum, 1);
    EXPECT_FLOAT_EQ(r.fOtherAngle, w.fOtherAngle);
    EXPECT_FLOAT_EQ(r.fChi, w.fChi);

    // ends after the multiplicity
    r = readText("g213.raw", line.substr(0, 213) + "\r\n");
    EXPECT_EQ(r.iMult, w.iMult);
    EXPECT_EQ(r.iKey, w.iKey);
    EXPECT_FLOAT_EQ(r.fChi, 1.0f);
    EXPECT_FLOAT_EQ(r.fOtherAngle, 1.0f);
    EXPECT_FLOAT_EQ(r.fCorLorentz, 1.0f);
    EXPECT_EQ(r.fXYGeo.m_x, 0.0f);
    EXPECT_EQ(r.iComponentNum, 1);
    EXPECT_EQ(r.status.bitmask(), 0x89);

    // a last line without a line feed is read
    r = readText("nolf.raw", line.substr(0, 255));
    EXPECT_EQ(r.iComponentNum, 2);

    // a short line that ends after sigma, and one after the batch
    r = readText("s28.hkl", "   1  -2   3  1234.5    12.3\n");
    EXPECT_EQ(r.iHKLs.k(), -2);
    EXPECT_EQ(r.iBatNo, 1);
    EXPECT_EQ(r.iPkSum, 1234);
    EXPECT_EQ(r.cosD[2], 0.0f);
    EXPECT_EQ(r.iAxis, 2);
    EXPECT_EQ(r.xyzObs[0], 256.0f);
    EXPECT_EQ(r.iKey, -1);
    EXPECT_EQ(r.iComponentNum, 1);
    r = readText("s32.hkl", "   1  -2   3    -0.7     0.3   5\n");
    // The fraction is cut off and not rounded, so -0.7 becomes 0 and not -1.
    EXPECT_EQ(r.iPkSum, 0);
    EXPECT_EQ(r.iBatNo, 5);
    EXPECT_FLOAT_EQ(r.fI, -0.7f);
}

TEST_F(RfFileTest, MalformedTextLinesNameTheItemThatFailed) {
    const std::string line = write("full2.raw", {fullRecord()});
    std::string noComp = line.substr(0, 251) + "    \n";  // 255 characters, 38 items
    struct Case {
        const char* name;
        std::string text;
        int item;
    };
    // Lines with nothing in them report item 0. A line of 212 characters loses the last digit of
    // the multiplicity, item 33; one of 120 stops one character into item 19. Read as a modulated
    // line, the long line's columns 17 to 20 hold "34.5" out of 1234.5, where the fifth item must
    // be an integer.
    const Case kCases[] = {
        {"e1.raw", "\n", 0},
        {"e2.raw", "    \n", 0},
        {"e3.raw", noComp, 39},
        {"e4.raw", line.substr(0, 212) + "\n", 33},
        {"e5.raw", line.substr(0, 120) + "\n", 19},
        {"e6.raw", "   1   2   x\n", 3},
        {"e7.hkl", "   1  -2   3  1234.5    12.3   1 0.10000\n", 8},
        {"e8.ram", line, 5},  // "34.5" where an integer column ends
    };
    for (const Case& c : kCases) {
        spit(c.name, "! head\n" + c.text);
        int ier;
        RfFile* fp = rfOpen(c.name, "", "r", &ier, false);
        ASSERT_NE(fp, nullptr);
        if (std::string(c.name) == "e7.hkl") {
            EXPECT_EQ(fp->m_type, RF_HKL_SHORT);
        }
        RfReflection r;
        std::string what;
        EXPECT_EQ(rfCode([&] { rfReadLine(fp, &r); }, &what), 1) << c.name;
        EXPECT_NE(what.find("Bad item in reflection-file read; line#,item#,file= 2," +
                            std::to_string(c.item) + ","),
                  std::string::npos)
            << c.name << ": " << what;
        rfClose(fp);
    }
}

// The column widths of a text form: the long layout, with three more indices in front for the
// modulated form, cut after nitems items.
std::vector<int> formWidths(int nidx, int nitems) {
    const int kLong[] = {4, 4, 4, 8, 8, 4, 8, 8, 8, 8, 8, 8,  3, 7, 7, 8, 7, 7, 8, 6,
                         5, 7, 7, 7, 2, 5, 9, 7, 7, 4, 6, 11, 3, 6, 8, 8, 8, 8, 4};
    // Starts with nidx - 3 extra columns of width 4, then adds the long layout and cuts it to
    // length. With (6, 42) this gives the modulated line, with (3, 12) the short one, whose widths
    // add up to 80. The item count must not exceed nidx + 36, since growing the list would add
    // columns of width 0.
    std::vector<int> w(static_cast<size_t>(nidx - 3), 4);
    w.insert(w.end(), std::begin(kLong), std::end(kLong));
    w.resize(static_cast<size_t>(nitems));
    return w;
}

// The line (line feed included) with item k (1-based) holding text, right-justified.
std::string withItem(const std::string& line, const std::vector<int>& widths, int k,
                     const std::string& text) {
    // Adds up the widths before item k to find where it starts; in a long line item 34 begins at
    // offset 213. Shorter text is padded on the left. Text wider than its column is put in whole
    // and makes the line longer.
    size_t at = 0;
    for (int i = 0; i < k - 1; ++i) at += static_cast<size_t>(widths[static_cast<size_t>(i)]);
    const size_t w = static_cast<size_t>(widths[static_cast<size_t>(k - 1)]);
    std::string t = line;
    t.replace(at, w, std::string(w - std::min(w, text.size()), ' ') + text);
    return t;
}

// Reads the file to its end; the read of its line `line` must be refused naming `item`.
void expectRefused(const std::string& name, const std::string& text, int line, int item) {
    spit(name, text);
    int ier = 0;
    RfFile* fp = rfOpen(name, "", "r", &ier, false);
    ASSERT_NE(fp, nullptr) << name;
    RfReflection r;
    std::string what;
    // Reads on until a line is refused, so every line before the bad one has to be accepted. If
    // the end of the file comes first, nothing is thrown, the code is 0 and the check fails.
    EXPECT_EQ(rfCode(
                  [&] {
                      while (rfReadLine(fp, &r) == 0) {
                      }
                  },
                  &what),
              1)
        << name;
    // The comma after the item number is part of the text looked for; without it item 3 would also
    // be found in a message about item 34.
    const std::string want =
        "Bad item in reflection-file read; line#,item#,file= " + std::to_string(line) + "," +
        std::to_string(item) + ",";
    EXPECT_NE(what.find(want), std::string::npos) << what;
    rfClose(fp);
}

// Describes a text form to the damage tests: the file name selects the form, and the counts give
// its leading indices and total items, from which formWidths() derives the columns.
struct TextForm {
    const char* name;
    bool force;  // the short form is written when asked for
    int nidx, nitems;
};
const TextForm kTextForms[] = {
    {"bad.raw", false, 3, 39}, {"bad.ram", false, 6, 42}, {"bad.hkl", true, 3, 12}};

TEST_F(RfFileTest, RealsThatDoNotConvertOrAreNotFiniteAreRefusedWithTheirLine) {
    // the real items, numbered as in the long form
    const int kReal[] = {4,  5,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17, 18,
                         19, 20, 21, 22, 23, 24, 29, 31, 34, 35, 36, 37, 38};
    // Covers the different ways to fail: names of non-finite values in either case, 1e39, which is
    // above the largest float of about 3.4e38, leftover characters after a valid start, and a
    // point without digits.
    const char* const kBad[] = {"nan", "-NaN", "inf", "-inf", "INF", "1e39", "1.2.3", "4x", "."};
    for (const TextForm& f : kTextForms) {
        const std::string line = write(f.name, {fullRecord()}, 0, f.force);
        const std::vector<int> widths = formWidths(f.nidx, f.nitems);
        for (int real : kReal) {
            // Items are listed by their long-form numbers. The modulated line has three more
            // indices in front, so the Lorentz factor moves from 34 to 37. The short form has only
            // 12 items, and the later ones are skipped for it.
            const int k = real + f.nidx - 3;
            if (k > f.nitems) continue;
            for (const char* bad : kBad) {
                SCOPED_TRACE(std::string(f.name) + " item " + std::to_string(k) + " " + bad);
                // The damaged line stands between two good ones, so that both the line number and
                // the item number are tested; a count that was off by one would name a neighbour.
                expectRefused(f.name, line + withItem(line, widths, k, bad) + line, 2, k);
            }
        }
    }
}

// A NUL byte ended the scan of a line there: an item cut by one read as the digits before it,
// and in the last item the line was taken as whole ("  1<NUL>" for "  10"). A line holding one
// is refused naming the line and the item whose columns hold it, a comment line too.
TEST_F(RfFileTest, ALineHoldingANulByteIsRefusedWithTheItemThatHoldsIt) {
    using namespace std::string_literals;
    for (const TextForm& f : kTextForms) {
        const std::string line = write(f.name, {fullRecord()}, 0, f.force);
        const std::vector<int> widths = formWidths(f.nidx, f.nitems);
        for (int k = 1; k <= f.nitems; ++k) {
            SCOPED_TRACE(std::string(f.name) + " item " + std::to_string(k));
            // The s suffix makes a string of two characters with the NUL inside; a plain literal
            // converted to a string would end at the NUL and the test would put in just "1".
            expectRefused(f.name, line + withItem(line, widths, k, "1\0"s) + line, 2, k);
        }
        SCOPED_TRACE(std::string(f.name) + " comment");
        expectRefused(f.name, line + "! c\0\n"s + line, 2, 1);
    }
    const std::string good =
        "<REFLECTION NR=\"1\">\n<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\n"
        "<INTENSITY I=\"123.5\" SIGMA=\"4.25\"/>\n</REFLECTION>\n";
    // In the first text the literal is split after \0, because the digit that follows would
    // otherwise be read as part of an octal escape. An XML line has no columns, so the item is 0;
    // the bad line is the sixth, after a whole element of four lines and an opening tag.
    for (const std::string& bad :
         {"<INTENSITY I=\"12\0"
          "3.5\" SIGMA=\"4.25\"/>"s,
          "<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\0<IMPACT ROT=\"5\"/>"s, "<REFLECTION NR=\"2\">\0"s}) {
        SCOPED_TRACE(bad);
        expectRefused("nul.y", good + "<REFLECTION NR=\"2\">\n" + bad + "\n</REFLECTION>\n", 6, 0);
    }
}

TEST_F(RfFileTest, ValuesOutsideTheirFieldsRangeAreRefusedWithTheirLine) {
    struct Case {
        int item;  // numbered as in the long form
        const char* text;
    };
    // direction cosines lie within -1..1, status bits are never negative, integers fit 32 bits
    const Case kCases[] = {{7, "1.00001"},      {8, "-1.0001"},      {12, "2"},
                           {11, "-1e3"},        {13, "-1"},          {13, "1g"},
                           {32, "99999999999"}, {32, "-2147483649"}, {27, "99999999x"},
                           {1, "1-2"},          {6, "1.5"}};
    for (const TextForm& f : kTextForms) {
        const std::string line = write(f.name, {fullRecord()}, 0, f.force);
        const std::vector<int> widths = formWidths(f.nidx, f.nitems);
        for (const Case& c : kCases) {
            // Items 1 to 3 are h, k and l in every form and keep their numbers; what follows moves
            // up by three in a modulated line.
            const int k = c.item + (c.item > 3 ? f.nidx - 3 : 0);
            if (k > f.nitems) continue;
            SCOPED_TRACE(std::string(f.name) + " item " + std::to_string(k) + " " + c.text);
            expectRefused(f.name, line + line + withItem(line, widths, k, c.text), 3, k);
        }
    }
    // the edges of the ranges are read
    std::string line = write("edge.raw", {fullRecord()});
    const std::vector<int> widths = formWidths(3, 39);
    line = withItem(line, widths, 7, "1.00000");
    line = withItem(line, widths, 12, "-1.00000");
    // The status column is three hexadecimal digits wide, so a reader accepts twelve bits there
    // although the writer prints eight.
    line = withItem(line, widths, 13, "fff");
    line = withItem(line, widths, 32, "-2147483648");
    const RfReflection r = readText("edge.raw", line);
    EXPECT_EQ(r.cosI[0], 1.0f);
    EXPECT_EQ(r.cosD[2], -1.0f);
    EXPECT_EQ(r.status.bitmask(), 0xfff);
    EXPECT_EQ(r.iKey, INT_MIN);
}

// The first record settles how many items each line of the file has. Without that rule a line cut
// short by damage could pass for one of the older, shorter layouts and be filled up with defaults
// unnoticed.
TEST_F(RfFileTest, EveryLineOfAFileHasTheLengthOfItsFirstRecord) {
    const std::string l = write("gen.raw", {fullRecord()}).substr(0, 255);
    const std::string s = write("gen.hkl", {fullRecord()}, 0, true).substr(0, 80);
    const std::string m = write("gen.ram", {fullRecord(true)}).substr(0, 267);
    const std::string l251 = l.substr(0, 251), l213 = l.substr(0, 213);
    const std::string s32 = s.substr(0, 32), s28 = s.substr(0, 28);
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::string> lines;
        int line, item;
    };
    // The item named is the first that is missing, incomplete or too many. Cut at 221, a line has
    // two characters of item 35 left; a full line among lines of 251 has item 39 as an extra;
    // "2xyz" is a bad item 39 because it runs on from the last column, while a 9 after many blanks
    // is an item 40.
    const Case kCases[] = {
        // long form: the generation of the first record holds for the whole file
        {"cut at 221 among full lines", "g.raw", {l, l.substr(0, 221), l}, 2, 35},
        {"251 among 255", "g.raw", {l, "!", l251, l}, 3, 39},
        {"255 among 251", "g.raw", {l251, l}, 2, 39},
        {"255 among 213", "g.raw", {l213, l213, l}, 3, 34},
        {"213 among 251", "g.raw", {l251, l213}, 2, 34},
        {"cut inside the last number", "g.raw", {l251, l.substr(0, 247), l251}, 2, 38},
        {"cut inside the component", "g.raw", {l, l.substr(0, 254)}, 2, 39},
        {"overlong", "g.raw", {l, l + "xyz", l}, 2, 39},  // "2xyz" in the last column
        {"overlong first line", "g.raw", {l + "1", l}, 1, 40},
        {"overlong beyond the line room", "g.raw", {l, l + std::string(150, ' ') + "9"}, 2, 40},
        // short form: the variant of the first record holds
        {"garbage after the batch", "g.hkl", {s, s32 + " garbage", s}, 2, 7},
        {"garbage after the batch of the first line", "g.hkl", {s32 + "x0.10000"}, 1, 7},
        {"garbage after sigma", "g.hkl", {s28 + "1x", s28}, 1, 6},
        {"32 among 80", "g.hkl", {s, s32, s}, 2, 7},
        {"80 among 32", "g.hkl", {s32, s}, 2, 7},
        {"32 among 28", "g.hkl", {s28, s28, s32}, 3, 6},
        {"cut inside the last cosine", "g.hkl", {s, s.substr(0, 79)}, 2, 12},
        {"overlong short line", "g.hkl", {s, s + "5"}, 2, 13},
        // a first record that is none of the variants, not even from its first item
        {"first index not a number", "g.hkl", {"  1e308" + s.substr(4), s}, 1, 1},
        {"first index of a lone line not a number", "g.hkl", {"-inf" + s.substr(4)}, 1, 1},
        // modulated form: one generation only
        {"overlong modulated line", "g.ram", {m, m + "7"}, 2, 43},
        {"cut modulated line", "g.ram", {m, m.substr(0, 261)}, 2, 42},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const std::string& line : c.lines) text += line + "\n";
        expectRefused(c.name, text, c.line, c.item);
    }
}

TEST_F(RfFileTest, FilesOfEveryGenerationAreReadWhole) {
    RfReflection a = fullRecord(), b = fullRecord();
    b.iHKLs = HKLs(-999, 12, 0, 0, 0, 0);
    b.fI = -0.05f;
    b.fSigma = 0.5f;
    b.iMult = 12;
    b.fOtherAngle = 123.5f;
    b.iComponentNum = -1;
    const std::string la = write("va.raw", {a}).substr(0, 255);
    const std::string lb = write("vb.raw", {b}).substr(0, 255);
    const std::string sa = write("va.hkl", {a}, 0, true).substr(0, 80);
    const std::string sb = write("vb.hkl", {b}, 0, true).substr(0, 80);
    struct Case {
        const char* name;
        size_t len;  // characters of each record line kept
        bool longForm;
        int nitems;
    };
    // Each length is a complete layout, so every file must be accepted whole. The number of items
    // decides below which members come from the file and which are defaults.
    const Case kCases[] = {{"v255.raw", 255, true, 39}, {"v251.raw", 251, true, 38},
                           {"v213.raw", 213, true, 33}, {"v80.hkl", 80, false, 12},
                           {"v32.hkl", 32, false, 6},   {"v28.hkl", 28, false, 5}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string& x = c.longForm ? la : sa;
        const std::string& y = c.longForm ? lb : sb;
        // comments, a carriage return, trailing blanks and a last line without a line feed
        spit(c.name, "! made by hand\n" + x.substr(0, c.len) + "\r\n" + y.substr(0, c.len) +
                         "   \n!\n" + x.substr(0, c.len) + " \t\n" + y.substr(0, c.len));
        int lines = 0, refls = 0;
        const std::vector<RfReflection> v = readAll(c.name, &lines, &refls);
        ASSERT_EQ(v.size(), 4u);
        // Four records and two comment lines. The last record has no line feed and still counts as
        // a line.
        EXPECT_EQ(lines, 6);
        EXPECT_EQ(refls, 4);
        for (size_t k = 0; k < v.size(); ++k) {
            const RfReflection& w = k % 2 == 0 ? a : b;
            const RfReflection& r = v[k];
            EXPECT_EQ(r.iHKLs.h(), w.iHKLs.h());
            EXPECT_EQ(r.iHKLs.k(), w.iHKLs.k());
            EXPECT_FLOAT_EQ(r.fI, w.fI);
            EXPECT_FLOAT_EQ(r.fSigma, w.fSigma);
            // The variant with five items stops after sigma, so its batch is the default 1; the
            // others carry the record's own batch.
            EXPECT_EQ(r.iBatNo, c.nitems == 5 ? 1 : w.iBatNo);
            EXPECT_FLOAT_EQ(r.cosD[1], c.nitems >= 12 ? w.cosD[1] : 0.0f);
            if (!c.longForm) {
                EXPECT_EQ(r.iComponentNum, 1);
                EXPECT_EQ(r.iKey, -1);
                continue;
            }
            EXPECT_EQ(r.iKey, w.iKey);
            EXPECT_EQ(r.iMult, w.iMult);
            EXPECT_EQ(r.status.bitmask(), w.status.bitmask() & 0xff);
            EXPECT_FLOAT_EQ(r.fCorLorentz, c.nitems >= 38 ? w.fCorLorentz : 1.0f);
            EXPECT_FLOAT_EQ(r.fOtherAngle, c.nitems >= 38 ? w.fOtherAngle : 1.0f);
            EXPECT_FLOAT_EQ(r.fChi, c.nitems >= 38 ? w.fChi : 1.0f);
            EXPECT_EQ(r.iComponentNum, c.nitems == 39 ? w.iComponentNum : 1);
        }
    }
}

// Every member of a record and the handle's counters after one read, as text.
std::string readState(int rc, const RfReflection& r, const RfFile* fp) {
    // Floats are printed in hexadecimal, which loses no digits, so two equal texts mean equal
    // values, including the sign of a zero. The line and record counters are part of the text, and
    // so are working values that a read should leave alone.
    std::ostringstream o;
    o << std::hexfloat << rc << ' ' << fp->m_lineno << ' ' << fp->m_nrefls << " |";
    for (int i = 0; i < 6; ++i) o << ' ' << r.iHKLs.m_indices[i];
    o << ' ' << r.fI << ' ' << r.fSigma << ' ' << r.iBatNo << ' ' << r.status.bitmask();
    for (int i = 0; i < 3; ++i)
        o << ' ' << r.cosI[i] << ' ' << r.cosD[i] << ' ' << r.xyzObs[i] << ' ' << r.xyzPred[i]
          << ' ' << r.fHKL[i];
    o << ' ' << r.fCorLPAF << ' ' << r.fCorrel << ' ' << r.fAccumTime << ' ' << r.fSwing << ' '
      << r.fRot << ' ' << r.iAxis << ' ' << r.iSTL << ' ' << r.iPkSum << ' ' << r.iBgSum << ' '
      << r.fRotRel << ' ' << r.iCryst << ' ' << r.fPkFrac << ' ' << r.iKey << ' ' << r.iMult << ' '
      << r.fCorLorentz << ' ' << r.fXYGeo.m_x << ' ' << r.fXYGeo.m_y << ' ' << r.fChi << ' '
      << r.fOtherAngle << ' ' << r.iComponentNum << ' ' << r.fIRaw << ' ' << r.iOvStrength;
    return o.str();
}

// reads reads of fp into one record, as the callers' buffers go, its working values marked
// from mark before each read: what each read gave.
std::vector<std::string> readPass(RfFile* fp, int reads, int mark = 100) {
    std::vector<std::string> out;
    // The same record is used for all reads, so values left over from an earlier read show up in
    // the text. The marks differ from read to read and, through the mark argument, from pass to
    // pass, so a replay that brought back old working values would be noticed.
    RfReflection r;
    for (int i = 0; i < reads; ++i) {
        r.fIRaw = static_cast<float>(mark + i);  // no read sets it
        r.iOvStrength = mark - i;
        r.fHKL[0] = static_cast<float>(mark * 2 + i);  // the short form clears it
        const int rc = rfReadLine(fp, &r);
        out.push_back(readState(rc, r, fp));
    }
    return out;
}

// A handle told to keep its records reads the text once and serves later passes from memory. A
// replayed pass must look the same to the caller as a fresh one: same results, same counters, same
// members touched and same members left alone, also at the end of the file.
TEST_F(RfFileTest, KeptPassesReplayEveryReadAsTheTextGaveIt) {
    RfReflection b = fullRecord();
    b.iHKLs = HKLs(-9, 12, 0, 0, 0, 0);
    b.fI = -0.05f;
    b.iComponentNum = 1;
    const std::string la = write("ka.raw", {fullRecord(), b});
    const std::string sa = write("ka.hkl", {fullRecord(), b}, 0, true);
    const std::string ma = write("ka.ram", {fullRecord(true), b});
    struct Case {
        const char* name;
        std::string text;
    };
    const Case kCases[] = {
        {"kl.raw", "! made by hand\n" + la + "!\n" + la},
        // the reads after "0 0 0" meet the end without reading on
        {"ks.hkl", sa + "   0   0   0    0.00    0.00\n" + sa},
        {"km.ram", ma + "!x\n" + ma},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        spit(c.name, c.text);
        RfFile* plain = open(c.name, "r");
        // An ordinary handle supplies the expected states. Eight reads are more than the file has
        // records, so the pass includes several reads at the end. The second pass uses other
        // marks, to be compared with the replays.
        const std::vector<std::string> want = readPass(plain, 8);
        ASSERT_EQ(plain->rewind(), 0);
        const std::vector<std::string> want2 = readPass(plain, 8, 200);
        rfClose(plain);

        RfFile* fp = open(c.name, "r");
        fp->keepRecords();
        // Stops after two records and rewinds. These two must not be taken for the whole file; the
        // next pass has to read the text again from the start and keep that.
        readPass(fp, 2);  // a pass cut short is kept afresh from the start
        ASSERT_EQ(fp->rewind(), 0);
        // This pass reaches the end of the file, so from here on its records can be replayed.
        EXPECT_EQ(readPass(fp, 8), want);
        // the passes after it replay what was read, whatever the file holds now, into a record
        // whose working values are the caller's
        spit(c.name, "! emptied\n");
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(fp->rewind(), 0);
            EXPECT_EQ(readPass(fp, 8, 200), want2) << pass;
        }
        rfClose(fp);
    }

    // a pass that fails keeps nothing: the next one reads the text, and fails again
    const std::string one = write("k1.raw", {fullRecord()});
    // Replaces the eight columns of sigma in the second line, keeping the length the same, so the
    // line is refused for its content and not for its layout.
    const std::string bad = one.substr(0, 20) + "  x.x   " + one.substr(28);
    spit("kbad.raw", one + bad + one);
    RfFile* fp = open("kbad.raw", "r");
    fp->keepRecords();
    RfReflection r;
    for (int pass = 0; pass < 2; ++pass) {
        std::string what;
        EXPECT_EQ(rfReadLine(fp, &r), 0);
        EXPECT_EQ(rfCode([&] { rfReadLine(fp, &r); }, &what), 1);
        EXPECT_NE(what.find("line#,item#,file= 2,"), std::string::npos) << what;
        ASSERT_EQ(fp->rewind(), 0);
    }
    rfClose(fp);
}

TEST_F(RfFileTest, BinaryFieldsOutsideTheirRangeAreRefusedWithTheirRecord) {
    const std::string rec = write("range._rb", {fullRecord()});
    struct Case {
        int off;   // a little-endian field
        int size;  // 2 or 4 bytes
        int value;
        int item;
    };
    // Binary cosines are in units of 0.00001, so 100001 means 1.00001 and is out of range. The
    // file stores three incident and then three diffracted cosines, but messages use the
    // alternating numbers of the long form: offset 40 holds the second diffracted cosine, which is
    // item 10. Offset 10 is the status, refused when negative.
    const Case kCases[] = {{24, 4, 100001, 7},   {40, 4, -100001, 10}, {32, 4, INT_MIN, 11},
                           {44, 4, 1 << 30, 12}, {10, 2, -32768, 13},  {10, 2, -1, 13}};
    for (const Case& c : kCases) {
        std::string bad = rec;
        for (int i = 0; i < c.size; ++i)
            bad[static_cast<size_t>(c.off + i)] =
                static_cast<char>(static_cast<uint32_t>(c.value) >> (8 * i));
        SCOPED_TRACE(c.item);
        expectRefused("range._rb", rec + rec + bad + rec, 3, c.item);
    }
    // the edges are read
    std::string edge = rec;
    for (int i = 0; i < 4; ++i)
        edge[static_cast<size_t>(24 + i)] = static_cast<char>(100000 >> (8 * i));
    // The bytes ff 7f are 0x7fff, all 15 code bits and the highest value the field may have.
    edge[10] = static_cast<char>(0xff);
    edge[11] = 0x7f;
    spit("edge._rb", edge);
    const std::vector<RfReflection> v = readAll("edge._rb");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FLOAT_EQ(v[0].cosI[0], 1.0f);
    EXPECT_EQ(v[0].status.bitmask(), 0x7fff);
}

TEST_F(RfFileTest, XmlValuesThatDoNotConvertAreRefusedWithTheirLine) {
    const std::string good =
        "<REFLECTION NR=\"1\">\n"
        "<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\n"
        "<CORRECTIONS LP=\"0.75\"/>\n"
        "<INTENSITY I=\"123.5\" SIGMA=\"4.25\"/>\n"
        "<IMPACT ROT=\"-12.5\"/>\n"
        "</REFLECTION>\n";
    struct Case {
        const char* line;
        int item;  // numbered as in the long form
    };
    const Case kCases[] = {
        {"<INTENSITY I=\"nan\" SIGMA=\"4.25\"/>", 4},
        {"<INTENSITY I=\"1\" SIGMA=\"inf\"/>", 5},
        {"<INTENSITY I=\"abc\"/>", 4},
        {"<INTENSITY I=\"12abc\"/>", 4},
        {"<INTENSITY I=\"\"/>", 4},
        {"<INTENSITY I=\"1e39\"/>", 4},
        {"<CORRECTIONS LP=\"-inf\"/>", 20},
        {"<IMPACT ROT=\"1.2.3\"/>", 24},
        {"<INDEX H=\"1.5\" K=\"0\" L=\"0\"/>", 1},
        {"<INDEX H=\"1\" K=\"99999999999\"/>", 2},
        {"<INDEX L=\" \"/>", 3},
        {"<INDEX H=\"0x10\"/>", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        expectRefused("bad.y",
                      good + "<REFLECTION NR=\"2\">\n<INDEX H=\"1\" K=\"1\" L=\"1\"/>\n" + c.line +
                          "\n</REFLECTION>\n" + good,
                      9, c.item);
    }
    // blanks around a value and a plus sign are read; an overlong line is read whole
    spit("long.y",
         "<REFLECTION NR=\"1\">\n<INDEX H=\" +4 \" K=\"-5\" L=\"6\"/>\n<INTENSITY I=\"2\"" +
             std::string(400, ' ') + "SIGMA=\" 0.5\"/>\n</REFLECTION>\n");
    const std::vector<RfReflection> v = readAll("long.y");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].iHKLs.h(), 4);
    EXPECT_FLOAT_EQ(v[0].fI, 2.0f);
    EXPECT_FLOAT_EQ(v[0].fSigma, 0.5f);
}

// In the short form a record with indices 0 0 0 marks the end of the data. It is not delivered or
// counted, and the record after it is never reached.
TEST_F(RfFileTest, ZeroIndicesEndAShortFile) {
    spit("end.hkl",
         "   1   2   3   100.0     1.0\n   0   0   0    0.00    0.00\n   4   5   6   1.0   1.0\n");
    int lines = 0, refls = 0;
    const std::vector<RfReflection> v = readAll("end.hkl", &lines, &refls);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(refls, 1);
    RfFile* fp = open("end.hkl", "r");
    RfReflection r;
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    EXPECT_EQ(rfReadLine(fp, &r), -1);
    // The end holds: another read gives -1 again instead of going on to the line after the marker.
    // Only rewind() takes the handle out of this state.
    EXPECT_EQ(rfReadLine(fp, &r), -1);
    EXPECT_EQ(fp->rewind(), 0);
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    EXPECT_EQ(r.iHKLs.l(), 3);
    rfClose(fp);
}

TEST_F(RfFileTest, StatusBitsAndCommentsOnRead) {
    // every bit of a long line's status field is unpacked, whatever wrote it
    std::string line = write("st.raw", {fullRecord()});
    // Offset 80 is the start of the status column, after 32 columns up to the batch and 48 of
    // cosines. The value uses all three characters, one bit more than the writer would print.
    line.replace(80, 3, "1ff");
    spit("st.raw", "!c1\n" + line + "!c2\n");
    int lines = 0, refls = 0;
    std::vector<RfReflection> v = readAll("st.raw", &lines, &refls);
    ASSERT_EQ(v.size(), 1u);
    for (int f : {3, 2, 1, 14, 16, 13, 9, 4, 8}) EXPECT_TRUE(v[0].status.isSet(f)) << f;
    EXPECT_EQ(v[0].status.nset(), 9);
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(refls, 1);

    // flags 7, 15 and 17 never travel, in any form
    RfReflection r = fullRecord();
    for (int f : {7, 15, 17}) r.status.set(f);
    for (const char* name : {"fl.raw", "fl.ram", "fl._rb"}) {
        write(name, {r});
        v = readAll(name);
        ASSERT_EQ(v.size(), 1u);
        for (int f : {7, 15, 17}) EXPECT_TRUE(v[0].status.isClear(f)) << name << f;
    }

    // binary comment records are skipped and counted as lines
    std::string bytes = slurp("fl._rb");
    // A data record starts with two zero bytes, while this one is filled with letters. It has the
    // full 114 bytes, because binary comments have the same length as records.
    std::string comment(114, 'c');
    spit("cm._rb", comment + bytes + comment);
    v = readAll("cm._rb", &lines, &refls);
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(refls, 1);

    // a last binary record cut short is damage
    spit("cut._rb", bytes + bytes.substr(0, 100));
    // The 100 bytes left over are neither a record nor a clean end of file, so the reader must
    // throw rather than return -1. The message counts records as lines and gives item 0, as no
    // single field is at fault.
    RfFile* fp = open("cut._rb", "r");
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    std::string what;
    EXPECT_EQ(rfCode([&] { rfReadLine(fp, &r); }, &what), 1);
    EXPECT_NE(what.find("line#,item#,file= 2,0,"), std::string::npos) << what;
    rfClose(fp);
}

// The reader works line by line and recognises tags only at the start of a line, in upper or lower
// case. A record is delivered at the end of its element even if it is empty. An image name ending
// in .qfrm supplies batch and frame: mysample_03_0042 gives batch 3 and an observed z of 41, one
// less than the frame number.
TEST_F(RfFileTest, XmlElementsGiveRecordsByTheirTags) {
    spit("in.y",
         "<?xml version=\"1.0\"?>\n"
         "<REFLECTION NR=\"1\">\n"
         "<INDEX H=\"1\" K=\"-2\" L=\"3\"/>\n"
         "<index H=\"4\" K=\"5\" L=\"6\"/>\n"
         "<IMAGE NAME=\"/data/run/mysample_03_0042.qfrm\"/>\n"
         "<CORRECTIONS LP=\"0.75\"/>\n"
         "<intensity I=\"123.5\" SIGMA=\"4.25\"/>\n"
         "<IMPACT ROT=\"-12.5\" X=\"3\"/>\n"
         "</REFLECTION>\n"
         "<reflection nr=\"2\">\n"
         "<IMAGE NAME=\"0007.QFRM\"/>\n"
         "<INTENSITY I=\"9\" sigma=\"2\"/>\n"
         "</reflection>\n"
         "<REFLECTION NR=\"3\">\n"
         "</REFLECTION>\n"
         "<REFLECTION NR=\"4\">\n"
         "<IMAGE NAME=\"frame_01_0001.img\"/>\n"
         "<IMAGE NAME=\"ab.qfrm\"/>\n"
         "</REFLECTION>\n"
         "  <REFLECTION NR=\"5\">\n"
         "  <INDEX H=\"9\" K=\"9\" L=\"9\"/>\n"
         "  </REFLECTION>\n");
    int lines = 0, refls = 0;
    const std::vector<RfReflection> v = readAll("in.y", &lines, &refls);
    ASSERT_EQ(v.size(), 4u);  // the indented element is not seen
    EXPECT_EQ(lines, 22);
    EXPECT_EQ(refls, 4);
    EXPECT_EQ(v[0].iHKLs.h(), 4);  // the last INDEX line holds
    EXPECT_EQ(v[0].iHKLs.l(), 6);
    EXPECT_EQ(v[0].iBatNo, 3);
    EXPECT_FLOAT_EQ(v[0].xyzObs[2], 41.0f);
    EXPECT_FLOAT_EQ(v[0].fCorLPAF, 0.75f);
    EXPECT_FLOAT_EQ(v[0].fI, 123.5f);
    EXPECT_FLOAT_EQ(v[0].fSigma, 4.25f);
    EXPECT_FLOAT_EQ(v[0].fRot, -12.5f);
    EXPECT_EQ(v[0].iComponentNum, 0);
    EXPECT_EQ(v[0].iKey, 0);
    // A name that is just a number, 0007, gives the frame, 7 - 1 = 6, and leaves the batch at 0.
    // The names ab.qfrm and frame_01_0001.img give neither, so both members of the last record
    // stay 0.
    EXPECT_FLOAT_EQ(v[1].xyzObs[2], 6.0f);
    EXPECT_EQ(v[1].iBatNo, 0);
    EXPECT_FLOAT_EQ(v[1].fI, 9.0f);
    EXPECT_EQ(v[1].fSigma, 0.0f);  // attribute names keep their case
    EXPECT_EQ(v[2].fI, 0.0f);
    EXPECT_EQ(v[2].iHKLs.h(), 0);
    EXPECT_EQ(v[3].xyzObs[2], 0.0f);
    EXPECT_EQ(v[3].iBatNo, 0);
}

// The lookup is a plain text search for the name followed by an equals sign and a quote. It
// matches inside longer names, does not accept blanks around the equals sign, and takes the rest
// of the line if the closing quote is missing. The result says whether the attribute was found,
// not whether its value was a number.
TEST(RfGetItemXML, TakesTheQuotedValueOfTheNamedAttribute) {
    std::string s = "keep";
    EXPECT_TRUE(rfGetItemXML("<A XNAME=\"x\" NAME=\"f.qfrm\"/>", "NAME", &s));
    EXPECT_EQ(s, "x");  // the first occurrence, anywhere in the line
    EXPECT_TRUE(rfGetItemXML("<A NAME=\"open", "NAME", &s));
    EXPECT_EQ(s, "open");
    s = "keep";
    EXPECT_FALSE(rfGetItemXML("<A name=\"x\"/>", "NAME", &s));
    EXPECT_FALSE(rfGetItemXML("<A NAME = \"x\"/>", "NAME", &s));
    EXPECT_EQ(s, "keep");
    float f = 5.0f;
    // The number is read as far as it goes: -1.5e2 is taken and the letters after it are ignored.
    // Text with no number gives 0 and still counts as found, whereas a missing attribute leaves
    // the variable unchanged.
    EXPECT_TRUE(rfGetItemXML("<I I=\" -1.5e2xyz\"/>", "I", &f));
    EXPECT_FLOAT_EQ(f, -150.0f);
    EXPECT_TRUE(rfGetItemXML("<I I=\"abc\"/>", "I", &f));
    EXPECT_EQ(f, 0.0f);
    f = 5.0f;
    EXPECT_FALSE(rfGetItemXML("<I J=\"1\"/>", "I", &f));
    EXPECT_EQ(f, 5.0f);
    int i = 5;
    EXPECT_TRUE(rfGetItemXML("<I H=\"-12\"/>", "H", &i));
    EXPECT_EQ(i, -12);
    EXPECT_TRUE(rfGetItemXML("<I H=\"\"/>", "H", &i));
    EXPECT_EQ(i, 0);
    i = 5;
    // The value is 2 to the power 32 plus 2, so cutting it to 32 bits would give 2, a believable
    // index. The result has to be 0 instead.
    EXPECT_TRUE(rfGetItemXML("<I H=\"4294967298\"/>", "H", &i));
    EXPECT_EQ(i, 0) << "beyond an int: no number, not 2";
}

// A spot has twelve slots for records, each with an exclusion mark. The copy limits the count to
// what the slots can hold, and the accessors answer a bad index with null or false.
TEST(RfMulti, CopiesAtMostTwelveRecordsAndGuardsItsSlots) {
    RfMulti a;
    EXPECT_EQ(a.n(), 0);
    for (int i = 0; i < RF_MAXSPOTCOMP; ++i) a.m_rf[i].iHKLs.h(i + 1);
    a.m_exclude[11] = true;
    // The count is a public member and can be set to anything. A copy turns 15 into 12 and,
    // further down, -3 into 0, so loops over a copied spot stay within its slots.
    a.m_ncomponents = 15;
    RfMulti b(a);
    EXPECT_EQ(b.n(), 12);
    EXPECT_EQ(b.p(11)->iHKLs.h(), 12);
    EXPECT_TRUE(b.bExclude(11));
    a.m_ncomponents = -3;
    b = a;
    EXPECT_EQ(b.n(), 0);
    EXPECT_EQ(b.p(-1), nullptr);
    EXPECT_EQ(b.p(12), nullptr);
    EXPECT_EQ(b.pbExclude(12), nullptr);
    EXPECT_FALSE(b.bExclude(12));

    const RfReflection recs[2] = {fullRecord(), fullRecord()};
    const bool ex[2] = {true, false};
    RfMulti c(recs, 2, ex);
    EXPECT_EQ(c.n(), 2);
    EXPECT_TRUE(c.bExclude(0));
    // Called without an index, the question is whether the whole spot is excluded. One record of
    // the two is still in use here, so the answer is false until the second is marked as well.
    EXPECT_FALSE(c.bExclude());
    *c.pbExclude(1) = true;
    EXPECT_TRUE(c.bExclude());
    c.clear();
    EXPECT_EQ(c.n(), 0);
    EXPECT_FALSE(c.bExclude(0));

    auto g = std::make_unique<RfGroup>();
    EXPECT_EQ(g->n(), 0);
    EXPECT_EQ(g->p(RF_MAXGROUPSLOTS), nullptr);
    EXPECT_NE(g->p(RF_MAXGROUPSLOTS - 1), nullptr);
    const RfMulti spots[2] = {RfMulti(recs, 1, nullptr), RfMulti(recs, 2, ex)};
    auto h = std::make_unique<RfGroup>(spots, 2);
    EXPECT_EQ(h->n(), 2);
    EXPECT_EQ(h->p(1)->n(), 2);
    *g = *h;
    EXPECT_EQ(g->n(), 2);
    EXPECT_TRUE(g->p(1)->bExclude(0));
}

// Slots are made as they are reached: every slot not yet written reads as a new spot, from a
// const group too, and a written slot keeps its spot when later ones are reached.
TEST(RfGroupSlotsTest, SlotsReadAsNewSpotsUntilWritten) {
    // The pair of records gives slot 3 something to hold. Slots around it are then read through
    // both the const and the ordinary group, because reading a slot that was never written must
    // work in both cases.
    const RfReflection recs[2] = {fullRecord(), fullRecord()};
    const bool ex[2] = {false, true};
    auto g = std::make_unique<RfGroup>();
    const RfGroup& cg = *g;
    EXPECT_EQ(cg.p(7)->n(), 0);
    EXPECT_FALSE(cg.p(7)->bExclude(1));

    *g->p(3) = RfMulti(recs, 2, ex);
    // Reaching for a far slot through the ordinary group may make new slots. The checks after it
    // show that slot 3 still has its spot and that the ones in between are empty.
    EXPECT_EQ(g->p(40)->n(), 0);
    for (int i : {0, 1, 2, 4}) EXPECT_EQ(cg.p(i)->n(), 0) << i;
    EXPECT_EQ(cg.p(3)->n(), 2);
    EXPECT_TRUE(cg.p(3)->bExclude(1));
    EXPECT_EQ(cg.m_rf[3].p(0)->fI, recs[0].fI);

    // a copy takes the first n spots and leaves the rest new
    g->m_neq = 4;
    auto h = std::make_unique<RfGroup>(*g);
    EXPECT_EQ(h->n(), 4);
    EXPECT_EQ(h->p(3)->n(), 2);
    EXPECT_EQ(h->p(5)->n(), 0);
}

// One spot can be given back to the handle, which group reading needs when it has read one too
// far. The spot is held beside the file position, so rewind() has to drop it; otherwise it would
// turn up in front of the first record of the new pass.
TEST_F(RfFileTest, PushedBackSpotComesFirstUntilRewound) {
    write("pb.raw", {fullRecord()});
    RfFile* fp = open("pb.raw", "r");
    RfReflection r;
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    const RfMulti spot(&r, 1, nullptr);
    fp->pushback(spot);
    EXPECT_TRUE(fp->m_bIsPushedBack);
    RfMulti got;
    fp->pop(&got);
    EXPECT_FALSE(fp->m_bIsPushedBack);
    EXPECT_EQ(got.n(), 1);
    EXPECT_EQ(got.p(0)->iKey, 123456789);
    fp->pushback(spot);
    EXPECT_EQ(fp->rewind(), 0);
    EXPECT_FALSE(fp->m_bIsPushedBack);
    EXPECT_EQ(fp->m_lineno, 0);
    EXPECT_EQ(fp->m_nrefls, 0);
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    EXPECT_EQ(fp->m_nrefls, 1);
    rfClose(fp);
}

// The mask knows how many of its bits are in use, nine by default for RfMask. Setting bit 9 is
// accepted, but testing it gives false, and so does a negative number. This lets callers test any
// component number without checking it first.
TEST(XCBitMask, TestsOnlyBitsInUse) {
    RfMask m;
    EXPECT_EQ(m.m_size, 9);
    m.set(0);
    m.set(8);
    m.set(9);
    EXPECT_TRUE(m.test(0));
    EXPECT_TRUE(m.test(8));
    EXPECT_FALSE(m.test(9));  // outside the bits in use
    EXPECT_FALSE(m.test(-1));
    m.reset(8);
    EXPECT_FALSE(m.test(8));
    const xrayc::XCBitMask<8> e(0x1ff);
    EXPECT_EQ(e.m_size, 8);
    EXPECT_TRUE(e.test(7));
    EXPECT_FALSE(e.test(8));
    // The second argument limits the bits in use to four, so bit 5 tests false although 0xff
    // contains it.
    EXPECT_FALSE(xrayc::XCBitMask<9>(0xff, 4).test(5));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Spots and groups

#include "crystal/symm_lib.h"

namespace {

// A record of one component with a key, status flag 3 (status bit 0x1) when asked, and
// distinct indices so that records can be told apart.
RfReflection rec(int comp, int key = 7, bool flagged = false, int h = 1) {
    RfReflection r = fullRecord();
    r.iComponentNum = comp;
    r.iKey = key;
    r.iHKLs = HKLs(h, 2, 3, 0, 0, 0);
    // The base record has flags set, and flag 3 among them is the very one the selection tests
    // reject on. Clearing first makes the flagged argument the only source of status.
    r.status.clear();
    if (flagged) r.status.set(3);
    return r;
}

// The component numbers of every spot read, and the reader's last result.
std::vector<std::vector<int>> spotsOf(const std::string& name, int maskBits, int statmask,
                                      int* last) {
    int ier;
    RfFile* fp = rfOpen(name, "", "r", &ier, false);
    std::vector<std::vector<int>> spots;
    RfMulti m;
    const RfMask mask(maskBits);
    while ((*last = rfReadMulti(fp, mask, statmask, &m)) == 0) {
        std::vector<int> comps;
        for (int i = 0; i < m.n(); ++i) {
            comps.push_back(m.p(i)->iComponentNum);
            // Spots from the reader come with no record excluded: rejected records have been taken
            // out and not just marked.
            EXPECT_FALSE(m.bExclude(i));
        }
        spots.push_back(comps);
    }
    rfClose(fp);
    return spots;
}

// The packed key of an index set, ((h + 511) << 20) + ((k + 511) << 10) + (l + 511).
int packed(int h, int k, int l) {
    // Each index gets ten bits. The offset of 511 moves the range -511 to 512 onto 0 to 1023, so
    // keys sort by h, then k, then l. For (1, 2, 3) the fields are 512, 513 and 514, which gives
    // 537396738. An index beyond the range would spill into its neighbour's bits.
    return ((h + 511) << 20) + ((k + 511) << 10) + (l + 511);
}

using Spots = std::vector<std::vector<int>>;

TEST_F(RfFileTest, SpotsAreSelectedByComponentAndStatus) {
    struct Case {
        const char* what;
        std::vector<RfReflection> recs;
        int mask, statmask;
        Spots want;
    };
    // A negative component number means that the spot goes on with the next record; the positive
    // one closes it. Mask bit n leaves out spots of component n, and bit 0 leaves out overlaps and
    // component 0. If the closing record is rejected, the one left over closes the spot and turns
    // positive, as {1} shows, but bit 0 still treats it as an overlap. If the first is rejected,
    // the rest counts as a single.
    const Case kCases[] = {
        {"components 1 2 1, bit 2", {rec(1), rec(2), rec(1)}, 1 << 2, 0, {{1}, {1}}},
        {"overlap, bit 0", {rec(-1), rec(2)}, 1, 0, {}},
        {"overlap", {rec(-1), rec(2)}, 0, 0, {{-1, 2}}},
        {"overlap, last rejected", {rec(-1), rec(2, 7, true)}, 0, 1, {{1}}},
        {"overlap, last rejected, bit 0", {rec(-1), rec(2, 7, true)}, 1, 1, {}},
        {"overlap, first rejected", {rec(-1, 7, true), rec(2)}, 0, 1, {{2}}},
        {"overlap, first rejected, bit 0", {rec(-1, 7, true), rec(2)}, 1, 1, {{2}}},
        {"rejected single in the mask", {rec(2, 7, true), rec(1)}, 1 << 2, 1, {{1}}},
        {"rejected single, next skipped", {rec(1, 7, true), rec(2)}, 1 << 2, 1, {}},
        {"component 0, bit 0", {rec(0), rec(1)}, 1, 0, {{1}}},
        {"status not in the mask", {rec(1, 7, true)}, 0, 2, {{1}}},
    };
    for (const Case& c : kCases) {
        write("spots.raw", c.recs);
        int last = 0;
        EXPECT_EQ(spotsOf("spots.raw", c.mask, c.statmask, &last), c.want) << c.what;
        EXPECT_EQ(last, -1) << c.what;
    }
}

TEST_F(RfFileTest, ASpotHoldsAtMostTwelveRecords) {
    std::vector<RfReflection> recs(12, rec(-1));
    write("twelve.raw", recs);
    int last = 0;
    // Twelve records fill a spot but none of them closes it, so the reader is still waiting for
    // the last one when the file ends. An unfinished spot is not delivered.
    EXPECT_EQ(spotsOf("twelve.raw", 0, 0, &last), Spots{});  // the end comes first
    EXPECT_EQ(last, -1);

    recs.push_back(rec(2));
    recs.push_back(rec(1));
    spit("thirteen.raw", "! head\n" + write("thirteen.raw", recs));
    int ier;
    RfFile* fp = rfOpen("thirteen.raw", "", "r", &ier, false);
    RfMulti m;
    std::string what;
    EXPECT_EQ(rfCode([&] { rfReadMulti(fp, RfMask(), 0, &m); }, &what), 3);
    EXPECT_NE(what.find("Too many components in input spot; line#,file= 14 thirteen.raw"),
              std::string::npos)
        << what;
    rfClose(fp);
}

// The writer sets the signs itself: every record it writes is negative except the last one not
// excluded. The first spot goes out as -1, 2, although the record of component 2 came in as -2 and
// the excluded third one would have closed the spot. The result is the number of records written.
TEST_F(RfFileTest, SpotWriterSignsTheRecordsNotExcluded) {
    const RfReflection recs[3] = {rec(-1), rec(-2), rec(3)};
    const bool ex[3] = {false, false, true};
    RfFile* fp = open("multi.raw", "w");
    EXPECT_EQ(rfWriteMulti(fp, RfMulti(recs, 3, ex)), 2);
    const bool all[3] = {true, true, true};
    EXPECT_EQ(rfWriteMulti(fp, RfMulti(recs, 3, all)), 0);
    EXPECT_EQ(rfWriteMulti(fp, RfMulti(recs, 3, nullptr)), 3);
    EXPECT_EQ(fp->m_nrefls, 5);
    RfMulti bad(recs, 3, nullptr);
    bad.m_rf[1].iComponentNum = 9;
    EXPECT_EQ(rfCode([&] { rfWriteMulti(fp, bad); }), 3);
    EXPECT_EQ(fp->m_nrefls, 6);  // the record before the bad one is out already
    // A count above the twelve slots is refused before anything is written, unlike the bad
    // component number above, which is found only when its record is reached.
    bad.m_ncomponents = 13;
    EXPECT_EQ(rfCode([&] { rfWriteMulti(fp, bad); }), 3);
    EXPECT_EQ(fp->m_nrefls, 6);
    rfClose(fp);
    int last = 0;
    // the unfinished spot at the end is not a spot
    EXPECT_EQ(spotsOf("multi.raw", 0, 0, &last), (Spots{{-1, 2}, {-1, -2, 3}}));
    EXPECT_EQ(last, -1);
}

class RfGroupTest : public RfFileTest {
  protected:
    static void SetUpTestSuite() {
        // This function hides the one of the base class, so it has to call it, or the tests would
        // run outside the temporary directory. The symmetry tables are shared by the whole program
        // and are set up only if they are still empty.
        RfFileTest::SetUpTestSuite();
        if (symmPg().empty()) symmInit();
    }
};

// A group is a run of consecutive spots with the same key, taken from the last record of each
// spot, the prime. The reader learns that a group is over by reading the first spot of the next
// one, which it then gives back to the handle.
TEST_F(RfGroupTest, GroupsFollowThePrimeKeyAndGiveBackTheNextSpot) {
    const int pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, fr[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    write("groups.raw", {rec(1, 5, false, 1), rec(-1, 9), rec(2, 5, false, 2), rec(1, 5, false, 3),
                         rec(1, 6, false, 4), rec(1, 8, false, 5)});
    int ier;
    RfFile* fp = rfOpen("groups.raw", "", "r", &ier, false);
    auto g = std::make_unique<RfGroup>();
    ASSERT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), 0);
    ASSERT_EQ(g->n(), 3);
    EXPECT_EQ(g->p(1)->n(), 2);  // the prime's key decides: the overlap belongs to key 5
    EXPECT_EQ(g->p(2)->p(0)->iHKLs.h(), 3);
    EXPECT_TRUE(fp->m_bIsPushedBack);
    RfMulti m;
    // The spot comes from the handle's memory and not from the file: it is the key 6 spot that
    // ended the group above. Having taken it here, the next group starts with key 8.
    ASSERT_EQ(rfReadMulti(fp, RfMask(), 0, &m), 0);
    EXPECT_EQ(m.p(0)->iKey, 6);
    ASSERT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), 0);  // the partial group at the end
    EXPECT_EQ(g->n(), 1);
    EXPECT_EQ(g->p(0)->p(0)->iKey, 8);
    EXPECT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), -1);
    rfClose(fp);
}

TEST_F(RfGroupTest, AGroupHoldsAtMost8191Spots) {
    const int pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, fr[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    auto g = std::make_unique<RfGroup>();
    for (int n : {8191, 8192}) {
        // All records have the same key, so the whole file is one group. Number 8192 is one more
        // than a group takes, which is why the message names that line.
        write("big.raw", std::vector<RfReflection>(n, rec(1, 5)));
        int ier;
        RfFile* fp = rfOpen("big.raw", "", "r", &ier, false);
        if (n == 8191) {
            EXPECT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), 0);
            EXPECT_EQ(g->n(), 8191);
            EXPECT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), -1);
        } else {
            std::string what;
            EXPECT_EQ(rfCode([&] { rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()); }, &what), 4);
            EXPECT_NE(what.find("Too many symmetry equivalents; line#,file= 8192 big.raw"),
                      std::string::npos)
                << what;
        }
        rfClose(fp);
    }
}

TEST_F(RfGroupTest, PrimesWithoutAKeyAreKeyedByTheirComponentsLaueClass) {
    // component 1 centrosymmetric, component 2 not: (-1,-2,-3) is (1,2,3)'s Friedel mate
    // under the first and unique under the second
    const int pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, fr[8] = {1, 0, 1, 1, 1, 1, 1, 1};
    RfReflection zero = rec(0, 0, false, -1), one = rec(1, -1, false, -1),
                 two = rec(2, 0, false, -1);
    RfReflection kept = rec(2, 12345, false, -1), inner = rec(-2, 0, false, -1);
    for (RfReflection* r : {&zero, &one, &two, &kept, &inner}) r->iHKLs = HKLs(-1, -2, -3, 0, 0, 0);
    RfReflection bad = rec(9, 0);
    write("keys.raw", {zero, one, two, kept, inner, two});
    int ier;
    RfFile* fp = rfOpen("keys.raw", "", "r", &ier, false);
    auto g = std::make_unique<RfGroup>();
    struct Want {
        int key, mult, n;
    };
    // A key of 0 or -1 counts as missing. Component 1 joins (-1,-2,-3) with its mate, so the key
    // is that of (1,2,3) with multiplicity -1; component 2 keeps the indices as they are, with
    // multiplicity 1. The record that came with key 12345 keeps both its key and its own
    // multiplicity.
    const Want kWant[] = {{packed(1, 2, 3), -1, 2},  // components 0 and 1 keyed alike
                          {packed(-1, -2, -3), 1, 1},
                          {12345, fullRecord().iMult, 1},
                          {packed(-1, -2, -3), 1, 1}};
    for (const Want& w : kWant) {
        ASSERT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), 0);
        ASSERT_EQ(g->n(), w.n) << w.key;
        // Looks at the last record of the last spot in the group, since the key is given to the
        // prime. For the overlap this is the second record; the check after the loop shows that
        // the first one still has key 0.
        const RfMulti& s = *g->p(w.n - 1);
        const RfReflection& prime = *s.p(s.n() - 1);
        EXPECT_EQ(prime.iKey, w.key);
        EXPECT_EQ(prime.iMult, w.mult);
    }
    // only the prime of the overlap got a key
    EXPECT_EQ(g->p(0)->p(0)->iKey, 0);
    EXPECT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), -1);
    rfClose(fp);

    write("bad.raw", {bad});
    fp = rfOpen("bad.raw", "", "r", &ier, false);
    std::string what;
    EXPECT_EQ(rfCode([&] { rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()); }, &what), 10);
    EXPECT_NE(what.find("Component number too large; line#,file= 1 bad.raw"), std::string::npos)
        << what;
    rfClose(fp);

    // indices whose keys would collide with other reflections' are refused, never keyed;
    // the edges of the range are keyed under component 2's group without inversion, and the
    // inversion of component 1 takes (512, 0, 0) out of the range
    RfReflection far = rec(2, 0), edge = rec(2, 0), mate = rec(1, 0);
    // Each index must lie between -511 and 512. This one does, but inverting it gives -512, which
    // does not, so component 1 refuses it while component 2, without inversion, would accept it.
    mate.iHKLs = HKLs(512, 0, 0, 0, 0, 0);
    far.iHKLs = HKLs(513, 0, 0, 0, 0, 0);
    edge.iHKLs = HKLs(512, -511, 0, 0, 0, 0);
    write("edge.raw", {edge});
    fp = rfOpen("edge.raw", "", "r", &ier, false);
    ASSERT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), 0);
    EXPECT_EQ(g->p(0)->p(0)->iKey, packed(512, -511, 0));
    rfClose(fp);
    // the spot read ahead is keyed too: the group before it fails with it
    write("far.raw", {edge, far});
    fp = rfOpen("far.raw", "", "r", &ier, false);
    EXPECT_EQ(rfCode([&] { rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()); }, &what), 20);
    EXPECT_NE(what.find("exceed the range of symmetry keys; line#,file= 2 far.raw"),
              std::string::npos)
        << what;
    rfClose(fp);
    write("mate.raw", {mate});
    fp = rfOpen("mate.raw", "", "r", &ier, false);
    EXPECT_EQ(rfCode([&] { rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()); }), 20);
    rfClose(fp);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sort and merge

#include <sys/resource.h>

namespace {

// Receives the report lines of the sort and match runs through collect(), the callback handed to
// rfSort. It is global and grows with every run, so a test that compares lines clears it just
// before the run it looks at.
std::vector<std::string> gLines;
int collect(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// One sample of two components, both of the monoclinic Laue class 2/m (b unique).
SampCompound monoclinic() {
    // The tables must exist before a point group can be looked up by name. The model maps both
    // components to the same sample, and the Friedel setting of 1 makes inverted indices
    // equivalent, as the sort test relies on.
    if (symmPg().empty()) symmInit();
    SampCompound s;
    s.m_iMap(0) = s.m_iMap(1) = 1;
    s.m_iComp(0) = 1;
    s.m_iComp(1) = 2;
    s.m_nTotalComponents = 2;
    s.nSamples(1);
    s.s_nComponents(0, 2);
    s.sc_nInFile(0, 0, 0);
    s.sc_nInFile(0, 1, 1);
    s.m_Sample[0].m_iPointgp = symmGetByName("2/m").m_ipointgp;
    s.m_Sample[0].m_iFriedel = 1;
    return s;
}

RfReflection obs(int comp, int h, int k, int l, int batch = 1, float z = 5.0f, float i = 100.0f) {
    // The key is 0, so a sort has to work it out from the indices; a record that came with a key
    // would hide mistakes in that step.
    RfReflection r = rec(comp, 0, false, h);
    r.iHKLs = HKLs(h, k, l, 0, 0, 0);
    r.iBatNo = batch;
    r.xyzObs[2] = z;
    r.fI = i;
    return r;
}

TEST_F(RfGroupTest, SortAndMergeStopAtALineTheReaderRefuses) {
    // a Lorentz factor that is not a number, a long line cut among full ones
    const std::string good = write("bad1.raw", {obs(1, 1, 2, 3), obs(1, 2, 2, 3), obs(1, 3, 2, 3)});
    const std::vector<int> widths = formWidths(3, 39);
    struct Case {
        std::string line2;
        int item;
    };
    const Case kCases[] = {{withItem(good.substr(256, 256), widths, 34, "nan"), 34},
                           {good.substr(256, 221) + "\n", 35}};
    const SampCompound s = monoclinic();
    for (const Case& c : kCases) {
        spit("bad1.raw", good.substr(0, 256) + c.line2 + good.substr(512));
        // Without a model rfSort merges files taken to be sorted already; with one it sorts. Both
        // read through the same reader and must pass on its refusal with the right line, item and
        // file name.
        for (const SampCompound* m : {static_cast<const SampCompound*>(nullptr), &s}) {
            std::string what;
            EXPECT_EQ(
                rfCode([&] { rfSort({"bad1"}, ".raw", "sorted.raw", "", m, collect, 0); }, &what),
                1);
            EXPECT_NE(what.find("line#,item#,file= 2," + std::to_string(c.item) + ",bad1.raw"),
                      std::string::npos)
                << what;
        }
    }
}
// Compares two records as observations of the same reflection. Frames up to two apart count as
// equal, so equality does not carry over: frames 0 and 1.5 match, 1.5 and 3 match, but 0 and 3 do
// not. That suits pairing two files, but a sort needs the strict order tested next. Intensity and
// component play no part.
TEST(RfCmp, OrdersByKeyIndicesBatchThenFrameWithinTwo) {
    struct Case {
        std::function<void(RfReflection*)> change;  // applied to the second record
        int want;
    };
    const Case kCases[] = {
        {[](RfReflection*) {}, 0},
        {[](RfReflection* r) { r->xyzObs[2] += 1.5f; }, 0},
        {[](RfReflection* r) { r->xyzObs[2] -= 1.5f; }, 0},
        {[](RfReflection* r) { r->xyzObs[2] += 2.5f; }, -1},
        {[](RfReflection* r) { r->xyzObs[2] -= 2.5f; }, 1},
        {[](RfReflection* r) { r->iKey += 1; }, -1},
        {[](RfReflection* r) { r->iHKLs.p(-1); }, 1},
        {[](RfReflection* r) { r->iBatNo += 1; }, -1},
        {[](RfReflection* r) { r->fI += 1000.0f; }, 0},
        {[](RfReflection* r) { r->iComponentNum = 5; }, 0},
    };
    for (const Case& c : kCases) {
        const RfReflection a = fullRecord();
        RfReflection b = a;
        c.change(&b);
        EXPECT_EQ(rfcmp(a, b), c.want);
        EXPECT_EQ(rfcmp(b, a), -c.want);
    }
}

TEST(RfSortCompare, OrdersSpotsByTheirPrimeRecords) {
    // The vector is a parameter and is gone when the function returns, so the spot must hold
    // copies of its records. The last argument is a null pointer, meaning that none is excluded.
    auto spot = [](std::vector<RfReflection> recs) { return RfMulti(recs.data(), recs.size(), 0); };
    const RfReflection base = obs(1, 1, 2, 3);
    auto with = [&](const std::function<void(RfReflection*)>& f) {
        RfReflection r = base;
        f(&r);
        return spot({r});
    };
    const RfMulti one = spot({base});
    // each second spot comes strictly after the first, by the first rule that differs
    const std::pair<RfMulti, RfMulti> kAfter[] = {
        {one, with([](RfReflection* r) { r->iKey = 1; })},
        {one, with([](RfReflection* r) { r->iComponentNum = -2; })},
        {one, with([](RfReflection* r) { r->iHKLs.n(1); })},
        {one, spot({obs(-2, 9, 9, 9), base})},  // an overlap after the single reflection
        {one, with([](RfReflection* r) { r->iBatNo = 2; })},
        {one, with([](RfReflection* r) { r->xyzObs[2] = 5.01f; })},
        {one, with([](RfReflection* r) { r->fI = 100.5f; })},
        {with([](RfReflection* r) { r->iComponentNum = 2; }),
         with([](RfReflection* r) { r->iComponentNum = 2, r->iHKLs.h(2); })},
    };
    for (const auto& [a, b] : kAfter) {
        EXPECT_TRUE(rfSortCompare(&a, &b, nullptr));
        EXPECT_FALSE(rfSortCompare(&b, &a, nullptr));
    }
    // component numbers compare by magnitude, other members not at all
    const RfMulti minus = with([](RfReflection* r) { r->iComponentNum = -1, r->fSigma = 7; });
    EXPECT_FALSE(rfSortCompare(&one, &minus, nullptr));
    EXPECT_FALSE(rfSortCompare(&minus, &one, nullptr));
}

TEST_F(RfGroupTest, SortKeysEquivalentsAndKeepsOverlapsWhole) {
    const SampCompound s = monoclinic();
    // (1,2,3) and (-1,2,-3) are equivalent under 2/m; (-1,-2,-3) is their Friedel mate
    write("unsorted.raw", {obs(1, 4, 0, 0), obs(1, -1, 2, -3, 2), obs(-2, 7, 7, 7), obs(2, 1, 2, 3),
                           obs(1, 1, 2, 3), obs(1, 1, 2, 3, 1, 5.0f, 50.0f), obs(1, -1, -2, -3)});
    gLines.clear();
    rfSort({"unsorted"}, ".raw", "sorted", ".raw", &s, collect, 0);
    int ier;
    RfFile* fp = rfOpen("sorted.raw", "", "r", &ier, false);
    std::vector<std::vector<int>> got;  // per spot: key, component, h, k, l, I of every record
    RfMulti m;
    while (rfReadMulti(fp, RfMask(), 0, &m) == 0) {
        std::vector<int> v;
        for (int i = 0; i < m.n(); ++i) {
            const RfReflection& r = *m.p(i);
            v.insert(v.end(), {r.iKey, r.iComponentNum, r.iHKLs.h(), r.iHKLs.k(), r.iHKLs.l(),
                               static_cast<int>(r.fI)});
        }
        got.push_back(v);
    }
    rfClose(fp);
    // the key is the packing of the largest equivalent
    const int k123 = packed(1, 2, 3), k400 = packed(4, 0, 0), k777 = packed(7, 7, 7);
    const std::vector<std::vector<int>> want = {
        {k123, 1, -1, -2, -3, 100},
        {k123, 1, -1, 2, -3, 100},
        {k123, 1, 1, 2, 3, 50},  // equal but for the intensity
        {k123, 1, 1, 2, 3, 100},
        {k777, -2, 7, 7, 7, 100, k123, 2, 1, 2, 3, 100},  // whole, after component 1
        {k400, 1, 4, 0, 0, 100},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(gLines[1], "Sorting input files:");
    EXPECT_EQ(gLines[2], std::string(14, ' ') + "1 " + "unsorted.raw");
    EXPECT_EQ(gLines[4], "Sorting to output file sorted.raw");
    // The rest of this line is not fixed by the input, so only its beginning is compared. The
    // counts below differ by one because the overlap is two components in one spot.
    EXPECT_EQ(gLines[6].rfind("Beginning sort with ", 0), 0u);
    ASSERT_EQ(gLines.size(), 9u);
    EXPECT_EQ(gLines[7], "         7 spot components in 6 spots read from file   1--unsorted.raw");
    EXPECT_EQ(gLines[8], "         7 spot components in 6 spots written to file sorted.raw");
}

// Sorting two files apart and merging them must give the same bytes as sorting them together. Many
// records here are equal in everything the order looks at, so the test holds only if equal records
// stay in input order, those of the first file first.
TEST_F(RfGroupTest, MergeOfSortedFilesEqualsOneSortOfAll) {
    const SampCompound s = monoclinic();
    std::vector<RfReflection> a, b;
    for (int i = 0; i < 40; ++i) {
        a.push_back(obs(1 + i % 2, i % 5 - 2, i % 3, 1, 1 + i % 2, 1.0f + i % 4, 10.0f));
        b.push_back(obs(1 + i % 2, i % 4 - 1, i % 3, 1, 1, 1.0f + i % 3, 10.0f + i % 2));
    }
    // The peak sum plays no part in the order but is written to the file. It numbers the records,
    // so two equal ones that changed places would show as a difference in bytes.
    for (size_t i = 0; i < a.size(); ++i) a[i].iPkSum = int(i), b[i].iPkSum = 100 + int(i);
    write("a.raw", a);
    write("b.raw", b);
    rfSort({"a"}, ".raw", "a_sorted.raw", "", &s, collect, 0);
    rfSort({"b"}, ".raw", "b_sorted.raw", "", &s, collect, 0);
    rfSort({"a", "b"}, ".raw", "both.raw", "", &s, collect, 0);
    gLines.clear();
    rfSort({"a_sorted", "b_sorted"}, ".raw", "merged", ".raw", nullptr, collect, 1);
    EXPECT_EQ(slurp("merged.raw"), slurp("both.raw"));
    const std::vector<std::string> want = {
        "",
        "Merging input files",
        "              1 a_sorted.raw",
        "              2 b_sorted.raw",
        "",
        "Merging to output file: merged.raw",
        "        40 spot components in 40 spots read from file   1--a_sorted.raw",
        "        40 spot components in 40 spots read from file   2--b_sorted.raw",
        "",
        "        80 spot components in 80 spots written to file merged.raw"};
    EXPECT_EQ(gLines, want);
}

TEST_F(RfGroupTest, MergeOfManyFilesPassesThroughIntermediateFilesAndRemovesThem) {
    // 40 inputs: 32 merged into an intermediate file, which heads the other 8
    const SampCompound s = monoclinic();
    std::vector<std::string> names;
    std::vector<RfReflection> all;
    for (int f = 0; f < 40; ++f) {
        std::vector<RfReflection> recs;
        for (int i = 0; i < 5; ++i) {
            RfReflection r = obs(1, (f + i) % 4, i % 2, 1, 1, 1.0f + i, 10.0f);
            // Gives every record of the 40 files its own number, so that records equal in the sort
            // order can still be told apart. Passing the first 32 files through an intermediate
            // file must not change the order among them.
            r.iPkSum = 100 * f + i;
            recs.push_back(r);
        }
        names.push_back("part" + std::to_string(f));
        write(names.back() + ".raw", recs);
        rfSort({names.back()}, ".raw", names.back() + "_s.raw", "", &s, collect, 0);
        names.back() += "_s";
        all.insert(all.end(), recs.begin(), recs.end());
    }
    write("whole.raw", all);
    rfSort({"whole"}, ".raw", "whole_s.raw", "", &s, collect, 0);
    gLines.clear();
    rfSort(names, ".raw", "merged40.raw", "", nullptr, collect, 0);
    EXPECT_EQ(slurp("merged40.raw"), slurp("whole_s.raw"));
    EXPECT_EQ(gLines.back(),
              "       200 spot components in 200 spots written to file merged40.raw");
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename();
        EXPECT_EQ(n.find("sortExt"), std::string::npos) << n;
        EXPECT_EQ(n.find("zentaTemp"), std::string::npos) << n;
    }
}

TEST_F(RfGroupTest, MergeRefusesAnInputAsOutputAndReportsFileErrors) {
    write("in1.raw", {obs(1, 1, 2, 3)});
    write("in2.raw", {obs(1, 1, 2, 4)});
    const std::string before = slurp("in2.raw");
    // A second name for the same file. Comparing names would not catch it, nor "./in2.raw"; the
    // check must recognise the file itself, since opening it for output would endanger an input
    // still being read.
    fs::create_hard_link("in2.raw", "alias.raw");
    for (const char* out : {"in2", "./in2.raw", "alias"}) {
        std::string what;
        EXPECT_EQ(rfCode(
                      [&] {
                          rfSort({"in1", "in2"}, ".raw", out, ".raw", nullptr, collect, 0);
                      },
                      &what),
                  21)
            << out;
        EXPECT_NE(what.find("Merge output is also one of its input files: "), std::string::npos);
    }
    EXPECT_EQ(slurp("in2.raw"), before);

    // a missing input stops the run with the library's input error naming it, in either mode
    const SampCompound model = monoclinic();
    for (const SampCompound* m : {static_cast<const SampCompound*>(nullptr), &model}) {
        try {
            rfSort({"in1", "absent"}, ".raw", "out.raw", "", m, collect, 0);
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            // This error is the bare system number, without the reflection facility in its upper
            // half, so rfCode() cannot be used and the exception is caught here directly.
            EXPECT_EQ(e.get(), ENOENT);
            EXPECT_NE(std::string(e.what()).find("Can't open sortExtMerge input file absent"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_FALSE(fs::exists("out.raw"));
    // an output that cannot be opened, in sort mode even without a spot to write: refused
    // before the sort, with its reason
    write("none.raw", {});
    const SampCompound s = monoclinic();
    for (const char* in : {"in1", "none"}) {
        try {
            rfSort({in}, ".raw", "nodir/out.raw", "", &s, collect, 0);
            ADD_FAILURE() << "no error";
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(e.get(), 2003 << 16 | 24);
            EXPECT_NE(std::string(e.what()).find(
                          "Can't open output file nodir/out.raw: No such file or directory"),
                      std::string::npos)
                << e.what();
        }
    }
    // the output's close is checked: a full device is a write error, not a finished output
    try {
        // This device accepts the open and fails every write for lack of space. Buffered output
        // notices that only when it is flushed, at the latest at the close, so ignoring the result
        // of the close would report success.
        rfSort({"in1", "in2"}, ".raw", "/dev/full", "", nullptr, collect, 0);
        ADD_FAILURE() << "no error";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("Can't write to sortExtMerge output file /dev/full"),
                  std::string::npos)
            << e.what();
    }
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> v;
    // Returns the text up to each line feed. A last piece without one is left out, so the callers'
    // line counts are counts of finished lines.
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        v.push_back(text.substr(at, nl - at));
    return v;
}

// rfMatch() takes no arguments and works on files with fixed names, which the test writes first.
// Matching pairs go to one set of files, records without a partner to another, and a table and a
// plot are made from a sample of the pairs.
TEST_F(RfFileTest, MatchingPairsRecordsWithinTwoFrames) {
    std::vector<RfReflection> first, second;
    for (int i = 0; i < 9; ++i) {
        RfReflection r = obs(1, i, 1, 2, 1, 10.0f, 100.0f * (i + 1));
        r.iKey = 1000 + i;
        r.iSTL = 2500 + i;
        r.fCorLPAF = 2.0f;
        first.push_back(r);
        RfReflection t = r;
        t.fCorLPAF = 3.0f;
        t.fI = r.fI * 0.5f;
        // Moves one observation by 1.5 frames, which still makes a pair, and another by 2.5, which
        // leaves an extra record in each file. That gives the 8 matches and one extra on either
        // side expected below.
        if (i == 3) t.xyzObs[2] += 1.5f;  // still the same observation
        if (i == 5) t.xyzObs[2] += 2.5f;  // another one
        second.push_back(t);
    }
    write("deskew05_0m.raw", first);
    write("deskew03_0m.raw", second);
    testing::internal::CaptureStdout();
    rfMatch();
    const std::vector<std::string> out = linesOf(testing::internal::GetCapturedStdout());
    const std::vector<std::string> want = {"Open FS:  0",
                                           "Open FE:  0",
                                           "Open GS:  0",
                                           "Open GE:  0",
                                           "Open XS:  0",
                                           "Open XE:  0",
                                           "Open COMBINED",
                                           "Open ER:  0",
                                           "Open SR:  0",
                                           "Open PL:  0",
                                           "MATCHES = 8;  FILE1 EXTRAS = 1;  FILE2 EXTRAS = 1"};
    ASSERT_GE(out.size(), want.size() + 3);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + want.size()), want);
    EXPECT_EQ(out[want.size() + 1], "Sorting...");
    EXPECT_EQ(out[want.size() + 2], "Writing combined output");
    EXPECT_EQ(readAll("deskew05_match.raw").size(), 8u);
    EXPECT_EQ(readAll("deskew03_extra.raw").size(), 1u);
    const std::vector<RfReflection> extra = readAll("deskew05_extra.raw");
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0].iHKLs.h(), 5);
    const std::vector<RfReflection> lp = readAll("deskew05_replace.raw");
    const std::vector<RfReflection> swapped = readAll("deskew03_replace.raw");
    ASSERT_EQ(lp.size(), 8u);
    // In the first replacement file the intensity is scaled by the second file's LP factor over
    // the first's. The second file's records keep their intensity, 50, and take over the first
    // file's factor, 2.
    EXPECT_FLOAT_EQ(lp[0].fI, 150.0f);  // 100 times 3 / 2
    EXPECT_FLOAT_EQ(swapped[0].fI, 50.0f);
    EXPECT_FLOAT_EQ(swapped[0].fCorLPAF, 2.0f);

    // every fourth pair by decreasing intensity: the 1st and the 5th of 900, 800, 700, 500,
    // 400 (1.5 frames apart), 300, 200, 100
    const std::vector<std::string> table = linesOf(slurp("deskew05_03.combined"));
    // The eight pairs are sorted by falling intensity and every fourth is taken, starting with the
    // strongest: 900, which has h = 8, and 400, which has h = 3.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0],
              "   8    1    2    1    900.000     12.500    450.000     12.500   100.25   200.50"
              "    10.00   2.000   1.500    0.95   0.2508");
    EXPECT_EQ(table[1].substr(0, 20), "   3    1    2    1 ");
    const std::vector<std::string> plot = linesOf(slurp("deskew05_03.plt"));
    // Seven header lines and one point for each of the two pairs in the table. The first point is
    // iSTL 2508 divided by 10000 against the intensity ratio 450 / 900 = 0.5.
    ASSERT_EQ(plot.size(), 9u);
    EXPECT_EQ(plot[0], "!@!XST/L");
    EXPECT_EQ(plot[6], "!@!L0.0, 0.5,0.0,1.5");
    EXPECT_EQ(plot[7], "     0.251,      0.500");

    // identical inputs: only pairs, ratios 1; the pair whose second intensity is 0.5 is in
    // the table, not in the plot
    write("deskew03_0m.raw", first);
    first[0].fI = 0.5f;
    write("deskew05_0m.raw", first);
    write("deskew03_0m.raw", first);
    testing::internal::CaptureStdout();
    rfMatch();
    const std::vector<std::string> same = linesOf(testing::internal::GetCapturedStdout());
    EXPECT_EQ(same[10], "MATCHES = 9;  FILE1 EXTRAS = 0;  FILE2 EXTRAS = 0");
    EXPECT_EQ(same[11], "I(1/2) = 1.000000   Lp(1/2) = 1.000000");
    EXPECT_TRUE(readAll("deskew05_extra.raw").empty());
    // With nine pairs the ninth is sampled too, and it is the weakest, with an intensity of 0.5.
    // It makes a third row in the table but no point in the plot, which stays at nine lines.
    EXPECT_EQ(linesOf(slurp("deskew05_03.combined")).size(), 3u);  // pairs 1, 5 and 9
    EXPECT_EQ(linesOf(slurp("deskew05_03.plt")).size(), 9u);       // the 0.5 pair is last

    // a fixed file that cannot be opened stops the run
    fs::remove("deskew03_0m.raw");
    const std::string before = slurp("deskew05_match.raw");
    testing::internal::CaptureStdout();
    std::string what;
    EXPECT_EQ(rfCode([] { rfMatch(); }, &what), 22);
    const std::vector<std::string> opened = linesOf(testing::internal::GetCapturedStdout());
    // The report stops at the second input with its error number, so no output was opened. The
    // match file still has its old bytes, which the last check confirms.
    EXPECT_EQ(opened, (std::vector<std::string>{"Open FS:  0", "Open FE:  -1"}));
    EXPECT_NE(what.find("Can't open file for matching: deskew03_0m.raw"), std::string::npos);
    EXPECT_EQ(slurp("deskew05_match.raw"), before);
}

}  // namespace
