/*
 * Picks one close question from the window's state; the first matching rule wins.
 */
#include "app/ui/close_rules.h"

#include "records/scan_mode.h"

namespace kestrel::ui {

CloseQuestion ChooseCloseQuestion(const CloseSituation& s) {
    if (s.mode == SCAN_DEEP && s.scanning) return CloseQuestion::kLeaveLiveDeepScan;
    // Comes before the work test, so shown results win over a running scan.
    if (s.mode != SCAN_DEEP && s.results_shown) return CloseQuestion::kOfferDeepScan;
    if (s.scanning || s.recovering) return CloseQuestion::kStopWorkFirst;
    if (s.ask_before_quit) return CloseQuestion::kConfirmQuit;
    return CloseQuestion::kNone;
}

}  // namespace kestrel::ui
