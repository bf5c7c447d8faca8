// Records of integrated spots: corrections, record building and their writing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "engine/int_lib.h"
#include "engine/ints_lib.h"
#include "geometry/geo_lib.h"
#include "reflections/rf_lib.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_gen.h"
#include "xrayc/fil_lib.h"
#include "xrayc/frm_lib.h"

namespace {

// Grows in call order through keepWarning and is emptied by IntsOutput::SetUp, so a test sees only
// the warnings of its own calls.
std::vector<std::string> gWarnings;
// Stored as the level, then "|" when bEOW is true or "+" when it is false, then the text. A level
// 2 call with bEOW true and "WARNING: x" is kept as "2|WARNING: x", which is the form the tests
// compare against.
int keepWarning(int level, bool bEOW, const std::string& s) {
    gWarnings.push_back(std::to_string(level) + (bEOW ? "|" : "+") + s);
    return 0;
}

// The warnings other than the direction-cosine check's (the fixtures' cosines are made up).
std::vector<std::string> notDCos() {
    std::vector<std::string> v;
    for (const std::string& w : gWarnings)
        if (w.find("bad direction cosines") == std::string::npos) v.push_back(w);
    return v;
}

// Reads until rfReadLine returns something other than 0, so the end of the file and a read error
// both simply end the list. A file that cannot be opened gives a test failure as well as an empty
// list, which lets callers treat an empty result as "opened, but without records".
std::vector<RfReflection> readAll(const std::string& name) {
    int ier = 0;
    RfFile* f = rfOpen(name, "", "r", &ier);
    EXPECT_NE(f, nullptr) << name;
    std::vector<RfReflection> v;
    if (f == nullptr) return v;
    RfReflection r;
    while (rfReadLine(f, &r) == 0) v.push_back(r);
    rfClose(f);
    return v;
}

// The synthetic twin's crystal and detector: two components of one sample.
class IntsOutput : public ::testing::Test {
  protected:
    // The derived fixtures inherit this, and GoogleTest runs it once for each suite, so directory
    // and plan are made anew for IntsRecords and IntsWrite. The temporary directory is entered
    // first because the tests name their files relative to the current one.
    static void SetUpTestSuite() {
        dir = enterTempDir("ints_output_test", &old);
        symmInit();
        opt.size = 512;
        opt.twin = true;
        plan = new GenPlan(genPlan(opt));
    }
    static void TearDownTestSuite() {
        delete plan;
        plan = nullptr;
        leaveTempDir(old, dir);
    }
    // Runs before each test. The plan returned by genPlan is dropped here, since the suite's own
    // copy is already in place and only the settings it leaves behind are wanted.
    void SetUp() override {
        genPlan(opt);  // the process-wide frame and coordinate settings
        makeSample(&samp, {1, 1});
        phys.m_fPixPerCm = 81.92f;
        phys.m_fCmToGrid = 0.0f;
        phys.setUpMosaic(1, 1, opt.size, opt.size, nullptr, nullptr);
        sangs = SangAngles{0, 10, 0, 0, false, {0, 10, 0, 0}};
        // The rotation axis is computed in double, while the correction routines take a float
        // vector, hence the element-wise copy.
        xrayc::DVector a(3, 0);
        sangComputeRotationAxis(sangs, &a);
        for (int i = 0; i < 3; ++i) axis.az(i) = static_cast<float>(a.az(i));
        gWarnings.clear();
        // Both switches live in the library and outlast a test. Without this reset, the test that
        // turns them on would change the intensities and background sums of those that follow.
        intSetHKLF5BatchNumber(false);
        intSetReduceBGSum(false);
    }

