// The statistics module's state: its one instance and its one door. The other stat_*.cpp files
// reach the state only through statState(); this file calls nothing else of the module.
#include "reflections/stat_internal.h"

namespace {

stat_internal::StatState s_stat;

}  // namespace

stat_internal::StatState& stat_internal::statState() {
    return s_stat;
}
