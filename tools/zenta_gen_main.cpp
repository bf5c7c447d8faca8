// zenta_gen: writes a synthetic rotation run with its truth (see tools/zenta_gen.h).
//   zenta_gen [--dir=D] [--name=N] [--run=R] [--seed=S] [--size=512] [--frames=60]
//             [--width=0.5] [--seconds=30] [--cell-scale=1] [--no-noise] [--ccd] [--twin]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/zenta_gen.h"
#include "xrayc/err_lib.h"

namespace {

bool number(const std::string& text, double* v) {
    char* end = nullptr;
    *v = std::strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0';
}

const char* const kUsage =
    "usage: zenta_gen [--dir=D] [--name=N] [--run=R] [--seed=S] [--size=512]\n"
    "                 [--frames=60] [--width=0.5] [--seconds=30] [--cell-scale=1]\n"
    "                 [--no-noise] [--ccd] [--twin]\n";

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
        const std::string key = a.substr(0, eq);
        const std::string val = eq == std::string::npos ? std::string() : a.substr(eq + 1);
        double v = 0;
        if (a == "--help") {
            std::printf("%s", kUsage);
            return 0;
        } else if (key == "--no-noise" && eq == std::string::npos) {
            o.noise = false;
        } else if (key == "--ccd" && eq == std::string::npos) {
            o.ccd = true;
        } else if (key == "--twin" && eq == std::string::npos) {
            o.twin = true;
        } else if (key == "--dir" && !val.empty()) {
            o.dir = val;
        } else if (key == "--name" && !val.empty()) {
            o.name = val;
        } else if (!number(val, &v)) {
            return usage(a);
        } else if (key == "--run") {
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
        } else {
            return usage(a);
        }
    }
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
