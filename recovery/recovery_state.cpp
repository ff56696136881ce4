/*
 * Keeps one progress object for the whole process.
 */
#include "recovery/recovery_state.h"

namespace kestrel {

// Built on the first call, even when threads race.
RecoveryState& GetRecoveryState() {
    static RecoveryState state;
    return state;
}

}  // namespace kestrel
