/*
 * Prepares a run's detector geometry and sample orientations from one parameter file. krpreq reads
 * the file into a KRP, settles the detector distance, and then goes one of three ways: no spatial
 * correction, the table stored in the file, or tables built from fiducial spots. Both table routes
 * fill the process-wide object behind spaTables(), which checkTablesAndCentre reads to warn about
 * mismatches and to unwarp the beam centre. The coordinate state is set before samp->fromKRP runs,
 * since that call converts the beam centre from raw to corrected coordinates. Listing and
 * averaging of the orientations come last.
 */
#include "crystal/krpreq.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "geometry/coordlib.h"
#include "geometry/spa_lib.h"
#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace {

const char* const Facility = "KRPREQ";
const int FacilityNumber = 2026;
const int DbgLevel = 10;

// Each message ends with the display name of the file concerned.
class KrpreqErr : public xrayc::XCErr {
  public:
    // Subclasses pass on the __LINE__ of the throw, so the reported line is where the check failed
    // and not the constructor.
    KrpreqErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

class KrpreqErrNoKrpSpatial : public KrpreqErr {
  public:
    KrpreqErrNoKrpSpatial(int line, const std::string& name)
        : KrpreqErr(1, line, "There was no spatial correction in file " + name) {}
};
class KrpreqErrNKrpVals : public KrpreqErr {
  public:
    KrpreqErrNKrpVals(int line, const std::string& name)
        : KrpreqErr(2, line, "Wrong number of spatial table values in file " + name) {}
};
class KrpreqErrSpaFrameSize : public KrpreqErr {
  public:
    KrpreqErrSpaFrameSize(int line, const std::string& name)
        : KrpreqErr(3, line, "Spatial correction is for wrong-size frames in file " + name) {}
};
class KrpreqErrMosaic : public KrpreqErr {
  public:
    KrpreqErrMosaic(int line, const std::string& name)
        : KrpreqErr(4, line,
                    "Number of spatial-correction values is inconsistent with the mosaic "
                    "parameters in " +
                        name) {}
};
class KrpreqErrNComp : public KrpreqErr {
  public:
    KrpreqErrNComp(int line, const std::string& name)
        : KrpreqErr(
              5, line,
              "Total components in sample map inconsistent with number of components in " + name) {}
};
class KrpreqErrFrameSize : public KrpreqErr {
  public:
    KrpreqErrFrameSize(int line, const std::string& name)
        : KrpreqErr(6, line, "Frame size doesn't match that in " + name) {}
};

constexpr int kDisplayLength = 60;
constexpr float kAbsentDistance = -9000.0f;

// The name completed with the default extension and translated with dflt; disp receives the
// form the messages show.
std::string completeName(const std::string& name, const std::string& ext, const std::string& dflt,
                         std::string* disp) {
    std::string merged, full;
    xrayc::fnmMerge(name, ext, &merged);
    xrayc::fnmTranslate(merged, dflt, &full);
    // The untrimmed name opens the file; the trimmed one goes into messages only.
    xrayc::fnmTrim(full, disp, kDisplayLength);
    return full;
}

// A width of 0 gives the bare number: 5.5 with prec 3 is "5.500" at width 0 and is padded to eight
// characters at width 8.
std::string fixedText(double v, int w, int prec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%*.*f", w, prec, v);
    return buf;
}

// The spatial table stored in the parameter file, installed as the process-wide tables.
void installKrpTable(const KRP& k, const std::string& disp, int nrows, int ncols, int nx_mosaic,
                     int ny_mosaic, PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    PUTLINE("");
    if (k.m_nSpaArray < 1) throw KrpreqErrNoKrpSpatial(__LINE__, disp);
    PUTLINE("Reading spatial correction from " + disp);
    const int n = k.m_nSpaPerTable;
    // The array has to hold exactly four tables of equal length: 100 values per table need 400 in
    // all.
    if (k.m_nSpaArray != 4 * n) throw KrpreqErrNKrpVals(__LINE__, disp);
    // A file without a column count describes a square frame, so the row count serves for both.
    const int cols = k.m_iSpaFrameCols == KRP_NOTGIVEN ? k.m_iSpaFrameRows : k.m_iSpaFrameCols;
    if (nrows != k.m_iSpaFrameRows || ncols != cols) throw KrpreqErrSpaFrameSize(__LINE__, disp);

    // a version-5 table always describes a 2 x 2 mosaic
    int down = ny_mosaic, across = nx_mosaic;
    if (std::fabs(k.m_fSpaVersion - 5.0f) <= 0.5f) down = across = 2;
    // Tile counts that the file leaves out take the expected values, so only counts really given
    // can raise the mismatch warning.
    const int rowTiles = k.m_nSpaRowTiles == KRP_NOTGIVEN ? down : k.m_nSpaRowTiles;
    const int colTiles = k.m_nSpaColTiles == KRP_NOTGIVEN ? across : k.m_nSpaColTiles;
    if (rowTiles != down || colTiles != across)
        PUTWARN(2, true, "WARNING: Spatial correction is for wrong mosaic configuration!");
    // Tiles times nodes per tile must give the table length: 2 x 2 tiles of 33 x 33 nodes need
    // 4356 values. The cast on the first factor makes the whole product long long, so bad counts
    // are less likely to wrap around to a matching number.
    if (k.m_nSpaSubRows != KRP_NOTGIVEN && k.m_nSpaSubCols != KRP_NOTGIVEN &&
        static_cast<long long>(colTiles) * k.m_nSpaSubCols * rowTiles * k.m_nSpaSubRows != n)
        throw KrpreqErrMosaic(__LINE__, disp);

    spaTablesInit(k.m_iSpaFrameRows, cols, down, across);
    SpaTables& t = *spaTables();
    const float* v = k.m_pSpaArray.data();
    // The four tables lie one behind the other, starting at 0, n, 2n and 3n.
    t.allTablesFromCaller(v, v + n, v + 2 * n, v + 3 * n, n);
    // Kept for checkTablesAndCentre, which compares it with the distance of the run.
    t.m_spots.m_distance = k.m_fSpaDist;
}

// The tables built from a fiducial-spot index file.
void buildFromIndexFile(const std::string& spaname, const std::string& dflt, int nrows, int ncols,
                        PINT_PUTLINEFUNC PUTLINE) {
    std::string disp;
    const std::string name = completeName(spaname, "._ix", dflt, &disp);
    PUTLINE("");
    PUTLINE("Reading fiducial spots from " + disp);
    SpaTables& t = *spaTables();
    t.m_spots.readIndexFile(name, dflt);
    // The spots' frame size is known once the index file is read; testing it here stops a mismatch
    // before any table is built.
    if (nrows != t.m_spots.m_nSpaFrameYPixels || ncols != t.m_spots.m_nSpaFrameXPixels)
        throw KrpreqErrSpaFrameSize(__LINE__, disp);
    PUTLINE("Building interpolation tables...");
    // the table and plot files are wanted only when debugging
    t.buildTablesFromSpots(xrayc::dbgGetLevel() >= 1 ? name : std::string(), dflt);
}

// Checks the installed tables against the detector and the run, and gives the unwarped beam
// centre of the raw beam position (x, y).
void checkTablesAndCentre(float x, float y, float runDist, int nx_mosaic, int ny_mosaic,
                          xrayc::FrmDetType detType, PINT_PUTLINEFUNC PUTLINE,
                          PINT_PUTWARNFUNC PUTWARN, float* xu, float* yu) {
    const SpaTables& t = *spaTables();
    const int X = t.m_phys.m_nXMosaic, Y = t.m_phys.m_nYMosaic;
    PUTLINE(X < 2 && Y < 2 ? "Single-detector spatial correction will be used"
                           : "Mosaic spatial correction will be used");
    // Mosaic tables on a single detector, single tables on a mosaic and a mosaic of another size
    // each give a warning only; the run goes on with the installed tables.
    if (nx_mosaic == 1 && ny_mosaic == 1) {
        if (X > 1 || Y > 1) {
            PUTLINE("");
            PUTWARN(2, false,
                    "WARNING: Using mosaic spatial correction with non-mosaic detector???");
        }
    } else if (X < 2 && Y < 2) {
        PUTLINE("");
        PUTWARN(2, false, "WARNING: Using non-mosaic spatial correction with mosaic detector???");
    } else if (X != nx_mosaic || Y != ny_mosaic) {
        PUTWARN(2, false, "WARNING: Using wrong-sized mosaic spatial correction");
    }

    // Distances written 0.1 cm apart count as 0.1 cm apart despite their float rounding.
    const double off = std::fabs(static_cast<double>(static_cast<float>(t.m_spots.m_distance)) -
                                 static_cast<double>(runDist));
    // As floats, 5.0 and 5.1 differ by about 0.0999999, which a plain test against 0.1 would miss;
    // the margin of 1e-5 takes it in.
    if (off >= 0.1 - 1e-5 && (detType == xrayc::FRM_MULTIWIRE || detType == xrayc::FRM_MIRAL)) {
        PUTWARN(2, false,
                "WARNING: Spatial calibration distance is different from the data collection "
                "distance");
        PUTWARN(2, true,
                "   For best results with a multiwire or MIRAL detector, they should match");
    }

    *xu = x;
    *yu = y;
    if (!t.m_bIsEnabled) return;
    int tile = 0;
    if (t.m_bIsMosaic && (X > 1 || Y > 1)) {
        // A width of 0, a negative coordinate or a NaN gives tile 0, and a position beyond the
        // last tile is held there. The limit is applied in double, before the cast, so a huge
        // quotient cannot overflow the int.
        const auto whole = [](float v, int width, int most) {
            if (width <= 0 || !(v >= 0.0f)) return 0;
            return static_cast<int>(std::min<double>(std::floor(v / width), most));
        };
        // Tiles count along a row first: with X = 2 and tiles of 512 x 512 pixels, the point (600,
        // 700) is in tile 1 + 2 * 1 = 3.
        tile = whole(x, t.m_phys.m_nTileCols, X - 1) + X * whole(y, t.m_phys.m_nTileRows, Y - 1);
    }
    if (tile < 0 || static_cast<size_t>(tile) >= t.m_frRaw.size()) return;
    const SpaLookup& from = t.m_frRaw[static_cast<size_t>(tile)];
    if (from.m_bIsEnabled || from.m_bIsMosaic) from.interpolate(x, y, xu, yu);
}

}  // namespace

