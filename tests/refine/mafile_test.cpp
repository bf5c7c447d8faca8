#include "refine/mafile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<unsigned char>;

Bytes fromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Expected bytes made separately with Python's struct module:
// struct.pack('<i3fii4f2f3ff2i8h', 0x270E2709, 56.25, 0.8, 0.0, 0, 0x270E2709, 0, 0, 0, 0,
//             0, 0, 1, 1, 1, 500, 1, 1, -1, 1, 2, 2, 1, 1, 1, 1)
const Bytes kDetPar = fromHex(
    "09270e2700006142cdcc4c3f000000000000000009270e27000000000000000000000000000000000000000000"
    "0000000000803f0000803f0000803f0000fa430100000001000000ffff0100020002000100010001000100");
// struct.pack('<i3fii4f2f3ff6i', 0x270E2709, 1.5, -2, 3, 3, 2, 20, 10.5, 45, 54.7, 100.25,
//             -50.5, 1, 2, 3, 480, 1, -2, 3, 0, 1, 0)
const Bytes kRefl = fromHex(
    "09270e270000c03f000000c00000404003000000020000000000a0410000284100003442cdcc5a420080c842"
    "00004ac20000803f00000040000040400000f04301000000feffffff03000000000000000100000000000000");
// struct.pack('<3hh4f2f', 1, -2, 3, 0x0102, 20, 10.5, 45, 54.7, 100.25, -50.5)
const Bytes kOld = fromHex("0100feff030002010000a0410000284100003442cdcc5a420080c84200004ac2");

Bytes readFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& name, const Bytes& b) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes first(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

template <class T>
void put(Bytes* b, size_t offset, T v) {
    std::memcpy(b->data() + offset, &v, sizeof v);
}

// Two samples; file components 1..8 mapped -1, 1, 2, 2, 1, 1, 1, 1 (component 1 unwanted).
SampCompound twoSamples() {
    SampCompound s;
    s.m_nSamples = 2;
    s.m_nTotalComponents = 8;
    const int map[8] = {-1, 1, 2, 2, 1, 1, 1, 1};
    for (int k = 0; k < 8; ++k) s.m_iMap(k) = map[k];
    s.s_nComponents(0, 6);
    s.s_nComponents(1, 2);
    s.sc_bIsWanted(0, 0, false);
    return s;
}

// A reflection record as packed in kRefl (magic left 0 for putRefl to set).
MaRecord reflRecord() {
    MaRecord r;
    const float hkl[3] = {1.5f, -2.0f, 3.0f};
    const float ang[4] = {20.0f, 10.5f, 45.0f, 54.7f};
    const std::int32_t ind[6] = {1, -2, 3, 0, 1, 0};
    std::copy(hkl, hkl + 3, r.m_hkl);
    std::copy(ang, ang + 4, r.m_angles);
    std::copy(ind, ind + 6, r.m_iIndices);
    r.m_iAxis = 3;
    r.m_iComponent = 2;
    r.m_x = 100.25f;
    r.m_y = -50.5f;
    r.m_wx = 1.0f;
    r.m_wy = 2.0f;
    r.m_wz = 3.0f;
    r.m_dnominal = 480.0f;
    return r;
}

int errCode(int ier) {
    return (2024 << 16) | ier;
}

class MaFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sOld = fs::current_path();
        char tmpl[] = "/tmp/mafile_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        fs::current_path(sDir);
    }
    static void TearDownTestSuite() {
        fs::current_path(sOld);
        fs::remove_all(sDir);
    }
    void SetUp() override { globlsInitOldWeights(0, 0, 0.0); }

    // The error a reopen of name throws: its code and text.
    static int reopenError(const std::string& name, std::string* text) {
        MaFile f;
        try {
            f.reopen(name, "", 0.0);
        } catch (const xrayc::XCErr& e) {
            EXPECT_EQ(f.m_fp, nullptr);
            return e.get(text);
        }
        return 0;
    }

    static fs::path sOld;
    static fs::path sDir;
};
fs::path MaFileTest::sOld;
fs::path MaFileTest::sDir;

