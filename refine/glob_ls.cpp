// The global cell refinement. The module's state (GloblsState: the held strong-spot file, the two
// working models, the configuration reader) is one record in this file, written only here.

#include "refine/glob_ls.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "console/list_lib.h"
#include "crystal/krp_lib.h"
#include "refine/mafile.h"
#include "refine/zentals.h"
#include "xrayc/env_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/fil_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/mth_quad.h"
#include "xrayc/str_lib.h"
#include "xrayc/vec_lib.h"

namespace {

const char* const Facility = "GLOBLS";
constexpr int FacilityNumber = 2025;
constexpr int DbgLevel = 10;

class GloblsErr : public xrayc::XCErr {
  public:
    GloblsErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};
class GloblsErrOpen : public GloblsErr {
  public:
    GloblsErrOpen(int line, const std::string& name)
        : GloblsErr(1, line, "Can't open ._ma file: ") {
        appMessage(name);
    }
};
class GloblsErrSampAlloc : public GloblsErr {
  public:
    explicit GloblsErrSampAlloc(int line)
        : GloblsErr(2, line, "Can't allocate SampCompound class in global LS (out of memory?)") {
        setNoMemory();
    }
};
class GloblsErrAlreadyAlloc : public GloblsErr {
  public:
    explicit GloblsErrAlreadyAlloc(int line)
        : GloblsErr(3, line, "Attempt to re-initialize global LS without intervening cleanup") {}
};
class GloblsErrWriteUnopen : public GloblsErr {
  public:
    explicit GloblsErrWriteUnopen(int line)
        : GloblsErr(4, line, "Attempt to write to unopen ._ma file") {}
};
class GloblsErrWriteDetpar : public GloblsErr {
  public:
    explicit GloblsErrWriteDetpar(int line)
        : GloblsErr(5, line, "Error writing detector parameters to ._ma file") {}
};

constexpr int kNotGiven = -9999;
constexpr int kMaxComp = 8;
// the fewest spots, and the fewest distinct spots, a final cell refinement takes
constexpr int kMinSpots = 20;

// The module's state, written only by the globls* functions of this file.
struct GloblsState {
    std::unique_ptr<MaFile> mpMaFile;       // the held strong-spot file
    std::unique_ptr<SampCompound> mpSamp1;  // separate cells per component
    std::unique_ptr<SampCompound> mpSamp2;  // one cell for all components of a sample
    PFGLOBLSCFGREAL mCfgReal = nullptr;
    MaRecord putRec;  // globlsPutRefl's record, filled anew on every call
};

// Made on first use, as the shell registers its configuration reader from a static initialiser
// that may run before this file's; never destroyed, so that a store still held when the process
// ends stays as an interrupted run leaves it (only globlsTerm commits it or sets it aside).
GloblsState& state() {
    static GloblsState* const s = new GloblsState;
    return *s;
}

// The program's identity, copied before the main flow starts.
const std::string mProgramName = PgmProgramName;
const std::string mProgramVersion = PgmProgramVersion;

void putCons(const std::string& s) {
    listPutCons(s);
}

bool isOpen() {
    const GloblsState& g = state();
    return g.mpMaFile != nullptr && g.mpMaFile->m_fp != nullptr;
}

// Reflections of the first ncomp file components, each count divided by k.
int thinnedCount(const MaFile& f, int ncomp, int k) {
    int n = 0;
    for (int c = 0; c < ncomp && c < kMaxComp; ++c) n += f.m_nCompRefl[c] / k;
    return n;
}

// The distinct spots of the first ncomp components of the held file, counted up to limit;
// *nread receives the reflections of those components read.
int distinctSpots(int ncomp, int limit, int* nread) {
    MaFile& f = *state().mpMaFile;
    f.getRecSize();  // positions the file at its start
    ZentaLSDistinctSpots d(limit);
    MaRecord rec;
    *nread = 0;
    while (!d.full() && f.getRefl(&rec) == 0) {
        const int c = rec.m_iComponent;
        if (c < 1 || c > ncomp || c > kMaxComp) continue;
        ++*nread;
        d.add(c, rec.m_iIndices, rec.m_x, rec.m_y, rec.m_angles);
    }
    return d.count();
}

// Every sample j of both working models takes v[j] as crystal system or mask.
void applyPerSample(const int* v, bool bMask) {
    for (SampCompound* s : {state().mpSamp1.get(), state().mpSamp2.get()})
        for (int j = 0; j < s->nSamples() && j < SAMP_MAXSAMPLES; ++j) {
            if (bMask)
                s->s_iMask(j, v[j]);
            else
                s->s_iCrysys(j, v[j]);
        }
}

bool isParameterFile(const std::string& name) {
    std::string ext;
    xrayc::fnmGetPart(name, xrayc::EXTENSION, &ext);
    return xrayc::strCompare(ext, ".krp", true, 4) == 0 ||
           xrayc::strCompare(ext, ".spin", true, 5) == 0;
}

// name with "_a" appended to its name part; directory and extension unchanged.
std::string singleCellName(const std::string& name) {
    std::string part, rest, merged;
    xrayc::fnmGetPart(name, xrayc::NAME, &part);
    xrayc::fnmMask(name, "A", &rest, true);
    return xrayc::fnmMerge(part + "_a", rest, &merged);
}

// Reads the held file from its start into the queues, using mmod evenly spread records in
// every nmod of each component, until the queue filled last holds nbufrefl records.
void readSpots(int mmod, int nmod, int nbufrefl, int iVerbosity) {
    MaFile& f = *state().mpMaFile;
    f.getRecSize();  // positions the file at its start
    int seen[kMaxComp] = {};
    int nread = 0;
    int lastQueue = -1;
    MaRecord rec;
    xrayc::FVector hkl(3, 0);
    xrayc::IVector ind(6, 0);
    SangAngles sang{};
    while (lastQueue < 0 || zentaLSGetQueueSize(lastQueue) < nbufrefl) {
        if (f.getRefl(&rec) != 0) break;
        const int first = nread++;
        const int c = rec.m_iComponent;
        if (c < 1 || c > kMaxComp) continue;
        if (!xrayc::mthN_of_M(seen[c - 1]++, mmod, nmod)) continue;
        for (int e = 0; e < 3; ++e) hkl(e) = rec.m_hkl[e];
        for (int e = 0; e < 6; ++e) ind(e) = rec.m_iIndices[e];
        sang.m_2theta = rec.m_angles[0];
        sang.m_omega = rec.m_angles[1];
        sang.m_phi = rec.m_angles[2];
        sang.m_chi = rec.m_angles[3];
        for (int e = 0; e < 4; ++e) sang.m_angs[e] = rec.m_angles[e];
        sang.m_bphiscan = rec.m_iAxis == 3;
        zentaLSPutRefl(c - 1, hkl, sang, CoordXYGeo(rec.m_x, rec.m_y), rec.m_wx, rec.m_wy, rec.m_wz,
                       rec.m_dnominal, ind);
        lastQueue = c - 1;
        if (iVerbosity > 9) {
            if (first == 0) {
                listPutLine("Input reflections:");
                listPutLine(
                    "       H       K       L 2-Theta   Omega     Phi     Chi"
                    "       X       Y Component       D  IH  IK  IL  IM  IN  IP");
            }
            listPutLine(xrayc::strPrintf(
                "%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f%8.3f%10d%8.3f%4d%4d%4d%4d%4d%4d",
                rec.m_hkl[0], rec.m_hkl[1], rec.m_hkl[2], rec.m_angles[0], rec.m_angles[1],
                rec.m_angles[2], rec.m_angles[3], rec.m_x, rec.m_y, c, rec.m_dnominal,
                rec.m_iIndices[0], rec.m_iIndices[1], rec.m_iIndices[2], rec.m_iIndices[3],
                rec.m_iIndices[4], rec.m_iIndices[5]));
        }
    }
}

// File component f of image to as it stands in from: orientation, cell, detector corrections,
// zeros, translations, the deviations of the cell and volume, and the global refinement's
// records (the integration's statistics are left as written).
void keepComponent(const KRP& from, int f, KRP* to) {
    float v[9];
    from.getOrt(v, f);
    to->setOrt(v, f);
    from.getCell(v, f);
    to->setCell(v, f);
    from.getCellSD(v, f);
    to->setCellSD(v, f);
    from.getDetPar(v, f);
    to->setDetPar(v, f);
    from.getTrans(v, f);
    to->setTrans(v, f);
    to->setVol(from.getVol(f), f);
    to->setVolSD(from.getVolSD(f), f);
    to->setTthZero(from.getTthZero(f), f);
    to->setOmgZero(from.getOmgZero(f), f);
    to->setChiZero(from.getChiZero(f), f);
    const KRP::KrpCIF& a = from.m_CIF[f + 9];
    KRP::KrpCIF& b = to->m_CIF[f + 9];
    b.m_iZentGlNRefl = a.m_iZentGlNRefl;
    b.m_fZentGlThMin = a.m_fZentGlThMin;
    b.m_fZentGlThMax = a.m_fZentGlThMax;
    b.m_bZentMcSimESDs = a.m_bZentMcSimESDs;
    b.m_nZentMcSim = a.m_nZentMcSim;
    b.m_nZentMcRefl = a.m_nZentMcRefl;
    b.m_fZentMcMMic = a.m_fZentMcMMic;
    b.m_fZentMcSMic = a.m_fZentMcSMic;
}

// The components a refinement held (too few spots) are written as they came, with the
// deviations they came with, and the listing names them: nothing the refinement did not
// determine may read as its result.
void keepHeld(const KRP& asRead, const bool* held, const std::string& file, KRP* krp,
              std::vector<std::string>* notes) {
    for (int f = 0; f < kMaxComp; ++f) {
        if (!held[f]) continue;
        keepComponent(asRead, f, krp);
        notes->push_back(xrayc::strPrintf(
            "Component %d in file held (too few reflections to refine it): written to %s as it "
            "came",
            f + 1, file.c_str()));
    }
}

// The new parameter files from infile's image; false when infile cannot be read.
bool writeParameterFiles(const std::string& title, const std::string& infile,
                         const std::string& indflt, const std::string& outfile,
                         const std::string& outdflt, const int* crysys_in, bool bAllComp,
                         const ZentaLSHeld& held, std::string* errstr) {
    KRP krp;
    try {
        krp.read(infile, indflt, listPutLine, 0.0);
    } catch (const std::bad_alloc&) {
        throw;  // a lack of memory is the command's failure, not an unreadable file
    } catch (const std::exception&) {
        listPutLine("");
        *errstr = "Can't read .krp/.spin file " + infile + ". No output .krp/.spin file written!";
        listPutWarn(2, true, *errstr);
        return false;
    }
    krp.setProgram(mProgramName);
    krp.setVersion(mProgramVersion);
    krp.setTitle(title);
    // the files carry the requested systems also after an unconstrained refinement
    if (crysys_in[0] != kNotGiven) applyPerSample(crysys_in, false);
    const auto asRead = std::make_unique<const KRP>(krp);  // too large for the stack
    std::vector<std::string> notes;
    state().mpSamp1->toKRP(&krp);
    keepHeld(*asRead, held.inSamp, outfile, &krp, &notes);
    krp.write(outfile, outdflt, false);
    std::string second;
    if (bAllComp) {
        std::string full;
        second = singleCellName(xrayc::fnmMerge(outfile, outdflt, &full));
        state().mpSamp2->toKRP(&krp);
        keepHeld(*asRead, held.inSamp2, second, &krp, &notes);
        krp.write(second, outdflt, false);
    }
    listPutLine("");
    listPutLine("New orientation is in " + outfile);
    if (bAllComp) listPutLine("All-component single-cell results are in " + second);
    for (const std::string& n : notes) listPutLine(n);
    return true;
}

}  // namespace

