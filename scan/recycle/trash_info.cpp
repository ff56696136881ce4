/*
 * Turns the text of an info file into a TrashInfo without failing as a whole: lines that do not
 * fit are passed over, and a value that is absent or unusable leaves its has_ flag false.
 * ParseTrashInfo splits lines and keys, then hands the path to PercentDecode and the date to
 * ParseTrashDate, which reads fixed columns through Digits.
 */
#include "scan/recycle/trash_info.h"

#include <cstdint>

namespace kestrel {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Exactly `width` decimal digits at s[at].
bool Digits(std::string_view s, size_t at, size_t width, int* out) {
    // Compared by subtraction, so a large width cannot wrap the sum of the two.
    if (at > s.size() || width > s.size() - at) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
        char c = s[at + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && s.size() - i >= 3) {
            int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            // HexValue gives -1 for a character that is no hex digit, and hi | lo is 0 only for
            // "%00". "%2F" passes and becomes 2 * 16 + 15 = 47, a slash.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool ParseTrashDate(std::string_view s, TrashDeletionDate* out) {
    // 0123456789012345678
    // YYYY-MM-DDThh:mm:ss
    TrashDeletionDate d;
    // The length is tested first, which makes the fixed indexes that follow valid.
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return false;
    if (!Digits(s, 0, 4, &d.year) || !Digits(s, 5, 2, &d.month) || !Digits(s, 8, 2, &d.day) ||
        !Digits(s, 11, 2, &d.hour) || !Digits(s, 14, 2, &d.minute) || !Digits(s, 17, 2, &d.second))
        return false;
    // A leap second (60) is a real time; anything past it is not.
    if (d.year < 1970 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 ||
        d.second > 60)
        return false;
    // Written only after every field has passed, so a refused date leaves the caller's fields as
    // they were.
    if (out) *out = d;
    return true;
}

TrashInfo ParseTrashInfo(std::string_view text) {
    if (text.size() > kMaxTrashInfoBytes) text = text.substr(0, kMaxTrashInfoBytes);
    TrashInfo info;
    bool in_group = true;  // keys before any group header are read too: some writers omit it
    bool have_date_key = false;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = Trim(text.substr(i, j - i));
        i = j + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_group = line == "[Trash Info]";
            continue;
        }
        if (!in_group) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        // An empty Path does not count as the first one: has_path stays false and a later Path
        // line can still fill it.
        if (key == "Path" && !info.has_path) {
            info.path = PercentDecode(value);
            info.has_path = !info.path.empty();
        } else if (key == "DeletionDate" && !have_date_key) {
            // Set before parsing, unlike Path: a malformed first date also shuts out later
            // DeletionDate lines.
            have_date_key = true;
            info.has_date = ParseTrashDate(value, &info.date);
        }
    }
    return info;
}

}  // namespace kestrel