TEST_F(MaFileTest, ANewFileHoldsItsDetectorRecordAndNoReflections) {
    MaFile f;
    f.create("fresh", "", 3.0);
    ASSERT_NE(f.m_fp, nullptr);
    EXPECT_EQ(f.m_iRecSize, 88);
    EXPECT_EQ(f.putDetPar(56.25, 0.8, twoSamples()), 0);
    EXPECT_EQ(f.m_iRecord, 1);
    EXPECT_EQ(f.m_nRefl, 0);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(readFile("fresh._ma"), kDetPar);

    f.reopen("fresh.xyz", "", 0.0);  // the extension is replaced
    EXPECT_EQ(f.m_iRecSize, 88);
    EXPECT_EQ(f.m_nRefl, 0);
    EXPECT_TRUE(f.bSupportsModulated());
    MaRecord r;
    EXPECT_EQ(f.getRefl(&r), -1);

    double pix = 0.0, grid = 0.0;
    bool mulcomp = false, mulwant = false;
    int map[8] = {};
    ASSERT_EQ(f.getDetPar(&pix, &grid, &mulcomp, &mulwant, map), 0);
    EXPECT_EQ(pix, 56.25);
    EXPECT_EQ(grid, static_cast<double>(0.8f));
    EXPECT_TRUE(mulcomp);
    EXPECT_TRUE(mulwant);
    EXPECT_EQ(std::vector<int>(map, map + 8), (std::vector<int>{-1, 1, 2, 2, 1, 1, 1, 1}));
    EXPECT_EQ(f.m_iRecord, 0);
}

TEST_F(MaFileTest, PutReflWritesOnlyStrongSpotsOfComponentsOneToEight) {
    struct Case {
        float fi, si;
        int comp;
        bool written;
    };
    const Case kCases[] = {
        {6.0f, 2.0f, 2, true},                         // exactly at thresh * sigma
        {std::nextafter(6.0f, 0.0f), 2.0f, 2, false},  // just below
        {6.0f, 0.0f, 2, false},
        {6.0f, -1.0f, 2, false},  // no sigma
        {6.0f, 2.0f, 0, false},
        {6.0f, 2.0f, 9, false},  // no such component
        {1e6f, 2.0f, 8, true},
    };
    MaFile f;
    f.create("filter._ma", "", 3.0);
    int nWritten = 0;
    for (const auto& c : kCases) {
        MaRecord r = reflRecord();
        r.m_iComponent = c.comp;
        EXPECT_EQ(f.putRefl(r, c.fi, c.si), 0) << c.fi << " " << c.si << " " << c.comp;
        nWritten += c.written ? 1 : 0;
        EXPECT_EQ(f.m_nRefl, nWritten);
        EXPECT_EQ(f.m_iRecord, nWritten);
    }
    EXPECT_EQ(f.m_nCompRefl[1], 1);
    EXPECT_EQ(f.m_nCompRefl[7], 1);
    ASSERT_EQ(f.close(), 0);
    const Bytes b = readFile("filter._ma");
    ASSERT_EQ(b.size(), 2u * 88u);
    EXPECT_EQ(first(b, 88), kRefl);

    // without a file nothing is written and nothing fails
    MaFile none;
    MaRecord r = reflRecord();
    EXPECT_EQ(none.putRefl(r, 6.0f, 2.0f), 0);
    EXPECT_EQ(none.putDetPar(1.0, 1.0, twoSamples()), 0);
    EXPECT_EQ(none.getRefl(&r), -1);
    EXPECT_EQ(none.getRecSize(), -1);
}

TEST_F(MaFileTest, WrittenReflectionsReadBackAndAreCounted) {
    MaFile f;
    f.create("rw", "", 0.0);
    ASSERT_EQ(f.putDetPar(56.25, 0.8, twoSamples()), 0);
    for (int comp : {2, 5, 2}) {
        MaRecord r = reflRecord();
        r.m_iComponent = comp;
        ASSERT_EQ(f.putRefl(r, 1.0f, 1.0f), 0);
        EXPECT_EQ(r.m_iMagic, 0x270E2709);  // set on the caller's record
    }
    ASSERT_EQ(f.putDetPar(56.25, 0.8, twoSamples()), 0);  // a second run
    MaRecord last = reflRecord();
    ASSERT_EQ(f.putRefl(last, 1.0f, 1.0f), 0);
    // read back through the same open file, from its start
    ASSERT_EQ(f.getRecSize(), 88);
    std::vector<int> comps;
    MaRecord r;
    while (f.getRefl(&r) == 0) {
        comps.push_back(r.m_iComponent);
        EXPECT_EQ(r.m_dnominal, 480.0f);
        EXPECT_EQ(r.m_iIndices[1], -2);
    }
    EXPECT_EQ(comps, (std::vector<int>{2, 5, 2, 2}));
    ASSERT_EQ(f.close(), 0);

    f.reopen("rw", "", 0.0);
    EXPECT_EQ(f.m_nRefl, 4);
    EXPECT_EQ(f.m_nCompRefl[1], 3);
    EXPECT_EQ(f.m_nCompRefl[4], 1);
    EXPECT_EQ(f.m_iRecord, 0);
}

