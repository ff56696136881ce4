#pragma once
// What the main window's close button asks before the program quits, by what the window is doing.
namespace kestrel::ui {

struct CloseSituation {
    int mode = 0;                 // the scan controller's mode
    bool scanning = false;        // a scan (or an import) still works on the results
    bool recovering = false;      // a recovery run writes files
    bool results_shown = false;   // the results page is the current page
    bool ask_before_quit = true;  // the "ShowCloseBox" setting
};

enum class CloseQuestion {
    kLeaveLiveDeepScan,  // a deep scan runs: its results so far are lost
    kOfferDeepScan,      // results are shown: suggest the deep scan instead of quitting
    kStopWorkFirst,      // a scan or recovery runs: quit once it has stopped
    kConfirmQuit,        // nothing runs: the close window with "不再提示"
    kNone,               // quit at once
};

CloseQuestion ChooseCloseQuestion(const CloseSituation& s);

}  // namespace kestrel::ui