    // Builds a sample with one file component per entry of imap. The entry's magnitude is the
    // sample number counted from 1, and a negative sign makes that sample unwanted: {1, 1} is two
    // components of one sample, while {1, -2} puts the second component into an unwanted sample 2.
    static void makeSample(SampCompound* s, std::vector<int> imap) {
        const int n = static_cast<int>(imap.size());
        const double dpix =
            xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan->distCm)));
        const double beam[2] = {plan->beamX, plan->beamY};
        std::vector<double> ort, det(6 * n, 0.0), zeros(4 * n, 0.0), tr(3 * n, 0.0);
        // Each component takes nine elements, one 3 by 3 orientation matrix. The index is wrapped
        // because the twin plan is used for two orientations, so components 0 and 2 would share
        // one.
        for (int c = 0; c < n; ++c) ort.insert(ort.end(), plan->ort[c % 2], plan->ort[c % 2] + 9);
        const int latt[2] = {0, 0}, pg[2] = {1, 1}, crysys[2] = {5, 5}, mask[2] = {0, 0};
        s->init(n, dpix, 0.71073, 0.70930, 0.71359, 2.0, beam, ort.data(), det.data(), zeros.data(),
                tr.data(), imap.data(), latt, pg, crysys, mask, nullptr, nullptr);
    }

    // A reflection of file component c predicted at the frame's angles.
    HKLSetEntry predicted(int c, int h, int k, int l, xrayc::DVector* v0) {
        const Orientation& ori = samp.f_ori(c);
        const xrayc::DVector hkl(3, 0, double(h), double(k), double(l));
        v0->resize(3, 0);
        // Orientation matrix times indices gives the reciprocal-lattice vector before any rotation
        // of the sample. Its length does not depend on the rotation, so callers can later derive
        // the resolution straight from v0.
        for (int i = 0; i < 3; ++i) {
            double s = 0;
            for (int j = 0; j < 3; ++j) s += ori.ort().az(i, j) * hkl.az(j);
            v0->az(i) = s;
        }
        xrayc::FVector dl(3, 0);
        CoordXYGeo geo;
        CoordXYRaw raw;
        float rot1 = 0;
        // The result is checked with EXPECT because a fatal assertion cannot be used in a function
        // that returns a value. The angles are the frame's own, so rot1 is where the reflection is
        // predicted relative to this setting.
        EXPECT_EQ(intsPredictSpot(*v0, &ori, sangs, false, &dl, &geo, &raw, &rot1), 0);
        return HKLSetEntry(HKLKey(h, k, l, 0, 0, 0), raw, rot1, c, 0.0f, 0);
    }

    // A prediction that reaches the detector: the first generated spot of component c + 1.
    HKLSetEntry spotOf(int c, xrayc::DVector* v0) {
        // The plan counts components from 1 and the sample from 0, hence c + 1 here and c in the
        // call. If the plan has no such spot, the test is marked as failed and goes on with a
        // default entry.
        for (const GenSpot& s : plan->spots)
            if (s.comp == c + 1) return predicted(c, s.h, s.k, s.l, v0);
        ADD_FAILURE() << "no spot of component " << c + 1;
        return HKLSetEntry();
    }

    static std::filesystem::path dir, old;
    static GenOptions opt;
    // Owned by the suite: allocated in SetUpTestSuite, deleted in TearDownTestSuite and read by
    // the tests in between.
    static GenPlan* plan;
    SampCompound samp;
    PhysChar phys{xrayc::FRM_MIRAL};
    SangAngles sangs{};
    xrayc::FVector axis{3, 0};
};
std::filesystem::path IntsOutput::dir, IntsOutput::old;
GenOptions IntsOutput::opt;
GenPlan* IntsOutput::plan = nullptr;

// ============================================================ corrections

TEST(IntsApplySpotCorrections, ScalesIntensityAndPropagatesEveryVarianceTerm) {
    // Inputs first, then the wanted intensity and variance. In the rows below the variance is
    // first multiplied by 2.25, even where esd is 1.
    struct Case {
        float machine, esd, lpaf, varlpaf, vnorm, fi, vi, wantI, wantV;
    };
    const Case kCases[] = {
        // 2.25 * 100 + (0.01 * 1000)^2 = 325; * 1.5^2 = 731.25; * 2^2 = 2925
        {0.01f, 1.5f, 2.0f, 0.0f, 1.0f, 1000, 100, 2000, 2925},
        // the correction's own variance: + 1000^2 * 0.001; then the frame factor squared
        {0.0f, 1.0f, 1.0f, 0.001f, 2.0f, 1000, 100, 2000, (225 + 1000) * 4},
        // a negative intensity adds no machine error
        {0.5f, 1.0f, 1.0f, 0.0f, 1.0f, -10, 4, -10, 9},
    };
    // Second row: 2.25 * 100 = 225, plus 1000^2 * 0.001 = 1000, gives 1225, and the frame factor 2
    // squared makes it 4900. Third row: 2.25 * 4 = 9; had the machine error counted, (0.5 * 10)^2
    // = 25 would have been added and the result would be 34.
    for (const Case& c : kCases) {
        IntInOpt in;
        in.fMachineErr = c.machine;
        in.fEsdScale = c.esd;
        LpCor lp{};
        lp.fLpAF = c.lpaf;
        lp.fVarLpAF = c.varlpaf;
        // Intensity and variance are changed in place, so each case works on copies and keeps its
        // inputs for the failure message.
        float fi = c.fi, vi = c.vi;
        intsApplySpotCorrections(in, lp, c.vnorm, &fi, &vi);
        EXPECT_FLOAT_EQ(fi, c.wantI) << c.fi;
        EXPECT_FLOAT_EQ(vi, c.wantV) << c.fi;
    }
}