TEST_F(MaFileTest, OldestRecordsTakeAxisComponentAndWeightsFromTheOldFrame) {
    writeFile("old._ma", concat({kOld, kOld}));
    globlsInitOldWeights(1024, 1024, 0.3);
    MaFile f;
    f.reopen("old", "", 0.0);
    EXPECT_EQ(f.m_iRecSize, 32);
    EXPECT_FALSE(f.bSupportsModulated());
    EXPECT_EQ(f.m_nRefl, 2);
    EXPECT_EQ(f.m_nCompRefl[1], 2);
    MaRecord r;
    ASSERT_EQ(f.getRefl(&r), 0);
    EXPECT_EQ(r.m_iMagic, 0x270E270D);
    EXPECT_EQ(r.m_iAxis, 2);
    EXPECT_EQ(r.m_iComponent, 2);
    EXPECT_EQ(r.m_hkl[0], 1.0f);
    EXPECT_EQ(r.m_hkl[1], -2.0f);
    EXPECT_EQ(r.m_hkl[2], 3.0f);
    EXPECT_EQ(r.m_angles[3], 54.7f);
    EXPECT_EQ(r.m_x, 100.25f);
    EXPECT_EQ(r.m_y, -50.5f);
    // 1.5 / (1024 / 2560)^2 and 1.5 / (0.1 * 0.3)^2
    EXPECT_FLOAT_EQ(r.m_wx, 9.375f);
    EXPECT_FLOAT_EQ(r.m_wy, 9.375f);
    EXPECT_NEAR(r.m_wz, 1666.6667f, 1e-3f);
    EXPECT_EQ(r.m_dnominal, 0.0f);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(r.m_iIndices[k], 0);
    ASSERT_EQ(f.getRefl(&r), 0);
    EXPECT_EQ(f.getRefl(&r), -1);

    // a packed word 0x0300: axis 0, component 4; a negative word truncates toward zero
    MaRecord neg;
    std::memcpy(&neg, kOld.data(), kOld.size());
    const std::int16_t words[2] = {0x0300, -0x0203};
    const int want[2][2] = {{0, 4}, {0xFD, -1}};
    for (int k = 0; k < 2; ++k) {
        std::memcpy(reinterpret_cast<char*>(&neg) + 6, &words[k], 2);
        MaRecord c = neg;
        EXPECT_EQ(c.convert(), 32);
        EXPECT_EQ(c.m_iAxis, want[k][0]);
        EXPECT_EQ(c.m_iComponent, want[k][1]);
    }
}

TEST_F(MaFileTest, ShorterCurrentLayoutsAreCompletedByTheirVersion) {
    globlsInitOldWeights(1024, 2048, 0.5);  // rows, columns
    struct Case {
        std::int32_t magic;
        size_t size;
        float wantWx, wantWz, wantD;
    };
    // 48 bytes: weights of the old frame, 1.5 / (2048 / 2560)^2 and 1.5 / 0.05^2
    const Case kCases[] = {
        {0x270E270B, 64, 1.0f, 3.0f, 480.0f},
        {0x270E270C, 60, 1.0f, 3.0f, 0.0f},
        {0x270E270D, 48, 2.34375f, 600.0f, 0.0f},
    };
    for (const auto& c : kCases) {
        Bytes rec = kRefl;
        put(&rec, 0, c.magic);
        rec = first(rec, c.size);
        writeFile("short._ma", concat({rec, rec, first(rec, c.size / 2)}));
        MaFile f;
        f.reopen("short", "", 0.0);
        EXPECT_EQ(f.m_iRecSize, static_cast<int>(c.size));
        EXPECT_FALSE(f.bSupportsModulated());
        EXPECT_EQ(f.m_nRefl, 2) << c.size;  // the record cut short is not counted
        MaRecord r;
        ASSERT_EQ(f.getRefl(&r), 0);
        EXPECT_EQ(r.m_iComponent, 2);
        EXPECT_EQ(r.m_x, 100.25f);
        EXPECT_FLOAT_EQ(r.m_wx, c.wantWx) << c.size;
        EXPECT_FLOAT_EQ(r.m_wz, c.wantWz) << c.size;
        EXPECT_EQ(r.m_dnominal, c.wantD) << c.size;
        for (int k = 0; k < 6; ++k) EXPECT_EQ(r.m_iIndices[k], 0);
        ASSERT_EQ(f.getRefl(&r), 0);
        EXPECT_EQ(f.getRefl(&r), -1);  // the short last record is neither returned nor an error
    }
}

