// Plot files: the plot files of a run opened, one line per reflection added, closed or dropped.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "reflections/stat_internal.h"
#include "reflections/stat_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

using namespace stat_internal;

// ---- Plot files -------------------------------------------------------------------------

namespace {

struct StatPlot {
    const char* m_xannot;
    const char* m_yannot;
    const char* m_extension;
};

constexpr int kEdi = 6;  // the list of equivalents, no drawing

// The open files themselves are StatState::plots, in the same order.
constexpr StatPlot kPlot[kPlots] = {
    {"!@!XX\n", "!@!YERRX\n", ".exx"},
    {"!@!XY\n", "!@!YERRY\n", ".eyy"},
    {"!@!XFrame\n", "!@!YERRX\n", ".exz"},
    {"!@!XFrame\n", "!@!YERRY\n", ".eyz"},
    {"!@!XFrame\n", "!@!YERRZ\n", ".ezz"},
    {"!@!XIntensity\n", "!@!YERRX\n", ".exi"},
    {" \n", " \n", ".edi"},
};

std::string realIn(double v, int width) {
    std::string s;
    xrayc::strFromF(v, &s, width, true, true, 1e-30);
    return s;
}

}  // namespace

void statOpenPlotFiles(const std::string& sBase, const std::string& sDflt, RfFileType rftype) {
    std::string name, base;
    xrayc::fnmMask(sBase, "A", &name);
    xrayc::fnmMerge(name, sDflt, &base);
    std::string date;
    xrayc::timGetAsAscii(true, false, &date);
    const std::string title = "!@!A0.02,.95 Statistics for " + name + " " + date + "\n";
    for (int i = 0; i < kPlots; ++i) {
        const StatPlot& p = kPlot[i];
        std::unique_ptr<xrayc::XCTempFile>& slot = statState().plots[i];
        slot.reset();
        if (rftype == RF_HKL_SHORT && i != kEdi) continue;
        auto fp = std::make_unique<xrayc::XCTempFile>();
        // written beside the target and renamed over it when closed: a target that is a
        // directory could never be replaced, so it counts as a file that cannot be opened
        std::error_code ec;
        if (fp->open(p.m_extension, base) != 0 || std::filesystem::is_directory(fp->target(), ec)) {
            std::string full;
            xrayc::fnmTranslate(p.m_extension, base, &full);
            fp.reset();
            statDropPlotFiles();
            throw StatErrBadPlotOpen(__LINE__, full);
        }
        if (i != kEdi) {
            // a line that fails leaves the stream's error set: the close raises it
            xrayc::XCFile& f = fp->file();
            f.puts(p.m_xannot);
            f.puts(p.m_yannot);
            f.puts("!@!S0\n");
            f.puts("!@!M.\n");
            f.puts("!@!C3,2\n");
            f.puts(title);
            f.puts("!@!V0,0,1,.94\n");
            f.puts("!@!L0.0,-2.5,0.0,2.5\n");
        }
        slot = std::move(fp);
    }
}

void statAccumPlotFiles(RfFileType rftype, const RfReflection& rf, const StatHistRow& row) {
    const StatHistRowBasic& b = row.m_basic[0];
    const int comp = std::abs(rf.iComponentNum);
    thread_local std::string line;  // its room kept from one reflection to the next
    std::unique_ptr<xrayc::XCTempFile>(&plots)[kPlots] = statState().plots;
    if (rftype != RF_HKL_SHORT) {
        const double xs[5] = {rf.xyzObs[0], rf.xyzObs[1], rf.xyzObs[2], rf.xyzObs[2], rf.xyzObs[2]};
        const double ys[5] = {b.m_errx, b.m_erry, b.m_errx, b.m_erry, b.m_errz};
        for (int i = 0; i < 5; ++i) {
            if (!plots[i]) continue;
            line.clear();  // "%8.2f, %8.3f, %4d\n"
            xrayc::strAppendFixed(&line, xs[i], 8, 2);
            line += ", ";
            xrayc::strAppendFixed(&line, ys[i], 8, 3);
            line += ", ";
            putInt(&line, comp, 4);
            line += '\n';
            plots[i]->file().puts(line);
        }
        if (plots[5]) {
            line.clear();  // "%12s, %8.3f, %4d\n"
            putText(&line, realIn(rf.fI, 11), 12);
            line += ", ";
            xrayc::strAppendFixed(&line, b.m_errx, 8, 3);
            line += ", ";
            putInt(&line, comp, 4);
            line += '\n';
            plots[5]->file().puts(line);
        }
    }
    if (row.m_neq < 2 || !plots[kEdi]) return;
    const double d = row.m_afi != 0.0 ? 100.0 * row.m_di / row.m_afi : 0.0;
    const double w = std::clamp(d * d + 1.0, -625.0, 625.0);
    const double sc = std::clamp(5.0 * (0.999 + 0.0016 * d * std::fabs(d)), 0.5, 11.0);
    line.clear();  // "%4d%4d%4d%8s%8s%4d\n"
    for (int k : {rf.iHKLs.h(), rf.iHKLs.k(), rf.iHKLs.l()}) putInt(&line, k, 4);
    putText(&line, realIn(w, 7), 8);
    putText(&line, realIn(w / sc, 7), 8);
    putInt(&line, rf.iBatNo, 4);
    line += '\n';
    plots[kEdi]->file().puts(line);
}

void statClosePlotFiles() {
    // every file's lines reach the system before any is put in place, so that a full disk or
    // a size limit leaves the whole set of an earlier run as it was
    for (int pass = 0; pass < 2; ++pass)
        for (std::unique_ptr<xrayc::XCTempFile>& fp : statState().plots) {
            if (!fp) continue;
            std::string why;
            if ((pass == 0 ? fp->flush(&why) : fp->commit(&why)) != 0) {
                const std::string name = fp->target();
                statDropPlotFiles();
                throw StatErrBadPlotWrite(__LINE__, name, why);
            }
            if (pass == 1) fp.reset();
        }
}

void statDropPlotFiles() {
    for (std::unique_ptr<xrayc::XCTempFile>& fp : statState().plots) fp.reset();
}
