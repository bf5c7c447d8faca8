/*
 * Exercises the SampCompound model from its building by hand or from a KRP parameter-file image
 * through to writing it back and listing it. The usual path builds the sample map first, then the
 * orientations, then Q-vectors, centring vectors and subsystems, because later steps rely on
 * earlier ones; expected values are mostly worked out by hand or by a separate formula. Refused
 * calls are run through thrown, which turns the library's exception into a code and text, and many
 * tests then check that the model is unchanged. Symmetry and detector settings are process-wide
 * and set once by initOnce and detectorOnce, so a test must reach one of them before it needs
 * those settings. Listings go through callbacks into shared line buffers, which a test clears
 * before it prints.
 */
#include "crystal/samp_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crystal/krp_lib.h"
#include "crystal/symm_lib.h"
#include "geometry/coordlib.h"
#include "xrayc/err_lib.h"
#include "xrayc/frm_lib.h"

namespace {

// The initialiser of the static runs on the first call alone, so helpers and tests may call this
// as often as they like and in whatever order the tests run.
void initOnce() {
    static const bool done = [] {
        symmInit();
        return true;
    }();
    (void)done;
}

// Packs the library number into the upper 16 bits and the error number into the lower 16, so ier
// must stay within 0 to 65535. Error 7, for instance, gives 131989504 + 7 = 131989511.
int sampCode(int ier) {
    return (2014 << 16) | ier;
}

// The error code and message a call throws; code 0 when it throws nothing.
template <class F>
std::pair<int, std::string> thrown(F f) {
    // Only XCErr is turned into a result. An exception of another type passes through and fails
    // the test, so it can't be mistaken for an expected refusal.
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        std::string text;
        // One call delivers both parts: the code as return value and the message through the
        // pointer.
        const int code = e.get(&text);
        return {code, text};
    }
    // A code of 0 stands for "nothing thrown", which is why tests that only need some failure
    // compare the code with 0.
    return {0, ""};
}

