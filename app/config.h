#pragma once
// The user's settings, kept in config.json beside the program: UTF-16LE after the mark FF FE, holding
// jsoncpp's styled layout of one object with nine keys. The file is edited by hand now and then and
// may be damaged, so reading never trusts it: anything odd leaves the settings as they were.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel {

class CConfig {
public:
    // The defaults of a first start.
    std::string m_userID;        // "UserID": identity of the signed-in online user; stored only
    std::string m_outPut;        // "OutPut": last export folder
    bool m_keepDir = true;       // "KeepDir": keep the directory structure when exporting
    bool m_showIndex = false;    // "ShowIndex": show each found file's index number
    bool m_deepTiming = false;   // "DeepTiming": the deep-scan timing switch; stored only
    int32_t m_logType = 19;      // "LogType": a value of the log-level table; stored only
    bool m_showSys = false;      // "ShowSys": show the settings entry in the main menu
    bool m_showCloseBox = true;  // "ShowCloseBox": ask before quitting
    int32_t m_loginWay = 0;      // "LoginWay": sign-in method of the online services; stored only

    void SetPath(const std::string& path) { m_path = path; }
    const std::string& Path() const { return m_path; }

    // Reads the file; a missing file is created with the current values. On a damaged file the
    // values stay and "Read json config error!" is logged. True when the file was read.
    bool Load();
    // Writes every value; "Save config failed!" is logged when the file cannot be written.
    bool Save() const;

    // The file's bytes for the current values, and the values a file's bytes give (false when they
    // are not a settings file: the values are then untouched). Load and Save are these plus I/O.
    std::string Serialize() const;
    bool Parse(const std::string& bytes);

private:
    std::string m_path;
};

// Larger files are not settings files; the real one is a few hundred bytes.
inline constexpr size_t kMaxConfigBytes = 64 * 1024;

// The log levels the settings window lists, in its order.
struct LogLevelEntry {
    int32_t value;
    const char* name;
};
inline constexpr LogLevelEntry kLogLevelTable[] = {
    {1, "Normal"}, {2, "Info"}, {4, "Debug"}, {8, "Waring"}, {16, "Error"}, {19, "Common"}, {12, "Test"}, {31, "All"},
};
// Index of the first row holding `value`; 0 when none does.
int LogLevelIndexOf(int32_t value);
// Value of row `index`; 1 when the index lies outside the table.
int32_t LogLevelValueAt(int index);

}  // namespace kestrel
