#pragma once
// The libraries the desktop program is built with and their licences, as the about window lists them.
// One table, so it can be checked against the package's third-party list in one place.

namespace kestrel::ui {

struct LinkedLibrary {
    const char* name;
    const char* licence;  // SPDX expression
};

// The program as distributed: GPL because poppler is.
inline constexpr const char* kProgramLicence = "GPL-3.0-or-later";

inline constexpr LinkedLibrary kLinkedLibraries[] = {
    {"Qt 6 (Core, Gui, Widgets, UiTools, Network, DBus)", "LGPL-3.0-only"},
    {"poppler-qt6", "GPL-2.0-or-later"},
    {"SQLite3 Multiple Ciphers", "MIT"},
    {"SQLite", "blessing"},
    {"libudev", "LGPL-2.1-or-later"},
    {"libblkid (util-linux)", "LGPL-2.1-or-later"},
    {"OpenSSL libcrypto", "Apache-2.0"},
    {"JsonCpp", "MIT"},
    {"cereal", "BSD-3-Clause"},
    {"zlib", "Zlib"},
    {"minizip", "Zlib"},
    {"Qt 6 Multimedia (the media player)", "LGPL-3.0-only"},
    {"GStreamer plug-ins (the media player's decoders)", "LGPL-2.1-or-later"},
    {"Noto Sans CJK (the Chinese texts)", "OFL-1.1"},
};

}  // namespace kestrel::ui
