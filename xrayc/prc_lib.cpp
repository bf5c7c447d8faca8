/*
 * Thin wrappers over the C library's nice, exit and system calls; the shell call turns its
 * failures into -1 rather than letting an exception out.
 */
#include "xrayc/prc_lib.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "xrayc/env_lib.h"

namespace xrayc {

bool prcChangePriority(int inc) {
    if (inc == 0) return true;
    return nice(inc) >= 0;
}

void prcExit(int iCode) {
    std::exit(iCode);
}

int prcSpawnShell(const std::string& cmd) {
    if (std::system(nullptr) == 0) return -1;
    int status = -1;
    try {
        std::string line = cmd;
        if (line.empty()) {
            std::string shell;
            if (envGetAsChar("SHELL", &shell, false) != 0 || shell.empty()) shell = "/bin/bash";
            line = shell + " -";
        }
        status = std::system(line.c_str());
    } catch (...) {
        // Building the strings can throw when memory runs out.
        return -1;
    }
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A command ended by signal 9 gives 137, as shells report it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace xrayc