TEST_F(MaFileTest, TheMapOfADetectorRecordDependsOnItsMarkerAndTheRecordSize) {
    Bytes detA = kDetPar;
    put(&detA, 0, std::int32_t{0x270E270A});
    put(&detA, 20, std::int32_t{0x270E270A});
    const std::int32_t map4[4] = {-1, 2, 2, 1};
    std::memcpy(detA.data() + 72, map4, sizeof map4);
    Bytes det64 = first(kDetPar, 64);
    put(&det64, 0, std::int32_t{0x270E270B});
    put(&det64, 20, std::int32_t{0x270E270B});
    Bytes refl64 = first(kRefl, 64);
    put(&refl64, 0, std::int32_t{0x270E270B});
    struct Case {
        const char* what;
        Bytes file;
        bool mulcomp;
        std::vector<int> map;
    };
    const Case kCases[] = {
        {"marker 09", concat({kDetPar, kRefl}), true, {-1, 1, 2, 2, 1, 1, 1, 1}},
        {"marker 0A", concat({detA, kRefl}), true, {-1, 2, 2, 1, 1, 1, 1, 1}},
        // a 64-byte record ends before the flags' and the map's offsets
        {"64 bytes", concat({refl64, det64}), false, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : kCases) {
        writeFile("map._ma", c.file);
        MaFile f;
        f.reopen("map", "", 0.0);
        double pix = 0.0, grid = 0.0;
        bool mulcomp = !c.mulcomp, mulwant = false;
        int map[8] = {};
        ASSERT_EQ(f.getDetPar(&pix, &grid, &mulcomp, &mulwant, map), 0) << c.what;
        EXPECT_EQ(pix, 56.25) << c.what;
        EXPECT_EQ(mulcomp, c.mulcomp) << c.what;
        EXPECT_EQ(std::vector<int>(map, map + 8), c.map) << c.what;
        EXPECT_EQ(f.m_nRefl, 1) << c.what;
        MaRecord r;  // the file stands at its start again
        ASSERT_EQ(f.getRefl(&r), 0) << c.what;
        EXPECT_EQ(r.m_iComponent, 2);
    }
}

TEST_F(MaFileTest, WithoutADetectorRecordTheFlagsDescribeTheReflections) {
    struct Case {
        std::vector<int> comps;
        bool mulcomp, mulwant;
    };
    const Case kCases[] = {
        {{1, 1, 2}, true, true},
        {{1, 1, 1}, false, false},
        {{3, -3, 3}, false, false},  // an unwanted component is still the same component
        {{-1, -2}, true, false},
    };
    for (const auto& c : kCases) {
        Bytes all;
        for (int comp : c.comps) {
            Bytes rec = kRefl;
            put(&rec, 20, std::int32_t{comp});
            all = concat({all, rec});
        }
        writeFile("nodet._ma", all);
        MaFile f;
        f.reopen("nodet", "", 0.0);
        double pix = -1.0, grid = -1.0;
        bool mulcomp = false, mulwant = false;
        int map[8] = {};
        EXPECT_EQ(f.getDetPar(&pix, &grid, &mulcomp, &mulwant, map), -1);
        EXPECT_EQ(mulcomp, c.mulcomp) << c.comps[0] << c.comps[1];
        EXPECT_EQ(mulwant, c.mulwant) << c.comps[0] << c.comps[1];
        EXPECT_EQ(pix, -1.0);  // no scales without a record
        EXPECT_EQ(std::vector<int>(map, map + 8), std::vector<int>(8, 1));
    }
}

TEST_F(MaFileTest, FilesThatCannotBeReadAreErrorsNamingTheFault) {
    std::string text;
    writeFile("empty._ma", {});
    EXPECT_EQ(reopenError("empty", &text), errCode(3));
    EXPECT_NE(
        text.find("Bad record size in ._ma file. Record#, record size, #bytes read = 0 32 -1"),
        std::string::npos)
        << text;
    writeFile("twenty._ma", first(kRefl, 20));
    EXPECT_EQ(reopenError("twenty", &text), errCode(3));
    EXPECT_NE(
        text.find("Bad record size in ._ma file. Record#, record size, #bytes read = 0 32 20"),
        std::string::npos)
        << text;

    EXPECT_EQ(reopenError("missing", &text), errCode(2));
    EXPECT_NE(text.find("Can't open ._ma file: "), std::string::npos) << text;
    EXPECT_NE(text.find("missing._ma"), std::string::npos) << text;

    // a read that fails (here: the name is a directory) is not taken for a record size
    fs::create_directory("adir._ma");
    EXPECT_EQ(reopenError("adir", &text), errCode(1));
    EXPECT_NE(text.find("Error reading ._ma file."), std::string::npos) << text;
    EXPECT_NE(text.find("adir._ma"), std::string::npos) << text;

    MaFile f;
    try {
        f.create("no/such/dir/x", "", 0.0);
        ADD_FAILURE() << "created in a missing directory";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(), errCode(2));
    }
    EXPECT_EQ(f.m_fp, nullptr);
    try {
        f.bSupportsModulated();
        ADD_FAILURE() << "a version without a file";
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.get(&text), errCode(4));
        EXPECT_NE(text.find("Can't determine version of ._ma file"), std::string::npos);
    }
}

