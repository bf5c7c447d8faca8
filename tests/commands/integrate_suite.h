// What the end-to-end INTEGRATE tests share: a suite on a generated run in a temporary folder,
// with the libraries open and the hooks the program registers at start-up, and each case
// started from the run's configuration.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/intcmd.h"
#include "console/list_lib.h"
#include "crystal/symm_lib.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/physchar.h"
#include "profiles/xformlib.h"
#include "reflections/stat_lib.h"
#include "shell/cfgcmd.h"
#include "shell/trovlib.h"
#include "shell/zentpool.h"
#include "tests/shell/temp_dir.h"
#include "tools/zenta_engine.h"
#include "tools/zenta_gen.h"
#include "xrayc/fra_lib.h"
#include "xrayc/thr_lib.h"

namespace integrate_suite {

// the statistics' plots for a client: no client here
inline void quietHisto(const std::string&, const std::string&, const double*, int, int, int, int,
                       int, int) {}
inline void quietCover(const std::string&, const double*, int, int, int, int, int, int) {}

// The hooks the program registers at start-up that INTEGRATE reaches: the box factor, the
// frame information, CONFIGURE's values for the detector, and quiet plots.
inline void registerHooks() {
    xformSetBoxFactorSource(intsGetBoxFactor);
    bgfSetFrameInfoSource(intsGetFrameInfo);
    physSetConfigSource(cfgcmdGetAsInt, cfgcmdGetAsReal, cfgcmdGetXMosaic, cfgcmdGetYMosaic);
    statSetClientSenders(quietHisto, quietCover);
}

// Enters the temporary folder "<name>_<pid>" (*old: the folder to go back to, *dir: the new
// one), opens the libraries, registers the hooks and generates the run opt asks for.
// The pool as zentPoolInit makes it, each command's arguments with their values: each case
// starts from it.
using PoolValues =
    std::vector<std::pair<CmdCommand*, std::vector<std::pair<std::string, std::string>>>>;
inline PoolValues& poolDefaults() {
    static PoolValues v;
    return v;
}
inline PoolValues poolNow() {
    PoolValues v;
    for (const auto& c : zentPool()) {
        v.push_back({c.get(), {}});
        for (const auto& kv : c->m_arg)
            v.back().second.push_back({kv.first, c->getArgAsString(kv.first, false)});
    }
    return v;
}

inline std::unique_ptr<GenPlan> open(const std::string& name, const GenOptions& opt,
                                     std::filesystem::path* old, std::filesystem::path* dir) {
    *dir = enterTempDir(name, old);
    xrayc::fraLibOpen();
    symmInit();
    zentPoolInit();
    poolDefaults() = poolNow();
    registerHooks();
    return std::make_unique<GenPlan>(genRun(opt));
}

inline void close(std::unique_ptr<GenPlan>& plan, const std::filesystem::path& old,
                  const std::filesystem::path& dir) {
    plan.reset();
    listClose();
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::fraLibClose();
    leaveTempDir(old, dir);
}

// A case starts without a pool, with the commands' values as the pool began (a command keeps
// what it was given), the run's configuration read from "demo.ini", no prompt and no command
// stacked.
inline void startCase(const GenPlan& plan) {
    for (const auto& [cmd, args] : poolDefaults())
        for (const auto& [arg, v] : args) cmd->setArgFromString(arg, v, false);
    xrayc::thrTerminateGlobalThreadPool();
    xrayc::thrSetReadingThreads(0);
    genConfigureLike(plan);
    zentPoolFindCmd("CONFIGURE")->setArgFromString("$1", "demo.ini", false);
    listSetNoPrompt(true);
    trovResetInternal();
    trovResetCmdStack();
}

// Runs one INTEGRATE command line as a command file gives it; the command's result.
inline int integrate(const std::string& line) {
    trovPushInternal(line);
    std::string err;
    CmdCommand* poolCmd = nullptr;
    CmdCommand typed;
    EXPECT_EQ(trov(zentPool(), &typed, &poolCmd, &err), 0) << err;
    return intCmd(true, typed, poolCmd);
}

}  // namespace integrate_suite
