// The run's listings: the background line that heads a block of the frame table, the frame
// overrides of the integration menu, the run's timing, the sample map with its table of
// components (a general lattice without centring vectors refused, INTREQ 4), and the name of
// the first background snapshot. Set-up (int_req_setup.cpp), the frame loop
// (int_req_loop.cpp) and the run (int_req.cpp) call them; they call only into the spot-shape
// passes' header line (sha_req.cpp) and the libraries below, never into another int_req file.
#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>

#include "commands/int_req.h"
#include "commands/int_req_internal.h"
#include "commands/sha_req.h"
#include "crystal/hkl_lib.h"
#include "crystal/symm_lib.h"
#include "framebg/into_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/fra_lib.h"
#include "xrayc/frn_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/tim_lib.h"

using namespace intreq_internal;

namespace {

// A frame override counts as given from -9990 on; -9999 marks one that is not.
bool overrideSet(double v) {
    return v >= -9990.0;
}

}  // namespace

// ---- run listings ------------------------------------------------------------------------

void intreqWriteHeader(const IntInOpt& sIn, const double& fracbgupd, bool bUseDynamic,
                       PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    shaWriteHeader(sIn, fracbgupd, bUseDynamic, PUTLINE, PUTWARN);
}

void intreqPrintOverrides(PINT_PUTLINEFUNC PUTLINE) {
    IntAxis axis = UNDEFINED;
    float angles[4] = {-9999.f, -9999.f, -9999.f, -9999.f};
    float width = -9999.f, time = -9999.f;
    int nexp = -9999;
    intoGetFrameOverrides(&axis, angles, &width, &time, &nexp);

    struct AngleLine {
        const char* set;
        const char* header;
    };
    const AngleLine angleLines[4] = {
        {"Starting swing angle has been set to:",
         "Starting swing angle will be obtained from frame header"},
        {"Starting omega has been set to:      ",
         "Starting omega will be obtained from frame header"},
        {"Starting phi has been set to:        ",
         "Starting phi will be obtained from frame header"},
        {"Starting chi has been set to:        ",
         "Starting chi will be obtained from frame header"},
    };
    // One stream for all lines: an angle line leaves it fixed with 3 decimals, which the
    // width and time lines then inherit.
    std::ostringstream s;
    auto put = [&]() {
        PUTLINE(s.str());
        s.str("");
    };
    for (int i = 0; i < 4; ++i) {
        if (overrideSet(angles[i]))
            s << angleLines[i].set << std::fixed << std::setprecision(3) << std::setw(8)
              << angles[i];
        else
            s << angleLines[i].header;
        put();
    }
    if (overrideSet(nexp))
        s << "Number of exposures has been set to: " << std::setw(8) << nexp;
    else
        s << "Number of exposures summed will be obtained from frame header";
    put();
    if (overrideSet(axis))
        s << "Scan axis has been set to:           " << std::setw(8) << static_cast<int>(axis);
    else
        s << "Scan axis will be obtained from frame header";
    put();
    if (overrideSet(width))
        s << "Scan width has been set to:          " << std::setw(8) << width;
    else
        s << "Scan width will be obtained from frame header";
    put();
    if (overrideSet(time))
        s << "Exposure time has been set to:       " << std::setw(8) << time;
    else
        s << "Exposure time will be obtained from frame header";
    put();
}

void intreqPrintTimingStats(const double& tStart, const double& tLS, int nFrames,
                            PINT_PUTLINEFUNC PUTLINE) {
    const double tRun = xrayc::timSecnds(tStart);
    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    auto put = [&](const char* label, double v) {
        s.str("");
        s << label << std::setw(10) << v;
        PUTLINE(s.str());
    };
    put("Elapsed since program start (sec):     ", xrayc::timSince(0, false));
    put("Elapsed since INTEGRATE command (sec): ", xrayc::timSince(1, false));
    put("Integration time, this run (sec):      ", tRun);
    put("Time in unit-cell LS (sec):            ", tLS);
    if (nFrames > 0)
        put("Per-frame integration time (sec):      ", std::max(tRun - tLS, 0.0) / nFrames);
    PUTLINE("");
}

void intreqPrintSampleComponents(const SampCompound& samp, PINT_PUTLINEFUNC PUTLINE) {
    const int n = samp.nTotalComponents();
    std::ostringstream s;
    PUTLINE("");
    s << "Input sample map: ";
    for (int i = 0; i < n; ++i) s << std::setw(4) << samp.iMap(i);
    PUTLINE(s.str());
    PUTLINE("");
    PUTLINE("Input components will be treated as follows:");
    PUTLINE("");
    PUTLINE(" Component   Lattice      PointGroup    Wanted    Indices  Subsystems");
    for (int i = 0; i < n; ++i) {
        // a map entry of 0 stands for sample 1, as everywhere in the sample model
        const int is = samp.f_iSample(i);
        const int ic = samp.f_iComp(i);
        const int latt = samp.s_iLattice(is);
        const SymmPointGroup& pg = symmGetByNumber(samp.s_iPointgp(is), true);
        const int nIdx = samp.s_nSatIndices(is) + 3;
        s.str("");
        s << "    " << is + 1 << "." << ic + 1 << "(" << i + 1 << ")" << std::setw(10)
          << (std::to_string(latt) + "=" + hklGetLatticeText(latt)) << std::setw(16) << pg.m_sOp
          << std::setw(10) << (samp.sc_bIsWanted(is, ic) ? "Y" : "N") << std::setw(11)
          << (std::to_string(nIdx) + "=HKLMNP").substr(0, static_cast<size_t>(nIdx) + 2)
          << std::setw(12) << std::max(samp.s_nSubsystems(is), 1);
        PUTLINE(s.str());
        if (latt == hklLatticeGeneral && samp.s_nGenCen(is) < 1) throw IntreqErrLattVec(__LINE__);
    }
}

void intreqGenerateSnapName(const std::string& sFirst, const std::string& sOutName, int iFormat,
                            int iRun, std::string* sSnap) {
    std::string snap;
    // the snapshots of a native run are written in the native format: name them so
    const bool bNative = iFormat == xrayc::VALLOR || iFormat == xrayc::frmVALLOR_FORMAT ||
                         xrayc::frnHasQFRMExtension(sFirst);
    if (bNative) {
        const std::string nm = namePart(sFirst);
        if (xrayc::frnIsQFRM(sFirst))
            snap = "bg_snap" + (nm.size() > 8 ? nm.substr(nm.size() - 8) : "_00_0000") + ".qfrm";
        else
            snap = "bg_snap_" + nm + ".qfrm";
    } else {
        std::ostringstream s;
        s << "bgsnap" << std::setw(2) << std::setfill('0') << iRun << ".000";
        snap = s.str();
    }
    xrayc::fnmMerge(snap, sOutName, sSnap);
}