TEST_F(IntsOutput, CorrectionsAtTheCentroidAndPerMember) {
    xrayc::DVector v0[RF_MAXSPOTCOMP];
    HKLSetEntry e = spotOf(0, &v0[0]);
    // a frame of distinct rows and columns, so that the two slopes cannot swap
    const int nrows = 512, ncols = 1024;
    // The centroid is moved off the prediction on purpose. If the two coincided, the test could
    // not tell whether the corrections and the geometric position were taken at the observed or at
    // the predicted place.
    const xrayc::FVector cen(3, 0, e.xpred() + 0.3f, e.ypred() - 0.2f, e.rpred() + 0.01f);
    LpCor lp{};
    xrayc::FVector cosI[RF_MAXSPOTCOMP], cosD[RF_MAXSPOTCOMP];
    CoordXYGeo geo[RF_MAXSPOTCOMP];
    double stl[RF_MAXSPOTCOMP], res[RF_MAXSPOTCOMP];
    // Every possible member gets room for three cosines before the call, not just the single
    // member of this chain.
    for (int j = 0; j < RF_MAXSPOTCOMP; ++j) cosI[j].resize(3, 0), cosD[j].resize(3, 0);
    ASSERT_EQ(intsComputeSpotCorrections(cen, &e, nrows, ncols, phys, samp, sangs, axis, v0, &lp,
                                         cosI, cosD, geo, stl, res),
              0);

    // the factors at the centroid with the spot's own indices; the slope by finite differences
    const CoordXYGeo c(CoordXYRaw(cen.az(0), cen.az(1)));
    const Orientation& ori = samp.f_ori(0);
    // Evaluates the combined factor at an offset from the centroid. The result is widened to
    // double so that the small differences between neighbouring points are not rounded again when
    // they are subtracted.
    auto L = [&](float dx, float dy) {
        LpCor l{};
        geoXYToLp(CoordXYGeo(c.m_x + dx, c.m_y + dy), ori, sangs, axis, phys, nrows, ncols, &l,
                  nullptr, nullptr, e.m_key.h(), e.m_key.k(), e.m_key.l());
        return static_cast<double>(l.fLpAF);
    };
    const double l0 = L(0, 0);
    // Forward differences over half a unit in the geometric coordinates, one axis at a time.
    const double dLdx = (L(0.5f, 0) - l0) / 0.5, dLdy = (L(0, 0.5f) - l0) / 0.5;
    // The column count scales the x slope and the row count the y slope: 1024 / 2560 = 0.4 and 512
    // / 2560 = 0.2. Exchanging them would change the sum unless both slopes had the same size.
    const double want = std::pow(dLdx * ncols / 2560, 2) + std::pow(dLdy * nrows / 2560, 2);
    EXPECT_FLOAT_EQ(lp.fLpAF, static_cast<float>(l0));
    // The small absolute part keeps the tolerance above zero even for a vanishing slope. That
    // degenerate case is then excluded by the next check, which wants a real variance.
    EXPECT_NEAR(lp.fVarLpAF, want, 1e-6 * want + 1e-20);
    EXPECT_GT(lp.fVarLpAF, 0.0f);
    // one member: the geometric position is the centroid's
    EXPECT_FLOAT_EQ(geo[0].m_x, c.m_x);
    EXPECT_FLOAT_EQ(geo[0].m_y, c.m_y);
    // For a reciprocal vector of length len, Bragg's law gives sin(theta)/lambda = len / 2 and a
    // spacing of 1 / len. A vector of length 0.5 therefore means 0.25 and a resolution of 2.
    const double len = std::sqrt(v0[0].az(0) * v0[0].az(0) + v0[0].az(1) * v0[0].az(1) +
                                 v0[0].az(2) * v0[0].az(2));
    EXPECT_DOUBLE_EQ(stl[0], 0.5 * len);
    EXPECT_DOUBLE_EQ(res[0], 1.0 / len);

    // the member's direction cosines belong to its indices
    RfReflection r;
    r.iHKLs = HKLs(e.m_key.h(), e.m_key.k(), e.m_key.l(), 0, 0, 0);
    for (int i = 0; i < 3; ++i) r.cosI[i] = cosI[0].az(i), r.cosD[i] = cosD[0].az(i);
    // The untouched cosines must pass first. Only then does the warning after the change below
    // show that the check reacts to the cosines and not to something else in the record.
    intsDCosCheck(r, samp, ori, keepWarning);
    EXPECT_TRUE(gWarnings.empty());
    r.cosD[0] += 0.2f;
    intsDCosCheck(r, samp, ori, keepWarning);
    ASSERT_EQ(gWarnings.size(), 1u);
    // Level 2 and "|" come from keepWarning. Only the beginning and the closing newline are
    // compared, which leaves the wording after the indices free.
    const std::string prefix = "2|WARNING: bad direction cosines for HKL, MNP " +
                               std::to_string(e.m_key.h()) + " " + std::to_string(e.m_key.k()) +
                               " " + std::to_string(e.m_key.l()) + ", 0 0 0, ";
    EXPECT_EQ(gWarnings[0].rfind(prefix, 0), 0u) << gWarnings[0];
    EXPECT_EQ(gWarnings[0].back(), '\n');
}

