// The record, the spot and the group (their status flags, clearing, copying and slots), the
// handle of an open file (its form by extension and first line, the target replaced only at
// the close, the records kept for a second pass, a spot pushed back), and spots and groups
// read from and written to a file.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "reflections/rf_lib.h"
#include "tests/reflections/rf_file_test_util.h"
#include "xrayc/bitmask.h"
#include "xrayc/err_lib.h"

namespace {

using namespace rfftest;

// Flags are given by their own numbers, not by their bits in the status code; the two numberings
// differ, as the table in the next test shows.
SpotStatus withFlags(std::initializer_list<int> flags) {
    SpotStatus s;
    for (int f : flags) s.set(f);
    return s;
}

TEST(SpotStatus, PacksFifteenFlagsIntoTheStatusCode) {
    // flag of each code bit, lowest bit first
    const int kFlagOfBit[15] = {3, 2, 1, 14, 16, 13, 9, 4, 8, 6, 10, 5, 0, 11, 12};
    for (int b = 0; b < 15; ++b) {
        EXPECT_EQ(withFlags({kFlagOfBit[b]}).bitmask(), 1 << b) << kFlagOfBit[b];
        // The starting flags are the three without a code bit, so a leftover could not be seen in
        // the packed value; counting the set flags does show it.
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
    for (int f : {3, 2, 1, 14, 16, 13, 9, 4, 8}) EXPECT_TRUE(s.isSet(f)) << f;
    EXPECT_EQ(s.nset(), 9);
    s.bitmask(0x7fff);
    EXPECT_EQ(s.nset(), 15);
    EXPECT_EQ(s.bitmask(), 0x7fff);
}

TEST(SpotStatus, PredicatesAllowOnlyTheirFlags) {
    struct Case {
        std::vector<int> flags;
        bool output, updating, partition, companion;
    };
    // Rows are chosen to isolate single flags. Adding 12 to {2, 13, 15} turns output and updating
    // from true to false, flag 7 alone stops output and nothing else, and 14 or 16 alone leaves
    // nothing but output.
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
        // Several predicates share one expected column, so a change to the rule of one of them
        // must either keep its partners in step or split the column here.
        EXPECT_EQ(s.isOkForPerFrameStats(), c.output) << what;
        EXPECT_EQ(s.isOkForUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForModelProfileUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForOrientationUpdating(), c.updating) << what;
        EXPECT_EQ(s.isOkForPartitionTableUpdating(), c.partition) << what;
        EXPECT_EQ(s.isOkForSplittingVectorUpdating(), c.partition) << what;
        EXPECT_EQ(s.isOkForCompanionProfileUpdating(), c.companion) << what;
    }
}

TEST(SpotStatus, InactiveNeedsBothFlagsAndMergeOrsTheFlags) {
    EXPECT_FALSE(withFlags({2}).isInactive());
    EXPECT_FALSE(withFlags({10}).isInactive());
    SpotStatus s;
    s.setInactive();
    EXPECT_TRUE(s.isInactive());
    // Flag 2 is code bit 1 and flag 10 is code bit 10, hence 0x002 + 0x400.
    EXPECT_EQ(s.bitmask(), 0x0402);
    s.merge(withFlags({5, 17}));
    // The two flags already set stay and two new ones join them. Flag 17 has to be checked by
    // flag, since the packed code cannot show it.
    EXPECT_EQ(s.nset(), 4);
    EXPECT_TRUE(s.isSet(17) && s.isSet(5));
    s.clear(2);
    EXPECT_TRUE(s.isClear(2));
    EXPECT_FALSE(s.isInactive());
    s.clear();
    EXPECT_EQ(s.nset(), 0);
    EXPECT_EQ(SpotStatus::size(), 18);
}

// Each member is first given a value other than zero, so one that clear forgets shows up. The
// members that must survive are the ones readPass below also relies on a read to leave alone, such
// as fIRaw.
TEST(RfReflection, ClearZeroesTheFileMembersAndKeepsTheWorkingValues) {
    RfReflection r;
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

TEST_F(RfFileTest, FormFollowsTheExtensionAndTheFirstLineOfAnHklFile) {
    const std::string c80(80, '1'), c255(255, '1');
    struct Case {
        const char* name;
        const char* dflt;
        const char* mode;
        std::string content;  // written first when not empty
        bool force;
        RfFileType want;
    };
    // The probed line counts as short from 28 to 99 characters and as long at 27 or 100. Comment
    // lines before it are skipped, but later records have no say: d6 stays long although its
    // second line has 80. Forcing the short form works for .hkl and not for .raw. The row that
    // reads b1._rb needs the file left by the row before it, so these two must keep their order.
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
        if (!c.content.empty()) spit(c.name, c.content);
        int ier = 99;
        RfFile* fp = rfOpen(c.name, c.dflt, c.mode, &ier, c.force);
        ASSERT_NE(fp, nullptr) << c.name;
        EXPECT_EQ(ier, 0);
        EXPECT_EQ(fp->m_type, c.want) << c.name << " " << c.mode;
        EXPECT_EQ(fp->m_lineno, 0);
        EXPECT_EQ(rfClose(fp), 0);
    }
    // The name had no extension, so the one of the default name was added to the file itself and
    // did not just decide its form.
    EXPECT_TRUE(fs::exists("plain.raw"));
}

TEST_F(RfFileTest, HklFileOfCommentsOnlyIsLongAndReadFromItsStart) {
    spit("comments.hkl", "! one\n! two\n");
    RfFile* fp = open("comments.hkl", "r");
    EXPECT_EQ(fp->m_type, RF_HKL_LONG);
    RfReflection r;
    // A result of -1 is the normal end of the file, not an error; errors are thrown.
    EXPECT_EQ(rfReadLine(fp, &r), -1);
    EXPECT_EQ(fp->m_lineno, 2);  // both comments read again after the probe
    EXPECT_EQ(fp->m_nrefls, 0);
    rfClose(fp);
}

TEST_F(RfFileTest, MissingFileGivesNoHandleAndXmlIsNeverWritten) {
    int ier = 0;
    EXPECT_EQ(rfOpen("absent.raw", "", "r", &ier, false), nullptr);
    EXPECT_EQ(ier, -1);
    EXPECT_EQ(rfOpen("nodir/out.raw", "", "w", &ier, false), nullptr);
    EXPECT_EQ(ier, -1);

    // Even "rb" is refused, so for this form the plain "r" used below is the mode that opens it.
    // The refusal comes before a file is created, which the exists check confirms.
    for (const char* mode : {"w", "rb", "a", "r+"}) {
        std::string what;
        EXPECT_EQ(rfCode([&] { rfOpen("new.y", "", mode, &ier, false); }, &what), 12) << mode;
        EXPECT_NE(what.find("Output of .y XML file is not supported"), std::string::npos);
        EXPECT_FALSE(fs::exists("new.y")) << mode;
    }
    spit("in.y", "");
    RfFile* fp = open("in.y", "r");
    // A handle opened for reading does not get around the rule, because the write itself throws
    // the same code 12.
    EXPECT_EQ(rfCode([&] { rfWrite(fp, fullRecord(), 0); }), 12);
    rfClose(fp);
}

// A target the close could not put in place is refused by the open, for every form, before
// anything is written, and nothing is left behind.
TEST_F(RfFileTest, ATargetThatCannotBeMadeGivesNoHandle) {
    fs::create_directory("made");
    fs::create_directories("adir.raw/inner");
    spit("made/plain", "a file");
    // In turn: a directory that does not exist, a plain file used as a directory, a name longer
    // than the 255 bytes file systems commonly allow, and a name that belongs to a directory.
    const std::string kTargets[] = {"made/missing/out", "made/plain/out",
                                    "made/" + std::string(260, 'n'), "adir"};
    for (const std::string& t : kTargets)
        for (const char* ext : {".raw", "._rb", ".hkl", ".ram"}) {
            // Only adir.raw exists as a directory. With another extension the target would be free
            // and the open would rightly succeed.
            if (t == "adir" && std::string(ext) != ".raw") continue;
            int ier = 0;
            EXPECT_EQ(rfOpen(t + ext, "", "w", &ier, false), nullptr) << t.substr(0, 20) << ext;
            EXPECT_EQ(ier, -1);
        }
    // Together with the count on the next line this shows that plain is the sole entry, so no
    // temporary was left in the target's directory.
    EXPECT_EQ(fs::directory_iterator("made")->path().filename(), "plain");
    EXPECT_EQ(std::distance(fs::directory_iterator("made"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_directory("adir.raw/inner"));
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("zentaTemp"), std::string::npos) << e.path();
}

TEST_F(RfFileTest, WrittenFileReplacesItsTargetOnlyAtClose) {
    spit("whole.raw", "old\n");
    RfFile* fp = open("whole.raw", "w");
    rfWrite(fp, fullRecord(), 0);
    // The record has been handed to the handle, but the target keeps its old content until rfClose
    // puts the new file in place.
    EXPECT_EQ(slurp("whole.raw"), "old\n");
    EXPECT_EQ(rfClose(fp), 0);
    EXPECT_EQ(slurp("whole.raw").size(), 256u);

    // a handle dropped without rfClose leaves the target and no temporary behind
    const auto before = std::distance(fs::directory_iterator("."), fs::directory_iterator());
    fp = open("whole.raw", "w");
    rfWrite(fp, fullRecord(), 0);
    // Destroying the handle discards the output; the 256 bytes found afterwards are those of the
    // earlier close.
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
    // The record of 256 bytes already there is kept and a second one follows it: 256 + 256 = 512.
    EXPECT_EQ(slurp("whole.raw").size(), 512u);
}
// Every member of a record and the handle's counters after one read, as text.
std::string readState(int rc, const RfReflection& r, const RfFile* fp) {
    std::ostringstream o;
    // Hexadecimal floats print the exact value, so equal text means equal numbers; the default six
    // digits could hide a small difference between a replayed and a parsed record.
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
    // One record serves all the reads, so whatever a read does not set is carried along and
    // becomes part of the compared text.
    RfReflection r;
    for (int i = 0; i < reads; ++i) {
        // The marks change with each read. With mark 200 the fourth read starts from fIRaw 203,
        // iOvStrength 197 and fHKL[0] 403, so a replay that brought back old working values would
        // not match.
        r.fIRaw = static_cast<float>(mark + i);  // no read sets it
        r.iOvStrength = mark - i;
        r.fHKL[0] = static_cast<float>(mark * 2 + i);  // the short form clears it
        const int rc = rfReadLine(fp, &r);
        out.push_back(readState(rc, r, fp));
    }
    return out;
}

TEST_F(RfFileTest, KeptPassesReplayEveryReadAsTheTextGaveIt) {
    RfReflection b = fullRecord();
    b.iHKLs = HKLs(-9, 12, 0, 0, 0, 0);
    b.fI = -0.05f;
    b.iComponentNum = 1;
    // write returns the text it put in the file, which lets the cases below join whole records
    // with comment lines.
    const std::string la = write("ka.raw", {fullRecord(), b});
    const std::string sa = write("ka.hkl", {fullRecord(), b}, 0, true);
    const std::string ma = write("ka.ram", {fullRecord(true), b});
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text has four records around an interruption, and eight reads go past the end, so
    // repeated results at the end of the file are compared as well.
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
        const std::vector<std::string> want = readPass(plain, 8);
        ASSERT_EQ(plain->rewind(), 0);
        // The second pass uses other marks, which gives the expected result for a replay into a
        // record whose working values differ from those of the kept pass.
        const std::vector<std::string> want2 = readPass(plain, 8, 200);
        rfClose(plain);

        RfFile* fp = open(c.name, "r");
        // Without this call, as with the plain handle above, a pass after rewind reads the text
        // again.
        fp->keepRecords();
        readPass(fp, 2);  // a pass cut short is kept afresh from the start
        ASSERT_EQ(fp->rewind(), 0);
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
    // Eight characters are replaced by eight, so the line keeps its length and the unreadable
    // number is the sole fault.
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
TEST(RfMulti, CopiesAtMostTwelveRecordsAndGuardsItsSlots) {
    RfMulti a;
    EXPECT_EQ(a.n(), 0);
    for (int i = 0; i < RF_MAXSPOTCOMP; ++i) a.m_rf[i].iHKLs.h(i + 1);
    a.m_exclude[11] = true;
    // The count can be set to any value from outside, so copying has to bound it: 15 becomes 12,
    // and -3 below becomes 0.
    a.m_ncomponents = 15;
    RfMulti b(a);
    EXPECT_EQ(b.n(), 12);
    EXPECT_EQ(b.p(11)->iHKLs.h(), 12);
    EXPECT_TRUE(b.bExclude(11));
    a.m_ncomponents = -3;
    b = a;
    EXPECT_EQ(b.n(), 0);
    // An index out of range gives a null pointer from p and pbExclude, and plain false from
    // bExclude, so callers of the first two must check.
    EXPECT_EQ(b.p(-1), nullptr);
    EXPECT_EQ(b.p(12), nullptr);
    EXPECT_EQ(b.pbExclude(12), nullptr);
    EXPECT_FALSE(b.bExclude(12));

    const RfReflection recs[2] = {fullRecord(), fullRecord()};
    const bool ex[2] = {true, false};
    RfMulti c(recs, 2, ex);
    EXPECT_EQ(c.n(), 2);
    EXPECT_TRUE(c.bExclude(0));
    // Without an index the answer concerns the spot as a whole: false while one of its two records
    // is still in use, true once both are excluded.
    EXPECT_FALSE(c.bExclude());
    *c.pbExclude(1) = true;
    EXPECT_TRUE(c.bExclude());
    c.clear();
    EXPECT_EQ(c.n(), 0);
    // clear also resets the exclusion marks; otherwise they would apply to the next records put
    // into the same slots.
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
    const RfReflection recs[2] = {fullRecord(), fullRecord()};
    const bool ex[2] = {false, true};
    auto g = std::make_unique<RfGroup>();
    // Reading through the const reference has to work for slots that nothing has reached yet,
    // since a const group cannot be expected to change for its reader.
    const RfGroup& cg = *g;
    EXPECT_EQ(cg.p(7)->n(), 0);
    EXPECT_FALSE(cg.p(7)->bExclude(1));

    *g->p(3) = RfMulti(recs, 2, ex);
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

TEST_F(RfFileTest, PushedBackSpotComesFirstUntilRewound) {
    write("pb.raw", {fullRecord()});
    RfFile* fp = open("pb.raw", "r");
    RfReflection r;
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    const RfMulti spot(&r, 1, nullptr);
    // The handle holds the spot until pop hands it out and clears the flag; the file position is
    // not involved.
    fp->pushback(spot);
    EXPECT_TRUE(fp->m_bIsPushedBack);
    RfMulti got;
    fp->pop(&got);
    EXPECT_FALSE(fp->m_bIsPushedBack);
    EXPECT_EQ(got.n(), 1);
    EXPECT_EQ(got.p(0)->iKey, 123456789);
    // This spot is never popped. rewind has to drop it, or the next pass would begin with a spot
    // from the old position before the first record.
    fp->pushback(spot);
    EXPECT_EQ(fp->rewind(), 0);
    EXPECT_FALSE(fp->m_bIsPushedBack);
    EXPECT_EQ(fp->m_lineno, 0);
    EXPECT_EQ(fp->m_nrefls, 0);
    EXPECT_EQ(rfReadLine(fp, &r), 0);
    EXPECT_EQ(fp->m_nrefls, 1);
    rfClose(fp);
}

TEST(XCBitMask, TestsOnlyBitsInUse) {
    RfMask m;
    EXPECT_EQ(m.m_size, 9);
    m.set(0);
    m.set(8);
    // Bit 9 is one past the nine in use, numbered 0 to 8. Setting it is accepted, but test must
    // not report it.
    m.set(9);
    EXPECT_TRUE(m.test(0));
    EXPECT_TRUE(m.test(8));
    EXPECT_FALSE(m.test(9));  // outside the bits in use
    EXPECT_FALSE(m.test(-1));
    m.reset(8);
    EXPECT_FALSE(m.test(8));
    // The value has nine bits set and the mask has eight in use, so bit 8 is given and still tests
    // false.
    const xrayc::XCBitMask<8> e(0x1ff);
    EXPECT_EQ(e.m_size, 8);
    EXPECT_TRUE(e.test(7));
    EXPECT_FALSE(e.test(8));
    // The second argument narrows the bits in use to four: bit 5 is set in 0xff but lies outside
    // them.
    EXPECT_FALSE(xrayc::XCBitMask<9>(0xff, 4).test(5));
}
// ---------------------------------------------------------------------------------------------
// Spots and groups

// The component numbers of every spot read, and the reader's last result.
std::vector<std::vector<int>> spotsOf(const std::string& name, int maskBits, int statmask,
                                      int* last) {
    int ier;
    RfFile* fp = rfOpen(name, "", "r", &ier, false);
    std::vector<std::vector<int>> spots;
    RfMulti m;
    const RfMask mask(maskBits);
    // Any result but 0 ends the loop and stays in *last, so the caller can tell a normal end (-1)
    // from a stop for another reason.
    while ((*last = rfReadMulti(fp, mask, statmask, &m)) == 0) {
        std::vector<int> comps;
        for (int i = 0; i < m.n(); ++i) {
            comps.push_back(m.p(i)->iComponentNum);
            EXPECT_FALSE(m.bExclude(i));
        }
        spots.push_back(comps);
    }
    rfClose(fp);
    return spots;
}
using Spots = std::vector<std::vector<int>>;

TEST_F(RfFileTest, SpotsAreSelectedByComponentAndStatus) {
    struct Case {
        const char* what;
        std::vector<RfReflection> recs;
        int mask, statmask;
        Spots want;
    };
    // A negative component means that more records of the same spot follow. Mask bit 2 refuses
    // component 2, and bit 0 refuses overlaps and component 0. When statmask rejects the last
    // record of {-1, 2}, the rest comes back as {1}, its sign turned because it now ends the spot;
    // with bit 0 set it is still refused as part of an overlap. If the first record is rejected
    // instead, {2} passes even with bit 0.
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
    // Twelve negative components announce a record that never comes, so the spot is unfinished at
    // the end of the file and is not delivered. Twelve records by themselves are not too many.
    std::vector<RfReflection> recs(12, rec(-1));
    write("twelve.raw", recs);
    int last = 0;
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

TEST_F(RfFileTest, SpotWriterSignsTheRecordsNotExcluded) {
    const RfReflection recs[3] = {rec(-1), rec(-2), rec(3)};
    // With the third record excluded, component 2 becomes the last one written and has to turn
    // positive: -1, -2, 3 goes out as -1, 2. The sign in the file follows what is written, not
    // what the spot holds.
    const bool ex[3] = {false, false, true};
    RfFile* fp = open("multi.raw", "w");
    EXPECT_EQ(rfWriteMulti(fp, RfMulti(recs, 3, ex)), 2);
    const bool all[3] = {true, true, true};
    EXPECT_EQ(rfWriteMulti(fp, RfMulti(recs, 3, all)), 0);
    EXPECT_EQ(rfWriteMulti(fp, RfMulti(recs, 3, nullptr)), 3);
    // The three calls wrote 2, 0 and 3 records, and the count includes nothing for the excluded
    // ones.
    EXPECT_EQ(fp->m_nrefls, 5);
    RfMulti bad(recs, 3, nullptr);
    bad.m_rf[1].iComponentNum = 9;
    EXPECT_EQ(rfCode([&] { rfWriteMulti(fp, bad); }), 3);
    EXPECT_EQ(fp->m_nrefls, 6);  // the record before the bad one is out already
    // A count above twelve is refused before any record goes out, so m_nrefls stays at 6, unlike
    // the bad component above, which is met halfway.
    bad.m_ncomponents = 13;
    EXPECT_EQ(rfCode([&] { rfWriteMulti(fp, bad); }), 3);
    EXPECT_EQ(fp->m_nrefls, 6);
    rfClose(fp);
    int last = 0;
    // the unfinished spot at the end is not a spot
    EXPECT_EQ(spotsOf("multi.raw", 0, 0, &last), (Spots{{-1, 2}, {-1, -2, 3}}));
    EXPECT_EQ(last, -1);
}
TEST_F(RfGroupTest, GroupsFollowThePrimeKeyAndGiveBackTheNextSpot) {
    const int pg[8] = {1, 1, 1, 1, 1, 1, 1, 1}, fr[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // The last record of a spot is its prime. The spots therefore have the keys 5, 5, 5, 6 and 8:
    // the second is an overlap whose first record has key 9 but whose prime has key 5.
    write("groups.raw", {rec(1, 5, false, 1), rec(-1, 9), rec(2, 5, false, 2), rec(1, 5, false, 3),
                         rec(1, 6, false, 4), rec(1, 8, false, 5)});
    int ier;
    RfFile* fp = rfOpen("groups.raw", "", "r", &ier, false);
    auto g = std::make_unique<RfGroup>();
    ASSERT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), 0);
    ASSERT_EQ(g->n(), 3);
    EXPECT_EQ(g->p(1)->n(), 2);  // the prime's key decides: the overlap belongs to key 5
    EXPECT_EQ(g->p(2)->p(0)->iHKLs.h(), 3);
    // A group ends when a spot with another key has been read, so that spot, here key 6, must go
    // back to the handle or it would be lost.
    EXPECT_TRUE(fp->m_bIsPushedBack);
    RfMulti m;
    // The single-spot reader takes the pushed-back spot as well, so the two readers can be mixed
    // on one handle.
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
        // All records share key 5, so nothing but the end of the file or the limit can close the
        // group.
        write("big.raw", std::vector<RfReflection>(n, rec(1, 5)));
        int ier;
        RfFile* fp = rfOpen("big.raw", "", "r", &ier, false);
        if (n == 8191) {
            EXPECT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), 0);
            EXPECT_EQ(g->n(), 8191);
            EXPECT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), -1);
        } else {
            // The failing read is of record 8192, one more than a group may hold, and with no
            // comment lines in the file its line number is the same.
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
    // Both 0 and -1 stand for a missing key here, while kept arrives with a key of its own that
    // must survive together with its multiplicity.
    RfReflection zero = rec(0, 0, false, -1), one = rec(1, -1, false, -1),
                 two = rec(2, 0, false, -1);
    RfReflection kept = rec(2, 12345, false, -1), inner = rec(-2, 0, false, -1);
    for (RfReflection* r : {&zero, &one, &two, &kept, &inner}) r->iHKLs = HKLs(-1, -2, -3, 0, 0, 0);
    RfReflection bad = rec(9, 0);
    // Neighbouring spots must end up with different keys to be separate groups. kept stands
    // between the two spots keyed (-1, -2, -3), which would otherwise merge into one.
    write("keys.raw", {zero, one, two, kept, inner, two});
    int ier;
    RfFile* fp = rfOpen("keys.raw", "", "r", &ier, false);
    auto g = std::make_unique<RfGroup>();
    struct Want {
        int key, mult, n;
    };
    // A mult of -1 marks a record reached through inversion: (-1, -2, -3) becomes (1, 2, 3) under
    // component 1. Under component 2 the indices stay as they are and mult is 1.
    const Want kWant[] = {{packed(1, 2, 3), -1, 2},  // components 0 and 1 keyed alike
                          {packed(-1, -2, -3), 1, 1},
                          {12345, fullRecord().iMult, 1},
                          {packed(-1, -2, -3), 1, 1}};
    for (const Want& w : kWant) {
        ASSERT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), 0);
        ASSERT_EQ(g->n(), w.n) << w.key;
        // Checks the last spot of the group and, in it, the last record, which is the prime. In
        // the first group this is the record of component 1, in the fourth the second half of the
        // overlap.
        const RfMulti& s = *g->p(w.n - 1);
        const RfReflection& prime = *s.p(s.n() - 1);
        EXPECT_EQ(prime.iKey, w.key);
        EXPECT_EQ(prime.iMult, w.mult);
    }
    // only the prime of the overlap got a key
    EXPECT_EQ(g->p(0)->p(0)->iKey, 0);
    EXPECT_EQ(rfReadGroup(fp, RfMask(), 0, pg, fr, g.get()), -1);
    rfClose(fp);

    // The arrays have eight entries, one for each component, so component 9 has to be refused
    // before it is used as an index.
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
    // Component 1 has inversion, and its mate of 512 is -512, one below the lowest accepted index
    // of -511.
    mate.iHKLs = HKLs(512, 0, 0, 0, 0, 0);
    far.iHKLs = HKLs(513, 0, 0, 0, 0, 0);
    edge.iHKLs = HKLs(512, -511, 0, 0, 0, 0);
    write("edge.raw", {edge});
    fp = rfOpen("edge.raw", "", "r", &ier, false);
    // Both ends of the range are met in one record, 512 in h and -511 in k, and have to pass
    // without an error.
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
