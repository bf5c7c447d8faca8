#include "geometry/spa_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "xrayc/err_lib.h"

namespace {

int code(int ier) {
    return (2021 << 16) | ier;
}

template <class F>
int codeOf(F f, std::string* what = nullptr) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        EXPECT_EQ(e.getFacility(), "SPA");
        if (what) *what = e.what();
        return e.get();
    }
    return 0;
}

// The current detector as a single or mosaic 1024 x 1024 detector whose fiducials lie 16
// pixels apart: 8 pixels per cm (512-pixel frame) * 1 cm * (1 + 0 / distance) * 1024 / 512.
void useDetector(int nx, int ny) {
    PhysChar* D = physCurrentDetector();
    D->init(xrayc::FRM_TRELMCCD);
    D->setUpMosaic(nx, ny, 1024, 1024, nullptr, nullptr);
    D->m_fPixPerCm = 8.0f;
    D->m_fBrassSpacing = 1.0f;
    D->m_fCmToGrid = 0.0f;
}

// A smooth distortion: ideal (corrected) position to raw position, quadratic along every
// row and column so that the quadratic gap fits reproduce it exactly.
double gx(double x, double y) {
    const double u = x - 512, v = y - 512;
    return x + 1.5 + 0.003 * u + 2e-6 * v * v + 1e-6 * u * v;
}
double gy(double x, double y) {
    const double u = x - 512, v = y - 512;
    return y - 1.0 - 0.002 * v + 3e-6 * u * u;
}

class SpaFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/spa_lib_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    void TearDown() override { useDetector(1, 1); }

    static std::string path(const std::string& name) { return dir_ + "/" + name; }
    static std::string write(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> lines(const std::string& p) {
        std::vector<std::string> out;
        std::istringstream in(slurp(p));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // A version-9 file of 63 x 63 fiducials on a 1024 x 1024 frame, 16 pixels apart around
    // (512, 512), observed through the distortion; found(col, row) picks the records written.
    static std::string fiducialFile(const std::function<bool(int, int)>& found,
                                    const char* xtext = nullptr) {
        std::string s =
            "!INDEX test grid\n!VERSION 9\n!FRAMESIZE= 1024 1024 1 1 56 56 63 63\n"
            "!DISTANCE(cm)=5.0\n!FLOOD=flood01\n";
        char buf[160];
        for (int row = -31; row <= 31; ++row)
            for (int col = -31; col <= 31; ++col) {
                if (!found(col, row)) continue;
                const double x = 512 + 16 * col, y = 512 + 16 * row;
                if (xtext && col == 0 && row == 0)
                    std::snprintf(buf, sizeof buf, "%s %.6f 1.0 %d %d\n", xtext, 1023 - gy(x, y),
                                  col + 32, row + 32);
                else
                    std::snprintf(buf, sizeof buf, "%.6f %.6f 1.0 %d %d\n", gx(x, y),
                                  1023 - gy(x, y), col + 32, row + 32);
                s += buf;
            }
        return s + "!@!P\n";
    }

    static std::string dir_;
};

std::string SpaFiles::dir_;

// ---------------------------------------------------------------------------------------
// Tables

// Runs first: the process-wide tables start as the identity.
TEST(SpaTablesDefault, StartDisabledAsTheIdentity) {
    SpaTables* t = spaTables();
    double x, y;
    t->xyFrRaw(100.0, 200.0, &x, &y);
    EXPECT_EQ(x, 100.0);
    EXPECT_EQ(y, 200.0);
    float fx, fy;
    t->xyToRaw(100.5f, 200.5f, &fx, &fy);
    EXPECT_EQ(fx, 100.5f);
    EXPECT_EQ(fy, 200.5f);
    EXPECT_FALSE(t->isEnabled());
    ASSERT_EQ(t->m_toRaw.size(), 1u);
    EXPECT_EQ(t->toRaw(0).nTableX(), 56);
    EXPECT_EQ(t->toRaw(0).nTableY(), 56);
    EXPECT_EQ(t->toRaw(0).tStartX(), -20.0);
    EXPECT_EQ(t->toRaw(0).tIncY(), 10.0);
    EXPECT_EQ(t->nSpaRows(), 512);
    EXPECT_EQ(t->distance(), 5.0);
    EXPECT_EQ(t->m_spots.floodname(), "UNKNOWN");
    EXPECT_EQ(t->m_spots.nFiducialCols(), 0);
}

TEST(SpaTablesLayout, NodeGridsFollowTheFrameAndTheTiles) {
    struct Case {
        int rows, cols, ny, nx;
        int nodesX, nodesY;
        double inc;
        int tile;
        double startX, startY;
    };
    const Case kCases[] = {
        {1024, 1024, 1, 1, 56, 56, 20, 0, -40, -40},
        {512, 512, 1, 1, 56, 56, 10, 0, -20, -20},
        {1024, 1024, 2, 2, 37, 37, 16, 3, 480, 480},
        {1024, 1024, 3, 3, 26, 26, 16, 8, 650, 650},  // -32 + 341 * 2
        // non-square mosaics: the y origin of a tile comes from the row count
        {2048, 1024, 2, 1, 69, 37, 32, 1, -64, 960},
        {1024, 2048, 2, 2, 37, 37, 32, 2, -64, 448},
        {1024, 2048, 2, 2, 37, 37, 32, 3, 960, 448},
    };
    for (const auto& c : kCases) {
        useDetector(1, 1);
        spaTablesInit(c.rows, c.cols, c.ny, c.nx);
        const SpaTables* t = spaTables();
        EXPECT_FALSE(t->isEnabled());
        EXPECT_EQ(t->m_bIsMosaic, c.nx * c.ny > 1);
        EXPECT_EQ(t->m_nTileRows, c.rows / c.ny);
        EXPECT_EQ(t->m_nTileCols, c.cols / c.nx);
        for (const SpaLookup* L : {&t->toRaw(c.tile), &t->frRaw(c.tile)}) {
            EXPECT_EQ(L->nTableX(), c.nodesX) << c.rows << "x" << c.cols;
            EXPECT_EQ(L->nTableY(), c.nodesY) << c.rows << "x" << c.cols;
            EXPECT_DOUBLE_EQ(L->tIncX(), c.inc);
            EXPECT_DOUBLE_EQ(L->tIncY(), c.inc);
            EXPECT_DOUBLE_EQ(L->tStartX(), c.startX) << c.rows << "x" << c.cols;
            EXPECT_DOUBLE_EQ(L->tStartY(), c.startY) << c.rows << "x" << c.cols;
            EXPECT_FALSE(L->isEnabled());
            EXPECT_EQ(L->isMosaic(), c.nx * c.ny > 1);
        }
    }
    spaTablesInit(1024, 1024, 2, 2);
    struct Tile {
        double x, y;
        int tile;
    };
    const Tile kTiles[] = {{600, 300, 1},   {511.9, 10, 0}, {512, 10, 1},
                           {2000, 2000, 3}, {-5, -5, 0},    {10, 700, 2}};
    for (const auto& c : kTiles) EXPECT_EQ(spaTables()->xyToTile(c.x, c.y), c.tile) << c.x;
}

// Composite arrays of the exchange layout holding f(composite column, composite row).
struct Composite {
    std::vector<double> xt, yt, xf, yf;
};
Composite composite(int n) {
    Composite c{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                std::vector<double>(n)};
    for (int k = 0; k < n; ++k) {
        c.xt[k] = 0.5 * k;
        c.yt[k] = -1.25 * k;
        c.xf[k] = 1000.0 + k;
        c.yf[k] = 3.0 * k + 0.125;
    }
    return c;
}

TEST(SpaTablesExchange, LoadsEnableTheSetOnlyWhenEveryTableIsLoaded) {
    useDetector(1, 1);
    spaTablesInit(1024, 1024, 1, 1);
    SpaTables* t = spaTables();
    Composite c = composite(3136);
    t->xyFromCaller(false, c.xt.data(), c.yt.data(), 3136, 0, 0);
    EXPECT_TRUE(t->toRaw(0).isEnabled());
    EXPECT_FALSE(t->isEnabled());  // the from-raw table is still missing
    t->xyFromCaller(true, c.xf.data(), c.yf.data(), 3136, 0, 0);
    EXPECT_TRUE(t->isEnabled());
    // node (3, 2) of a single tile is element 3 + 2 * 56
    EXPECT_EQ(t->toRaw(0).xLookup()(3, 2), 0.5 * (3 + 2 * 56));
    EXPECT_EQ(t->frRaw(0).yLookup()(3, 2), 3.0 * (3 + 2 * 56) + 0.125);
    double x, y;
    t->xyFrRaw(-40.0 + 3 * 20, -40.0 + 2 * 20, &x, &y);
    EXPECT_DOUBLE_EQ(x, 1000.0 + 3 + 2 * 56);
}

TEST(SpaTablesExchange, MosaicBlocksRoundTripAndWrongSizesAreRefused) {
    useDetector(1, 1);
    spaTablesInit(1024, 1024, 2, 2);
    SpaTables* t = spaTables();
    const int nodes = 37 * 37;
    for (int n : {4 * nodes, 4 * nodes + 3}) {
        Composite c = composite(n);
        EXPECT_EQ(codeOf([&] {
                      t->allTablesFromCaller(c.xt.data(), c.yt.data(), c.xf.data(), c.yf.data(), n);
                  }),
                  0)
            << n;
        EXPECT_TRUE(t->isEnabled());
    }
    Composite c = composite(4 * nodes);
    t->allTablesFromCaller(c.xt.data(), c.yt.data(), c.xf.data(), c.yf.data(), 4 * nodes);
    // node (i, j) of tile (ix, iy) is composite element (ix*37 + i) + (iy*37 + j) * 74
    EXPECT_EQ(t->toRaw(3).xLookup()(5, 7), 0.5 * ((37 + 5) + (37 + 7) * 74));
    EXPECT_EQ(t->frRaw(2).xLookup()(36, 0), 1000.0 + (36 + 37 * 74));

    Composite back = composite(4 * nodes);
    for (auto* v : {&back.xt, &back.yt, &back.xf, &back.yf}) std::fill(v->begin(), v->end(), -7);
    t->allTablesToCaller(4 * nodes, back.xt.data(), back.yt.data(), back.xf.data(), back.yf.data());
    EXPECT_EQ(back.xt, c.xt);
    EXPECT_EQ(back.yt, c.yt);
    EXPECT_EQ(back.xf, c.xf);
    EXPECT_EQ(back.yf, c.yf);
    std::vector<float> fx(4 * nodes), fy(4 * nodes), gx(4 * nodes), gy(4 * nodes);
    t->allTablesToCaller(4 * nodes, fx.data(), fy.data(), gx.data(), gy.data());
    for (int k = 0; k < 4 * nodes; k += 97) {
        EXPECT_EQ(fx[k], static_cast<float>(c.xt[k]));
        EXPECT_EQ(gy[k], static_cast<float>(c.yf[k]));
    }

    EXPECT_EQ(
        codeOf([&] { t->xyToCaller(false, 4 * nodes, 2, 0, back.xt.data(), back.yt.data()); }),
        code(5));
    EXPECT_EQ(codeOf([&] { t->xyFromCaller(true, c.xf.data(), c.yf.data(), 4 * nodes, 0, -1); }),
              code(5));
    EXPECT_EQ(
        codeOf([&] { t->xyToCaller(false, 4 * nodes - 4, 1, 1, back.xt.data(), back.yt.data()); }),
        code(4));

    // a wrong size fails and leaves the whole set disabled: every mapping is the identity
    Composite s = composite(4 * nodes - 1);
    EXPECT_EQ(codeOf([&] {
                  t->allTablesFromCaller(s.xt.data(), s.yt.data(), s.xf.data(), s.yf.data(),
                                         4 * nodes - 1);
              }),
              code(3));
    EXPECT_FALSE(t->isEnabled());
    double x, y;
    t->xyToRaw(600.0, 300.0, &x, &y);
    EXPECT_EQ(x, 600.0);
    EXPECT_EQ(y, 300.0);
    // nothing is written while the set is disabled
    back.xt.assign(back.xt.size(), -7);
    t->allTablesToCaller(4 * nodes, back.xt.data(), back.yt.data(), back.xf.data(), back.yf.data());
    EXPECT_EQ(back.xt[0], -7);

    // the float form of the stored table
    std::vector<float> a(4 * nodes), b(4 * nodes), cc(4 * nodes), d(4 * nodes);
    for (int k = 0; k < 4 * nodes; ++k) {
        a[k] = static_cast<float>(c.xt[k]);
        b[k] = static_cast<float>(c.yt[k]);
        cc[k] = static_cast<float>(c.xf[k]);
        d[k] = static_cast<float>(c.yf[k]);
    }
    t->allTablesFromCaller(a.data(), b.data(), cc.data(), d.data(), 4 * nodes);
    EXPECT_TRUE(t->isEnabled());
    EXPECT_EQ(t->toRaw(3).xLookup()(5, 7), 0.5 * ((37 + 5) + (37 + 7) * 74));
}

// A single-tile 1024-pixel table (56 x 56 nodes from -40 by 20) filled from f.
SpaLookup lookupOf(const std::function<double(double, double)>& fx,
                   const std::function<double(double, double)>& fy) {
    PhysChar p(xrayc::FRM_TRELMCCD);
    p.setUpMosaic(1, 1, 1024, 1024, nullptr, nullptr);
    SpaLookup L;
    L.init(p, 1024, 1024, 0, 0);
    for (int j = 0; j < L.nTableY(); ++j)
        for (int i = 0; i < L.nTableX(); ++i) {
            const double x = L.tStartX() + i * L.tIncX(), y = L.tStartY() + j * L.tIncY();
            L.m_xLookup(i, j) = fx(x, y);
            L.m_yLookup(i, j) = fy(x, y);
        }
    L.isEnabled(true);
    return L;
}

TEST(SpaLookupInterpolate, IsExactForBilinearNodeValues) {
    // x*y is bilinear within every cell, so interpolation reproduces these everywhere
    auto fx = [](double x, double y) { return 3.0 + 1.01 * x + 0.02 * y + 1e-5 * x * y; };
    auto fy = [](double x, double y) { return -2.0 - 0.01 * x + 0.99 * y - 2e-5 * x * y; };
    const SpaLookup L = lookupOf(fx, fy);
    for (double x = -40.0; x <= 1060.0; x += 13.37)
        for (double y = -40.0; y <= 1060.0; y += 17.11) {
            double ox, oy;
            L.interpolate(x, y, &ox, &oy);
            EXPECT_NEAR(ox, fx(x, y), 1e-9);
            EXPECT_NEAR(oy, fy(x, y), 1e-9);
        }
    // nodes give their own values, the last one too (reached from the last cell)
    for (int i : {0, 17, 55}) {
        const double x = -40.0 + 20 * i;
        double ox, oy;
        L.interpolate(x, 1060.0, &ox, &oy);
        EXPECT_EQ(ox, L.xLookup()(i, 55));
        EXPECT_EQ(oy, L.yLookup()(i, 55));
        // a hair below a node counts as that node's cell; same value to rounding
        L.interpolate(x - 1e-8, 1060.0, &ox, &oy);
        EXPECT_NEAR(ox, L.xLookup()(i, 55), 1e-6);
    }
    float fxo, fyo;
    L.transform(100.0f, 200.0f, &fxo, &fyo);
    EXPECT_NEAR(fxo, fx(100, 200), 1e-4);

    SpaLookup off(L);
    off.isEnabled(false);
    double ox, oy;
    off.interpolate(123.0, 456.0, &ox, &oy);
    EXPECT_EQ(ox, 123.0);
    EXPECT_EQ(oy, 456.0);
}

TEST(SpaLookupInterpolate, NodePositionTablesAreTheIdentityInsideAndOutside) {
    const SpaLookup L =
        lookupOf([](double x, double) { return x; }, [](double, double y) { return y; });
    for (double x : {-500.0, -40.0, 0.5, 511.25, 1060.0, 3000.0})
        for (double y : {-900.0, 7.75, 1023.0, 1500.0}) {
            double ox, oy;
            L.interpolate(x, y, &ox, &oy);
            EXPECT_NEAR(ox, x, 1e-9);
            EXPECT_NEAR(oy, y, 1e-9);
        }
}

TEST(SpaLookupInverse, ForwardThenInverseReturnsTheRawPositionEverywhere) {
    // a from-raw table of a few pixels' barrel distortion and shift
    auto fx = [](double x, double y) {
        const double u = x - 500, v = y - 530, r2 = u * u + v * v;
        return x + 2.5 + 4e-9 * u * r2;
    };
    auto fy = [](double x, double y) {
        const double u = x - 500, v = y - 530, r2 = u * u + v * v;
        return y - 1.75 + 4e-9 * v * r2;
    };
    const SpaLookup L = lookupOf(fx, fy);
    double worst = 0.0;
    for (double x = 0.0; x <= 1023.0; x += 7.3)
        for (double y = 0.0; y <= 1023.0; y += 7.9) {
            double cx, cy, rx, ry;
            L.interpolate(x, y, &cx, &cy);
            L.inverseInterpolate(cx, cy, 1024, 1024, &rx, &ry);
            worst = std::max({worst, std::fabs(rx - x), std::fabs(ry - y)});
        }
    EXPECT_LT(worst, 0.001);
}

TEST(SpaLookupInverse, SingularClampedAndNonConvergingTables) {
    // every position maps to one point: one plain step, no error
    const SpaLookup point =
        lookupOf([](double, double) { return 300.0; }, [](double, double) { return 400.0; });
    double x, y;
    point.inverseInterpolate(310.0, 420.0, 1024, 1024, &x, &y);
    EXPECT_DOUBLE_EQ(x, 320.0);
    EXPECT_DOUBLE_EQ(y, 440.0);

    // x shrunk tenfold: the Newton step leaves the frame and is held to 1.5 frames
    const SpaLookup shrink =
        lookupOf([](double x, double) { return 0.1 * x; }, [](double, double y) { return y; });
    shrink.inverseInterpolate(500.0, 300.0, 1024, 1024, &x, &y);
    EXPECT_DOUBLE_EQ(x, 1536.0);
    EXPECT_DOUBLE_EQ(y, 300.0);

    // two cells whose lines send the iteration back and forth between x = 405 and 390
    SpaLookup cycle =
        lookupOf([](double x, double) { return x; }, [](double, double y) { return y; });
    auto node = [](double x) { return static_cast<int>((x + 40) / 20); };
    cycle.m_xLookup(node(380), 20) = cycle.m_xLookup(node(380), 21) = 1050;
    cycle.m_xLookup(node(400), 20) = cycle.m_xLookup(node(400), 21) = 1010;
    cycle.m_xLookup(node(420), 20) = cycle.m_xLookup(node(420), 21) = 1030;
    cycle.m_xLookup(node(1000), 20) = cycle.m_xLookup(node(1000), 21) = 1595;
    cycle.m_xLookup(node(1020), 20) = cycle.m_xLookup(node(1020), 21) = 1615;
    std::string what;
    EXPECT_EQ(codeOf([&] { cycle.inverseInterpolate(1000.0, 360.0, 1024, 1024, &x, &y); }, &what),
              code(9));
    EXPECT_NE(what.find("Inversion of correction table did not converge"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Fiducial files

const char* kExample =
    "!INDEX\n!VERSION 9\n!FRAMESIZE= 1024 1024 1 1 56 56 63 63\n512.0 511.0 1.0 32 32\n!@!P\n";

TEST_F(SpaFiles, ReadsTheVersion9Example) {
    SpaIndexedSpots s;
    s.readIndexFile(write("ex._ix", kExample), "");
    EXPECT_EQ(s.nSpaFrameYPixels(), 1024);
    EXPECT_EQ(s.nSpaFrameXPixels(), 1024);
    EXPECT_EQ(s.nFiducialCols(), 63);
    EXPECT_EQ(s.nFiducialRows(), 63);
    EXPECT_EQ(s.iorigcols(), -31);
    EXPECT_EQ(s.iorigrows(), -31);
    EXPECT_EQ(s.x(0, 0), 512.0);
    EXPECT_EQ(s.y(0, 0), 512.0);
    EXPECT_EQ(s.sigmas(0, 0), 1.0);
    EXPECT_EQ(s.sigmas(31, -31), 0.0);  // no record: missing
    EXPECT_EQ(s.version(), 9.0);
    EXPECT_EQ(s.ixname(), path("ex._ix"));

    // the name is completed from the default
    SpaIndexedSpots t;
    t.readIndexFile(dir_ + "/ex", "*._ix");
    EXPECT_EQ(t.x(0, 0), 512.0);
}

TEST_F(SpaFiles, DirectivesSetFrameTilesGridDistanceAndFlood) {
    struct Case {
        const char* body;
        int rows, cols, ytiles, xtiles, ysub, xsub, fidRows, fidCols;
    };
    const Case kCases[] = {
        // version 6 accepts a short FRAMESIZE line and keeps its defaults
        {"!VERSION 6\n!FRAMESIZE= 1024 1024\n1 1 1 1 1\n", 1024, 1024, 1, 1, 56, 56, 63, 63},
        // all eight numbers before a version-9 line keep the grid they set
        {"!FRAMESIZE= 2048 1024 2 1 37 69 41 45\n!VERSION 9\n1 1 1 1 1\n", 2048, 1024, 2, 1, 37, 69,
         41, 45},
        {"  !version 5\n1 1 1 1 1\n", 512, 512, 2, 2, 37, 37, 63, 63},
        {"!VERSION 4\n1 1 1 1 1\n", 512, 512, 1, 1, 56, 56, 51, 51},
        {"!VERSION 3\n1 1 1 1 1\n", 512, 512, 1, 1, 56, 56, 25, 25},
        {"1 1 1 1 1\n", 512, 512, 1, 1, 56, 56, 25, 25},
        {"!VERSION 6\n!FRAMESIZE= 1024 1024 1 1 56 56 64\n1 1 1 1 1\n", 1024, 1024, 1, 1, 56, 56,
         64, 64},
        // the grid is fixed by the first record; later lines change only the sizes
        {"1 1 1 1 1\n!VERSION 6\n!FRAMESIZE= 1024\n", 1024, 1024, 1, 1, 56, 56, 25, 25},
    };
    for (const auto& c : kCases) {
        SpaIndexedSpots s;
        s.readIndexFile(write("d._ix", std::string("!INDEX\n") + c.body + "!@!P\nplot data\n"), "");
        EXPECT_EQ(s.nSpaFrameYPixels(), c.rows) << c.body;
        EXPECT_EQ(s.nSpaFrameXPixels(), c.cols) << c.body;
        EXPECT_EQ(s.nytiles(), c.ytiles) << c.body;
        EXPECT_EQ(s.nxtiles(), c.xtiles) << c.body;
        EXPECT_EQ(s.nysubtable(), c.ysub) << c.body;
        EXPECT_EQ(s.nxsubtable(), c.xsub) << c.body;
        EXPECT_EQ(s.nFiducialRows(), c.fidRows) << c.body;
        EXPECT_EQ(s.nFiducialCols(), c.fidCols) << c.body;
        EXPECT_EQ(s.iorigcols(), -(c.fidCols / 2)) << c.body;
    }
    SpaIndexedSpots s;
    s.readIndexFile(write("e._ix", "!INDEX\n!DISTANCE(cm)= 7.5\n!FLOOD=ff 2\n!@!P\n"), "");
    EXPECT_EQ(s.distance(), 7.5);
    EXPECT_EQ(s.floodname(), "ff 2");
    EXPECT_EQ(s.version(), 6.0);
    // a file without a version line keeps the version read before
    s.readIndexFile(write("f._ix", "!INDEX\n!VERSION 9.2\n!@!P\n"), "");
    s.readIndexFile(write("g._ix", "!INDEX\n!@!P\n"), "");
    EXPECT_EQ(s.version(), 9.2);
}

TEST_F(SpaFiles, RecordsAreStoredByColumnAndRowNumber) {
    SpaIndexedSpots s;
    s.readIndexFile(write("r._ix",
                          "!INDEX\n!VERSION 6\n!FRAMESIZE= 1024\n"
                          "10.5, 20.25, 0.5, 1, 63\n"
                          "11\t12\t0.05\t63\t1\tsixth field\n"
                          "1 2 3 1 63\n"
                          "!comment 1 2\n\n   \n!@!P\n"),
                    "");
    EXPECT_EQ(s.x(-31, 31), 1.0);  // the later record for the same fiducial wins
    EXPECT_EQ(s.y(-31, 31), 1021.0);
    EXPECT_EQ(s.sigmas(-31, 31), 3.0);
    EXPECT_EQ(s.x(31, -31), 11.0);
    EXPECT_EQ(s.y(31, -31), 1011.0);
    EXPECT_EQ(s.sigmas(31, -31), 0.05);
}

// Each refusal names the file and the line it lies on (or the last line, at an early end).
TEST_F(SpaFiles, BadFilesRaiseTheirErrors) {
    struct Case {
        const char* text;
        int ier;
        const char* what;
        const char* where;
    };
    const Case kCases[] = {
        {" !INDEX\n!@!P\n", 6,
         "First line in ._ix file doesn't start with !INDEX: ", "bad._ix at line 1"},
        {"", 6, "First line in ._ix file doesn't start with !INDEX: ", "bad._ix at line 1"},
        {"!INDEX\n1 1 1 1 1\n", 7, "Unexpected end-of-file in bad._ix", "bad._ix after line 2"},
        {"!INDEX\n!VERSION 9\n!FRAMESIZE= 1024 1024\n!@!P\n", 11,
         "Bad !FRAMESIZE line in ._ix file, bad._ix", "bad._ix at line 3"},
        {"!INDEX\n!VERSION 6\n!FRAMESIZE= 1 1 1 1 1 1 63\n!VERSION 9\n!@!P\n", 11, "bad._ix",
         "bad._ix at line 4"},
        {"!INDEX\n!FRAMESIZE= 1024 -3\n!@!P\n", 11, "bad._ix", "bad._ix at line 2"},
        {"!INDEX\n!FRAMESIZE= 1024 1024 1 1 56 56 100000 5\n!@!P\n", 11, "bad._ix",
         "bad._ix at line 2"},
        {"!INDEX\n1 2 3 4\n!@!P\n", 8, "Can't parse fiducial spot record in bad._ix",
         "bad._ix at line 2"},
        {"!INDEX\n!VERSION 6\n1 2 3 4 64\n!@!P\n", 8, "bad._ix", "bad._ix at line 3"},
        {"!INDEX\n1 2 3 0 5\n!@!P\n", 8, "bad._ix", "bad._ix at line 2"},
        {"!INDEX\n1 2 3 4.0 5\n!@!P\n", 8, "bad._ix", "bad._ix at line 2"},
        {"!INDEX\n!\n\n1 2 3 4 x5\n!@!P\n", 8, "bad._ix", "bad._ix at line 4"},
    };
    for (const auto& c : kCases) {
        SpaIndexedSpots s;
        std::string what;
        const std::string p = write("bad._ix", c.text);
        EXPECT_EQ(codeOf([&] { s.readIndexFile(p, ""); }, &what), code(c.ier)) << c.text;
        EXPECT_NE(what.find(c.what), std::string::npos) << what;
        EXPECT_NE(what.find(c.where), std::string::npos) << c.where << "\ngot: " << what;
    }
    SpaIndexedSpots s;
    std::string what;
    EXPECT_EQ(codeOf([&] { s.readIndexFile(path("missing"), "._ix"); }, &what), code(1));
    EXPECT_NE(what.find("Can't open input file " + path("missing")), std::string::npos);
}

// Every number of the file converts whole, is finite and lies in its range; a damaged one is
// refused naming the file, the line and the item instead of being read as a part or a NaN.
TEST_F(SpaFiles, DamagedNumbersAreRefusedNamingTheLine) {
    struct Field {
        const char* name;
        // the file with the field's text in place of %s
        const char* text;
        int ier;
    };
    const Field kFields[] = {
        {"x", "!INDEX\n!VERSION 6\n%s 20 1.0 5 6\n!@!P\n", 8},
        {"y", "!INDEX\n!VERSION 6\n10 %s 1.0 5 6\n!@!P\n", 8},
        {"quality", "!INDEX\n!VERSION 6\n10 20 %s 5 6\n!@!P\n", 8},
        {"!VERSION", "!INDEX\n!FLOOD=f\n!VERSION %s\n!@!P\n", 15},
        {"!DISTANCE(cm)=", "!INDEX\n!FLOOD=f\n!DISTANCE(cm)=%s\n!@!P\n", 15},
    };
    const char* kDamage[] = {"1x", "nan", "inf", "-inf", "1e400", "", "0x10", "1.5.2", "--1"};
    for (const auto& f : kFields)
        for (const char* d : kDamage) {
            char text[128];
            std::snprintf(text, sizeof text, f.text, d);
            SpaIndexedSpots s;
            std::string what;
            EXPECT_EQ(codeOf([&] { s.readIndexFile(write("num._ix", text), ""); }, &what),
                      code(f.ier))
                << text;
            EXPECT_NE(what.find("num._ix at line 3"), std::string::npos)
                << text << "\ngot: " << what;
        }

    // finite numbers outside their range
    struct Range {
        const char* text;
        int ier;
        const char* item;
    };
    const Range kRanges[] = {
        {"!INDEX\n70000 20 1 5 6\n!@!P\n", 8, "x \"70000\" is not a number from -65536 to 65536"},
        {"!INDEX\n10 -65537 1 5 6\n!@!P\n", 8, "y \"-65537\""},
        {"!INDEX\n10 20 2e6 5 6\n!@!P\n", 8, "quality \"2e6\""},
        {"!INDEX\n!VERSION -1\n!@!P\n", 15, "!VERSION \"-1\" is not a number from 0 to 100"},
        {"!INDEX\n!VERSION 101\n!@!P\n", 15, "!VERSION \"101\""},
        {"!INDEX\n!VERSION  +101 \n!@!P\n", 15, "!VERSION \"+101\" is not"},  // shown as written
        {"!INDEX\n!DISTANCE(cm)= 0\n!@!P\n", 15,
         "!DISTANCE(cm)= \"0\" is not a number above 0 up to 1000"},
        {"!INDEX\n!DISTANCE(cm)= -5\n!@!P\n", 15, "!DISTANCE(cm)= \"-5\""},
        {"!INDEX\n!DISTANCE(cm)= 1000.5\n!@!P\n", 15, "!DISTANCE(cm)= \"1000.5\""},
    };
    for (const auto& r : kRanges) {
        SpaIndexedSpots s;
        std::string what;
        EXPECT_EQ(codeOf([&] { s.readIndexFile(write("rng._ix", r.text), ""); }, &what),
                  code(r.ier))
            << r.text;
        EXPECT_NE(what.find("rng._ix at line 2: "), std::string::npos) << what;
        EXPECT_NE(what.find(r.item), std::string::npos) << r.item << "\ngot: " << what;
    }

    // the forms a good file may write: signs, exponents, the range's ends and blanks around a
    // directive's value (the plot files end their lines with one)
    SpaIndexedSpots s;
    s.readIndexFile(write("good._ix",
                          "!INDEX\n!VERSION   6 \n!DISTANCE(cm)=     12.50 \n"
                          "+5.5 -3 1e-1 1 1\n-65536 65536 -1e6 2 1\n!@!P\n"),
                    "");
    EXPECT_EQ(s.version(), 6.0);
    EXPECT_EQ(s.distance(), 12.5);
    EXPECT_EQ(s.x(-31, -31), 5.5);
    EXPECT_EQ(s.y(-31, -31), 514.0);
    EXPECT_EQ(s.sigmas(-31, -31), 0.1);
    EXPECT_EQ(s.x(-30, -31), -65536.0);
    EXPECT_EQ(s.y(-30, -31), 511.0 - 65536.0);
    EXPECT_EQ(s.sigmas(-30, -31), -1e6);
}

// A NUL byte cut a line there and the rest was read as if whole: a line holding one is refused
// naming the file, the line and the column, whether it holds a directive or a record.
TEST_F(SpaFiles, ALineHoldingANulByteIsRefused) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* where;
    };
    const Case kCases[] = {
        {"!INDEX\0\n!@!P\n"s, " at line 1, column 7"},
        {"!INDEX\n!VERSION 9\0"
         "5\n!@!P\n"s,
         " at line 2, column 11"},
        {"!INDEX\n!FRAMESIZE= 10\0"
         "24\n!@!P\n"s,
         " at line 2, column 15"},
        {"!INDEX\n!FLOOD=ff\0x\n!@!P\n"s, " at line 2, column 10"},
        {"!INDEX\n512.0 51\0"
         "1.0 1.0 32 32\n!@!P\n"s,
         " at line 2, column 9"},
        {"!INDEX\n1 2 3 1 1\n\0\n!@!P\n"s, " at line 3, column 1"},
    };
    for (const Case& c : kCases) {
        SpaIndexedSpots s;
        std::string what;
        const std::string p = write("nul._ix", c.text);
        EXPECT_EQ(codeOf([&] { s.readIndexFile(p, ""); }, &what), code(14)) << c.where;
        EXPECT_NE(what.find("NUL byte in " + p + c.where), std::string::npos) << what;
    }
}

TEST_F(SpaFiles, EveryReadStartsFromAnEmptyGrid) {
    SpaIndexedSpots s;
    s.readIndexFile(write("full._ix", kExample), "");
    ASSERT_EQ(s.nFiducialCols(), 63);
    s.readIndexFile(write("none._ix", "!INDEX\n!VERSION 9\n!@!P\n"), "");
    EXPECT_EQ(s.nFiducialCols(), 0);
    EXPECT_EQ(s.nFiducialRows(), 0);
    EXPECT_EQ(s.nSpaFrameYPixels(), 512);
    EXPECT_FALSE(s.inGrid(0, 0));
}

// ---------------------------------------------------------------------------------------
// Building tables

TEST_F(SpaFiles, BuildsTablesThatFollowTheFiducialsAndWritesBothPlotFiles) {
    useDetector(1, 1);
    SpaTables* t = spaTables();
    const std::string ix = write("cal._ix", fiducialFile([](int, int) { return true; }));
    t->readIndexFile(ix, "");
    t->buildTablesFromSpots(ix, "");
    ASSERT_TRUE(t->isEnabled());
    EXPECT_EQ(t->m_toRaw.size(), 1u);
    const SpaLookup& P = t->toRaw(0);
    const SpaLookup& Q = t->frRaw(0);
    EXPECT_EQ(P.nTableX(), 56);
    EXPECT_EQ(P.nTableY(), 56);
    EXPECT_EQ(P.tStartX(), -40.0);
    EXPECT_EQ(P.tIncX(), 20.0);

    // Within the fiducials (16..1008) the to-raw table follows the distortion; the y table
    // is sampled one pixel further along both axes.
    for (double x = 30; x < 1000; x += 37)
        for (double y = 30; y < 1000; y += 41) {
            double rx, ry;
            t->xyToRaw(x, y, &rx, &ry);
            EXPECT_NEAR(rx, gx(x, y), 0.02) << x << "," << y;
            EXPECT_NEAR(ry, gy(x + 1, y + 1), 0.02) << x << "," << y;
        }
    // the from-raw table inverts it at every node, and forward-then-inverse is exact
    for (int j = 0; j < 56; j += 5)
        for (int i = 0; i < 56; i += 5) {
            double x, y;
            P.interpolate(Q.xLookup()(i, j), Q.yLookup()(i, j), &x, &y);
            EXPECT_NEAR(x, -40.0 + 20 * i, 0.025);
            EXPECT_NEAR(y, -40.0 + 20 * j, 0.025);
        }
    double worst = 0.0;
    for (double x = 0.0; x <= 1023.0; x += 9.7)
        for (double y = 0.0; y <= 1023.0; y += 10.3) {
            double cx, cy, rx, ry;
            Q.interpolate(x, y, &cx, &cy);
            Q.inverseInterpolate(cx, cy, 1024, 1024, &rx, &ry);
            worst = std::max({worst, std::fabs(rx - x), std::fabs(ry - y)});
        }
    EXPECT_LT(worst, 0.001);

    EXPECT_FALSE(std::filesystem::exists(path("cal._if.tmp")));
    const std::vector<std::string> f = lines(path("cal._if"));
    const std::vector<std::string> head = {
        "!Spatial calibration <- raw for cal._if ",
        "!DISTANCE(cm)=      5.00 ",
        "!FLOOD=flood01 ",
        "!FRAMESIZE= 1024  1024     1     1    56    56    63    63 ",
        "!VERSION 9 ",
        "!@!A 0 .96 Spatial calibration <- raw for cal._if ",
        "!@!V 0 0 1 .95 ",
        "!@!M+ ",
        "!@!S0 ",
        "!@!L-100,-100,1100,1100 ",
        "!@!G0 ",
    };
    ASSERT_GT(f.size(), head.size());
    for (size_t k = 0; k < head.size(); ++k) EXPECT_EQ(f[k], head[k]);
    // first node record: node (0, 0) of the from-raw table, y in display orientation
    char want[128];
    std::snprintf(want, sizeof want, "%11.3f %11.3f %11.3f %4d %4d ", Q.xLookup()(0, 0),
                  1023 - Q.yLookup()(0, 0), 0.1, 1, 1);
    EXPECT_EQ(f[11], want);
    int records = 0, points = 0, pens = 0;
    for (const auto& l : f) {
        int a, b;
        double u, v, w;
        if (std::sscanf(l.c_str(), "%lf %lf %lf %d %d", &u, &v, &w, &a, &b) == 5)
            ++records;
        else if (std::sscanf(l.c_str(), "%lf %lf", &u, &v) == 2)
            ++points;
        else if (l == "!@!P ")
            ++pens;
    }
    EXPECT_EQ(records, 3136);
    EXPECT_EQ(points, 2 * 3136 + 3969);  // grid lines both ways, then the fiducials
    EXPECT_EQ(pens, 1 + 56 + 56 + 1);
    // the last fiducial line is the last fiducial, y back in display orientation
    std::snprintf(want, sizeof want, "%13.5f %13.5f ", t->m_spots.x(31, 31),
                  1023 - t->m_spots.y(31, 31));
    EXPECT_EQ(f.back(), want);
    const std::vector<std::string> it = lines(path("cal._it"));
    EXPECT_EQ(it[0], "!Spatial calibration -> raw for cal._it ");
    std::snprintf(want, sizeof want, "%11.3f %11.3f %11.3f %4d %4d ", P.xLookup()(0, 0),
                  1023 - P.yLookup()(0, 0), 0.1, 1, 1);
    EXPECT_EQ(it[11], want);
}

TEST_F(SpaFiles, MosaicTilesAreBuiltInFrameCoordinatesWithoutGridLines) {
    useDetector(2, 2);
    SpaTables* t = spaTables();
    const std::string ix = write("mos._ix", fiducialFile([](int, int) { return true; }));
    t->readIndexFile(ix, "");
    t->buildTablesFromSpots(ix, "");
    ASSERT_TRUE(t->isEnabled());
    ASSERT_EQ(t->m_toRaw.size(), 4u);
    EXPECT_EQ(t->toRaw(3).nTableX(), 37);
    EXPECT_EQ(t->toRaw(3).tStartX(), 480.0);
    // every tile, the last ones included, maps through the same distortion
    for (double x : {100.0, 300.0, 700.0, 950.0})
        for (double y : {120.0, 490.0, 540.0, 900.0}) {
            if (std::fabs(x - 512) < 24 || std::fabs(y - 512) < 24) continue;  // seam columns
            double rx, ry;
            t->xyToRaw(x, y, &rx, &ry);
            EXPECT_NEAR(rx, gx(x, y), 0.02) << x << "," << y;
            EXPECT_NEAR(ry, gy(x + 1, y + 1), 0.02) << x << "," << y;
        }
    const std::vector<std::string> f = lines(path("mos._it"));
    int records = 0;
    for (const auto& l : f) {
        int a, b;
        double u, v, w;
        if (std::sscanf(l.c_str(), "%lf %lf %lf %d %d", &u, &v, &w, &a, &b) == 5) ++records;
        EXPECT_NE(l, "!@!M ");
    }
    EXPECT_EQ(records, 74 * 74);
}

TEST_F(SpaFiles, FillsMissingRowEndsButNotHoles) {
    useDetector(1, 1);
    // a square of found fiducials, with row 5 short of its last two columns and a hole at 0
    auto found = [](int col, int row) {
        if (std::abs(col) > 20 || std::abs(row) > 20) return false;
        return !(row == 5 && (col == 0 || col >= 19));
    };
    SpaTables* t = spaTables();
    const std::string ix = write("gap._ix", fiducialFile(found));
    t->readIndexFile(ix, "");
    t->buildTablesFromSpots("", "");
    const SpaIndexedSpots& s = t->m_spots;
    for (int col : {19, 20}) {
        const double x = 512 + 16 * col, y = 512 + 80;
        EXPECT_DOUBLE_EQ(s.sigmas(col, 5), 0.101);
        EXPECT_NEAR(s.x(col, 5), gx(x, y), 1e-4);
        EXPECT_NEAR(s.y(col, 5), gy(x, y), 1e-4);
    }
    EXPECT_EQ(s.sigmas(0, 5), 0.0);   // a hole between found fiducials stays
    EXPECT_EQ(s.sigmas(21, 0), 0.0);  // one column beyond reach, but nothing to fit it from
    EXPECT_FALSE(std::filesystem::exists(path("gap._if")));

    // a centre row spanning fewer than five columns extrapolates nothing
    auto narrow = [&](int col, int row) {
        if (row == 0) return col >= 0 && col <= 3;
        return found(col, row);
    };
    t->readIndexFile(write("narrow._ix", fiducialFile(narrow)), "");
    t->buildTablesFromSpots(" ", "");
    EXPECT_EQ(t->m_spots.sigmas(19, 5), 0.0);
    EXPECT_EQ(t->m_spots.sigmas(-1, 0), 0.0);
}

// Fewer than three found fiducials on a row give no row fit, and fewer than four no gap fill:
// two wild fiducials on an otherwise empty row leave every node of both tables as it was.
TEST_F(SpaFiles, ARowWithTwoFoundFiducialsChangesNothing) {
    useDetector(1, 1);
    SpaTables* t = spaTables();
    const std::string ix = write("row._ix", fiducialFile([](int, int row) { return row != 10; }));
    t->readIndexFile(ix, "");
    t->buildTablesFromSpots("", "");
    const SpaLookup P0 = t->toRaw(0), Q0 = t->frRaw(0);

    t->readIndexFile(ix, "");
    for (int col : {-3, 4}) {
        t->m_spots.x(col, 10) = 9000.0;
        t->m_spots.y(col, 10) = -700.0;
        t->m_spots.sigmas(col, 10) = 1.0;
    }
    t->buildTablesFromSpots("", "");
    for (const auto& [now, was] : {std::pair{&t->toRaw(0), &P0}, std::pair{&t->frRaw(0), &Q0}})
        for (int j = 0; j < was->nTableY(); ++j)
            for (int i = 0; i < was->nTableX(); ++i) {
                ASSERT_EQ(now->xLookup()(i, j), was->xLookup()(i, j)) << i << "," << j;
                ASSERT_EQ(now->yLookup()(i, j), was->yLookup()(i, j)) << i << "," << j;
            }
    EXPECT_EQ(t->m_spots.sigmas(-4, 10), 0.0);  // nothing extrapolated beside them
    EXPECT_EQ(t->m_spots.sigmas(5, 10), 0.0);
}

TEST_F(SpaFiles, NodesNoFitReachesMapToThemselves) {
    useDetector(1, 1);
    SpaTables* t = spaTables();
    t->readIndexFile(write("full._ix", fiducialFile([](int, int) { return true; })), "");
    t->buildTablesFromSpots("", "");
    double rx, ry;
    t->xyToRaw(500.0, 500.0, &rx, &ry);
    ASSERT_GT(std::fabs(rx - 500.0), 0.5);

    // then a file without records: no fiducial is left over and every node is the identity
    t->readIndexFile(write("empty._ix", "!INDEX\n!VERSION 9\n!@!P\n"), "");
    t->buildTablesFromSpots("", "");
    ASSERT_TRUE(t->isEnabled());
    for (double x : {-30.0, 0.0, 333.3, 1023.0})
        for (double y : {-12.5, 512.0, 1050.0}) {
            t->xyToRaw(x, y, &rx, &ry);
            EXPECT_NEAR(rx, x, 1e-9);
            EXPECT_NEAR(ry, y, 1e-9);
            t->xyFrRaw(x, y, &rx, &ry);
            EXPECT_NEAR(rx, x, 1e-9);
            EXPECT_NEAR(ry, y, 1e-9);
        }

    // a mosaic whose right-hand tiles see no fiducial: those tiles stay the identity
    useDetector(2, 2);
    t->readIndexFile(write("left._ix", fiducialFile([](int col, int) { return col < 0; })), "");
    t->buildTablesFromSpots("", "");
    for (int tile : {1, 3}) {
        const SpaLookup& P = t->toRaw(tile);
        for (int j = 0; j < P.nTableY(); j += 6)
            for (int i = 0; i < P.nTableX(); i += 6) {
                EXPECT_EQ(P.xLookup()(i, j), P.tStartX() + i * P.tIncX());
                EXPECT_EQ(P.yLookup()(i, j), P.tStartY() + j * P.tIncY());
            }
    }
    t->xyToRaw(300.0, 700.0, &rx, &ry);
    EXPECT_NEAR(rx, gx(300, 700), 0.02);
    t->xyToRaw(700.0, 300.0, &rx, &ry);
    EXPECT_NEAR(rx, 700.0, 1e-9);
    EXPECT_NEAR(ry, 300.0, 1e-9);
}

TEST_F(SpaFiles, AFailedBuildKeepsThePreviousTables) {
    useDetector(1, 1);
    SpaTables* t = spaTables();
    t->readIndexFile(write("good._ix", fiducialFile([](int, int) { return true; })), "");
    t->buildTablesFromSpots("", "");
    double before_x, before_y;
    t->xyToRaw(400.0, 600.0, &before_x, &before_y);

    // a centroid far off the frame poisons the fits: the inversion cannot converge
    t->readIndexFile(write("far._ix", fiducialFile([](int, int) { return true; }, "5000")), "");
    EXPECT_EQ(codeOf([&] { t->buildTablesFromSpots(path("far._ix"), ""); }), code(9));
    EXPECT_FALSE(std::filesystem::exists(path("far._if")));
    double x, y;
    t->xyToRaw(400.0, 600.0, &x, &y);
    EXPECT_EQ(x, before_x);
    EXPECT_EQ(y, before_y);

    // a zero calibration distance (which only a parameter file can give) leaves no usable
    // fiducial spacing
    t->readIndexFile(write("zero._ix", "!INDEX\n!@!P\n"), "");
    t->distance(0.0);
    physCurrentDetector()->m_fCmToGrid = 0.8f;
    EXPECT_EQ(codeOf([&] { t->buildTablesFromSpots("", ""); }), code(12));
    t->xyToRaw(400.0, 600.0, &x, &y);
    EXPECT_EQ(x, before_x);
}

TEST_F(SpaFiles, APlotFileThatCannotBeOpenedFailsAfterTheInstall) {
    useDetector(1, 1);
    SpaTables* t = spaTables();
    t->readIndexFile(write("p._ix", fiducialFile([](int, int) { return true; })), "");
    std::string what;
    const std::string target = path("no_such_dir/p._ix");
    EXPECT_EQ(codeOf([&] { t->buildTablesFromSpots(target, ""); }, &what), code(10));
    EXPECT_NE(what.find("Can't open output spatial table plot file, " + path("no_such_dir/p._if")),
              std::string::npos)
        << what;
    EXPECT_TRUE(t->isEnabled());
}

}  // namespace