// Per-sample settings that pass the checks: lattice P, point group 1 (with its centre),
// no crystal system, no mask.
struct MapArgs {
    // Each array has eight entries, one for each sample a map can name, so a test may spoil the
    // entry of one sample and leave the others valid.
    int latt[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int pg[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int crysys[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int mask[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// The count n is separate from the size of the map so that a test can pass 0 while the map still
// has a first entry. The two null pointers select the default Friedel flag and largest satellite
// index, both 1.
void initMap(SampCompound* s, const std::vector<int>& map, int n, const MapArgs& a = MapArgs()) {
    initOnce();
    s->initSampleMap(n, map.data(), a.latt, a.pg, a.crysys, a.mask, nullptr, nullptr);
}

// The invariants of a model whose map is set.
void expectInvariants(const SampCompound& s) {
    // Summing the counts per sample and comparing with the compound's own total shows that no file
    // component is lost or held by two samples.
    int total = 0;
    for (int is = 0; is < s.nSamples(); ++is) {
        // Samples are numbered without gaps, so a sample below the count with no component would
        // mean a broken map.
        EXPECT_GT(s.s_nComponents(is), 0) << is;
        total += s.s_nComponents(is);
        for (int c = 1; c < s.s_nComponents(is); ++c)
            EXPECT_LT(s.sc_nInFile(is, c - 1), s.sc_nInFile(is, c)) << is;  // file order
        // The index count is h, k, l plus one satellite index for each Q-vector; the two numbers
        // are stored apart and must change together.
        EXPECT_EQ(s.s_nTotIndices(is), 3 + s.s_nSatIndices(is));
    }
    EXPECT_EQ(total, s.nTotalComponents());
    EXPECT_LE(total, 8);
    for (int i = 0; i < s.nTotalComponents(); ++i) {
        // Map entries are 1-based and signed, and iComp is 1-based too. An entry of -2 gives
        // sample index 1; an entry of 0 is raised to 1 and so gives sample index 0.
        const int is = std::max(std::abs(s.iMap(i)), 1) - 1, c = s.iComp(i) - 1;
        // Stops this function when a component number is missing, since c = -1 would otherwise be
        // used as an index in the checks below.
        ASSERT_GE(c, 0);
        EXPECT_EQ(s.sc_nInFile(is, c), i);
        EXPECT_EQ(s.s_iCompMap(is, c), i + 1);
        // The sign of the entry carries the "wanted" flag: negative means not wanted, and 0 counts
        // as wanted.
        EXPECT_EQ(s.sc_bIsWanted(is, c), s.iMap(i) >= 0) << i;
    }
}

// Orientation matrices column by column: file component f gets a* = (0.1 + 0.01 f, 0, 0).
std::vector<double> orts(int n) {
    std::vector<double> o;
    for (int f = 0; f < n; ++f) {
        // Only the first element depends on f, so a test can tell which file component a slot
        // received: f = 2 gives 0.12. The matrix is triangular with a nonzero diagonal and can
        // therefore be inverted, which the subsystem and twin-law code needs.
        const double m[9] = {0.1 + 0.01 * f, 0, 0, 0.01, 0.2, 0, 0, 0.02, 0.25};
        o.insert(o.end(), m, m + 9);
    }
    return o;
}

// ort must hold at least 9 n values, column by column. The other arrays are sized here: six
// detector terms, four zeros and three translations for each component.
void setOrts(SampCompound* s, int n, const std::vector<double>& ort) {
    const double beam[2] = {256, 255};
    std::vector<double> det(6 * static_cast<size_t>(n)), zeros(4 * static_cast<size_t>(n)),
        tr(3 * static_cast<size_t>(n));
    // Term k of file component f becomes 0.1 (6 f + k), a different value for each slot, so a
    // mix-up of components or terms shows. Component 2, term 0 is 0.1 * 12.
    for (size_t i = 0; i < det.size(); ++i) det[i] = 0.1 * static_cast<double>(i);
    s->setOrientations(n, 800, 0.71073, 0.7093, 0.71359, 0.5, beam, ort.data(), det.data(),
                       zeros.data(), tr.data());
}

xrayc::XCVector<double> vec3(double a, double b, double c) {
    xrayc::XCVector<double> v(3, 0);
    v.az(0) = a;
    v.az(1) = b;
    v.az(2) = c;
    return v;
}

// Takes the nine numbers as they are written on the page and assigns by row and column, because
// the matrix itself stores its elements column by column.
xrayc::XCMatrix<double> mat3(const double* rowMajor) {
    xrayc::XCMatrix<double> m(3, 3, 0, 0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = rowMajor[3 * r + c];
    return m;
}

// Sample 1 holds file components 1 and 3, sample 2 file component 2, which is not wanted;
// sample 1 is modulated with one Q-vector. Set member by member, as the model's builder does.
SampCompound twoSamples() {
    SampCompound s;
    const int map[3] = {1, -2, 1};
    const int comp[3] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
        // The map and component numbers are 1-based, while the slot i and the file indices set
        // below are 0-based.
        s.m_iMap(i) = map[i];
        s.m_iComp(i) = comp[i];
    }
    s.m_nTotalComponents = 3;
    s.nSamples(2);
    s.s_nComponents(0, 2);
    // The component map holds 1-based file numbers and sc_nInFile the 0-based ones, so sample 1's
    // second component gets 3 here and 2 below. The two must agree. Component (0, 0) needs no file
    // index set because its initial value 0 is already right.
    s.s_iCompMap(0, 0, 1);
    s.s_iCompMap(0, 1, 3);
    s.sc_nInFile(0, 1, 2);
    s.s_nComponents(1, 1);
    s.s_iCompMap(1, 0, 2);
    s.sc_nInFile(1, 0, 1);
    // Repeats in the component what the negative map entry says; both places have to be set when
    // the model is filled by hand.
    s.sc_bIsWanted(1, 0, false);
    // One Q-vector makes 3 + 1 = 4 indices. Setting only one of these two members would break the
    // rule that expectInvariants checks.
    s.m_Sample[0].m_nSatIndices = 1;
    s.m_Sample[0].m_nTotIndices = 4;
    return s;
}

// Pins the starting state that other tests build on: no samples counted, yet all eight sample
// records exist with usable defaults.
TEST(SampCompound, AFreshCompoundIsEmptyWithInitialSamples) {
    const SampCompound s;
    EXPECT_EQ(s.nSamples(), 0);
    EXPECT_EQ(s.nTotalComponents(), 0);
    EXPECT_EQ(s.nWanted(), 0);
    EXPECT_FALSE(s.bIsModulated());
    // An assertion rather than an expectation, because the loop below indexes all eight records.
    ASSERT_EQ(s.m_Sample.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(s.iMap(i), 0);
        EXPECT_EQ(s.s_iFriedel(i), 1);
        EXPECT_EQ(s.s_nTotIndices(i), 3);
        EXPECT_EQ(s.s_nSatIndices(i), 0);
        for (int c = 0; c < 8; ++c) EXPECT_EQ(s.s_iCompMap(i, c), 1);
        EXPECT_EQ(s.m_Sample[i].m_vGenCen.size(), 32u);
        EXPECT_EQ(s.m_Sample[i].m_vGenCen[0].size(), 6);
        const auto& sub = s.m_Sample[i].m_SSubsystem[3];
        // Subsystem matrices start at 6 x 6, the largest case of three main and three satellite
        // indices, and take their real size only when a subsystem is added.
        EXPECT_EQ(sub.m_winv.nrows(), 6);
        // The index transforms start as the identity, so indices pass through unchanged for a
        // sample without subsystems.
        EXPECT_DOUBLE_EQ(sub.m_fhxform(1, 1), 1.0);
        EXPECT_DOUBLE_EQ(sub.m_fhxform(0, 1), 0.0);
        EXPECT_EQ(sub.m_iq[2].size(), 3);
    }
    EXPECT_DOUBLE_EQ(s.sc_intercomponent(7, 7)(2, 2), 1.0);
    EXPECT_EQ(s.m_CIF.m_cellESD.size(), 6);
}

TEST(SampCompound, FileComponentAccessorsFallBackToTheFirstSample) {
    const SampCompound s = twoSamples();
    struct Case {
        int ninfile, sample, comp;
        bool wanted;
    };
    // Slot 3 exists but is unused; its map entry 0 is not negative, so it counts as wanted. Slots
    // 8 and -1 lie outside the map and are reported as not wanted.
    const Case kCases[] = {
        {0, 0, 0, true},  {1, 1, 0, false},
        {2, 0, 1, true},  {3, 0, 0, true},  // a slot not in use: map entry 0
        {8, 0, 0, false}, {-1, 0, 0, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(s.f_iSample(c.ninfile), c.sample) << c.ninfile;
        EXPECT_EQ(s.f_iComp(c.ninfile), c.comp) << c.ninfile;
        EXPECT_EQ(s.f_bIsWanted(c.ninfile), c.wanted) << c.ninfile;
    }
    // Two of the three file components are wanted; the unused slots with entry 0 are not counted
    // although their flag reads true.
    EXPECT_EQ(s.nWanted(), 2);
    EXPECT_TRUE(s.bIsModulated());
    EXPECT_TRUE(s.bIsWantedModulated());
    // Labels are sample.component(file number), all 1-based: file index 1 is the first component
    // of sample 2.
    EXPECT_EQ(s.f_scf(1), "2.1(2)");
}

// Arguments are 0-based and labels 1-based. An index beyond what the sample holds gives the label
// 0.0(0) or a null pointer rather than a neighbouring record.
TEST(SampCompound, ComponentLabelsAndCheckedPointers) {
    SampCompound s = twoSamples();
    EXPECT_EQ(s.sc_SCF(0, 1), "1.2(3)");
    EXPECT_EQ(s.sc_SCF(1, 1), "0.0(0)");  // sample 2 has one component
    EXPECT_EQ(s.sc_SCF(2, 0), "0.0(0)");
    EXPECT_NE(s.s_pQi(0, 0, 0), nullptr);
    EXPECT_EQ(s.s_pQi(1, 0, 0), nullptr);  // no Q-vectors
    EXPECT_EQ(s.s_pQi(2, 0, 0), nullptr);  // sample index equal to the count
    EXPECT_EQ(s.s_pW(0, 4), nullptr);
    EXPECT_EQ(s.s_pvGenCen(0, -1), nullptr);
    // Unlike the Q-vector lookup, this one does not depend on how many subsystems are in use:
    // sample 2 has none, yet record 3 can be reached. Index 4, as tried above on sample 1, is past
    // the last record.
    EXPECT_NE(s.s_pFhXform(1, 3), nullptr);
    // Dropping the Q-vectors also takes the index count from 4 back to 3, and since this was the
    // only modulated sample the compound stops being modulated.
    s.s_clearQ(0);
    EXPECT_EQ(s.s_nTotIndices(0), 3);
    EXPECT_FALSE(s.bIsModulated());
    s.s_clearQ(8);  // outside 0..7: nothing
}

// Copies by constructor and by assignment are each changed after they are read, so shared storage
// in matrices, vectors or orientations would show up as a changed source below.
TEST(SampCompound, ACopyIsIndependentOfItsSource) {
    SampCompound src = twoSamples();
    // Gives the matrix a size other than the initial 6 x 6, so the copy has to take over the shape
    // as well as the elements.
    src.s_pW(0, 1)->resize(4, 4, 0, 0);
    *src.s_pW(0, 1) = 2.0;
    src.s_pvGenCen(0, 0)->az(3) = 0.5;
    src.sc_pori(0, 1)->setDistPix(123.0);
    // The temporary vector dies at the end of this statement. The value 6 read back later from the
    // copies shows that the call stored the numbers and not the pointer.
    src.sc_setCellESD(0, 0, std::vector<float>{1, 2, 3, 4, 5, 6}.data());

    SampCompound copy(src);
    SampCompound assigned;
    assigned = src;
    for (SampCompound* c : {&copy, &assigned}) {
        EXPECT_EQ(c->s_pW(0, 1)->nrows(), 4);
        EXPECT_DOUBLE_EQ((*c->s_pW(0, 1))(3, 3), 2.0);
        EXPECT_DOUBLE_EQ(c->s_pvGenCen(0, 0)->az(3), 0.5);
        EXPECT_DOUBLE_EQ(c->sc_ori(0, 1).dpix(), 123.0);
        // Element 5 is the last of the six cell deviations, so a copy that stops short is noticed.
        EXPECT_DOUBLE_EQ(c->m_Sample[0].m_Component[0].m_CIF.m_cellESD(5), 6.0);
        *c->s_pW(0, 1) = 7.0;
        c->s_pvGenCen(0, 0)->az(3) = 9.0;
        c->sc_pori(0, 1)->setDistPix(1.0);
        c->m_iMap(0) = 5;
    }
    EXPECT_DOUBLE_EQ((*src.s_pW(0, 1))(0, 0), 2.0);
    EXPECT_DOUBLE_EQ(src.s_pvGenCen(0, 0)->az(3), 0.5);
    EXPECT_DOUBLE_EQ(src.sc_ori(0, 1).dpix(), 123.0);
    EXPECT_EQ(src.iMap(0), 1);
}

// Resetting a sample clears its map, statistics and rotations but leaves the orientation record
// itself in place.
TEST(SampCompound, ResettingASampleKeepsOrientationsOnly) {
    SampCompound s = twoSamples();
    s.sc_pori(0, 1)->setDistPix(321.0);
    s.sc_bHasOrientation(0, 1, true);
    s.sc_pintercomponent(0, 1)->az(0, 1) = 0.25;
    s.sc_setOv(0, 1, 10, 8, 27.5, 0.9);
    s.m_Sample[0].init();
    EXPECT_DOUBLE_EQ(s.sc_ori(0, 1).dpix(), 321.0);
    // The old distance is still readable, but the flag is cleared, so code must ask the flag and
    // not the record whether a component has been given an orientation.
    EXPECT_FALSE(s.sc_bHasOrientation(0, 1));
    EXPECT_EQ(s.sc_nInFile(0, 1), 0);
    // The rotation between components goes back to the identity, not to zero: the off-diagonal
    // 0.25 disappears and the diagonal is 1.
    EXPECT_DOUBLE_EQ(s.sc_intercomponent(0, 1)(0, 1), 0.0);
    EXPECT_DOUBLE_EQ(s.sc_intercomponent(0, 1)(1, 1), 1.0);
    EXPECT_EQ(s.m_Sample[0].m_Component[1].m_CIF.m_n, 0);
    EXPECT_EQ(s.s_nComponents(0), 0);
}

// Statistics are merged at three levels, the compound, each sample and each component, and the
// counts of components in use bound the last level.
TEST(SampCompound, MergeCIFTakesTheStatisticsOfTheComponentsInUse) {
    SampCompound s = twoSamples();
    SampCompound other = twoSamples();
    other.setOv(100, 90, 30.0, 0.95);
    other.s_setGl(1, 50, 2.0, 28.0);
    other.sc_setMC(0, 1, true, 32, 4000, 20.0, 15.0);
    other.sc_setOv(0, 2, 7, 7, 1.0, 1.0);  // beyond the sample's two components
    s.mergeCIF(other);
    EXPECT_EQ(s.m_CIF.m_n, 100);
    EXPECT_DOUBLE_EQ(s.m_CIF.m_fracobs, 0.95);
    EXPECT_EQ(s.m_Sample[1].m_CIF.m_gl_n, 50);
    EXPECT_TRUE(s.m_Sample[0].m_Component[1].m_CIF.m_bSimESDs);
    EXPECT_EQ(s.m_Sample[0].m_Component[1].m_CIF.m_nSimRefl, 4000);
    // Component index 2 was filled in the other model, but sample 1 has two components, so the
    // value 7 must not arrive.
    EXPECT_EQ(s.m_Sample[0].m_Component[2].m_CIF.m_n, 0);
}

// Components are numbered within their sample in file order, by a running count for each sample
// number, whatever the sign of the map entry.
TEST(SampBuild, InitSampleMapNumbersSamplesAndComponents) {
    struct Case {
        std::vector<int> map;
        int n;
        int nSamples;
        std::vector<int> iComp;
    };
    // In the last row, sample 2 owns file entries 0 and 2, sample 1 owns 1 and 3 and sample 3 owns
    // 4; counting each sample on its own gives 1, 1, 2, 2, 1.
    const Case kCases[] = {
        {{1, 2, 2}, 3, 2, {1, 1, 2}},
        {{-1, 1}, 2, 1, {1, 2}},
        {{0}, 1, 1, {1}},
        {{1}, 0, 1, {1}},  // no count: one file component from the first entry
        {{2, 1, -2, 1, 3}, 5, 3, {1, 1, 2, 2, 1}},
    };
    for (const Case& c : kCases) {
        SampCompound s;
        initMap(&s, c.map, c.n);
        SCOPED_TRACE(::testing::PrintToString(c.map));
        EXPECT_EQ(s.nSamples(), c.nSamples);
        // Compared with the expected list and not with n, because a count of 0 still yields one
        // component.
        EXPECT_EQ(s.nTotalComponents(), static_cast<int>(c.iComp.size()));
        for (size_t i = 0; i < c.iComp.size(); ++i) {
            EXPECT_EQ(s.iComp(static_cast<int>(i)), c.iComp[i]);
            EXPECT_EQ(s.iMap(static_cast<int>(i)), c.map[i]);  // kept as given
        }
        // Building the map gives no component an orientation; that needs setOrientations or a KRP
        // image.
        EXPECT_FALSE(s.sc_bHasOrientation(0, 0));
        expectInvariants(s);
    }
    SampCompound s;
    initMap(&s, {-1, 1}, 2);
    // The sign belongs to the single entry and not to the sample: of two components of sample 1,
    // the first is unwanted and the second wanted.
    EXPECT_FALSE(s.sc_bIsWanted(0, 0));
    EXPECT_TRUE(s.sc_bIsWanted(0, 1));
    EXPECT_EQ(s.nWanted(), 1);
}

TEST(SampBuild, InitSampleMapStoresTheSampleSettings) {
    initOnce();
    SampCompound s;
    // The map has one entry for each file component, while the settings have one for each sample:
    // three against two here.
    const int map[3] = {1, 2, 2}, latt[2] = {4, 8}, pg[2] = {16, 3}, crysys[2] = {9, 2};
    const int mask[2] = {268435455, 5}, friedel[2] = {1, 0}, maxsat[2] = {0, 3};
    s.initSampleMap(3, map, latt, pg, crysys, mask, friedel, maxsat);
    EXPECT_EQ(s.s_iLattice(0), 4);
    EXPECT_EQ(s.s_iPointgp(0), 16);
    EXPECT_EQ(s.s_iCrysys(0), 9);
    // 268435455 is 2^28 - 1, the largest mask accepted; the refusal test uses one more.
    EXPECT_EQ(s.s_iMask(0), 268435455);
    EXPECT_EQ(s.s_iFriedel(1), 0);
    EXPECT_EQ(s.s_maxSatVal(0), 0);
    EXPECT_EQ(s.s_maxSatVal(1), 3);
    // Lookup by file component goes through the map: file index 2 belongs to sample 2, whose
    // lattice is 8.
    EXPECT_EQ(s.f_iLattice(2), 8);
    EXPECT_EQ(s.sc_SCF(1, 1), "2.2(3)");

    // null Friedel flags and largest satellite indices mean 1
    SampCompound d;
    d.initSampleMap(3, map, latt, pg, crysys, mask, nullptr, nullptr);
    EXPECT_EQ(d.s_iFriedel(1), 1);
    EXPECT_EQ(d.s_maxSatVal(1), 1);

    // from containers: the Friedel flags come from the point groups' centres
    SampCompound c;
    xrayc::XCVector<int> ivMap(3, 0);
    ivMap.az(0) = 1;
    ivMap.az(1) = -2;
    ivMap.az(2) = 2;
    // This form takes point-group objects and stores their numbers, 16 and 3. Group m-3m has a
    // centre and gives Friedel flag 1, group 2 has none and gives 0. The negative entry for sample
    // 2 affects only its first component.
    c.initSampleMap(3, ivMap, {4, 8}, {symmGetByName("m-3m"), symmGetByName("2")}, {9, 2}, {0, 5},
                    {2, 2});
    EXPECT_EQ(c.s_iPointgp(0), 16);
    EXPECT_EQ(c.s_iFriedel(0), 1);
    EXPECT_EQ(c.s_iPointgp(1), 3);
    EXPECT_EQ(c.s_iFriedel(1), 0);
    EXPECT_EQ(c.s_maxSatVal(1), 2);
    EXPECT_FALSE(c.sc_bIsWanted(1, 0));
    expectInvariants(c);
}

// Each row breaks one rule, so the code can be tied to that rule alone. The message has to name
// the 1-based sample and the offending value.
TEST(SampBuild, InitSampleMapRefusesBadMapsAndSettings) {
    struct Case {
        std::vector<int> map;
        int n;
        int sample;  // 1-based sample whose setting is spoiled, 0 none
        int latt, pg, crysys, mask;
        int code;
        const char* message;
    };
    // Codes 2 and 16 differ by the largest sample number: {3, 3} names sample 3 with only two
    // entries, while {1, 3, 3} has enough entries but skips sample 2. Nine entries exceed the
    // limit of eight components.
    const Case kCases[] = {
        {{1, 1, 1, 1, 1, 1, 1, 1, 1},
         9,
         0,
         0,
         1,
         0,
         0,
         1,
         "Too many sample components input to constructor"},
        {{3, 3}, 2, 0, 0, 1, 0, 0, 2, "Number of input samples exceeds number of input components"},
        {{1, 2}, 2, 2, 0, 1, 10, 0, 3, "Invalid crystal system for sample 2:  10"},
        {{1, 2}, 2, 1, 0, 1, 0, -1, 4, "Invalid constraint mask for sample 1:  -1"},
        {{1}, 1, 1, 0, 1, 0, 268435456, 4, "Invalid constraint mask for sample 1:  268435456"},
        {{1}, 1, 1, 9, 1, 0, 0, 5, "Invalid lattice type for sample 1:  9"},
        {{1, -2}, 2, 2, 0, 17, 0, 0, 6, "Invalid point group for sample 2:  17"},
        {{1}, 1, 1, 0, 0, 0, 0, 6, "Invalid point group for sample 1:  0"},
        {{1, 3, 3},
         3,
         0,
         0,
         1,
         0,
         0,
         16,
         "Non-contiguous sample numbering in sample map: no sample 2"},
        {{2, 2},
         2,
         0,
         0,
         1,
         0,
         0,
         16,
         "Non-contiguous sample numbering in sample map: no sample 1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        MapArgs a;
        // The settings columns of a row count only when it names a sample to spoil; with 0 the
        // valid defaults are used.
        if (c.sample > 0) {
            const int i = c.sample - 1;
            a.latt[i] = c.latt;
            a.pg[i] = c.pg;
            a.crysys[i] = c.crysys;
            a.mask[i] = c.mask;
        }
        SampCompound s;
        // Runs the refused call through a lambda so that the half-built state of s can be examined
        // afterwards.
        const auto [code, text] = thrown([&] { initMap(&s, c.map, c.n, a); });
        EXPECT_EQ(code, sampCode(c.code));
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find("SAMP"), std::string::npos) << text;
        // Codes 1 and 16 concern the map itself and must leave the model empty. For the other
        // codes the test makes no demand on what has been stored.
        if (c.code == 16 || c.code == 1) {
            // refused before anything is stored
            EXPECT_EQ(s.nTotalComponents(), 0);
            EXPECT_EQ(s.s_nComponents(0), 0);
            EXPECT_EQ(s.iMap(0), 0);
        }
    }
}

TEST(SampBuild, SetOrientationsGivesEachComponentItsOwn) {
    SampCompound s;
    // The samples are interleaved, so file order and storage order differ: file 0 goes to (1, 0),
    // file 1 to (0, 0) and file 2 to (1, 1).
    initMap(&s, {2, 1, 2}, 3);
    const std::vector<double> o = orts(3);
    setOrts(&s, 3, o);
    // sample 2 holds file components 1 and 3
    EXPECT_DOUBLE_EQ(s.sc_ori(1, 0).m_ort(0, 0), 0.10);
    EXPECT_DOUBLE_EQ(s.sc_ori(0, 0).m_ort(0, 0), 0.11);
    EXPECT_DOUBLE_EQ(s.sc_ori(1, 1).m_ort(0, 0), 0.12);
    // File component 2 starts at detector value 6 * 2 = 12 of the flat array.
    EXPECT_DOUBLE_EQ(s.sc_ori(1, 1).m_detpar(0), 0.1 * 12);
    EXPECT_DOUBLE_EQ(s.sc_ori(1, 1).m_beam_u(1), 255);
    // The same data reached by file index: component 1, term 5 is value 6 * 1 + 5 = 11.
    EXPECT_DOUBLE_EQ(s.f_ori(1).m_detpar(5), 0.1 * 11);
    for (int is = 0; is < 2; ++is)
        for (int c = 0; c < s.s_nComponents(is); ++c) EXPECT_TRUE(s.sc_bHasOrientation(is, c));
    expectInvariants(s);
}

// A map with a single component stands for the whole file, so it grows to the number of
// orientations supplied; larger maps have to match that number exactly.
TEST(SampBuild, SetOrientationsGrowsAOneComponentMap) {
    for (int first : {1, -1}) {
        SampCompound s;
        initMap(&s, {first}, 1);
        setOrts(&s, 3, orts(3));
        SCOPED_TRACE(first);
        EXPECT_EQ(s.nSamples(), 1);
        EXPECT_EQ(s.s_nComponents(0), 3);
        EXPECT_EQ(s.nTotalComponents(), 3);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(s.iComp(c), c + 1);
            EXPECT_EQ(s.sc_nInFile(0, c), c);
            // New components inherit the sign of the one entry, so a map of -1 grows to three
            // unwanted components and nWanted stays 0.
            EXPECT_EQ(s.sc_bIsWanted(0, c), first > 0);
            EXPECT_DOUBLE_EQ(s.sc_ori(0, c).m_ort(0, 0), 0.1 + 0.01 * c);
        }
        EXPECT_EQ(s.nWanted(), first > 0 ? 3 : 0);
        expectInvariants(s);
    }
    struct Case {
        std::vector<int> map;
        int norts;
    };
    // The three refusals are a growth past eight components, a map of two given three matrices,
    // and a map of two given one.
    const Case kBad[] = {{{1}, 9}, {{1, 1}, 3}, {{1, 2}, 1}};
    for (const Case& c : kBad) {
        SampCompound s;
        initMap(&s, c.map, static_cast<int>(c.map.size()));
        const SampCompound before(s);
        // Nine matrices are always passed, so the largest count tried here still stays within the
        // array.
        EXPECT_EQ(thrown([&] { setOrts(&s, c.norts, orts(9)); }).first, sampCode(7));
        EXPECT_EQ(s.nTotalComponents(), before.nTotalComponents());
        EXPECT_FALSE(s.sc_bHasOrientation(0, 0));
    }
}

TEST(SampBuild, InitBuildsMapOrientationsAndResetsStatistics) {
    initOnce();
    SampCompound s;
    // Puts a count of 5 in place first, so the 0 checked at the end can only come from the reset
    // inside init.
    s.setOv(5, 4, 20.0, 0.5);
    const int map[2] = {1, 1};
    const MapArgs a;
    const std::vector<double> o = orts(2);
    // Sized for two components: 2 * 6 detector terms, 2 * 4 zeros and 2 * 3 translations, with the
    // empty braces filling them with zeros.
    const double beam[2] = {1, 2}, det[12] = {}, zeros[8] = {}, tr[6] = {};
    s.init(2, 700, 0.71073, 0.7093, 0.71359, 0.5, beam, o.data(), det, zeros, tr, map, a.latt, a.pg,
           a.crysys, a.mask, nullptr, nullptr);
    EXPECT_EQ(s.s_nComponents(0), 2);
    EXPECT_DOUBLE_EQ(s.sc_ori(0, 1).m_ort(0, 0), 0.11);
    EXPECT_EQ(s.m_CIF.m_n, 0);
}

// Each Q-vector is kept twice, as doubles and as integers scaled by 65536. Both forms must come
// from the same values, with ties rounded to the even integer.
TEST(SampBuild, QVectorsAreKeptInFixedPointWithHalvesToEven) {
    SampCompound s;
    initMap(&s, {1}, 1);
    s.s_addQ(0, vec3(0.5, 0, -0.25));
    // Dividing by a power of two is exact, so scaling back gives true ties: 0.5, 1.5 and 2.5
    // become 0, 2 and 2. Rounding halves away from zero would give 1, 2 and 3.
    s.s_addQ(0, vec3(0.5 / 65536, 1.5 / 65536, 2.5 / 65536));
    s.s_addQ(0, vec3(-1.5 / 65536, 0.3, 1.0));
    EXPECT_EQ(s.s_nSatIndices(0), 3);
    EXPECT_EQ(s.s_nTotIndices(0), 6);
    const std::vector<xrayc::XCVector<int>>& iq = *s.s_pIQAll(0, 0);
    // The tie -1.5 goes to -2, and the ordinary value 0.3 * 65536 = 19660.8 goes to 19661. A
    // component of 1.0 is kept as 65536 and not wrapped into the cell.
    const int want[3][3] = {{32768, 0, -16384}, {0, 2, 2}, {-2, 19661, 65536}};
    for (int j = 0; j < 3; ++j)
        for (int a = 0; a < 3; ++a) EXPECT_EQ(iq[j](a), want[j][a]) << j << a;
    EXPECT_DOUBLE_EQ((*s.s_pQi(0, 0, 0))(2), -0.25);

    // a fourth is refused with the sample as it was
    EXPECT_EQ(thrown([&] { s.s_addQ(0, vec3(1, 1, 1)); }).first, sampCode(8));
    // The limit is tested before anything is stored, so both counts still describe three
    // Q-vectors.
    EXPECT_EQ(s.s_nSatIndices(0), 3);
    EXPECT_EQ(s.s_nTotIndices(0), 6);
    s.s_addQ(8, vec3(1, 1, 1));  // outside 0..7: nothing
    s.s_addQ(-1, vec3(1, 1, 1));
}

TEST(SampBuild, CentringVectorsUpToThirtyTwo) {
    SampCompound s;
    initMap(&s, {1}, 1);
    xrayc::XCVector<double> v(6, 0);
    for (int i = 0; i < 32; ++i) {
        // The same vector object is reused for each call, so it is cleared and given a different
        // last element; entry 31 then reads back as 31, which shows that each call stored its own
        // values.
        v = 0.0;
        v.az(0) = 0.5;
        v.az(5) = i;
        s.s_addGenCen(0, v);
    }
    EXPECT_EQ(s.s_nGenCen(0), 32);
    EXPECT_DOUBLE_EQ(s.s_pvGenCen(0, 31)->az(5), 31.0);
    // The 33rd vector finds all 32 places taken and is refused without changing the count.
    EXPECT_EQ(thrown([&] { s.s_addGenCen(0, v); }).first, sampCode(9));
    EXPECT_EQ(s.s_nGenCen(0), 32);
    s.s_clearGenCen(0);
    EXPECT_EQ(s.s_nGenCen(0), 0);
}

// One sample of one oriented component with one Q-vector.
SampCompound modulatedSample() {
    // The order matters: orientations need the map, and adding a subsystem needs both an
    // orientation and a Q-vector. One Q-vector gives four indices, hence the 4 x 4 matrices used
    // with this sample.
    SampCompound s;
    initMap(&s, {1}, 1);
    setOrts(&s, 1, orts(1));
    s.s_addQ(0, vec3(0, 0, 0.6));
    return s;
}

// Exchanges the third and fourth index and leaves the first two alone. It is its own inverse,
// which suits tests that don't need to tell W from its inverse.
xrayc::XCMatrix<double> swapLM() {
    xrayc::XCMatrix<double> w(4, 4, 0, 0);
    w = 0.0;
    w(0, 0) = w(1, 1) = w(2, 3) = w(3, 2) = 1.0;
    return w;
}

TEST(SampBuild, SubsystemsUpToFourWithTheirTransforms) {
    SampCompound s = modulatedSample();
    xrayc::XCMatrix<double> w = swapLM();
    // Row 0 of the matrix squared is now (1, 0, 1, 1), so storing W and its inverse the wrong way
    // round would be detected.
    w(0, 3) = 1.0;  // W(inv) not its own inverse
    s.s_addSubsystem(0, w);
    // The first addition yields two subsystems, since the basic one takes record 0 by itself;
    // later additions raise the count by one.
    EXPECT_EQ(s.s_nSubsystems(0), 2);
    // record 0: identity of the index count
    const xrayc::XCMatrix<double>& w0 = *s.s_pW(0, 0);
    ASSERT_EQ(w0.nrows(), 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(w0(r, c), r == c ? 1.0 : 0.0);
    // record 1: W(inv) as given, W its inverse
    const xrayc::XCMatrix<double>& wi = *s.s_pWInv(0, 1);
    const xrayc::XCMatrix<double>& w1 = *s.s_pW(0, 1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(wi(r, c), w(r, c));
            double x = 0;
            // Multiplies the stored pair out instead of comparing with a precomputed inverse; the
            // product has to be the identity to rounding.
            for (int k = 0; k < 4; ++k) x += wi(r, k) * w1(k, c);
            EXPECT_NEAR(x, r == c ? 1.0 : 0.0, 1e-14);
        }
    // the transform of record 1 was derived: UB1 X01 = UB0 means X01 is no longer identity
    EXPECT_NE((*s.s_pFhXform(0, 1))(2, 2), 1.0);
    // The Q-vector of a subsystem is derived, and its integer form must follow from the derived
    // double by the same scaling; nearbyint rounds ties to even in the default rounding mode.
    EXPECT_EQ((*s.s_pIQAll(0, 1))[0](2),
              static_cast<int>(std::nearbyint((*s.s_pQAll(0, 1))[0](2) * 65536)));

    // Two more fill records 2 and 3, which makes four with the basic one. A further call is
    // refused with code 10.
    s.s_addSubsystem(0, swapLM());
    s.s_addSubsystem(0, swapLM());
    EXPECT_EQ(s.s_nSubsystems(0), 4);
    EXPECT_EQ(thrown([&] { s.s_addSubsystem(0, swapLM()); }).first, sampCode(10));
    EXPECT_EQ(s.s_nSubsystems(0), 4);
}

// Adding a subsystem needs two things inverted or derived, W(inv) and the transform from the
// orientation. A failure in either must leave count and records untouched.
TEST(SampBuild, ASingularSubsystemLeavesTheSampleAsItWas) {
    SampCompound s = modulatedSample();
    xrayc::XCMatrix<double> singular(4, 4, 0, 0);
    // All elements equal make the rows identical and the determinant zero.
    singular = 1.0;
    const auto [code, text] = thrown([&] { s.s_addSubsystem(0, singular); });
    // The code is only compared with 0 because the error arises in the matrix inversion and is not
    // one of the numbered sample errors; its text identifies it.
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("Determinant of square matrix is zero"), std::string::npos) << text;
    EXPECT_EQ(s.s_nSubsystems(0), 0);
    EXPECT_EQ(s.s_pW(0, 0)->nrows(), 6);  // records untouched
    EXPECT_EQ((*s.s_pW(0, 1))(0, 0), 0.0);

    // after a good one, a singular second leaves the first in place
    s.s_addSubsystem(0, swapLM());
    const SampCompound before(s);
    EXPECT_NE(thrown([&] { s.s_addSubsystem(0, singular); }).first, 0);
    EXPECT_EQ(s.s_nSubsystems(0), 2);
    // Record 2 is the one the failed call would have filled; its first 16 stored numbers must
    // equal those of the copy taken before.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(s.s_pWInv(0, 2)->az(i), before.m_Sample[0].m_SSubsystem[2].m_winv.az(i)) << i;

    // a first component without an orientation: refused the same way
    SampCompound bare;
    initMap(&bare, {1}, 1);
    // This sample has the Q-vector but no orientation, so the missing matrix is the only thing
    // that can make the call fail.
    bare.s_addQ(0, vec3(0, 0, 0.6));
    EXPECT_NE(thrown([&] { bare.s_addSubsystem(0, swapLM()); }).first, 0);
    EXPECT_EQ(bare.s_nSubsystems(0), 0);
}

// A function-local static is built on first use and shared by all callers, so a test has to clear
// it before it counts lines.
std::vector<std::string>& listed() {
    static std::vector<std::string> lines;
    return lines;
}
int collect(const std::string& line) {
    listed().push_back(line);
    return 0;
}

// The transforms are derived from the first component's orientation and are not refreshed by
// setMatrix; the update call recomputes them and lists them through the callback.
TEST(SampBuild, UpdatingTransformsFollowsANewOrientation) {
    SampCompound s = modulatedSample();
    s.s_addSubsystem(0, swapLM());
    // UB0 = (a* = (0.1,0,0), b* = (0.01,0.2,0), c* = (0,0.02,0.25)); the swap gives
    // X01 = diag(1, 1, 1/0.6) whatever UB0 is
    EXPECT_NEAR((*s.s_pFhXform(0, 1))(2, 2), 1 / 0.6, 1e-13);
    // A quite different, unsymmetrical matrix. The third axis of the subsystem is 0.6 of c*, so
    // the factor 1/0.6 = 1.6667 must come out again whatever the axes are.
    const double o2[9] = {0.2, 0.05, 0, 0, 0.2, 0, 0.01, 0, 0.3};
    s.sc_pori(0, 0)->setMatrix(o2);
    listed().clear();
    s.s_updateSubsystemTransforms(0, collect);
    EXPECT_NEAR((*s.s_pFhXform(0, 1))(2, 2), 1 / 0.6, 1e-13);
    EXPECT_NEAR((*s.s_pFhXform(0, 1))(0, 2), 0.0, 1e-13);
    EXPECT_EQ(listed().size(), 14u);
    EXPECT_EQ(listed()[1], "Transformations for non-primary composite subsystems:");
    s.s_updateSubsystemTransforms(8, collect);  // outside 0..7: nothing
    // Still 14 lines: a sample index outside the range prints nothing as well as changing nothing.
    EXPECT_EQ(listed().size(), 14u);
}

// Each call describes the whole modulation of one sample, so what an earlier call stored and the
// next does not mention has to disappear.
TEST(SampBuild, SetModulatedReplacesTheModulationData) {
    SampCompound s;
    initMap(&s, {1, 2}, 2);
    setOrts(&s, 2, orts(2));
    // Two vectors are on offer, but the count argument decides how many are taken; the first calls
    // use one.
    const std::vector<xrayc::XCVector<double>> q = {vec3(0, 0, 0.6), vec3(0.3, 0, 0)};
    xrayc::XCVector<double> c(6, 0);
    c = 0.0;
    c.az(0) = c.az(1) = 0.5;
    const std::vector<xrayc::XCVector<double>> cen = {c};
    xrayc::XCMatrix<double> basic(4, 4, 0, 0);
    basic = 9.0;  // never read
    const std::vector<xrayc::XCMatrix<double>> winv = {basic, swapLM()};

    // A subsystem count of 1 means the basic structure alone and is stored as 0 subsystems.
    s.s_setModulated(1, 1, 1, 1, q, cen, winv);
    EXPECT_EQ(s.s_nSatIndices(1), 1);
    EXPECT_EQ(s.s_nGenCen(1), 1);
    EXPECT_EQ(s.s_nSubsystems(1), 0);
    // With a count of 2 the added subsystem comes from winv[1]; entry 0 stands for the basic one.
    // The centring count 0 also removes the vector stored by the call before.
    s.s_setModulated(1, 1, 0, 2, q, cen, winv);
    EXPECT_EQ(s.s_nSubsystems(1), 2);
    EXPECT_EQ(s.s_nGenCen(1), 0);
    EXPECT_EQ((*s.s_pWInv(1, 1))(2, 3), 1.0);
    s.s_setModulated(1, 2, 0, 0, q, cen, winv);
    EXPECT_EQ(s.s_nSatIndices(1), 2);
    EXPECT_EQ(s.s_nSubsystems(1), 0);
    EXPECT_EQ(s.s_nSatIndices(0), 0);  // the other sample untouched

    // Index 2 equals the number of samples and is as invalid as -1.
    for (int bad : {2, -1})
        EXPECT_EQ(thrown([&] { s.s_setModulated(bad, 1, 0, 0, q, cen, winv); }).first,
                  sampCode(11));
    // Asks for three Q-vectors from a container of two. The call fails and sample 1 remains
    // unmodulated.
    EXPECT_NE(thrown([&] { s.s_setModulated(0, 3, 0, 0, q, cen, winv); }).first, 0);
    EXPECT_EQ(s.s_nSatIndices(0), 0);
}

// A twofold rotation about the unit axis n: R = 2 n n^T - I.
xrayc::XCMatrix<double> twofold(double x, double y, double z) {
    // Normalising first lets callers pass any nonzero vector along the axis. For the z axis the
    // result is diag(-1, -1, 1); such a matrix is symmetric and its own inverse.
    const double len = std::sqrt(x * x + y * y + z * z);
    const double n[3] = {x / len, y / len, z / len};
    xrayc::XCMatrix<double> r(3, 3, 0, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = 2 * n[i] * n[j] - (i == j ? 1 : 0);
    return r;
}

xrayc::XCMatrix<double> product(const xrayc::XCMatrix<double>& a,
                                const xrayc::XCMatrix<double>& b) {
    xrayc::XCMatrix<double> r(3, 3, 0, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The sum below adds to the element, so it has to start from zero.
            r(i, j) = 0;
            for (int k = 0; k < 3; ++k) r(i, j) += a(i, k) * b(k, j);
        }
    return r;
}

// Two components of one sample with orientation matrices a1 and a2.
SampCompound twoComponents(const xrayc::XCMatrix<double>& a1, const xrayc::XCMatrix<double>& a2) {
    SampCompound s;
    initMap(&s, {1, 1}, 2);
    // The matrix stores its nine elements column by column, which is the order setOrts expects, so
    // they can be passed on as they are.
    std::vector<double> o(a1.data(), a1.data() + 9);
    o.insert(o.end(), a2.data(), a2.data() + 9);
    setOrts(&s, 2, o);
    return s;
}

TEST(SampTwin, TwofoldAboutAReciprocalAxis) {
    const double a1v[9] = {0.09, 0.01, -0.02, 0.015, 0.11, 0.03, 0.005, -0.02, 0.07};
    const xrayc::XCMatrix<double> a1 = mat3(a1v);
    // twofold about a* (column 0 of A1)
    const xrayc::XCMatrix<double> R = twofold(a1(0, 0), a1(1, 0), a1(2, 0));
    // The second orientation is R A1. The law from component 1 to 2 is A2^-1 A1 = A1^-1 R^-1 A1,
    // and since R is its own inverse this equals the formula below.
    SampCompound s = twoComponents(a1, product(R, a1));

    // t = A1^-1 R A1 = 2 e0 (a*.a*, a*.b*, a*.c*) / |a*|^2 - I
    double dot[3] = {0, 0, 0};
    // Collects a*.a*, a*.b* and a*.c* from the columns of A1: 0.00835, 0.00245 and -0.001.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) dot[c] += a1(r, 0) * a1(r, c);
    xrayc::XCMatrix<double> t(3, 3, 0, 0);
    s.sc_twinlaw(0, 0, 1, &t);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Only row 0 differs from minus the identity. With the dot products above it is (1, 2
            // * 0.00245 / 0.00835, -2 * 0.001 / 0.00835), about (1, 0.587, -0.240).
            const double want = (r == 0 ? 2 * dot[c] / dot[0] : 0.0) - (r == c ? 1.0 : 0.0);
            EXPECT_NEAR(t(r, c), want, 1e-12) << r << c;
        }

    // The twin law acts on indices, whereas the intercomponent rotation acts in Cartesian space,
    // so here R itself is expected. The first component's entry relates it to itself and is the
    // identity.
    s.computeAllIntercomponentRotations();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(s.sc_intercomponent(0, 1)(r, c), R(r, c), 1e-12) << r << c;
            EXPECT_NEAR(s.sc_intercomponent(0, 0)(r, c), r == c ? 1.0 : 0.0, 1e-15);
        }

    // onto itself: the identity up to rounding
    s.sc_twinlaw(0, 1, 1, &t);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(t(r, c), r == c ? 1.0 : 0.0, 1e-13);
}

TEST(SampTwin, EqualRotationsWithDifferentCells) {
    // A = U B with orthogonal cells, so B = diag(1/a, 1/b, 1/c)
    const xrayc::XCMatrix<double> U = product(twofold(1, 2, 2), twofold(0, 1, 3));
    const double b1v[9] = {0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.25};
    const double b2v[9] = {0.11, 0, 0, 0, 0.2, 0, 0, 0, 0.2};
    // Both components have the same rotation U and differ only in their axis lengths, which
    // separates the rotation between components from the twin law.
    SampCompound s = twoComponents(product(U, mat3(b1v)), product(U, mat3(b2v)));
    s.computeAllIntercomponentRotations();
    // The cells must drop out of the rotation; computing it as A2 A1^-1 would leave the ratios of
    // the axes in it.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(s.sc_intercomponent(0, 1)(r, c), r == c ? 1.0 : 0.0, 1e-12);
    xrayc::XCMatrix<double> t(3, 3, 0, 0);
    s.sc_twinlaw(0, 0, 1, &t);  // B2^-1 B1
    // With a common U the law reduces to ratios of reciprocal lengths: 0.1 / 0.11 for the first
    // index and 0.25 / 0.2 = 1.25 for the third.
    EXPECT_NEAR(t(0, 0), 0.1 / 0.11, 1e-12);
    EXPECT_NEAR(t(1, 1), 1.0, 1e-12);
    EXPECT_NEAR(t(2, 2), 1.25, 1e-12);
    EXPECT_NEAR(t(0, 1), 0.0, 1e-12);
}

TEST(SampTwin, ASingularSecondComponentLeavesTheTwinLawUnchanged) {
    const double a1v[9] = {0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.25};
    SampCompound s = twoComponents(mat3(a1v), mat3(a1v));
    s.sc_pori(0, 1)->m_ort = 0.0;  // a matrix no setter would take
    xrayc::XCMatrix<double> t(3, 3, 0, 0);
    // A marker value: if the inversion fails, the caller's matrix must still hold 7 and not a
    // partial result.
    t = 7.0;
    const auto [code, text] = thrown([&] { s.sc_twinlaw(0, 0, 1, &t); });
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("Determinant of square matrix is zero"), std::string::npos);
    EXPECT_EQ(t(1, 2), 7.0);
}

TEST(SampTwin, DetectorParametersAreAveragedWithinEachSample) {
    SampCompound s;
    // Sample 1 owns file components 0, 1 and 3, so its components are not adjacent in the file and
    // the average has to go through the map.
    initMap(&s, {1, 1, 2, 1}, 4);
    setOrts(&s, 4, orts(4));
    const double d0[3] = {5.0, 5.1, 5.2};
    const int files[3] = {0, 1, 3};  // sample 1
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 6; ++k) s.f_pori(files[i])->m_detpar(k) = d0[i] + k;
    s.f_pori(2)->m_detpar(0) = 42.0;
    s.averageDetPars();
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 6; ++k) {
            // Written in the order of the accumulation, a sum from zero times 1/3, so that
            // rounding agrees. For k = 0 this is 15.3 / 3 = 5.1, and each component of the sample
            // receives it.
            const double want = ((0.0 + (5.0 + k)) + (5.1 + k) + (5.2 + k)) * (1.0 / 3);
            EXPECT_DOUBLE_EQ(s.sc_ori(0, c).m_detpar(k), want) << c << k;
        }
    // An exact comparison, without the tolerance used in the loop; it therefore depends on summing
    // in component order and multiplying by 1.0 / 3.
    EXPECT_EQ(s.sc_ori(0, 0).m_detpar(0), (5.0 + 5.1 + 5.2) * (1.0 / 3));
    EXPECT_EQ(s.f_ori(2).m_detpar(0), 42.0);  // a sample of one component
}

// Cell and volume deviations of one sample are copied for its components; other statistics and
// other samples stay as they are in the target.
TEST(SampTwin, CopiesStandardDeviationsOfOneSample) {
    SampCompound from;
    initMap(&from, {1, 2, 2}, 3);
    SampCompound to;
    initMap(&to, {1, 2, 2}, 3);
    const float esd[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    from.sc_setCellESD(1, 1, esd);
    from.sc_setVolESD(1, 1, 2.5);
    from.sc_setOv(1, 1, 99, 98, 1, 1);
    // Given to sample 1, which the first copy does not name, so the target must keep 0 there until
    // sample index 0 is copied at the end.
    from.sc_setVolESD(0, 0, 7.0);
    from.copySampleESDsTo(1, &to);
    EXPECT_DOUBLE_EQ(to.m_Sample[1].m_Component[1].m_CIF.m_cellESD(2), 0.3f);
    EXPECT_DOUBLE_EQ(to.m_Sample[1].m_Component[1].m_CIF.m_volESD, 2.5);
    EXPECT_EQ(to.m_Sample[1].m_Component[1].m_CIF.m_n, 0);  // nothing else
    EXPECT_EQ(to.m_Sample[0].m_Component[0].m_CIF.m_volESD, 0.0);
    // An index equal to the sample count, like a negative one, is ignored without an error.
    from.copySampleESDsTo(2, &to);  // the target's sample count: nothing
    from.copySampleESDsTo(-1, &to);
    from.copySampleESDsTo(0, &to);
    EXPECT_EQ(to.m_Sample[0].m_Component[0].m_CIF.m_volESD, 7.0);
}

// ---- from and to a parameter-file image ----------------------------------------------

// 80 pixels per cm of a 512-pixel frame, 0.5 cm from the crystal to the grid, 1024-pixel
// frames (a real pixel is half a 512-scaled one), spatial correction off.
void detectorOnce() {
    // This guard is separate from the one in initOnce, so symmInit runs twice in a process that
    // uses both. The frame and scale settings stay in force for all later tests.
    static const bool done = [] {
        symmInit();
        xrayc::frmSetPixelsPerCm(80.0f, 0.5f);
        xrayc::frmSetFrameSize(1024, 1024);
        coordSetFrameSize(1024, 1024);
        coordSetLinear(true);
        return true;
    }();
    (void)done;
}

// A triclinic orientation matrix, row by row; its direct cell, computed separately from the
// rows of its inverse, is 13.222295 17.182010 21.343824 75.746367 111.714542 103.574323 with
// volume 4310.3450.
const double kTriclinic[9] = {0.08, 0.01, 0.005, 0.0, 0.06, -0.01, 0.02, 0.0, 0.05};
// In the order a, b, c, alpha, beta, gamma, the same order as a cell slot of the image.
const double kTriclinicCell[6] = {13.222295, 17.182010,  21.343824,
                                  75.746367, 111.714542, 103.574323};
// The orthorhombic cell 10, 20, 25 unrotated.
const double kOrtho[9] = {0.1, 0, 0, 0, 0.05, 0, 0, 0, 0.04};

// Slot c of the image gets rows turned by quarter turns q about z: (x, y) -> (-y, x).
void putOrt(KRP* k, int c, const double* rowMajor, int quarterTurns = 0) {
    // Turns a local copy, since the matrices passed in are shared constants.
    double m[9];
    for (int i = 0; i < 9; ++i) m[i] = rowMajor[i];
    for (int t = 0; t < quarterTurns; ++t)
        for (int col = 0; col < 3; ++col) {
            // Both values are read before either is overwritten; the second assignment needs the
            // old x.
            const double x = m[col], y = m[3 + col];
            m[col] = -y;
            m[3 + col] = x;
        }
    // Changes from rows to the image's column order: element (1, 0) lands at index 1. One quarter
    // turn of kOrtho puts a* along y, so index 1 holds 0.1, and b* along -x.
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            k->m_faOrt[c][r + 3 * col] = static_cast<float>(m[3 * r + col]);
}

// n components of sample 1: component f turned by f quarter turns, distinct detector terms.
KRP imageOf(int n, const double* rowMajor = kOrtho) {
    KRP k;
    k.m_nComponents = n;
    k.m_fDist = 5.0f;
    k.m_fXCen = 500.5f;
    k.m_fYCen = 520.25f;
    for (int f = 0; f < n; ++f) {
        putOrt(&k, f, rowMajor, f);
        const float det[6] = {0.5f, -1.5f, 0.25f, 0.1f, 0.2f, 0.3f};
        // Adds f to each term except the distance correction at index 2, which stays 0.25 for all
        // components. Component 1 gets 1.5, -0.5, 0.25, 1.1, 1.2, 1.3.
        for (int i = 0; i < 6; ++i) k.m_faDetPar[f][i] = det[i] + (i == 2 ? 0.0f : f);
        k.m_fTthZero[f] = 1.5f;
        k.m_fOmgZero[f] = -2.25f;
        k.m_fChiZero[f] = 3.0f;
        k.m_faTrans[f][0] = 0.1f;
        k.m_faTrans[f][1] = 0.2f;
        k.m_faTrans[f][2] = -0.3f;
    }
    return k;
}

// The detector settings must be in force before the call, because distances are converted from
// centimetres to pixels while reading.
void fromImage(SampCompound* s, const KRP& k, const std::vector<int>& map = {}) {
    detectorOnce();
    const MapArgs a;
    const int maxsat[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    // An empty map is passed as null with the ninth argument true; the components of imageOf then
    // all end up in sample 1. A given map is passed on with that argument false.
    if (map.empty())
        s->fromKRP(nullptr, a.latt, a.pg, a.crysys, a.mask, nullptr, maxsat, false, true, &k);
    else
        s->fromKRP(map.data(), a.latt, a.pg, a.crysys, a.mask, nullptr, maxsat, false, false, &k);
}

// Shared by the listing tests; each clears it just before printing, or lines from an earlier
// listing would be compared too.
std::vector<std::string> gLines;
int putLine(const std::string& s) {
    gLines.push_back(s);
    return 0;
}

// Lengths in the image are in centimetres and in the model in real pixels: 80 scaled pixels per cm
// times two gives a factor of 160.
TEST(SampFromKRP, ConvertsUnitsAndFillsEveryComponent) {
    KRP k = imageOf(2);
    SampCompound s;
    // Nonzero statistics that the read has to discard, as checked further down.
    s.setOv(5, 5, 5, 5);
    fromImage(&s, k);
    ASSERT_EQ(s.nSamples(), 1);
    ASSERT_EQ(s.s_nComponents(0), 2);
    for (int c = 0; c < 2; ++c) {
        const Orientation& o = s.sc_ori(0, c);
        EXPECT_TRUE(s.sc_bHasOrientation(0, c));
        // 80 * (5 + 0.5) scaled pixels, two real pixels each
        EXPECT_EQ(o.m_d_pix, 880.0);
        EXPECT_EQ(o.m_detpar(2), 40.0);  // 0.25 cm
        EXPECT_EQ(o.m_detpar(0), 0.5 + c);
        // The sum is formed in float and then widened, exactly as the image stored it, so an exact
        // comparison holds.
        EXPECT_EQ(o.m_detpar(5), static_cast<double>(0.3f + c));
        // The order is two-theta, omega, phi, chi. The image supplies no phi zero, so the third is
        // 0.
        const double zeros[4] = {1.5, -2.25, 0.0, 3.0};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(o.m_zeros(i), zeros[i]) << i;
        EXPECT_EQ(o.m_xtltrans(2), static_cast<double>(-0.3f));
        EXPECT_EQ(o.m_beam_u(0), 500.5);  // correction off: the raw position
        EXPECT_EQ(o.m_beam_u(1), 520.25);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(o.m_ort(i), static_cast<double>(k.m_faOrt[c][i])) << c << ' ' << i;
        EXPECT_EQ(o.m_wavel.m_wave, static_cast<double>(0.71073f));
        EXPECT_EQ(o.m_wavel.m_alpha2, static_cast<double>(0.71359f));
        EXPECT_EQ(o.m_wavel.m_a12Ratio, 2.0);
    }
    // the second component is the first turned by a quarter turn about z
    const xrayc::XCMatrix<double>& r = s.sc_intercomponent(0, 1);
    const double want[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(r(i, j), want[3 * i + j], 1e-6) << i << j;
    EXPECT_EQ(s.m_CIF.m_n, 0);  // the compound's statistics start afresh

    // With the map already built only the orientations change; the image's map is not read.
    k.m_fDist = 6.0f;
    // Would move the second component to another sample if the image's map were read; the sample
    // count of 1 below shows that it isn't.
    k.m_iMap[1] = 2;
    // The true argument says that the map exists already, and then the map and all settings may be
    // null. The new distance gives 80 * 6.5 * 2 = 1040 pixels.
    s.fromKRP(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true, false, &k);
    EXPECT_EQ(s.nSamples(), 1);
    EXPECT_EQ(s.sc_ori(0, 1).m_d_pix, 1040.0);
}

TEST(SampFromKRP, AnIdentityMatrixInAnySlotIsRefusedBeforeTheModelChanges) {
    struct Case {
        int slot;
        double diag[3];
        double off;  // put in element 1
        bool refused;
    };
    // Each diagonal element may be near 1 or near 10 on its own, so a mixed diagonal is refused
    // too. Deviations of 5e-7 still count as identity, while 2e-6 off the diagonal or 1e-5 on it
    // does not.
    const Case kCases[] = {
        {0, {1, 1, 1}, 0, true},        {7, {10, 10, 10}, 0, true},  // a slot the file does not use
        {3, {1, 10, 1}, 0, true},       {1, {1 + 5e-7, 1, 1}, 4e-7, true},
        {1, {1, 1, 1}, 2e-6, false},    {1, {1, 1, 1.00001}, 0, false},
        {0, {0.1, 0.1, 0.1}, 0, false},
    };
    for (const Case& c : kCases) {
        KRP k = imageOf(2);
        SampCompound s;
        // Starts from a filled model of one component, so that a refused read of a two-component
        // image can be told from an accepted one by the count.
        fromImage(&s, imageOf(1));
        const double before = s.sc_ori(0, 0).m_ort(0);
        for (int i = 0; i < 9; ++i) k.m_faOrt[c.slot][i] = 0.0f;
        // Elements 0, 4 and 8 are the diagonal in row order and in column order alike.
        for (int i = 0; i < 3; ++i) k.m_faOrt[c.slot][4 * i] = static_cast<float>(c.diag[i]);
        k.m_faOrt[c.slot][1] = static_cast<float>(c.off);
        const auto [code, text] = thrown([&] { fromImage(&s, k); });
        if (c.refused) {
            EXPECT_EQ(code, sampCode(12)) << c.slot;
            EXPECT_NE(text.find("Input orientation matrix is identity or identity*10; sample "
                                "probably wasn't indexed"),
                      std::string::npos);
            EXPECT_EQ(s.nTotalComponents(), 1);
            EXPECT_EQ(s.sc_ori(0, 0).m_ort(0), before);
        } else {
            EXPECT_EQ(code, 0) << c.slot << ' ' << text;
            EXPECT_EQ(s.nTotalComponents(), 2);
        }
    }
}

// The two doublet wavelengths are used only if both are positive. Otherwise both become the mean
// and the ratio becomes 1, whatever ratio the image holds.
TEST(SampFromKRP, WavelengthsFallBackToTheMeanWithoutADoublet) {
    struct Case {
        float a1, a2, ratio;
        double want1, want2, wantRatio;
    };
    // imageOf leaves the mean wavelength at the image's initial value, which is expected to be
    // this one.
    const float bar = 0.71073f;
    const Case kCases[] = {
        {0.7093f, 0.71359f, 0.5f, 0.7093f, 0.71359f, 0.5f},
        {0.0f, 0.71359f, 0.5f, bar, bar, 1.0},
        {0.7093f, -1.0f, 0.5f, bar, bar, 1.0},
        {-9999.0f, -9999.0f, 2.0f, bar, bar, 1.0},
    };
    for (const Case& c : kCases) {
        KRP k = imageOf(1);
        k.m_fAlpha1 = c.a1;
        k.m_fAlpha2 = c.a2;
        k.m_fAlphaRatio = c.ratio;
        SampCompound s;
        fromImage(&s, k);
        const OriWavelengthAndESD& w = s.sc_ori(0, 0).m_wavel;
        EXPECT_EQ(w.m_wave, static_cast<double>(bar));
        EXPECT_EQ(w.m_alpha1, c.want1) << c.a1;
        EXPECT_EQ(w.m_alpha2, c.want2) << c.a2;
        EXPECT_EQ(w.m_a12Ratio, c.wantRatio) << c.a1;
    }
}

TEST(SampFromKRP, UseCellRebuildsTheMatrixFromTheCell) {
    // stored: the cell 10, 20, 25 a quarter turn about z; CELL says a = 12
    KRP k = imageOf(1);
    // With a* turned onto y, the element in row 1, column 0 is 1/a and shows directly which cell
    // was used.
    putOrt(&k, 0, kOrtho, 1);
    const float cell[6] = {12, 20, 25, 90, 90, 90};
    k.setCell(cell, 0);
    struct Case {
        const char* value;  // null: unset
        double a21;         // element (row 1, column 0): 1/a
    };
    // A value that reads as a nonzero integer switches the option on, a negative one included.
    // Zero, text without a number and an unset variable keep the stored matrix, and 1/a stays 0.1.
    const Case kCases[] = {
        {"1", 1.0 / 12}, {"-3", 1.0 / 12}, {"0", 0.1f}, {"abc", 0.1f}, {nullptr, 0.1f}};
    for (const Case& c : kCases) {
        // Both spellings are cleared or set anew for each case, so a setting from outside the
        // process can't decide the result.
        unsetenv("ZENT_USE_CELL");
        if (c.value != nullptr)
            setenv("ZENT$USE_CELL", c.value, 1);
        else
            unsetenv("ZENT$USE_CELL");
        SampCompound s;
        fromImage(&s, k);
        const xrayc::XCMatrix<double>& m = s.sc_ori(0, 0).m_ort;
        EXPECT_NEAR(m(1, 0), c.a21, 1e-9) << (c.value ? c.value : "unset");
        // The signs and positions are those of the quarter turn in every case: taking the cell
        // from the image changes the lengths and keeps the rotation.
        EXPECT_NEAR(m(0, 1), -0.05, 1e-9);
        EXPECT_NEAR(m(2, 2), 0.04, 1e-9);
        EXPECT_NEAR(m(0, 0), 0.0, 1e-9);
    }
    // The environment belongs to the whole process, and tests that read images later would
    // otherwise pick the option up.
    unsetenv("ZENT$USE_CELL");
}

TEST(SampFromKRP, ModulationReplacesWhatTheSampleHeld) {
    KRP k = imageOf(1);
    const float q[2][3] = {{0, 0, 0.6f}, {0.25f, 0, 0}};
    for (int i = 0; i < 2; ++i) k.setQVec(q[i], 0);
    const float cen[6] = {0.5f, 0.5f, 0.5f, 0.5f, 0, 0};
    k.setLatVec(cen, 0);
    // a 5 x 5 W(inv) given first index fastest: the identity and element (0, 4)
    float w[25] = {};
    // In a 5 x 5 matrix the diagonal elements lie 6 apart. The extra element at 0 + 5 * 4 = 20 is
    // row 0, column 4.
    for (int i = 0; i < 5; ++i) w[6 * i] = 1.0f;
    w[0 + 5 * 4] = 1.0f;
    k.setWInv(w, 25, 0);
    // The image numbers the one stored matrix 1, whereas the model counts two subsystems because
    // it includes the basic one.
    ASSERT_EQ(k.m_maxSubsystem[0], 1);

    SampCompound s;
    fromImage(&s, k);
    EXPECT_EQ(s.s_nSatIndices(0), 2);
    EXPECT_EQ(s.s_nTotIndices(0), 5);
    EXPECT_EQ(s.s_nGenCen(0), 1);
    EXPECT_EQ(s.s_nSubsystems(0), 2);
    EXPECT_EQ((*s.s_pQi(0, 0, 1))(0), static_cast<double>(0.25f));
    EXPECT_EQ((*s.s_pvGenCen(0, 0))(3), 0.5);
    const xrayc::XCMatrix<double>& wi = *s.s_pWInv(0, 1);
    ASSERT_EQ(wi.nrows(), 5);
    // The matrix is not symmetric, so these two checks tell a correct read from a transposed one.
    EXPECT_EQ(wi(0, 4), 1.0);
    EXPECT_EQ(wi(4, 0), 0.0);

    // the same model read again from an image without modulation
    fromImage(&s, imageOf(1));
    // Reading again must clear Q-vectors, centring and subsystems that the new image lacks, and
    // bring the index count back to 3.
    EXPECT_EQ(s.s_nSatIndices(0), 0);
    EXPECT_EQ(s.s_nTotIndices(0), 3);
    EXPECT_EQ(s.s_nGenCen(0), 0);
    EXPECT_EQ(s.s_nSubsystems(0), 0);
}

TEST(SampFromKRP, TheMapComesFromTheCallerOrTheImage) {
    KRP k = imageOf(3);
    // The image puts all three components in sample 1, which differs from the caller's map below;
    // two samples in the result show that the caller's map wins.
    k.m_iMap[0] = 1;
    k.m_iMap[1] = 1;
    k.m_iMap[2] = 1;
    SampCompound s;
    fromImage(&s, k, {1, 2, -2});
    EXPECT_EQ(s.nSamples(), 2);
    EXPECT_FALSE(s.f_bIsWanted(2));
    // component 3 of the file keeps slot 3 of the image
    EXPECT_EQ(s.f_ori(2).m_ort(1), static_cast<double>(k.m_faOrt[2][1]));

    // the container form: point group 2/m (number 3) with its centre, monoclinic b
    detectorOnce();
    const SymmPointGroup& pg = symmGetByNumber(3, true);
    xrayc::XCVector<int> map(8, 0);
    map = 0;
    map(0) = 1;
    map(1) = 1;
    map(2) = 2;
    SampCompound v;
    // The settings hold one entry for each of the two samples, although the map vector has all
    // eight slots; its trailing zeros are unused.
    v.fromKRP(map, {1, 0}, {pg, pg}, {3, 3}, {0, 0}, {1, 1}, false, false, &k);
    EXPECT_EQ(v.nSamples(), 2);
    EXPECT_EQ(v.s_iPointgp(1), 3);
    EXPECT_EQ(v.s_iFriedel(1), 1);
    EXPECT_EQ(v.s_iLattice(0), 1);
    EXPECT_EQ(v.s_iCrysys(0), 3);
}

TEST(SampToKRP, WritesOrientationsCellsAndResultRecords) {
    KRP k = imageOf(3, kTriclinic);
    SampCompound s;
    // With this map, component (1, 1) is file component 3, so its values belong in slot 2 of the
    // per-component arrays.
    fromImage(&s, k, {1, 2, 2});
    // refined values
    s.sc_pori(1, 1)->m_detpar(2) = 60.0;  // 0.375 cm
    s.sc_pori(1, 1)->m_zeros(2) = 7.0;    // phi is never written
    const float esd[6] = {0.01f, 0.02f, 0.03f, 0.1f, 0.2f, 0.3f};
    s.sc_setCellESD(1, 1, esd);
    s.sc_setVolESD(1, 1, 2.5);
    s.s_iPointgp(1, 3);
    s.s_iCrysys(1, 3);
    s.s_iLattice(1, 3);
    s.setOv(100, 90, 30.0, 0.95);
    s.setGl(80, 2.0, 28.0);
    s.setTD(70, 3.0, 27.0, -0.01, 1.02, 0.05);
    s.s_setOv(1, 50, 45, 29.0, 0.9);
    s.s_setMC(1, true, 20, 300, 1.5, 2.5);
    s.sc_setOv(1, 1, 25, 22, 28.0, 0.85);
    s.sc_setGl(1, 1, 24, 2.5, 27.5);
    s.s_addQ(1, vec3(0, 0, 0.5));
    // Stale values in the image. The compound has no such simulation data, so writing has to
    // overwrite them and not merely skip them.
    k.m_CIF[0].m_bZentMcSimESDs = true;
    k.m_CIF[0].m_nZentMcSim = 9;

    s.toKRP(&k);
    EXPECT_EQ(k.m_nSamples, 2);
    EXPECT_EQ(k.m_nComponents, 3);
    // file component 3 is component 2 of sample 2
    EXPECT_EQ(k.m_faDetPar[2][2], 0.375f);
    for (int i = 0; i < 6; ++i) {
        // A relative tolerance of 1e-4, because the cell is computed from a matrix that has passed
        // through floats.
        EXPECT_NEAR(k.m_faCell[0][i], kTriclinicCell[i], 1e-4 * kTriclinicCell[i]) << i;
        EXPECT_EQ(k.m_faCellSD[2][i], esd[i]);
    }
    EXPECT_NEAR(k.m_fVol[0], 4310.3450, 0.01);
    EXPECT_EQ(k.m_fVolSD[2], 2.5f);
    // Only component (1, 1) was given a volume deviation; the other slots must not pick it up.
    EXPECT_EQ(k.m_fVolSD[0], 0.0f);
    EXPECT_EQ(k.m_fChiZero[2], 3.0f);
    EXPECT_EQ(k.m_sLaue[1], symmGetByNumber(3, true).m_sShort);
    EXPECT_EQ(k.m_iCrySys[1], 3);
    EXPECT_EQ(k.m_iLattice[1], 3);
    EXPECT_EQ(k.m_iCrySys[0], 1);  // crystal system 0 of sample 1 leaves the file's value
    EXPECT_EQ(k.m_nQVec[0], 0);
    ASSERT_EQ(k.m_nQVec[1], 1);
    EXPECT_EQ(k.m_faQVec[1][0][2], 0.5f);

    // slot 0 the data set, 1..8 the samples, 8 + f the file components
    const KRP::KrpCIF& all = k.m_CIF[0];
    EXPECT_EQ(all.m_iZentOvNMeas, 100);
    EXPECT_EQ(all.m_iZentGlNRefl, 80);
    EXPECT_FALSE(all.m_bZentMcSimESDs);
    EXPECT_EQ(all.m_nZentMcSim, 0);
    EXPECT_EQ(all.m_isamp, 0);
    const KRP::KrpCIF& s2 = k.m_CIF[2];
    EXPECT_EQ(s2.m_iZentOvNMeas, 50);
    EXPECT_TRUE(s2.m_bZentMcSimESDs);
    EXPECT_EQ(s2.m_fZentMcSMic, 2.5f);
    EXPECT_EQ(s2.m_isamp, 2);
    EXPECT_EQ(s2.m_iinfile, 0);
    // File component 3 goes to slot 8 + 3 = 11, and the record repeats its sample, component and
    // file numbers, all 1-based.
    const KRP::KrpCIF& f3 = k.m_CIF[11];
    EXPECT_EQ(f3.m_iZentOvNMeas, 25);
    EXPECT_EQ(f3.m_fZentGlThMax, 27.5f);
    EXPECT_EQ(f3.m_isamp, 2);
    EXPECT_EQ(f3.m_icomp, 2);
    EXPECT_EQ(f3.m_iinfile, 3);
    // These three values of setTD are found in fields of the image itself, not in one of its
    // statistics records.
    EXPECT_EQ(k.m_iZentTdNRefl, 70);
    EXPECT_EQ(k.m_fZentTdInt, 1.02f);
    EXPECT_EQ(k.m_fZentTdMax, 0.05f);
}

TEST(SampToKRP, RoundTripKeepsDistanceAndNeverWritesBeamRatioOrPhi) {
    KRP k = imageOf(2);
    k.m_fDist = 4.7f;
    k.m_faDetPar[1][2] = -0.137f;
    k.m_fAlphaRatio = 0.5f;
    SampCompound s;
    fromImage(&s, k);
    KRP before = k;
    // Changed after the model was read. If writing touched the beam centre or the ratio, the old
    // values would come back.
    k.m_fXCen = 1.0f;
    k.m_fYCen = 2.0f;
    k.m_fAlphaRatio = 3.0f;
    s.toKRP(&k);
    // The distance goes (4.7 + 0.5) * 160 to pixels and back again, so only rounding may remain.
    EXPECT_NEAR(k.m_fDist, 4.7f, 1e-6);
    EXPECT_NEAR(k.m_faDetPar[1][2], -0.137f, 1e-7);
    // Exact, since a float survives the way to double and back unchanged.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(k.m_faOrt[1][i], before.m_faOrt[1][i]);
    EXPECT_EQ(k.m_fXCen, 1.0f);
    EXPECT_EQ(k.m_fYCen, 2.0f);
    EXPECT_EQ(k.m_fAlphaRatio, 3.0f);
    EXPECT_EQ(k.m_fAlpha1, before.m_fAlpha1);
    EXPECT_EQ(k.m_fOmgZero[1], -2.25f);
}

TEST(SampToKRP, AnEmptyModelWritesOneSampleAndOneComponent) {
    detectorOnce();
    KRP k = imageOf(3);
    // A count that is wrong for an empty model, so the 1 below shows that the field was written;
    // the counts never go below one.
    k.m_nSamples = 3;
    const SampCompound s;
    s.toKRP(&k);
    EXPECT_EQ(k.m_nSamples, 1);
    EXPECT_EQ(k.m_nComponents, 1);
    // the first component record holds a zero distance: the crystal-to-grid offset
    EXPECT_EQ(k.m_fDist, -0.5f);
    // With nothing read in, the mean wavelength written is the default of a fresh orientation
    // record.
    EXPECT_EQ(k.m_fAlphaBar, 1.541838f);
    EXPECT_EQ(k.m_faOrt[0][0], 0.1f);  // no component: slots untouched
}

// ---- listings ---------------------------------------------------------------------------

TEST(SampListing, CharacteristicPhrases) {
    struct Case {
        int ncomp, nq, nsub, maxsat;
        const char* want;
    };
    // A subsystem count of 0 or 1 is not mentioned. The index letters are HKL followed by the
    // first of M, N, P, one for each Q-vector, and the limit on them comes from the largest
    // satellite index. The wording is "twinned" before a plain modulated structure and "twin"
    // before a composite.
    const Case kCases[] = {
        {1, 0, 0, 1, "single crystal with 3 indices (HKL)"},
        {2, 0, 0, 1, "2-component twin with 3 indices (HKL)"},
        {1, 1, 0, 1, "modulated structure with 4 indices (HKLM) (|M| <= 1)"},
        {1, 2, 0, 2, "modulated structure with 5 indices (HKLMN) (|MN| <= 2)"},
        {1, 1, 2, 1, "2-subsystem composite modulated structure with 4 indices (HKLM) (|M| <= 1)"},
        {3, 3, 1, 4,
         "3-component twinned modulated structure with 6 indices (HKLMNP) (|MNP| <= 4)"},
        {2, 1, 3, 1,
         "2-component twin 3-subsystem composite modulated structure with 4 indices (HKLM) "
         "(|M| <= 1)"},
    };
    for (const Case& c : kCases) {
        SampCompound s;
        // The sample under test is the second, so a phrase built from sample 0 would come out
        // wrong.
        s.nSamples(2);
        SampCompound::SampSample& smpl = s.m_Sample[1];
        smpl.m_nComponents = c.ncomp;
        smpl.m_nSatIndices = c.nq;
        smpl.m_nTotIndices = 3 + c.nq;
        smpl.m_nSubsystems = c.nsub;
        smpl.m_maxSatVal = c.maxsat;
        EXPECT_EQ(s.s_characteristicString(1), c.want);
    }
}

TEST(SampListing, OrientationsOfASingleCrystal) {
    SampCompound s;
    fromImage(&s, imageOf(1));
    gLines.clear();
    s.printOrientations(putLine);
    // The x and y corrections 0.5 and -1.5 are printed with reversed signs, the distance
    // correction is converted back to 0.250 cm, and the cell edges are the reciprocals of 0.1,
    // 0.05 and 0.04.
    const std::vector<std::string> want = {
        "",
        "Component numbers S.C(F) below: S=sample, C=component in sample, F=component in file",
        "... Input KRP data for sample 1 of 1:",
        "... This sample is a single crystal with 3 indices (HKL)",
        "",
        "... Component 1.1(1) (component 1 in sample 1, 1 of 1 in file)",
        "Orientation (\"UB\") matrix:",
        "   0.1000000   0.0000000   0.0000000",
        "   0.0000000   0.0500000   0.0000000",
        "   0.0000000   0.0000000   0.0400000",
        "",
        "Unit Cell: A           B           C       Alpha        Beta       Gamma",
        "     10.0000     20.0000     25.0000      90.000      90.000      90.000",
        "",
        "Detector corrections:      X-Cen   Y-Cen    Dist   Pitch    Roll     Yaw",
        "                          -0.500   1.500   0.250   0.100   0.200   0.300",
        "",
        "Goniometer zeros (deg):       1.5000     -2.2500      0.0000      3.0000",
        "Crystal translations (pixels):      "
        "      0.1000      0.2000     -0.3000",
        "... End component 1.1(1)",
        "... End sample 1 of 1",
        "",
        "Mean, a1, a2 wavelength (Angstroms):     0.71073     0.70930     0.71359",
        "Alpha1:alpha2 ratio:                     2.00000",
        "Nominal detector distance (cm):            5.000",
        // user y runs up from the bottom row: 1023 - 520.25
        "X,Y beam center @swing=0 (pixels):        500.50      502.75",
    };
    EXPECT_EQ(gLines, want);

    // One component has no partner, so the twin-law listing prints nothing, not even a heading.
    gLines.clear();
    s.s_printTwinLaws(0, putLine);
    EXPECT_TRUE(gLines.empty());
}

// The lines between the first that starts with from and the next that starts with to.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& l : lines) {
        // rfind with position 0 tests for a prefix. The starting line itself is left out; if it
        // never occurs the result is empty, and without an ending line the rest of the list is
        // returned.
        if (!in && l.rfind(from, 0) == 0) {
            in = true;
            continue;
        }
        if (in && l.rfind(to, 0) == 0) break;
        if (in) out.push_back(l);
    }
    return out;
}

TEST(SampListing, SamplesAndLabelsFollowTheFileNumbering) {
    SampCompound s;
    fromImage(&s, imageOf(3), {1, 1, 2});
    gLines.clear();
    s.printOrientations(putLine);
    // Looks for a whole line, so spacing and punctuation count.
    const auto has = [](const std::string& l) {
        return std::find(gLines.begin(), gLines.end(), l) != gLines.end();
    };
    EXPECT_TRUE(has("... Component 2.1(3) (component 1 in sample 2, 3 of 3 in file)"));
    EXPECT_TRUE(has("... End component 2.1(3)"));
    EXPECT_TRUE(has("... Component 1.2(2) (component 2 in sample 1, 2 of 3 in file)"));
    // one empty line ends each sample, another precedes each sample after the first
    const auto end1 = std::find(gLines.begin(), gLines.end(), "... End sample 1 of 2");
    ASSERT_NE(end1, gLines.end());
    // Guards the three lines read after the end marker; without it a short listing would be read
    // past its end.
    ASSERT_GE(gLines.end() - end1, 4);
    EXPECT_EQ(end1[1], "");
    EXPECT_EQ(end1[2], "");
    EXPECT_EQ(end1[3], "... Input KRP data for sample 2 of 2:");
    // the detector terms of component 1.2(2): x and y with their signs reversed
    const std::vector<std::string> det = section(gLines, "... Component 1.2(2)", "Goniometer");
    // The numbers stand in the second line from the end, because an empty line separates them from
    // the goniometer line where the section stops.
    ASSERT_GE(det.size(), 2u);
    EXPECT_EQ(det[det.size() - 2],
              "                          -1.500   0.500   0.250   1.100   1.200   1.300");
    // wavelengths and beam centre once, at the end
    EXPECT_EQ(std::count_if(gLines.begin(), gLines.end(),
                            [](const std::string& l) { return l.rfind("Mean, a1", 0) == 0; }),
              1);
    EXPECT_EQ(gLines.back().rfind("X,Y beam center", 0), 0u);
}

TEST(SampListing, ModulatedSampleListsCentringQVectorsAndSubsystems) {
    KRP k = imageOf(1);
    const float q[2][3] = {{0, 0, 0.6f}, {0.25f, 0, 0}};
    for (int i = 0; i < 2; ++i) k.setQVec(q[i], 0);
    const float cen[6] = {0.5f, 0.5f, 0.5f, 0.5f, 0, 0};
    k.setLatVec(cen, 0);
    float w[25] = {};
    for (int i = 0; i < 5; ++i) w[6 * i] = 1.0f;
    w[0 + 5 * 4] = 1.0f;  // row 0 of column 4
    k.setWInv(w, 25, 0);
    SampCompound s;
    fromImage(&s, k);
    gLines.clear();
    s.printOrientations(putLine);
    // Subsystem 1 is the basic one and prints as the identity. Each printed line holds one column
    // of the matrix, which is why the element of row 0, column 4 appears first in the last line.
    const std::vector<std::string> want = {
        "",
        "Number of sample-1 general lattice-centering vectors: 1",
        "     0.50000     0.50000     0.50000     0.50000     0.00000     0.00000",
        "",
        "Number of sample-1 q-vectors: 2",
        "     0.00000     0.00000     0.60000",
        "     0.25000     0.00000     0.00000",
        "",
        "Number of sample-1 composite subsystems: 2",
        "Inverse W matrix for subsystem 1:",
        "     1.00000     0.00000     0.00000     0.00000     0.00000",
        "     0.00000     1.00000     0.00000     0.00000     0.00000",
        "     0.00000     0.00000     1.00000     0.00000     0.00000",
        "     0.00000     0.00000     0.00000     1.00000     0.00000",
        "     0.00000     0.00000     0.00000     0.00000     1.00000",
        "",
        "Inverse W matrix for subsystem 2:",
        "     1.00000     0.00000     0.00000     0.00000     0.00000",
        "     0.00000     1.00000     0.00000     0.00000     0.00000",
        "     0.00000     0.00000     1.00000     0.00000     0.00000",
        "     0.00000     0.00000     0.00000     1.00000     0.00000",
        "     1.00000     0.00000     0.00000     0.00000     1.00000",  // column 4
    };
    EXPECT_EQ(section(gLines, "... End component", "... End sample"), want);
    EXPECT_EQ(gLines[3],
              "... This sample is a 2-subsystem composite modulated structure with 5 "
              "indices (HKLMN) (|MN| <= 2)");
}

// No sample means no sample block, and the closing lines with wavelengths, distance and beam
// centre are left out as well.
TEST(SampListing, AnEmptyModelListsOnlyTheHeader) {
    detectorOnce();
    const SampCompound s;
    gLines.clear();
    s.printOrientations(putLine);
    const std::vector<std::string> want = {
        "", "Component numbers S.C(F) below: S=sample, C=component in sample, F=component in file"};
    EXPECT_EQ(gLines, want);
}

// The three numbers of a "%9.5f%9.5f%9.5f" field.
std::vector<double> fieldValues(const std::string& field) {
    double a = 0, b = 0, c = 0;
    // Reading the numbers back instead of comparing text lets a printed -0.00000 pass for zero. A
    // field that can't be read fails here and leaves zeros behind.
    EXPECT_EQ(std::sscanf(field.c_str(), "%lf%lf%lf", &a, &b, &c), 3) << field;
    return {a, b, c};
}

TEST(SampListing, TwinLawTables) {
    // two components, the second turned by a half turn: the law is a half turn
    SampCompound two;
    KRP k2 = imageOf(2);
    putOrt(&k2, 1, kOrtho, 2);
    fromImage(&two, k2);
    gLines.clear();
    two.s_printTwinLaws(0, putLine);
    // One empty line, a title, a heading and three rows.
    ASSERT_EQ(gLines.size(), 6u);
    EXPECT_EQ(gLines[0], "");
    EXPECT_EQ(gLines[1], "Twin Law, Sample 1 of 1");
    EXPECT_EQ(gLines[2], "   Transforms h1.1(1)->h1.2(2)");
    const double half[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
    for (int r = 0; r < 3; ++r) {
        // Each law takes a column 30 characters wide, three numbers of nine plus padding, the same
        // width as its heading.
        ASSERT_EQ(gLines[3 + r].size(), 30u);
        const std::vector<double> v = fieldValues(gLines[3 + r]);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], half[r][c], 1e-5) << r << c;
    }

    // three components turned by 0, 1 and 2 quarter turns; cell 10, 20, 25. Between
    // neighbours h' = (k/2, -2h, l) in the other's indices; between 1 and 3 a half turn.
    SampCompound three;
    fromImage(&three, imageOf(3));
    gLines.clear();
    three.s_printTwinLaws(0, putLine);
    // An empty line and the title, then two blocks of a heading and three rows with an empty line
    // between them: 2 + 4 + 1 + 4 = 11.
    ASSERT_EQ(gLines.size(), 11u);
    EXPECT_EQ(gLines[1], "Twin Laws, Sample 1 of 1");
    EXPECT_EQ(gLines[2], "   Transforms h1.1(1)->h1.2(2)   Transforms h1.1(1)->h1.3(3)");
    EXPECT_EQ(gLines[6], "");
    EXPECT_EQ(gLines[7], std::string(30, ' ') + "   Transforms h1.2(2)->h1.3(3)");
    // Index (1, 0, 0) is a vector of 0.1 along x; the neighbour's b* is 0.05 along -x, so it
    // becomes (0, -2, 0). In the same way (0, 1, 0) becomes (0.5, 0, 0).
    const double quarter[3][3] = {{0, 0.5, 0}, {-2, 0, 0}, {0, 0, 1}};
    for (int r = 0; r < 3; ++r) {
        const std::string& first = gLines[3 + r];
        ASSERT_EQ(first.size(), 60u);
        const std::vector<double> to2 = fieldValues(first.substr(0, 30));
        const std::vector<double> to3 = fieldValues(first.substr(30));
        const std::string& second = gLines[8 + r];
        ASSERT_EQ(second.size(), 60u);
        // The table keeps one column for each target component, so the row of component 2 starts
        // with a blank field under component 2 itself.
        EXPECT_EQ(second.substr(0, 30), std::string(30, ' '));
        const std::vector<double> from2 = fieldValues(second.substr(30));
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(to2[c], quarter[r][c], 1e-5) << r << c;
            EXPECT_NEAR(to3[c], half[r][c], 1e-5) << r << c;
            EXPECT_NEAR(from2[c], quarter[r][c], 1e-5) << r << c;
        }
    }
}

TEST(SampListing, PrintStateDumpsTheModel) {
    SampCompound s;
    fromImage(&s, imageOf(3), {1, 2, 2});
    // The dump goes to standard output and not through a callback, so it has to be captured.
    testing::internal::CaptureStdout();
    s.printState();
    const std::string out = testing::internal::GetCapturedStdout();
    // The map is shown with all eight slots, unused ones as 0, and file numbers are printed
    // 1-based.
    for (const char* want :
         {"\nSampCompound contains\nSamples:  2\nTotal Components:  3\nMap: 1 2 2 0 0 0 0 0 \n",
          " ======================= Sample 2 =======================\n      Indices HKL\n",
          "      Component Map 2 3\n\n", "         Number in krp file 3\n",
          "         Inter-component Rotation (wrt component 1):\n"})
        EXPECT_NE(out.find(want), std::string::npos) << want;
    // The dump must leave the shared stream as it found it; a changed precision would alter
    // whatever is printed later.
    EXPECT_EQ(std::cout.precision(), 6);
}

}  // namespace
