#include "commands/sha_req.h"

#include <iomanip>
#include <sstream>

#include "link/inti_lib.h"

namespace {

// Below this fraction of updated background pixels the background lags behind the frames.
const double LowBgUpdate = 0.25;

}  // namespace

void shaWriteHeader(const IntInOpt& sIn, const double& fracbgupd, bool bUseDynamic,
                    PINT_PUTLINEFUNC PUTLINE, PINT_PUTWARNFUNC PUTWARN) {
    std::ostringstream s;
    if (sIn.bBgPlanar)
        s << "No BG pixels updated (best-plane BG selected)";
    else
        s << "Background pixels updated = " << std::fixed << std::setprecision(2)
          << fracbgupd * 100.0 << "%";
    const int port = intiGetPortNumber();
    if (port != -1)
        s << std::setw(12) << " "
          << "Port, connections: " << port << ", " << intiGetNumConnections();
    PUTLINE(s.str());
    if (fracbgupd < LowBgUpdate && !bUseDynamic && !sIn.bBgPlanar) {
        PUTLINE("'          ^");
        PUTWARN(2, true, "WARNING: above number is low. Smaller integration volumes might help.");
        PUTLINE("");
    }
}