TEST_F(IntsOutput, ChainMembersGetTheirOwnPositionsAndResolution) {
    // Indexed by position in the chain and not by component: v0[0] belongs to the head, which is
    // component 1, and v0[1] to component 0.
    xrayc::DVector v0[RF_MAXSPOTCOMP];
    HKLSetEntry a = spotOf(1, &v0[0]);
    HKLSetEntry b = spotOf(0, &v0[1]);
    // Makes a the head and b its successor; the arrays filled below follow this order.
    a.linkTo(b);
    const xrayc::FVector cen(3, 0, a.xpred(), a.ypred(), a.rpred());
    LpCor lp{};
    xrayc::FVector cosI[RF_MAXSPOTCOMP], cosD[RF_MAXSPOTCOMP];
    CoordXYGeo geo[RF_MAXSPOTCOMP];
    double stl[RF_MAXSPOTCOMP], res[RF_MAXSPOTCOMP];
    for (int j = 0; j < RF_MAXSPOTCOMP; ++j) cosI[j].resize(3, 0), cosD[j].resize(3, 0);
    // entered through the second member: the walk starts at the head all the same
    intsComputeSpotCorrections(cen, &b, 512, 512, phys, samp, sangs, axis, v0, &lp, cosI, cosD, geo,
                               stl, res);
    const HKLSetEntry* m[2] = {&a, &b};
    // With two members, each geometric position comes from that member's own prediction. This
    // differs from the single-member case above, where the observed centroid is used.
    for (int j = 0; j < 2; ++j) {
        const CoordXYGeo g(m[j]->xypred());
        EXPECT_FLOAT_EQ(geo[j].m_x, g.m_x) << j;
        EXPECT_FLOAT_EQ(geo[j].m_y, g.m_y) << j;
        const double len = std::sqrt(v0[j].az(0) * v0[j].az(0) + v0[j].az(1) * v0[j].az(1) +
                                     v0[j].az(2) * v0[j].az(2));
        EXPECT_DOUBLE_EQ(stl[j], 0.5 * len) << j;
        RfReflection r;
        r.iHKLs = HKLs(m[j]->m_key.h(), m[j]->m_key.k(), m[j]->m_key.l(), 0, 0, 0);
        for (int i = 0; i < 3; ++i) r.cosI[i] = cosI[j].az(i), r.cosD[i] = cosD[j].az(i);
        // Each record is checked against the orientation of its own component. Cosines stored
        // under the wrong chain position would disagree with the indices and show up as a warning.
        intsDCosCheck(r, samp, samp.f_ori(m[j]->m_component), keepWarning);
    }
    EXPECT_TRUE(gWarnings.empty());
}

// ============================================================ records

// A built two-member spot: chain head of file component 1 (number 2), then component 0.
struct BuiltSpot {
    HKLSetEntry a, b;
    RfReflection rf[RF_MAXSPOTCOMP];
};

