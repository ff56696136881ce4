#include "filetypes/text/doc_text.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/text.h"
#include "filetypes/text/office_binary.h"
#include "filetypes/text/plain_text_decode.h"
#include "filetypes/text/zip_package.h"

namespace kestrel {

namespace {

constexpr size_t kMinBinaryBytes = 512;
// Text gathered from a package is bounded by the package: cells may repeat one shared string.
constexpr uint64_t kTextBytesPerSourceByte = 16;
constexpr uint64_t kMinTextCap = 1u << 20;

struct KindRow {
    const char* ext;
    int kind;
};
constexpr KindRow kKinds[] = {
    {"doc", 0},  {"docqm", 0},  {"dot", 0},   {"dotqm", 0},   {"wps", 0},   {"wpsqm", 0},  {"wpt", 0},   {"wptqm", 0},
    {"ppt", 1},  {"pptqm", 1},  {"dps", 1},   {"dpsqm", 1},   {"dpt", 1},   {"dptqm", 1},  {"pot", 1},   {"potqm", 1},
    {"pps", 1},  {"ppsqm", 1},  {"xls", 2},   {"xlsqm", 2},   {"et", 2},    {"etqm", 2},   {"ett", 2},   {"ettqm", 2},
    {"xlt", 2},  {"xltqm", 2},  {"docx", 3},  {"docxqm", 3},  {"docm", 3},  {"docmqm", 3}, {"dotm", 3},  {"dotmqm", 3},
    {"pptx", 4}, {"pptxqm", 4}, {"pptm", 4},  {"pptmqm", 4},  {"potm", 4},  {"potmqm", 4}, {"potxm", 4}, {"potxmqm", 4},
    {"ppsm", 4}, {"ppsmqm", 4}, {"ppsxm", 4}, {"ppsxmqm", 4}, {"xlsx", 5},  {"xlsxqm", 5}, {"xlsm", 5},  {"xlsmqm", 5},
    {"xltm", 5}, {"xltmqm", 5}, {"xltxm", 5}, {"xltxmqm", 5}, {"xmind", 6},
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An element's start tag `name` (e.g. "<w:t") at i: the name followed by ">", "/" or a blank, so
// "<w:t" does not match "<w:tab".
bool TagAt(std::string_view s, size_t i, std::string_view name) {
    if (s.compare(i, name.size(), name) != 0 || i + name.size() >= s.size()) return false;
    const char next = s[i + name.size()];
    return next == '>' || next == '/' || IsSpace(next);
}

bool At(std::string_view s, size_t i, std::string_view text) { return s.compare(i, text.size(), text) == 0; }

// Resolves one character reference starting at s[i] == '&'; false when it is none we know.
bool AppendReference(std::string& out, std::string_view s, size_t& i) {
    const size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) return false;
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    char32_t cp = 0;
    if (name == "lt")
        cp = '<';
    else if (name == "gt")
        cp = '>';
    else if (name == "amp")
        cp = '&';
    else if (name == "quot")
        cp = '"';
    else if (name == "apos")
        cp = '\'';
    else if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        for (char c : digits) {
            int d = c >= '0' && c <= '9'          ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
            if (d < 0) return false;
            cp = cp * (hex ? 16 : 10) + char32_t(d);
            if (cp > 0x10FFFF) return false;
        }
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    } else {
        return false;
    }
    AppendUtf8(out, cp);
    i = semi + 1;
    return true;
}

// Element text of an XML part: UTF-8 (damaged sequences become U+FFFD) with references resolved.
void AppendXmlText(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = uint8_t(s[i]);
        if (c == '&' && AppendReference(out, s, i)) continue;
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        size_t valid = 0;
        if (i + len <= s.size() && IsUtf8AllowingCutEnd(reinterpret_cast<const uint8_t*>(s.data() + i), len, &valid) &&
            valid == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            AppendUtf8(out, 0xFFFD);
            ++i;
        }
    }
}