int krpreq(const std::string& krpname, const std::string& spaname, const std::string& dflt,
           const std::string& framename, int nrows, int ncols, int nx_mosaic, int ny_mosaic,
           double& timeout, double* framedist, SampCompound* samp, PKRP_PUTSTRFUNC PUTSTR,
           PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    const float pixPerCm = xrayc::frmGetPixelsPerCm();
    xrayc::FrmDetType detType = xrayc::FRM_DEFERRED;
    float readnoise, eperadu, eperphoton;
    int bias, full;
    // Only detType is used further on, for the distance warning; the call fills the other values
    // along with it.
    xrayc::frmGetEsdParams(&detType, &readnoise, &eperadu, &eperphoton, &bias, &full);

    std::string now;
    xrayc::timGetAsAscii(true, true, &now);
    PUTLINE("");
    PUTLINE("Reading orientation and spatial calibration ========== " + now);

    std::string disp;
    const std::string name = completeName(krpname, ".krp", dflt, &disp);
    KRP k;
    k.read(name, dflt, PUTSTR, timeout);

    // A distance from the frames replaces the one in k, so that the table check, the orientations
    // and the listing all use it. Otherwise the file's distance goes back to the caller.
    const bool distFromFrames = static_cast<float>(*framedist) > kAbsentDistance;
    if (distFromFrames)
        k.m_fDist = static_cast<float>(*framedist);
    else
        *framedist = k.m_fDist;

    // The switch may still be on from an earlier call; only the route without correction turns it
    // on again.
    coordSetLinear(false);
    // Without a correction the raw centre also serves as the unwarped one.
    float xu = k.m_fXCen, yu = k.m_fYCen;
    if (xrayc::strCompare(spaname, "$NULL", true, 5) == 0) {
        PUTWARN(3, true, "INFO:  No spatial correction will be used");
        coordSetFrameSize(nrows, ncols);
        coordSetLinear(true);
    } else {
        if (xrayc::strCompare(spaname, "$KRP", true, 4) == 0)
            installKrpTable(k, disp, nrows, ncols, nx_mosaic, ny_mosaic, PUTLINE, PUTWARN);
        else
            buildFromIndexFile(spaname, dflt, nrows, ncols, PUTLINE);
        checkTablesAndCentre(k.m_fXCen, k.m_fYCen, k.m_fDist, nx_mosaic, ny_mosaic, detType,
                             PUTLINE, PUTWARN, &xu, &yu);
        coordSetFrameSize(nrows, ncols);
    }
    coordSetUnwarpedBeamCenter(xu, yu);

    // Extra components in the file pass this test, but setOrientations accepts them only when the
    // map holds a single component to grow from.
    if (k.m_nComponents < samp->m_nTotalComponents) throw KrpreqErrNComp(__LINE__, disp);
    if (ncols != k.m_iFrameCols || nrows != k.m_iFrameRows)
        throw KrpreqErrFrameSize(__LINE__, disp);

    // With bHasMap true the sample map stays as it is and the null arrays are not read.
    samp->fromKRP(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true, false, &k);

    const int N = k.m_nComponents;
    PUTLINE("Orientation for " + std::to_string(N) + (N < 2 ? " component " : " components ") +
            "read from " + disp);
    PUTLINE("Detector distance of " + fixedText(k.m_fDist, 0, 3) + " cm was obtained from " +
            (distFromFrames ? "header of " + framename : disp));

    // The listing has to come before the averaging, which overwrites each component's own detector
    // corrections with the sample mean.
    samp->printOrientations(PUTLINE);
    samp->averageDetPars();

    for (int s = 0; s < samp->nSamples(); ++s) {
        const int n = samp->s_nComponents(s);
        if (n < 2) continue;
        // After averageDetPars the components of a sample hold equal corrections, so the first one
        // speaks for all.
        const Orientation& o = samp->sc_ori(s, 0);
        PUTLINE("");
        PUTLINE("Starting detector corrections for sample " + std::to_string(s + 1) +
                " (average over " + std::to_string(n) + " components):");
        PUTLINE("                           X-Cen   Y-Cen    Dist   Pitch    Roll     Yaw");
        std::string line(24, ' ');
        for (int i = 0; i < 6; ++i) {
            double v = o.m_detpar.az(i);
            // pixels through 512-scaled pixels to cm
            if (i == 2) v = xrayc::frmPixToReduced(v) / pixPerCm;
            line += fixedText(v, 8, 3);
        }
        PUTLINE(line);
    }
    return 0;
}

void krpreqCheckFile(const std::string& krpname, const std::string& dflt,
                     const SampCompound& samp) {
    std::string disp;
    const std::string name = completeName(krpname, ".krp", dflt, &disp);
    KRP k;
    k.read(name, dflt, nullptr, 0.0);
    // Only the component count is tested here; frame size and spatial table depend on arguments
    // that krpreq alone receives.
    if (k.m_nComponents < samp.nTotalComponents()) throw KrpreqErrNComp(__LINE__, disp);
}
