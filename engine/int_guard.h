// The shared guard of the engine's steps: turns what a step's body throws into the step's
// result, so that the request function only ever sees a return code.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "xrayc/dbg_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/prc_lib.h"

// How INTEGRATE's failure for lack of memory reads, with the refusal's own words if any.
inline std::string intNoMemoryText(const std::string& detail = std::string()) {
    return xrayc::errNoMemoryText("INTEGRATE") + (detail.empty() ? std::string() : ": " + detail);
}

// Runs body; its result, or for a caught exception: -9999 for the numerical and menu
// facilities ("MTH", "INTO"), the error's code for other errors of the system, -1 for other
// standard exceptions, with "Exception: " and the text in *errstr (a lack of memory is said
// as INTEGRATE's). Anything else cannot be reported safely: the process ends with unknownExit.
template <class Body>
int intGuardStep(Body&& body, std::string* errstr, int unknownExit) {
    auto debugLine = [&] { xrayc::dbgStream() << "INT: " << *errstr << xrayc::endd; };
    try {
        return body();
    } catch (const xrayc::XCErr& e) {
        *errstr = e.noMemory() ? intNoMemoryText(e.what()) : std::string("Exception: ") + e.what();
        const std::string fac = e.getFacility();
        if (fac == "MTH" || fac == "INTO") {
            debugLine();
            return -9999;
        }
        if (xrayc::dbgGetLevel() > 1) debugLine();
        return e.get();
    } catch (const std::bad_alloc&) {
        *errstr = intNoMemoryText();
        debugLine();
        return -1;
    } catch (const std::exception& e) {
        *errstr = std::string("Exception: ") + e.what();
        debugLine();
        return -1;
    } catch (...) {
        *errstr = "Unknown exception:  terminating program";
        std::printf("%s\n", errstr->c_str());
        std::fflush(stdout);
        debugLine();
        xrayc::prcExit(unknownExit);
    }
}