class IntsRecords : public IntsOutput {
  protected:
    // Builds both records from fixed numbers; callers vary only the sample model, status, overlap
    // strength, intensity, sigma and options. The values expected in the tests are worked out from
    // the constants in this body.
    void build(BuiltSpot* s, const SampCompound& model, const SpotStatus& st, int ov, float fi,
               float sigma, const IntInOpt& in = IntInOpt()) {
        // Predicted at 10.2 and 10.3 degrees, on a frame that starts at omega 10 and is half a
        // degree wide. The members thus lie 0.4 and 0.6 of the way through the frame.
        s->a = HKLSetEntry(HKLKey(3, -2, 1, 0, 0, 0), CoordXYRaw(100.0f, 200.0f), 10.2f, 1, 0, 0);
        s->b = HKLSetEntry(HKLKey(-1, 4, 2, 0, 0, 0), CoordXYRaw(101.0f, 199.0f), 10.3f, 0, 0, 0);
        s->a.linkTo(s->b);
        const xrayc::FVector cen(3, 0, 100.5f, 199.5f, 10.25f);
        xrayc::FVector cosI[RF_MAXSPOTCOMP], cosD[RF_MAXSPOTCOMP];
        // The first cosine is 0.1 * j, so a record shows by this value which chain position its
        // cosines came from.
        for (int j = 0; j < RF_MAXSPOTCOMP; ++j)
            cosI[j] = xrayc::FVector(3, 0, 0.1f * j, 0.2f, 0.3f),
            cosD[j] = xrayc::FVector(3, 0, 0.0f, 0.0f, 0.0f);
        CoordXYGeo geo[RF_MAXSPOTCOMP];
        double stl[RF_MAXSPOTCOMP] = {0.123456, 0.34564};
        LpCor lp{};
        lp.fLpAF = 1.5f;
        lp.fLorentz = 0.7f;
        // The shares of the total intensity in chain order: a quarter for the head and three
        // quarters for the second member.
        const xrayc::FVector portion(12, 0, 0.25f, 0.75f);
        // The second member is passed, not the head, so the builder has to find the start of the
        // chain itself before it numbers and apportions the records.
        intBuildRf(nullptr, &s->b, 7, model, 0.5f, sangs, in, st, 3, 30.0f, fi, sigma, 400.0f, 0.9f,
                   812.6f, 2.0004f, 0.8f, 0.2f, 10.4f, 10.1f, lp, cen, stl, geo, cosI, cosD, ov,
                   portion, s->rf);
    }
};

TEST_F(IntsRecords, BuilderNumbersAndApportionsTheChainFromItsHead) {
    BuiltSpot s;
    SpotStatus st;
    st.set(13);
    IntInOpt in;
    in.iBatNo = 4;
    in.fStartTime = 1.0f;
    build(&s, samp, st, FULL, 1000.0f, 20.0f, in);
    const RfReflection* r = s.rf;
    // The number is the file component plus 1, so the head, component 1, becomes 2. The following
    // member, component 0, becomes 1 with a minus sign.
    EXPECT_EQ(r[0].iComponentNum, 2);
    EXPECT_EQ(r[1].iComponentNum, -1);
    // -999 marks a slot without a reflection. The loop after this one shows that such slots still
    // carry the slot count and the overlap strength.
    for (int j = 2; j < RF_MAXSPOTCOMP; ++j) EXPECT_EQ(r[j].iComponentNum, -999) << j;
    for (int j = 0; j < RF_MAXSPOTCOMP; ++j) {
        EXPECT_EQ(r[j].nSlots, 2) << j;
        EXPECT_EQ(r[j].iOvStrength, FULL) << j;
    }
    EXPECT_EQ(r[0].iHKLs.h(), 3);
    EXPECT_EQ(r[1].iHKLs.k(), 4);
    // 0.25 * 1000 = 250 and 0.75 * 1000 = 750. Only fI is divided; the aggregate and the sigma are
    // those of the whole spot in each record.
    EXPECT_FLOAT_EQ(r[0].fI, 250.0f);
    EXPECT_FLOAT_EQ(r[1].fI, 750.0f);
    EXPECT_FLOAT_EQ(r[1].fIAggregate, 1000.0f);
    EXPECT_FLOAT_EQ(r[1].fSigma, 20.0f);
    EXPECT_EQ(r[0].iBatNo, 4);
    EXPECT_FALSE(r[0].bUnwanted);
    EXPECT_TRUE(r[0].status.isSet(13));
    EXPECT_FALSE(r[0].status.isSet(7));
    // frame numbers: frame 7 at omega 10, half a degree per frame
    EXPECT_FLOAT_EQ(r[0].xyzObs[2], 7.5f);
    // Frame position is the frame number plus the offset from the start angle over the width: 7 +
    // (10.2 - 10) / 0.5 = 7.4 here and 7 + 0.3 / 0.5 = 7.6 for the second member. The limits 10.1
    // and 10.4 become 7.2 and 7.8 in the same way.
    EXPECT_FLOAT_EQ(r[0].xyzPred[2], 7.4f);
    EXPECT_FLOAT_EQ(r[1].xyzPred[2], 7.6f);
    EXPECT_FLOAT_EQ(r[0].fMinFrame, 7.2f);  // zmin and zmax given the wrong way round
    EXPECT_FLOAT_EQ(r[0].fMaxFrame, 7.8f);
    // The width times the predicted frame position, 0.5 * 7.6 = 3.8 degrees, so it is counted from
    // frame 0 and not from the start of this frame.
    EXPECT_FLOAT_EQ(r[1].fRotRel, 0.5f * 7.6f);
    EXPECT_FLOAT_EQ(r[0].fRot, 10.25f);
    // Frame 7 counts as eight exposures of 30 seconds: 240 / 3600 is about 0.0667 hours, added to
    // the start time of 1 hour.
    EXPECT_NEAR(r[0].fAccumTime, 1.0 + 8.0 * 30.0 / 3600.0, 1e-6);
    // The observed position is the common centroid in both records, while the predicted one is
    // each member's own.
    const CoordXYUser512 obs(CoordXYRaw(100.5f, 199.5f)), pred(CoordXYRaw(101.0f, 199.0f));
    EXPECT_FLOAT_EQ(r[0].xyzObs[0], obs.m_x);
    EXPECT_FLOAT_EQ(r[1].xyzObs[1], obs.m_y);
    EXPECT_FLOAT_EQ(r[1].xyzPred[0], pred.m_x);
    EXPECT_FLOAT_EQ(r[1].xyPredRaw.m_x, 101.0f);
    EXPECT_FLOAT_EQ(r[1].fRPred, 10.3f);
    EXPECT_FLOAT_EQ(r[1].xyObsRaw.m_y, 199.5f);
    // Stored as a whole number of ten-thousandths, rounded to nearest: 0.123456 gives 1234.56 and
    // so 1235, while 0.34564 gives 3456.4 and so 3456.
    EXPECT_EQ(r[0].iSTL, 1235);
    EXPECT_EQ(r[1].iSTL, 3456);
    EXPECT_EQ(r[0].iPkSum, 813);
    // The background is stored in thousandths: 2.0004 * 1000 = 2000.4, rounded to 2000. With the
    // reduced sum switched on further down, the same input is stored as 2.
    EXPECT_EQ(r[0].iBgSum, 2000);
    EXPECT_FLOAT_EQ(r[0].fPkFrac, 0.8f);
    EXPECT_EQ(r[0].iKey, -1);
    EXPECT_EQ(r[0].iMult, 1);
    EXPECT_EQ(r[0].iAxis, 2);
    EXPECT_FLOAT_EQ(r[0].fOtherAngle, 0.0f);
    EXPECT_FLOAT_EQ(r[0].fCorLPAF, 1.5f);
    EXPECT_FLOAT_EQ(r[0].fCorLorentz, 0.7f);
    EXPECT_FLOAT_EQ(r[1].cosI[0], 0.1f);
    EXPECT_FLOAT_EQ(r[0].fIRaw, 400.0f);

    // a reduced background sum, per-component batches (no apportioning) and a one-component
    // model
    intSetReduceBGSum(true);
    intSetHKLF5BatchNumber(true);
    SampCompound one;
    makeSample(&one, {1});
    build(&s, one, st, FULL, 1000.0f, 20.0f);
    EXPECT_EQ(s.rf[0].iBgSum, 2);
    EXPECT_FLOAT_EQ(s.rf[0].fI, 1000.0f);
    EXPECT_FLOAT_EQ(s.rf[1].fI, 1000.0f);
    // The head still names file component 1, which would be number 2 in a twin. With a
    // one-component model both records get the number 1, and only the sign tells them apart.
    EXPECT_EQ(s.rf[0].iComponentNum, 1);
    EXPECT_EQ(s.rf[1].iComponentNum, -1);
}

