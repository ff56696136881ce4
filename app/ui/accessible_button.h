// Buttons as assistive technology drives them: an action through the accessibility interface
// (a screen reader's "activate", an automation tool's toggle) is a click, as with the mouse or the
// keyboard, so the window reacts to it the same way.
#pragma once

namespace kestrel::ui {

// Puts the program's button interface in front of Qt's own for every QAbstractButton. Once per
// application, before the first window is shown.
void InstallAccessibleButtons();

}  // namespace kestrel::ui