void globlsSetConfigSource(PFGLOBLSCFGREAL getReal) {
    state().mCfgReal = getReal;
}

int globlsInit(const std::string& ma_name, const std::string& ma_dflt, double sigthresh) {
    GloblsState& g = state();
    if (g.mpMaFile != nullptr) throw GloblsErrAlreadyAlloc(__LINE__);
    auto f = std::make_unique<MaFile>();
    f->create(ma_name, ma_dflt, sigthresh);
    g.mpMaFile = std::move(f);
    listPutLine("");
    listPutLine(
        xrayc::strPrintf("Saving spots > %8.2f sigma(I) in %s", sigthresh, ma_name.c_str()));
    if (!isOpen()) throw GloblsErrOpen(__LINE__, ma_name);
    return 0;
}

int globlsReinit(const std::string& ma_name, const std::string& ma_dflt) {
    GloblsState& g = state();
    if (g.mpMaFile != nullptr) throw GloblsErrAlreadyAlloc(__LINE__);
    g.mpMaFile = std::make_unique<MaFile>();
    listPutLine("");
    listPutLine("Reading spots from " + ma_name);
    g.mpMaFile->reopen(ma_name, ma_dflt, 0.0);
    if (!isOpen()) throw GloblsErrOpen(__LINE__, ma_name);
    return 0;
}