TEST_F(IntsRecords, AnUnwantedMemberMarksEveryRecordAndFlagsFromItOn) {
    SampCompound m;
    makeSample(&m, {1, -2});  // file component 1 belongs to an unwanted sample
    BuiltSpot s;
    build(&s, m, SpotStatus(), STRONG, 10.0f, 1.0f);
    EXPECT_TRUE(s.rf[0].bUnwanted);
    EXPECT_TRUE(s.rf[1].bUnwanted);
    EXPECT_TRUE(s.rf[0].status.isSet(7));  // the head is the unwanted member
    EXPECT_TRUE(s.rf[1].status.isSet(7));
    // The sample index counts from 0 and ignores the sign in the map: -2 gives 1, and 1 gives 0.
    EXPECT_EQ(s.rf[0].iSample, 1);
    EXPECT_EQ(s.rf[1].iSample, 0);
}

// ============================================================ writing

class IntsWrite : public IntsRecords {
  protected:
    // Writes the records to name; the writer's result.
    int write(const std::string& name, const RfReflection* rf, bool noFull, bool* written) {
        int ier = 0;
        IntRfOpt o;
        o.bNoFull = noFull;
        o.rf = rfOpen(name, "", "w", &ier);
        EXPECT_NE(o.rf, nullptr);
        const int r = intsWriteReflection(rf, o, samp, written, keepWarning);
        // The file is closed before the result is returned, so a following readAll sees all that
        // was written.
        EXPECT_EQ(rfClose(o.rf), 0);
        return r;
    }
};

