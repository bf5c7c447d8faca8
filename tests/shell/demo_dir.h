// Test helper: a fresh copy of the demo run the build generates, to run the program on.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

// A fresh directory "/tmp/zenta_<tag>_XXXXXX" holding the generated run, the demo command
// file and its configuration: only what the generator made, since `make run` leaves the
// demo's results beside it. Empty when the directory cannot be made.
inline std::filesystem::path demoDir(const std::string& tag) {
    namespace fs = std::filesystem;
    std::string tmpl = "/tmp/zenta_" + tag + "_XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    const fs::path dir = tmpl;
    for (const auto& e : fs::directory_iterator(ZENTA_BINARY_DIR "/demo")) {
        const std::string n = e.path().filename().string();
        if (n.rfind("demo_01_", 0) == 0 || n == "demo.krp" || n.rfind("demo_truth.", 0) == 0 ||
            n == "demo_configure.tvk")
            fs::copy_file(e.path(), dir / n);
    }
    fs::copy_file(ZENTA_SOURCE_DIR "/data/demo.tvk", dir / "demo.tvk");
    fs::copy_file(ZENTA_SOURCE_DIR "/data/zenta.ini", dir / "zenta.ini");
    return dir;
}