std::string_view View(const std::vector<uint8_t>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// Texts of the elements `open` ... `close` of a part, with a line feed at each `line_end`. Stops
// once `limit` characters (0: no limit) or `cap` bytes are there.
void ScanRuns(std::string_view s, std::string_view open, std::string_view close, std::string_view line_end,
              size_t limit, size_t cap, std::string& text) {
    size_t chars = Utf8Length(text);
    for (size_t i = s.find('<'); i != std::string_view::npos && text.size() < cap; i = s.find('<', i)) {
        if (TagAt(s, i, open)) {
            const size_t gt = s.find('>', i);
            if (gt == std::string_view::npos) break;
            if (s[gt - 1] == '/') {  // an empty element
                i = gt + 1;
                continue;
            }
            const size_t end = s.find(close, gt + 1);
            if (end == std::string_view::npos) break;
            const size_t before = text.size();
            AppendXmlText(text, s.substr(gt + 1, end - gt - 1));
            chars += Utf8Length(std::string_view(text).substr(before));
            i = end + close.size();
        } else if (At(s, i, line_end)) {
            text += '\n';
            ++chars;
            i += line_end.size();
        } else {
            ++i;
        }
        if (limit && chars >= limit) break;
    }
}

// The first part read for a text goal; each further try reads four times as much.
constexpr size_t kFirstHeadBytes = 64 * 1024;

bool HasChars(const std::string& text, size_t goal) { return goal && Utf8Length(text) >= goal; }

// Hands a part to `read`, which answers whether it has what it needs. With a goal (characters of
// text), only the part's beginning is inflated, more of it each time, until `read` is satisfied or
// the part is whole: every reader here gives a prefix of its whole text from a prefix of the part,
// so a carved document's first words never cost inflating all of it. Without a goal the whole part
// is read at once. False when the part is absent or cannot be inflated.
template <class Read>
bool ReadPart(CZipFile& zip, const std::string& name, size_t goal, Read&& read) {
    if (goal == 0) {
        auto part = zip.ExtractEntry(name);
        if (!part) return false;
        read(View(*part));
        return true;
    }
    for (size_t head = kFirstHeadBytes;; head = head > SIZE_MAX / 4 ? SIZE_MAX : head * 4) {
        bool whole = false;
        auto part = zip.ExtractEntryHead(name, head, &whole);
        if (!part) return false;
        if (read(View(*part)) || whole) return true;
    }
}

bool WordPackageText(CZipFile& zip, size_t limit, size_t cap, size_t goal, std::string& text) {
    return ReadPart(zip, "word\\document.xml", goal, [&](std::string_view part) {
        text.clear();
        // Runs with attributes (xml:space="preserve") hold text too.
        ScanRuns(part, "<w:t", "</w:t>", "</w:p>", limit, cap, text);
        return HasChars(text, limit ? std::min(goal, limit) : goal);
    });
}

bool PowerPointPackageText(CZipFile& zip, int max_slides, size_t cap, size_t goal, std::string& text) {
    for (int n = 1; max_slides == 0 || n <= max_slides; ++n) {
        const size_t before = text.size();
        const bool found =
            ReadPart(zip, "ppt\\slides\\slide" + std::to_string(n) + ".xml", goal, [&](std::string_view part) {
                text.resize(before);
                // A line per paragraph keeps the words of separate paragraphs apart.
                ScanRuns(part, "<a:t", "</a:t>", "</a:p>", goal, cap, text);
                return HasChars(text, goal);
            });
        if (!found) return n > 1;
        if (text.size() >= cap || HasChars(text, goal)) break;
    }
    return true;
}

// Texts of the "<t>" elements of one string item, leaving out phonetic runs.
std::string StringItemText(std::string_view s) {
    std::string out;
    for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
        if (TagAt(s, i, "<rPh")) {
            const size_t end = s.find("</rPh>", i);
            if (end == std::string_view::npos) break;
            i = end + 6;
        } else if (TagAt(s, i, "<t")) {
            const size_t gt = s.find('>', i);
            if (gt == std::string_view::npos) break;
            if (s[gt - 1] == '/') {
                i = gt + 1;
                continue;
            }
            const size_t end = s.find("</t>", gt + 1);
            if (end == std::string_view::npos) break;
            AppendXmlText(out, s.substr(gt + 1, end - gt - 1));
            i = end + 4;
        } else {
            ++i;
        }
    }
    return out;
}