TEST_F(IntsWrite, WritesTheHeadOfTheSortedSetLast) {
    BuiltSpot s;
    SpotStatus st;
    st.set(13);
    build(&s, samp, st, FULL, 1000.0f, 20.0f);
    // A copy from before the call, against which the caller's array is compared afterwards.
    const RfReflection before = s.rf[0];
    bool written = false;
    ASSERT_EQ(write("two.raw", s.rf, false, &written), 0);
    EXPECT_TRUE(written);
    EXPECT_EQ(s.rf[0].iComponentNum, before.iComponentNum);  // the caller's records stay
    std::vector<RfReflection> got = readAll("two.raw");
    ASSERT_EQ(got.size(), 2u);
    // Sorting puts component 1 at the head, and the set is written from its end. Component 2
    // therefore comes first with a minus sign, and component 1 closes the set with a positive
    // number. In memory the same spot was 2, then -1.
    EXPECT_EQ(got[0].iComponentNum, -2);
    EXPECT_EQ(got[0].iHKLs.h(), 3);
    EXPECT_EQ(got[1].iComponentNum, 1);
    EXPECT_EQ(got[1].iHKLs.h(), -1);
    EXPECT_EQ(got[0].iBatNo, 0);

    // a full overlap as one record with the summed intensity
    ASSERT_EQ(write("full.raw", s.rf, true, &written), 0);
    got = readAll("full.raw");
    ASSERT_EQ(got.size(), 1u);
    // The single record left is the sorted head, component 1 with its own indices, and it carries
    // 250 + 750 = 1000.
    EXPECT_EQ(got[0].iComponentNum, 1);
    EXPECT_EQ(got[0].iHKLs.h(), -1);
    EXPECT_NEAR(got[0].fI, 1000.0f, 0.01f);

    // a strength other than FULL is not collapsed
    build(&s, samp, st, STRONG, 1000.0f, 20.0f);
    // The collapse is asked for here as well, but the strength is STRONG, so both members are
    // written.
    ASSERT_EQ(write("strong.raw", s.rf, true, &written), 0);
    EXPECT_EQ(readAll("strong.raw").size(), 2u);
    EXPECT_TRUE(notDCos().empty());
}

TEST_F(IntsWrite, UnwantedOrRejectedSpotsWriteNothing) {
    BuiltSpot s;
    build(&s, samp, SpotStatus(), STRONG, 10.0f, 1.0f);
    // The sample model wants both components; the flag is set by hand here so that the writer is
    // tested on the flag alone.
    for (RfReflection& r : s.rf) r.bUnwanted = true;
    // Starts out true, so finding it false afterwards proves that the writer set it.
    bool written = true;
    EXPECT_EQ(write("unwanted.raw", s.rf, false, &written), 0);
    EXPECT_FALSE(written);
    EXPECT_TRUE(readAll("unwanted.raw").empty());

    SpotStatus weak;
    // Bit 12 keeps a spot out of the file, whereas bit 13, set in the test above, did not.
    weak.set(12);
    build(&s, samp, weak, STRONG, 10.0f, 1.0f);
    written = true;
    EXPECT_EQ(write("weak.raw", s.rf, false, &written), 0);
    EXPECT_FALSE(written);
    EXPECT_TRUE(readAll("weak.raw").empty());
}

TEST_F(IntsWrite, AnIntensityThatDoesNotFitIsSkippedWithTwoWarnings) {
    BuiltSpot s;
    build(&s, samp, SpotStatus(), STRONG, 1000.0f, 20.0f);
    // The value is changed after building, so the record is otherwise a normal one and only its
    // intensity cannot be written.
    s.rf[0].fI = std::numeric_limits<float>::infinity();  // the head, component 2
    bool written = false;
    EXPECT_EQ(write("big.raw", s.rf, false, &written), 0);
    // One record that does not fit neither fails the call nor holds back its partner: the result
    // is 0 and component 1 is still written.
    EXPECT_TRUE(written);
    const std::vector<RfReflection> got = readAll("big.raw");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].iComponentNum, 1);
    const std::vector<std::string> w = notDCos();
    ASSERT_EQ(w.size(), 2u);
    // The first warning carries the message of the reflection file library, and the second names
    // the indices of the skipped record, here those of the chain head.
    EXPECT_EQ(w[0].rfind("2|RF", 0), 0u) << w[0];
    EXPECT_EQ(w[1],
              "2|WARNING:  HKL   3  -2   1: Can't fit I or sigma(I) into 8 characters.  Not "
              "written to output file");
}

