#pragma once
#include <string>

#include "filetypes/base_type.h"

namespace kestrel {

// PDF and Adobe Illustrator files. The file ends after the "%EOF" line of its last update: a "%EOF"
// followed by more of the file (an object, a cross-reference section) is not the end. A linearized
// file must not end before its declared length.
class CFilePdf : public CBaseType {
public:
    CFilePdf();
    bool CheckHead(CCheckParameter& p) override;
    bool GetFooter(CCheckParameter& p) override;
    bool FinalCheck(CCheckParameter& p) override;
    bool MatchFooter(CCheckParameter& p) override;

    bool m_bLinearized = false;
    uint64_t m_footerAt = 0;  // file offset of the accepted "%EOF"
    uint8_t m_eolLength = 0;  // bytes of the line ending right after it (0, 1 or 2)
};

// "%Y-%m-%d %X" of a date and time taken as local time (daylight saving as the system decides),
// or "" when the fields are not a plausible date.
std::string DocumentTimeText(int year, int month, int day, int hour, int minute, int second);

// Reads "YYYY?MM?DD?HH?MM?SS" (any one separator byte between the fields, or none when
// `separators` is false: "YYYYMMDD?HHMMSS") at the start of `text`; "" when it is not there.
std::string DocumentTimeFromText(const char* text, size_t len, bool separators);

}  // namespace kestrel