void globlsPutDetpar(float pixpercm, float cm_to_grid, const SampCompound& samp) {
    if (!isOpen()) throw GloblsErrOpen(__LINE__, "._ma file");
    if (state().mpMaFile->putDetPar(pixpercm, cm_to_grid, samp) != 0)
        throw GloblsErrWriteDetpar(__LINE__);
}

int globlsPutRefl(int iComponent, const float* hkl, const SangAngles& sang, float fi, float si,
                  const CoordXYGeo& xy, float wx, float wy, float wz, float dpix,
                  const int* iIndices) {
    if (!isOpen()) throw GloblsErrWriteUnopen(__LINE__);
    GloblsState& g = state();
    MaRecord& rec = g.putRec;
    rec.m_iComponent = iComponent;
    for (int e = 0; e < 3; ++e) rec.m_hkl[e] = hkl[e];
    for (int e = 0; e < 6; ++e) rec.m_iIndices[e] = iIndices[e];
    rec.m_angles[0] = static_cast<float>(sang.m_2theta);
    rec.m_angles[1] = static_cast<float>(sang.m_omega);
    rec.m_angles[2] = static_cast<float>(sang.m_phi);
    rec.m_angles[3] = static_cast<float>(sang.m_chi);
    rec.m_iAxis = sang.m_bphiscan ? 3 : 2;
    rec.m_x = xy.m_x;
    rec.m_y = xy.m_y;
    rec.m_wx = wx;
    rec.m_wy = wy;
    rec.m_wz = wz;
    rec.m_dnominal = dpix;
    return g.mpMaFile->putRefl(rec, fi, si);
}