// One shared string per "<si>" item; a rich string's runs are joined so later indexes stay right.
std::vector<std::string> SharedStrings(std::string_view s) {
    std::vector<std::string> out;
    for (size_t i = s.find("<si"); i != std::string_view::npos; i = s.find("<si", i)) {
        if (!TagAt(s, i, "<si")) {
            i += 3;
            continue;
        }
        const size_t gt = s.find('>', i);
        if (gt == std::string_view::npos) break;
        if (s[gt - 1] == '/') {
            out.emplace_back();
            i = gt + 1;
            continue;
        }
        size_t end = s.find("</si>", gt + 1);
        const bool cut = end == std::string_view::npos;
        if (cut) end = s.size();
        out.push_back(StringItemText(s.substr(gt + 1, end - gt - 1)));
        if (cut) break;
        i = end + 5;
    }
    return out;
}

// The value of attribute `name` inside a start tag, or nothing.
std::string_view Attribute(std::string_view tag, std::string_view name) {
    for (size_t i = tag.find(name); i != std::string_view::npos; i = tag.find(name, i + 1)) {
        if (i == 0 || !IsSpace(tag[i - 1])) continue;
        size_t q = i + name.size();
        if (q + 1 >= tag.size() || tag[q] != '=' || (tag[q + 1] != '"' && tag[q + 1] != '\'')) continue;
        const char quote = tag[q + 1];
        const size_t end = tag.find(quote, q + 2);
        if (end == std::string_view::npos) return {};
        return tag.substr(q + 2, end - q - 2);
    }
    return {};
}

// The cells' text, row by row; stops at `cap` bytes, or once there are `goal` characters (0: none).
void SheetText(std::string_view s, const std::vector<std::string>& shared, size_t cap, size_t goal, std::string& text) {
    for (size_t i = s.find('<'); i != std::string_view::npos && text.size() < cap && !HasChars(text, goal);
         i = s.find('<', i)) {
        if (At(s, i, "</row>")) {
            text += '\n';
            i += 6;
            continue;
        }
        if (!TagAt(s, i, "<c")) {
            ++i;
            continue;
        }
        const size_t gt = s.find('>', i);
        if (gt == std::string_view::npos) break;
        if (s[gt - 1] == '/') {  // a cell without a value
            i = gt + 1;
            continue;
        }
        const std::string_view type = Attribute(s.substr(i, gt - i), "t");
        size_t end = s.find("</c>", gt + 1);
        if (end == std::string_view::npos) break;
        const std::string_view cell = s.substr(gt + 1, end - gt - 1);
        i = end + 4;
        if (type == "inlineStr") {
            text += StringItemText(cell);
            text += ' ';
            continue;
        }
        const size_t v = cell.find("<v>");
        if (v == std::string_view::npos) continue;
        const size_t v_end = cell.find("</v>", v + 3);
        if (v_end == std::string_view::npos) continue;
        const std::string_view value = cell.substr(v + 3, v_end - v - 3);
        if (type == "s") {
            uint64_t index = 0;
            bool digits = !value.empty() && value.size() <= 10;
            for (char c : value) {
                if (c < '0' || c > '9')
                    digits = false;
                else
                    index = index * 10 + uint64_t(c - '0');
            }
            if (!digits || index >= shared.size()) continue;
            text += shared[size_t(index)];
        } else {
            AppendXmlText(text, value);
        }
        text += ' ';
    }
}