// A damaged record (omega 1e21 once sent the refinement's angle reduction into an endless
// loop) is refused by the reader with the file, the record and the item.
TEST_F(MaFileTest, RecordsWithValuesThatAreNoMeasurementAreRefused) {
    const float inf = INFINITY, nan = NAN;
    struct Case {
        int record;  // 1 the detector record, 2 and 3 the reflections
        size_t offset;
        float v;
        const char* item;  // nullptr: the file reads
    };
    const Case kCases[] = {
        {3, 28, 1e21f, "omega = 1e+21"},
        {3, 28, -inf, "omega = -inf"},
        {2, 24, nan, "2-theta = nan"},
        {3, 36, -1.5e5f, "chi = -150000"},
        {3, 4, nan, "h = nan"},
        {3, 12, 2e6f, "l = 2e+06"},
        {3, 40, inf, "x = inf"},
        {2, 44, 2e7f, "y = 2e+07"},
        {3, 48, nan, "weight of x = nan"},
        {3, 56, -inf, "weight of the scan angle = -inf"},
        {3, 60, inf, "distance = inf"},
        {3, 60, -2e7f, "distance = -2e+07"},
        {1, 4, nan, "pixels per centimetre = nan"},
        {1, 8, inf, "centimetres to the grid = inf"},
        {3, 28, 3600.5f, nullptr},  // ten turns and a half is an angle
        {3, 32, -99999.0f, nullptr},
        {3, 56, 0.0f, nullptr},
        {3, 60, 0.0f, nullptr},   // as the older layouts have it
        {3, 60, -1.0f, nullptr},  // the orientation's own distance
    };
    for (const Case& c : kCases) {
        Bytes b = concat({kDetPar, kRefl, kRefl});
        put(&b, 88 * static_cast<size_t>(c.record - 1) + c.offset, c.v);
        writeFile("damaged._ma", b);
        std::string text;
        const int code = reopenError("damaged", &text);
        if (c.item == nullptr) {
            EXPECT_EQ(code, 0) << c.offset << " " << c.v << ": " << text;
            continue;
        }
        EXPECT_EQ(code, errCode(5)) << c.item;
        const std::string want = "damaged._ma, record " + std::to_string(c.record) + ": " + c.item;
        EXPECT_NE(text.find("Bad value in ._ma file "), std::string::npos) << text;
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
}

// Every record of a file carries its layout's magic: a record with another one, as a file read
// from the wrong offset has, is refused with the file and the record instead of being taken as
// a record of the oldest layout.
TEST_F(MaFileTest, ARecordWithTheMagicOfAnotherLayoutIsRefused) {
    struct Case {
        std::int32_t fileMagic;  // of every record but the second reflection
        size_t size;
        std::int32_t magic;  // of the second reflection
        bool reads;
    };
    const Case kCases[] = {
        {0x270E2709, 88, 0x270E270A, true},  // both current
        {0x270E2709, 88, -7, false},         {0x270E2709, 88, 0x270E270B, false},
        {0x270E270B, 64, 0x270E270B, true},  {0x270E270B, 64, 0x270E2709, false},
        {0x270E270D, 48, 0x270E270C, false},
    };
    for (const Case& c : kCases) {
        Bytes a = kRefl, b = kRefl;
        put(&a, 0, c.fileMagic);
        put(&b, 0, c.magic);
        writeFile("magic._ma", concat({first(a, c.size), first(a, c.size), first(b, c.size)}));
        std::string text;
        const int code = reopenError("magic", &text);
        if (c.reads) {
            EXPECT_EQ(code, 0) << c.size << " " << c.magic << ": " << text;
            continue;
        }
        EXPECT_EQ(code, errCode(5)) << c.size << " " << c.magic;
        EXPECT_NE(text.find("magic._ma, record 3: version magic"), std::string::npos) << text;
    }
}

// Component numbers are any int in a file without a detector record; the most negative one
// has a size as well.
TEST_F(MaFileTest, ComponentsOfAnyIntTellTheFlags) {
    struct Case {
        std::int32_t c1, c2;
        bool mulcomp;
    };
    const Case kCases[] = {
        {INT32_MIN, INT32_MIN, false}, {INT32_MIN, INT32_MAX, true}, {-3, 3, false}};
    for (const Case& c : kCases) {
        Bytes r1 = kRefl, r2 = kRefl;
        put(&r1, 20, c.c1);
        put(&r2, 20, c.c2);
        writeFile("comps._ma", concat({r1, r2}));
        MaFile f;
        f.reopen("comps", "", 0.0);
        double pix = 0, grid = 0;
        bool mulcomp = false, mulwant = false;
        int map[8];
        EXPECT_EQ(f.getDetPar(&pix, &grid, &mulcomp, &mulwant, map), -1);
        EXPECT_EQ(mulcomp, c.mulcomp) << c.c1 << " " << c.c2;
    }
}

TEST_F(MaFileTest, AFullDiskIsReportedAndCountsNothing) {
    // files of the process may not grow beyond 64 KiB: the store's writes fail as on a full disk
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    MaFile f;
    f.create("full", "", 0.0);
    int rc = f.putDetPar(56.25, 0.8, twoSamples());
    int n = 0;
    // buffered records reach the file in blocks: the first block that fails is reported
    for (; rc == 0 && n < 10000; ++n) {
        MaRecord r = reflRecord();
        const int before = f.m_nRefl;
        rc = f.putRefl(r, 1.0f, 1.0f);
        if (rc != 0) {
            EXPECT_EQ(f.m_nRefl, before);
        }
    }
    EXPECT_NE(rc, 0);
    EXPECT_NE(f.close(), 0);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    // the failed store never takes the name, nor leaves its temporary
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().rfind("zentaTemp", 0), std::string::npos)
            << e.path();
    EXPECT_FALSE(fs::exists("full._ma"));
}