TEST_F(IntsWrite, AnotherFileErrorIsReturnedAndTheVisitGoesOn) {
    BuiltSpot s;
    build(&s, samp, SpotStatus(), STRONG, 1000.0f, 20.0f);
    // a file of a form that cannot take records
    IntRfOpt o;
    // Constructed directly and not through rfOpen, which is why it is deleted below and not passed
    // to rfClose.
    o.rf = new RfFile(new xrayc::XCFile("x.y", "w"), RF_WEXO_XML);
    bool written = true;
    std::string why;
    const int r = intsWriteReflection(s.rf, o, samp, &written, keepWarning, &why);
    delete o.rf;
    // The code has 2003 in the upper 16 bits and 12 in the lower ones. It differs from the case of
    // a value that does not fit, which is reported as a warning with result 0.
    EXPECT_EQ(r, (2003 << 16) | 12);
    // the caller's error carries the writer's own reason
    EXPECT_EQ(why.rfind("RF:", 0), 0u) << why;
    EXPECT_FALSE(written);
    // both records were visited: each had its direction cosines checked
    EXPECT_TRUE(notDCos().empty());
    // Together with the check before it, this means that both warnings are about direction
    // cosines, one for each record. A writer that stopped at the first error would have left just
    // one.
    EXPECT_EQ(gWarnings.size(), 2u);
}

TEST_F(IntsWrite, HKLF5GivesEachRecordItsSignedComponentAsBatchAndTheFullIntensity) {
    // The child started below has the variable set, so it skips this branch and runs the real test
    // instead of forking again.
    if (std::getenv("ZENT$HKLF5") == nullptr) {
        // the writer reads the switch once per process: this test runs again in a process of
        // its own with the switch on
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Set in the child only, so the parent process and its remaining tests keep their
            // environment.
            setenv("ZENT$HKLF5", "1", 1);
            // Starts the same test binary again through /proc/self/exe, limited to this one test.
            // The filter repeats the suite and test name, so a rename has to be made here too.
            execl("/proc/self/exe", "ints_output_test",
                  "--gtest_filter=IntsWrite.HKLF5GivesEachRecordItsSignedComponentAsBatchAndThe"
                  "FullIntensity",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves without running the exit handlers copied
            // from the parent, and 127 makes the parent's status check fail.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal has no exit code, so this has to hold before the code is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    BuiltSpot s;
    intSetHKLF5BatchNumber(true);  // the builder's switch, set by the prime step
    build(&s, samp, SpotStatus(), STRONG, 1000.0f, 20.0f);
    bool written = false;
    ASSERT_EQ(write("hklf5.raw", s.rf, false, &written), 0);
    EXPECT_TRUE(written);
    const std::vector<RfReflection> got = readAll("hklf5.raw");
    ASSERT_EQ(got.size(), 2u);
    // The batch repeats the signed component number as written, -2 and then 1. Both records hold
    // the full 1000 instead of 250 and 750, because the builder's switch turns the apportioning
    // off.
    EXPECT_EQ(got[0].iBatNo, -2);
    EXPECT_EQ(got[1].iBatNo, 1);
    EXPECT_NEAR(got[0].fI, 1000.0f, 0.01f);
    EXPECT_NEAR(got[1].fI, 1000.0f, 0.01f);
}

TEST(IntsRfIndexedCompare, OrdersFilledRecordsByComponentIndicesBatchAndIntensity) {
    RfReflection rf[6];
    // Sets just the fields that the order depends on; only h differs among the indices.
    auto set = [&](int i, int comp, int h, int bat, float fi) {
        rf[i].iComponentNum = comp;
        rf[i].iHKLs = HKLs(h, 0, 0, 0, 0, 0);
        rf[i].iBatNo = bat;
        rf[i].fI = fi;
    };
    set(0, -999, 9, 0, 0);
    set(1, -2, 1, 0, 5);
    set(2, 1, 1, 0, 5);
    set(3, -1, 2, 0, 5);  // larger h first
    set(4, 1, 1, 0, 9);   // same indices and batch: larger intensity first
    set(5, 1, 1, -1, 1);  // smaller batch first
    std::vector<int> idx = {0, 1, 2, 3, 4, 5};
    // Sorts positions, not records. The comparator looks the records up in rf, which stays
    // unchanged.
    std::stable_sort(idx.begin(), idx.end(), IntsRfIndexedCompare(rf));
    // Components are compared without their sign: 3, 5, 4 and 2 belong to component 1, 1 to
    // component 2, and the unfilled 0 goes last. Within component 1, h = 2 leads, then batch -1,
    // then intensity 9 before 5.
    EXPECT_EQ(idx, (std::vector<int>{3, 5, 4, 2, 1, 0}));
    const IntsRfIndexedCompare cmp(rf);
    // The standard sort needs an order in which no element precedes itself, and an unfilled slot
    // must not precede a filled one.
    EXPECT_FALSE(cmp(0, 0));
    EXPECT_FALSE(cmp(0, 1));
}

}  // namespace