bool ExcelPackageText(CZipFile& zip, int max_sheets, size_t cap, size_t goal, std::string& text) {
    std::vector<std::string> shared;
    // A workbook of numbers alone needs no shared strings.
    if (auto part = zip.ExtractEntry("xl\\sharedStrings.xml")) shared = SharedStrings(View(*part));
    for (int n = 1; max_sheets == 0 || n <= max_sheets; ++n) {
        const size_t before = text.size();
        const bool found =
            ReadPart(zip, "xl\\worksheets\\sheet" + std::to_string(n) + ".xml", goal, [&](std::string_view part) {
                text.resize(before);
                SheetText(part, shared, cap, goal, text);
                return HasChars(text, goal);
            });
        if (!found) return n > 1;
        if (text.size() >= cap || HasChars(text, goal)) break;
    }
    return true;
}

bool BinaryText(const uint8_t* data, size_t length, int kind, bool short_mode, size_t goal, std::string& text) {
    if (length < kMinBinaryBytes) return false;
    std::unique_ptr<OLE> doc;
    if (kind == kDocWordBinary)
        doc = std::make_unique<CDocFile>();
    else if (kind == kDocPowerPointBinary)
        doc = std::make_unique<CPptFile>();
    else
        doc = std::make_unique<CXlsFile>();
    doc->SetMemory(data, length);
    doc->SetTextGoal(goal);
    if (!doc->OpenCompound() || !doc->Parse(short_mode ? kShortTextChars : 0)) return false;
    text = doc->Text();
    return true;
}

bool PackageText(const uint8_t* data, size_t length, int kind, bool short_mode, size_t goal, std::string& text) {
    CZipFile zip;
    if (!zip.OpenMemory(data, length)) return false;
    const size_t cap = size_t(std::max<uint64_t>(kMinTextCap, uint64_t(length) * kTextBytesPerSourceByte));
    const int parts = short_mode ? kShortPackageParts : 0;
    bool ok = kind == kDocWordPackage         ? WordPackageText(zip, short_mode ? kShortTextChars : 0, cap, goal, text)
              : kind == kDocPowerPointPackage ? PowerPointPackageText(zip, parts, cap, goal, text)
                                              : ExcelPackageText(zip, parts, cap, goal, text);
    CutUtf8(text, cap);
    return ok;
}

}  // namespace

int DocumentKind(const std::string& extension) {
    const std::string ext = AsciiLower(extension);
    for (const KindRow& row : kKinds)
        if (ext == row.ext) return row.kind;
    return kDocOther;
}

namespace {

// Both forms of extraction; `goal` > 0 lets the readers stop once they have that many characters.
bool Extract(const uint8_t* data, size_t length, int kind, bool short_mode, size_t goal, std::string& text) {
    text.clear();
    if (!data) return false;
    try {
        bool ok = false;
        if (kind >= kDocWordBinary && kind <= kDocExcelBinary)
            ok = BinaryText(data, length, kind, short_mode, goal, text);
        else if (kind >= kDocWordPackage && kind <= kDocExcelPackage)
            ok = PackageText(data, length, kind, short_mode, goal, text);
        if (!ok) {
            text.clear();
            return false;
        }
        // The short mode's promise holds after the clean-up too (a carriage return gains a line feed).
        if (short_mode && (kind == kDocWordBinary || kind == kDocPowerPointBinary || kind == kDocWordPackage))
            text = Utf8Prefix(text, kShortTextChars);
        return true;
    } catch (...) {
        text.clear();
        return false;
    }
}

}  // namespace

bool ExtractDocumentText(const uint8_t* data, size_t length, int kind, std::string& text, bool short_mode) {
    return Extract(data, length, kind, short_mode, 0, text);
}

bool ExtractDocumentHead(const uint8_t* data, size_t length, int kind, size_t chars, std::string& text) {
    return Extract(data, length, kind, true, std::max<size_t>(chars, 1), text);
}

std::optional<std::vector<uint8_t>> ExtractPackageThumbnail(const uint8_t* data, size_t length) {
    try {
        CZipFile zip;
        if (!zip.OpenMemory(data, length)) return std::nullopt;
        return zip.ExtractEntry("Thumbnails\\thumbnail.png");
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kestrel