// A new store takes its name only when it holds a reflection: a store that got none leaves an
// existing file as it was, and is made empty only where no file had the name.
TEST_F(MaFileTest, ANewStoreReplacesAnOldOneOnlyOnceItHoldsAReflection) {
    const std::string old = "an older store";
    { std::ofstream("kept._ma", std::ios::binary) << old; }
    {
        MaFile f;
        f.create("kept", "", 0.0);
        EXPECT_EQ(f.putDetPar(56.25, 0.8, twoSamples()), 0);
        EXPECT_EQ(f.close(), 0);
    }
    std::ifstream in("kept._ma", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
    {
        MaFile f;
        f.create("first", "", 0.0);
        EXPECT_EQ(f.close(), 0);
    }
    EXPECT_TRUE(fs::exists("first._ma"));
    {
        MaFile f;
        f.create("kept", "", 0.0);
        MaRecord r = reflRecord();
        EXPECT_EQ(f.putRefl(r, 1.0f, 1.0f), 0);
        EXPECT_EQ(f.close(), 0);
    }
    MaFile back;
    back.reopen("kept", "", 0.0);
    EXPECT_EQ(back.m_nRefl, 1);
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().rfind("zentaTemp", 0), std::string::npos)
            << e.path();
}

// A store whose command failed leaves the file of its name as it was: what it holds takes a
// name of its own beside it, never an existing file's; a store without reflections is dropped
// where a file has the name.
TEST_F(MaFileTest, AFailedCommandsStoreIsKeptApartFromTheOldOne) {
    const std::string old = "an older store";
    { std::ofstream("run._ma", std::ios::binary) << old; }
    const auto store = [](int nRefl) {
        MaFile f;
        f.create("run", "", 0.0);
        EXPECT_EQ(f.putDetPar(56.25, 0.8, twoSamples()), 0);
        for (int i = 0; i < nRefl; ++i) {
            MaRecord r = reflRecord();
            EXPECT_EQ(f.putRefl(r, 1.0f, 1.0f), 0);
        }
        return f.closeAside();
    };
    EXPECT_EQ(store(2), "run_partial._ma");
    const Bytes first = readFile("run_partial._ma");
    EXPECT_EQ(first, concat({kDetPar, kRefl, kRefl}));
    // the name taken: another of its own
    const std::string second = store(1);
    EXPECT_EQ(second.rfind("run_partial", 0), 0u) << second;
    EXPECT_EQ(second.substr(second.size() - 4), "._ma") << second;
    EXPECT_NE(second, "run_partial._ma");
    EXPECT_EQ(readFile(second), concat({kDetPar, kRefl}));
    EXPECT_EQ(readFile("run_partial._ma"), first);
    // nothing gathered: nothing kept
    EXPECT_EQ(store(0), "");

    std::ifstream in("run._ma", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename().string();
        if (n.rfind("run", 0) == 0 || n.rfind("zentaTemp", 0) == 0) names.insert(n);
    }
    EXPECT_EQ(names, (std::set<std::string>{"run._ma", "run_partial._ma", second}));
}