int globlsGetDetPar(const std::string& ma_name, const std::string& ma_dflt, double* pixpercm,
                    double* cm_to_grid, bool* bmulcomp, bool* bmulwant, int* imap) {
    int rc;
    {
        MaFile f;
        f.reopen(ma_name, ma_dflt, 0.0);
        double p = 0.0, c = 0.0;
        rc = f.getDetPar(&p, &c, bmulcomp, bmulwant, imap);
        if (rc == 0) {
            *pixpercm = p;
            *cm_to_grid = c;
        }
    }
    const PFGLOBLSCFGREAL cfg = state().mCfgReal;
    const double p = cfg != nullptr ? cfg("/PIXPERCM") : kNotGiven;
    const double c = cfg != nullptr ? cfg("/CMTOGRID") : kNotGiven;
    if (p > -9000.0) *pixpercm = p;
    if (c > -9000.0) *cm_to_grid = c;
    return p > -9000.0 && c > -9000.0 ? 0 : rc;
}

int globlsTerm(const std::string& status) {
    GloblsState& g = state();
    if (g.mpMaFile == nullptr) return 0;
    MaFile& f = *g.mpMaFile;
    int rc = 0;
    if (xrayc::strCompare(status, "DELETE", true, 6) == 0) {
        f.discard();
    } else if (xrayc::strCompare(status, "PARTIAL", true, 7) == 0) {
        // the listing named the store when it was made: it says where the spots went
        const bool bEmpty = f.beingMade() && f.m_nRefl == 0;
        const std::string name = f.m_trimmed;
        const std::string kept = f.closeAside();
        // on the way out of a failed command: the listing may fail too, the store must not
        try {
            if (!kept.empty())
                listPutLine("Strong spots so far kept in " + kept + ", not in " + name);
            else if (bEmpty)
                listPutLine("No strong spots gathered: " + name + " not written");
        } catch (...) {
        }
    } else {
        rc = f.close();
    }
    g.mpMaFile.reset();
    return rc;
}

