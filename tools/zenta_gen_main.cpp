// zenta_gen: writes a synthetic rotation run with its truth (see tools/zenta_gen.h); --help
// lists the options.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"

namespace {

// Succeeds only when strtod consumes the whole text. "0.5" passes, while "512px" stops at the p
// and fails. The value is written to *v even on failure, so callers must test the result before
// using it.
bool number(const std::string& text, double* v) {
    char* end = nullptr;
    *v = std::strtod(text.c_str(), &end);
    // An empty string has to be refused separately, because strtod leaves end on the terminating
    // null there too and the last test alone would accept it as 0.
    return !text.empty() && end != nullptr && *end == '\0';
}

// n numbers separated by commas
bool numbers(const std::string& text, int n, double* v) {
    // The last field runs to the end of the text, so an extra value is caught by number: with n =
    // 3, "8,9,10,11" leaves "10,11" as the third field, which stops at the comma. Too few commas
    // fail on the search itself.
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        const size_t comma = i + 1 < n ? text.find(',', at) : std::string::npos;
        if (i + 1 < n && comma == std::string::npos) return false;
        if (!number(text.substr(at, comma == std::string::npos ? comma : comma - at), &v[i]))
            return false;
        at = comma + 1;
    }
    return true;
}

const char* const kUsage =
    "usage: zenta_gen [--dir=D] [--name=N] [--run=R] [--seed=S] [--size=512]\n"
    "                 [--frames=60] [--width=0.5] [--seconds=60*width] [--cell-scale=1]\n"
    "                 [--no-noise] [--ccd] [--twin] [--cell=a,b,c] [--omega-start=deg]\n"
    "                 [--swing=deg] [--chi=deg] [--phi=deg] [--dist=cm] [--pixpercm=81.92]\n"
    "                 [--mosaic=deg] [--spot-sigma=px] [--background=counts] [--imin=1e2]\n"
    "                 [--imax=1e5] [--dmin=A] [--single-wave] [--overrides]\n"
    "                 [--beam-off=x,y]\n";

// Returns 2 so that main can pass it on as the exit status, distinct from the 1 of a run that
// failed.
int usage(const std::string& bad) {
    std::fprintf(stderr, "zenta_gen: bad argument '%s'\n%s", bad.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    GenOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        // Without an equals sign eq is npos, and substr then yields the whole argument as the key.
        const std::string key = a.substr(0, eq);
        const std::string val = eq == std::string::npos ? std::string() : a.substr(eq + 1);
        double v = 0;
        // The order of the tests matters. Bare switches, number lists and text options must be
        // recognised before the general number test, which rejects a value such as a folder name.
        if (a == "--help") {
            std::printf("%s", kUsage);
            return 0;
        } else if (key == "--no-noise" && eq == std::string::npos) {
            o.noise = false;
        } else if (key == "--ccd" && eq == std::string::npos) {
            o.ccd = true;
        } else if (key == "--twin" && eq == std::string::npos) {
            o.twin = true;
        } else if (key == "--single-wave" && eq == std::string::npos) {
            o.singleWave = true;
        } else if (key == "--overrides" && eq == std::string::npos) {
            o.overrides = true;
        } else if (key == "--cell") {
            if (!numbers(val, 3, o.cell)) return usage(a);
        } else if (key == "--beam-off") {
            if (!numbers(val, 2, o.beamOff)) return usage(a);
        } else if (key == "--dir" && !val.empty()) {
            o.dir = val;
        } else if (key == "--name" && !val.empty()) {
            o.name = val;
        } else if (!number(val, &v)) {
            // Also reached by an option lacking its value and by an empty --dir= or --name=, since
            // an empty text is no number.
            return usage(a);
        } else if (key == "--run") {
            // The cast drops a fraction, so --run=2.9 selects run 2; the other whole-number
            // options behave alike.
            o.run = static_cast<int>(v);
        } else if (key == "--seed") {
            o.seed = static_cast<int>(v);
        } else if (key == "--size") {
            o.size = static_cast<int>(v);
        } else if (key == "--frames") {
            o.frames = static_cast<int>(v);
        } else if (key == "--width") {
            o.width = v;
        } else if (key == "--seconds") {
            o.seconds = v;
        } else if (key == "--cell-scale") {
            o.cellScale = v;
        } else if (key == "--omega-start") {
            o.omegaStart = v;
        } else if (key == "--swing") {
            o.swing = v;
        } else if (key == "--chi") {
            o.chi = v;
        } else if (key == "--phi") {
            o.phi = v;
        } else if (key == "--dist") {
            o.distCm = v;
        } else if (key == "--pixpercm") {
            o.pixPerCm = v;
        } else if (key == "--mosaic") {
            o.mosaic = v;
        } else if (key == "--spot-sigma") {
            o.spotSigma = v;
        } else if (key == "--background") {
            o.background = v;
        } else if (key == "--imin") {
            o.imin = v;
        } else if (key == "--imax") {
            o.imax = v;
        } else if (key == "--dmin") {
            o.dmin = v;
        } else {
            // The value was a valid number but the key is unknown, or a bare switch was given a
            // value, as in --ccd=1.
            return usage(a);
        }
    }
    // Failures reported as XCErr end in a message and status 1; other exceptions are not caught
    // here.
    try {
        const GenPlan p = genRun(o);
        std::printf("zenta_gen: %d frames of %d x %d, %zu reflections, in %s\n", o.frames, o.size,
                    o.size, p.spots.size(), o.dir.c_str());
    } catch (const xrayc::XCErr& e) {
        std::fprintf(stderr, "zenta_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