// A record of zero bytes only is no strong spot (in the oldest layout, which has no magic, it
// read as one at the origin): it is refused naming the record, so that a link to a device that
// gives NUL bytes without end is refused at its first record instead of being counted forever.
TEST_F(MaFileTest, RecordsOfZeroBytesOnlyAreRefused) {
    struct Case {
        Bytes bytes;
        int record;
    };
    const Case kCases[] = {
        {concat({kOld, Bytes(32, 0), kOld}), 2},
        {concat({kDetPar, kRefl, Bytes(88, 0)}), 3},
        {concat({kOld, kOld}), 0},  // read
    };
    for (const Case& c : kCases) {
        writeFile("zeros._ma", c.bytes);
        std::string text;
        const int code = reopenError("zeros", &text);
        if (c.record == 0) {
            EXPECT_EQ(code, 0) << text;
            continue;
        }
        EXPECT_EQ(code, errCode(5)) << text;
        const std::string want = "zeros._ma, record " + std::to_string(c.record) +
                                 ": zero bytes only, not a strong spot";
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
    for (const char* device : {"/dev/full", "/dev/zero"}) {
        fs::remove("device._ma");
        fs::create_symlink(device, "device._ma");
        // in a child that SIGALRM ends after two minutes: a reader that takes the zeros never
        // ends
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(120);
            std::string text;
            const int code = reopenError("device", &text);
            const bool named =
                text.find("device._ma, record 1: zero bytes only") != std::string::npos;
            _exit(code == errCode(5) && named ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << device << ": " << status;
    }
}

// A strong-spot file is counted, then read: from a pipe the failed seek back to its start was
// ignored and its first record read as "version magic" garbage. The seek is checked, and the
// file refused naming it and what it is.
TEST_F(MaFileTest, APipeIsRefusedNamingWhatItIs) {
    ASSERT_EQ(::mkfifo("pipe._ma", 0600), 0);
    const Bytes bytes = concat({kDetPar, kRefl});
    const pid_t writer =
        testutil::startPipeWriter("pipe._ma", std::string(bytes.begin(), bytes.end()));
    const std::string got = testutil::inChild([] {
        std::string text;
        const int code = reopenError("pipe", &text);
        return std::to_string(code) + " " + text.substr(text.find(' ') + 1);
    });
    testutil::endWriter(writer);
    EXPECT_EQ(got, std::to_string(errCode(6)) +
                       " Can't position ._ma file pipe._ma (it is a pipe, not a regular file): "
                       "Illegal seek");
}

}  // namespace