int globlsSetGuesses(const SampCompound* samp) {
    GloblsState& g = state();
    if (g.mpSamp1 == nullptr) {
        try {
            g.mpSamp1 = std::make_unique<SampCompound>();
            g.mpSamp2 = std::make_unique<SampCompound>();
        } catch (const std::bad_alloc&) {
            g.mpSamp1.reset();
            g.mpSamp2.reset();
            throw GloblsErrSampAlloc(__LINE__);
        }
    }
    *g.mpSamp1 = *samp;
    *g.mpSamp2 = *samp;
    return 0;
}

int globls(const std::string& title, const std::string& infile, const std::string& indflt,
           const std::string& outfile, const std::string& outdflt, const SampCompound* samp,
           const int* crysys_in, const int* mask, bool bUnconstrained, double rlverr, int nbufrefl,
           int iVerbosity, int* nc_ret, std::string* errstr) {
    *nc_ret = 0;
    errstr->clear();
    GloblsState& g = state();
    if (g.mpMaFile == nullptr) {
        *errstr = "Attempt to perform global LS with no allocated ._ma file";
        return -1;
    }
    if (g.mpSamp1 == nullptr || g.mpSamp2 == nullptr) {
        *errstr = "Attempt to perform global LS with no allocated sample classes";
        return -1;
    }
    // the results are written from the parameter file's image, read again at the end: a pipe or
    // a device, read once already, would be waited on a second time
    if (isParameterFile(infile)) {
        if (const std::string kind = xrayc::filSpecialKind(infile, indflt); !kind.empty()) {
            *errstr = "Parameter file " + infile + " is " + kind +
                      ", not a regular file: the refinement reads it again to write its results";
            return -1;
        }
    }
    MaFile& f = *g.mpMaFile;
    SampCompound* const samp1 = g.mpSamp1.get();
    SampCompound* const samp2 = g.mpSamp2.get();

    int crysys[SAMP_MAXSAMPLES];
    for (int j = 0; j < SAMP_MAXSAMPLES; ++j) crysys[j] = bUnconstrained ? 0 : crysys_in[j];
    if (crysys[0] != kNotGiven) applyPerSample(crysys, false);
    if (mask[0] != kNotGiven) applyPerSample(mask, true);

    int plots = 0;
    int iPlots = 0;
    if (xrayc::envGetAsInt("ZENT$PLOT_LS", &plots) == 0) iPlots = plots != 0 ? 1 : 0;

    const int ncomp = samp->nTotalComponents();
    *nc_ret = ncomp;
    listPutLine("");
    listPutLine("Performing final unit cell least squares on file " + f.m_trimmed);
    listPutLine(xrayc::strPrintf("Input file contains %d reflections", f.m_nRefl));
    listPutLine("");
    if (samp->nSamples() < 2)
        listPutLine("Refinement includes 1 sample");
    else
        listPutLine(xrayc::strPrintf("Refinement will include %d samples", samp->nSamples()));
    bool bAllComp = false;
    for (int j = 0; j < samp->nSamples(); ++j) {
        const int n = samp->s_nComponents(j);
        if (n == 1) {
            listPutLine(xrayc::strPrintf("   Sample %d contains component%4d", j + 1,
                                         samp->sc_nInFile(j, 0) + 1));
            continue;
        }
        std::string line = xrayc::strPrintf("   Sample %d contains %d components:", j + 1, n);
        for (int c = 0; c < n; ++c) line += xrayc::strPrintf("%4d", samp->sc_nInFile(j, c) + 1);
        listPutLine(line);
        if (n > 1) bAllComp = true;
    }

    const int navail = thinnedCount(f, ncomp, 1);
    if (nbufrefl < kMinSpots) {
        *errstr = "Too little memory for reflections in final cell refinement";
    } else if (navail < kMinSpots) {
        *errstr = "Too few reflections for final cell refinement";
    } else {
        // a spot repeated tells the refinement nothing new
        int nread = 0;
        const int ndistinct = distinctSpots(ncomp, kMinSpots, &nread);
        if (ndistinct < kMinSpots)
            *errstr = xrayc::strPrintf(
                "Too few reflections for final cell refinement: %d distinct spot%s in "
                "%d reflections",
                ndistinct, ndistinct == 1 ? "" : "s", nread);
    }
    if (!errstr->empty()) {
        listPutLine("");
        listPutWarn(2, true, *errstr);
        return -1;
    }

    // the memory rule: every nmod-th spot, or mmod evenly spread in every 100 when that
    // would leave too much of the budget unused
    int nmod = 1, mmod = 1;
    while (thinnedCount(f, ncomp, nmod) > nbufrefl && nmod + 1 <= navail) ++nmod;
    if (nmod > 1 && static_cast<double>(thinnedCount(f, ncomp, nmod)) / nbufrefl < 0.9) {
        nmod = 100;
        mmod = (100 * nbufrefl - 101 * ncomp) / navail;
    }
    listPutLine(xrayc::strPrintf("Maximum allowed reflections = %10d", nbufrefl));
    listPutLine(
        xrayc::strPrintf("%d reflection%s will be stored in memory per %d reflection%s read", mmod,
                         mmod == 1 ? "" : "s", nmod, nmod == 1 ? "" : "s"));

    zentaLSInit(-9999.0f, -9999, -9999);
    zentaLSQueueInit(-1);
    samp1->mergeCIF(*samp);
    samp2->mergeCIF(*samp);

    readSpots(mmod, nmod, nbufrefl, iVerbosity);

    const ZentaLSResultsType itype = crysys[0] == 0 ? GLOBAL_UNCONSTRAINED : GLOBAL_CONSTRAINED;
    int code = 0;
    const float pixpercm = xrayc::frmGetPixelsPerCm();
    const float rlv = static_cast<float>(rlverr);
    // a sample none of whose components could be refined would be written with its starting
    // cell; a component held among others that refined is written as it came
    ZentaLSHeld held;
    const int rc = zentaLS(itype, false, samp1, samp2, pixpercm, rlv, iVerbosity, iPlots, &code,
                           putCons, listPutLine, listPutWarn, &held);
    if (rc != 0) {
        listPutLine("");
        *errstr = rc == -2 ? "The data cannot determine the unit cell (the listing names its "
                             "constants); no new orientation written"
                           : "Too few reflections to refine every component; no new orientation "
                             "written";
        listPutWarn(2, true, *errstr);
        return -1;
    }

    bool bModulated = false;
    for (int j = 0; j < samp1->nSamples(); ++j)
        bModulated = bModulated || samp1->s_nSatIndices(j) > 0;
    if (bModulated && !f.bSupportsModulated())
        listPutWarn(2, true, "Old (pre-V7.09) ._ma file.  Q-Vectors were not refined!");

    if (isParameterFile(infile))
        writeParameterFiles(title, infile, indflt, outfile, outdflt, crysys_in, bAllComp, held,
                            errstr);
    errstr->clear();
    return 0;
}
