#include "filetypes/checkers/doc_txt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/bytes.h"
#include "filetypes/check_reader.h"
#include "filetypes/checkers/doc_pdf.h"

namespace kestrel {

namespace {

constexpr size_t kLookAhead = 2048;  // header forms that look for words do so this far
constexpr size_t kStlLookAhead = 512;
constexpr size_t kMailNonZero = 64;  // a mail header's first bytes are all text
constexpr size_t kMailAddressWithin = 200;
constexpr size_t kPackageLineWithin = 128;
constexpr size_t kShortestRun = 9;    // a first window with no more text than this is no file
constexpr uint32_t kTrimLook = 4096;  // bytes before a text's end searched for its true end
// Text without a header: the leading text it needs, in the first this many bytes, with this many
// blanks and different characters among its first kHeadlessRun bytes.
constexpr size_t kHeadlessLook = 4096;
constexpr size_t kHeadlessRun = 256;
constexpr size_t kHeadlessBlanks = 8;
constexpr size_t kHeadlessDistinct = 12;

constexpr std::string_view kTtd = "FF 09 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FFFF 00";
static_assert(kTtd.size() == 55);
constexpr std::string_view kXmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"";
static_assert(kXmp.size() == 35);
constexpr std::string_view kMailHeaders[] = {"From ",      "Message-ID: ",  "MIME-Version:", "Received: from ",
                                             "Reply-To: ", "Return-path: ", "Return-Path: "};
const uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};

// Every way a header can begin, for the dispatch index.
constexpr std::string_view kStarts[] = {
    "<!DOCTYPE html",
    "<!DOCTYPE HTML",
    "#pragma onc",
    "#include \"stdafx.h\"",
    "/*",
    "//",
    "#!",
    "#-",
    "# ",
    "DatasetHeader Begin",
    "BEGIN:VCALENDAR",
    "package ",
    "package\t",
    "{\\rtf",
    "<smil>",
    "solid",
    "<?xml version=",
    kTtd,
    kXmp,
};

std::string_view Text(const uint8_t* data, size_t len) {
    return std::string_view(reinterpret_cast<const char*>(data), len);
}

bool Contains(const uint8_t* data, size_t len, std::string_view s) {
    return Text(data, len).find(s) != std::string_view::npos;
}

uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

bool EqualsNoCase(const uint8_t* data, size_t len, std::string_view s) {
    if (len < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (Lower(data[i]) != Lower(uint8_t(s[i]))) return false;
    return true;
}

size_t FindNoCase(const uint8_t* data, size_t len, std::string_view s) {
    if (s.empty() || len < s.size()) return std::string_view::npos;
    const uint8_t lo = Lower(uint8_t(s[0]));
    for (size_t i = 0; i + s.size() <= len; ++i)
        if (Lower(data[i]) == lo && EqualsNoCase(data + i, len - i, s)) return i;
    return std::string_view::npos;
}

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool AllNonZero(const uint8_t* data, size_t len, size_t n) { return len >= n && std::memchr(data, 0, n) == nullptr; }

// The kind an XML document's first recognised tag names.
struct XmlTag {
    std::string_view tag;
    const char* ext;
    bool ignore_case;
};
constexpr XmlTag kXmlTags[] = {
    {"<Grisbi>", "gsb", true},
    {"<collection type=\"GC", "gcs", true},
    {"<html", "html", false},
    {"<Version>QBFSD", "fst", false},
    {"<svg", "svg", false},
    {"<!DOCTYPE plist ", "plist", false},
    {"<PremiereData Version=", "prproj", false},
    {"<SCRIBUS", "sla", false},
    {"<FictionBook", "fb2", false},
};

const char* XmlKind(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len;) {
        const void* lt = std::memchr(data + i, '<', len - i);
        if (!lt) break;
        i = size_t(static_cast<const uint8_t*>(lt) - data);
        for (const XmlTag& t : kXmlTags) {
            bool hit =
                t.ignore_case ? EqualsNoCase(data + i, len - i, t.tag) : Text(data + i, len - i).starts_with(t.tag);
            if (hit) return t.ext;
        }
        ++i;
    }
    return "xml";
}

// The calendar's first start time, "DTSTART...:YYYYMMDDTHHMMSS", as a time text.
std::string CalendarStart(const uint8_t* data, size_t len) {
    const std::string_view text = Text(data, len);
    size_t at = text.find("DTSTART");
    if (at == std::string_view::npos) return "";
    for (size_t i = at + 7; i < len && data[i] != '\n'; ++i)
        if (data[i] == ':') return DocumentTimeFromText(text.data() + i + 1, len - i - 1, false);
    return "";
}

// Characters taken for text: control characters of text, printable ASCII and the letters and
// signs of the Western code pages.
constexpr std::array<bool, 256> MakeTextTable() {
    std::array<bool, 256> t{};
    const int ranges[][2] = {{8, 10},    {13, 13},   {32, 126},  {128, 128}, {130, 141}, {146, 153}, {156, 156},
                             {160, 163}, {167, 169}, {171, 171}, {174, 174}, {176, 176}, {180, 180}, {183, 183},
                             {187, 187}, {192, 192}, {199, 199}, {201, 201}, {214, 215}, {217, 217}, {223, 228},
                             {230, 235}, {237, 239}, {244, 244}, {246, 246}, {248, 252}};
    for (const auto& r : ranges)
        for (int c = r[0]; c <= r[1]; ++c) t[size_t(c)] = true;
    return t;
}
constexpr std::array<bool, 256> kTextCode = MakeTextTable();

bool EndsTextAtOnce(uint8_t b) {
    return b == 0x00 || b == 0xC0 || b == 0xC1 || b == 0xF7 || b == 0xFD || b == 0xFE || b == 0xFF;
}
bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// True when all eight bytes of w lie in 32..126 (printable ASCII, all text).
bool AllPrintableAscii(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    const uint64_t del = w ^ (kOnes * 0x7F);
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;  // exact once no high bit is set
    const uint64_t is_del = (del - kOnes) & ~del & kHighs;
    return ((w & kHighs) | below_space | is_del) == 0;
}

// Bytes from data on, in whole blocks of 16, that are plain ASCII text (printable, tab, line feed,
// carriage return, backspace): the bulk of most texts, passed without looking at characters.
size_t AsciiTextBlocks(const uint8_t* data, size_t len) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(31), del = _mm_set1_epi8(127), bs = _mm_set1_epi8(7), lf = _mm_set1_epi8(11),
                  cr = _mm_set1_epi8(13);
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // Signed compares: bytes from 0x80 on are negative and fail the printable range.
        const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, space), _mm_cmplt_epi8(v, del));
        const __m128i control =
            _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, bs), _mm_cmplt_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
        if (_mm_movemask_epi8(_mm_or_si128(printable, control)) != 0xFFFF) break;
    }
#endif
    for (uint64_t w; i + 8 <= len; i += 8) {
        std::memcpy(&w, data + i, 8);
        if (!AllPrintableAscii(w)) break;
    }
    return i;
}

// Bytes from data on, in whole blocks, that hold no brace and no backslash (RTF text and pictures).
size_t RtfPlainBlocks(const uint8_t* data, size_t len) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'), escape = _mm_set1_epi8('\\');
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)), _mm_cmpeq_epi8(v, escape));
        if (_mm_movemask_epi8(hit) != 0) break;
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto has_byte = [](uint64_t w, uint8_t b) {
        const uint64_t x = w ^ (kOnes * b);
        return ((x - kOnes) & ~x & kHighs) != 0;
    };
    for (uint64_t w; i + 8 <= len; i += 8) {
        std::memcpy(&w, data + i, 8);
        if (has_byte(w, '{') || has_byte(w, '}') || has_byte(w, '\\')) break;
    }
    return i;
}

// One character at data: its byte count, or 0 when it is not text. A valid UTF-8 sequence is one
// character (from U+00A0 on, any letter or sign of any script is text; the C1 range goes by the
// table); other bytes are read one by one as the Western code pages would. `cut` is set when the bytes end inside what
// may be a longer character (its lead byte and only continuation bytes after it).
size_t TextChar(const uint8_t* data, size_t len, bool& cut) {
    cut = false;
    const uint8_t b = data[0];
    if (EndsTextAtOnce(b)) return 0;
    size_t need = (b >= 0xC0 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 1;
    uint32_t code = b;
    if (need > 1) {
        size_t have = 1;
        while (have < need && have < len && IsContinuation(data[have])) ++have;
        if (have == need) {
            code = b & (0x7Fu >> need);
            for (size_t k = 1; k < need; ++k) code = (code << 6) | (data[k] & 0x3Fu);
            static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
            const bool valid = code >= kSmallest[need] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
            if (!valid) {
                need = 1;
                code = b;
            } else if (code >= 0xA0) {
                // Letters and signs of every script (U+xFFFE and U+xFFFF are no characters).
                return (code & 0xFFFE) == 0xFFFE ? 0 : need;
            }
        } else {
            cut = have == len;  // nothing but continuation bytes up to the end
            need = 1;           // otherwise read byte by byte
        }
    }
    return code < 256 && kTextCode[code] ? need : 0;
}

// Headers that begin a new text file: seen at a sector boundary inside a text run, they end the
// text before them (a file written right after another). Only headers that do not also begin lines
// inside texts ("From ", "//", "# " do) count.
constexpr std::string_view kNewFileStarts[] = {
    "<?xml version=",
    "\xEF\xBB\xBF<?xml version=",
    "<!DOCTYPE html",
    "<!DOCTYPE HTML",
    "{\\rtf",
    "BEGIN:VCALENDAR",
    "#!/",
    "<smil>",
    "DatasetHeader Begin",
    "%PDF-",
    kXmp,
};
static_assert(kXmp[0] == '<');

// The first sector boundary (file offset > 0) in the window at which a new text file begins, or
// the window's end.
uint64_t NextFileStart(const uint8_t* data, uint64_t len, uint64_t file_off) {
    constexpr uint64_t kSector = 512;
    uint64_t b = std::max<uint64_t>(kSector, (file_off + kSector - 1) / kSector * kSector);
    for (; b < file_off + len; b += kSector) {
        const uint8_t first = data[b - file_off];
        if (first != '<' && first != '{' && first != 'B' && first != '#' && first != 'D' && first != '%' &&
            first != 0xEF)
            continue;  // no header begins so (checked first: this runs at every sector of a text)
        const std::string_view at = Text(data + (b - file_off), size_t(file_off + len - b));
        for (std::string_view start : kNewFileStarts)
            if (at.starts_with(start)) return b;
    }
    return file_off + len;
}

// Where a text that ran into other data really ends, by its kind: after its last closing '>' (the
// XML and HTML kinds) or '}' (RTF) and the line ending after it; else after its last whole line,
// unless what follows that line reads as a last line of its own (long, plain ASCII).
uint64_t TrimmedEnd(const std::string& ext, const uint8_t* data, size_t len) {
    auto with_eol = [&](size_t cut) {
        if (cut < len && data[cut] == '\r') ++cut;
        if (cut < len && data[cut] == '\n') ++cut;
        return uint64_t(cut);
    };
    static constexpr std::string_view kTagged[] = {"xml",   "gsb",    "gcs", "html", "fst", "svg",
                                                   "plist", "prproj", "sla", "fb2",  "xmp", "smil"};
    const bool tagged = std::find(std::begin(kTagged), std::end(kTagged), ext) != std::end(kTagged);
    if (tagged || ext == "rtf") {
        const std::string_view text = Text(data, len);
        const size_t close = text.rfind(tagged ? '>' : '}');
        return close == std::string_view::npos ? len : with_eol(close + 1);
    }
    constexpr size_t kShortTail = 16;  // a tail this short after the last line is taken for old data
    const std::string_view text = Text(data, len);
    const size_t nl = text.rfind('\n');
    if (nl == std::string_view::npos) return len;
    const std::string_view tail = text.substr(nl + 1);
    const bool plain = std::all_of(tail.begin(), tail.end(),
                                   [](char c) { return (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F) || c == '\t'; });
    return (tail.size() <= kShortTail || !plain) ? nl + 1 : len;
}

}  // namespace

size_t CFileTxt_::TextRunLength(const uint8_t* data, size_t len, bool more_follows, size_t& unfinished) {
    unfinished = 0;
    size_t i = 0;
    while (i < len) {
        // Runs of ASCII text, the bulk of most files, are passed without decoding characters: whole
        // blocks at a time, then byte by byte up to the first that needs a closer look.
        i += AsciiTextBlocks(data + i, len - i);
        while (i < len && data[i] < 0x80 && kTextCode[data[i]]) ++i;
        if (i == len) break;
        bool cut = false;
        size_t n = TextChar(data + i, len - i, cut);
        if (cut && more_follows) {
            unfinished = len - i;
            return i;
        }
        if (n == 0) return i;
        i += n;
    }
    return i;
}

CFileTxt_::CFileTxt_() {
    m_ext = "txt";
    m_desc = "Text files with header: rtf,xml,xhtml,mbox/imm,pm,ram,reg,sh,slk,stp,jad,url";
    m_maxSize = 104857600;
    auto add = [&](uint16_t off, std::string_view s) {
        m_signatures.push_back({off, std::vector<uint8_t>(s.begin(), s.end())});
    };
    for (std::string_view s : kStarts) add(0, s);
    for (std::string_view s : kMailHeaders) add(0, s);
    add(4, "SC V10");
    std::vector<uint8_t> bom_xml(kBom, kBom + 3);
    for (char c : std::string_view("<?xml version=")) bom_xml.push_back(uint8_t(c));
    m_signatures.push_back({0, bom_xml});
}

void CFileTxt_::ResetRun() {
    m_carryLen = 0;
    m_tailLen = 0;
    m_stop = Stop::kZero;
    m_rtfDepth = 0;
    m_rtfEscape = false;
}

bool CFileTxt_::CheckHead(CCheckParameter& p) {
    ResetRun();
    if (!p.m_pItem || !p.m_pData) return false;
    const uint8_t* d = p.m_pData;
    const size_t len = p.m_dataLen;
    const size_t look = std::min(len, kLookAhead);
    auto starts = [&](std::string_view s, uint16_t off = 0) {
        p.m_pHead = reinterpret_cast<const uint8_t*>(s.data());
        p.m_headLen = uint32_t(s.size());
        p.m_headOffset = off;
        if (MatchSignature(p)) return true;
        p.m_headOffset = 0;
        return false;
    };
    bool structure = true;
    const char* ext = nullptr;

    if (starts("<!DOCTYPE html") || starts("<!DOCTYPE HTML")) {
        if (len <= 14 || d[14] == 0) return false;
        ext = "html";
    } else if (starts("#pragma onc")) {
        ext = "h";
    } else if (starts("#include \"stdafx.h\"")) {
        ext = "cpp";
    } else if (starts("/*") || starts("//")) {
        const bool guard = Contains(d, look, "#ifndef") || Contains(d, look, "#if !defined");
        if (guard && Contains(d, look, "#define"))
            ext = "h";
        else if (Contains(d, look, "#include"))
            ext = "cpp";
        else
            return false;
    } else if (starts("#!") || starts("#-") || starts("# ")) {
        if (!Contains(d, look, "python") && !Contains(d, look, "import") && !Contains(d, look, "coding") &&
            !Contains(d, look, "utf8"))
            return false;
        ext = "py";
    } else if (len >= 2 && d[0] == '0' && d[1] == '0' && starts("SC V10", 4)) {
        ext = "dc";
    } else if (starts("DatasetHeader Begin")) {
        ext = "ers";
    } else if (starts("BEGIN:VCALENDAR")) {
        if (len <= 15 || d[15] == 0) return false;
        ext = "ics";
        const std::string start = CalendarStart(d, len);
        if (!start.empty()) p.m_pItem->modify_time = start;
    } else if (std::any_of(std::begin(kMailHeaders), std::end(kMailHeaders),
                           [&](std::string_view s) { return starts(s); })) {
        if (!AllNonZero(d, len, kMailNonZero)) return false;
        if (Text(d, len).starts_with("From ") && !Text(d, len).starts_with("From MAILER-DAEMON ")) {
            // The sender's address: an at sign before the first blank.
            bool at_sign = false;
            for (size_t i = 5; i < std::min(len, kMailAddressWithin); ++i) {
                if (d[i] == '@' || IsBlank(d[i])) {
                    at_sign = d[i] == '@';
                    break;
                }
            }
            if (!at_sign) return false;
        }
        ext = "mbox";
    } else if (starts("package ") || starts("package\t")) {
        bool semicolon = false;
        for (size_t i = 0; i < std::min(len, kPackageLineWithin) && d[i] != '\n'; ++i) {
            if (d[i] == ';') {
                semicolon = true;
                break;
            }
        }
        if (!semicolon) return false;
        const bool java =
            Contains(d, look, "class") || Contains(d, look, "private static") || Contains(d, look, "public interface");
        ext = java ? "java" : "pm";
    } else if (starts("{\\rtf")) {
        if (!AllNonZero(d, len, 16)) return false;
        ext = "rtf";
    } else if (starts("<smil>")) {
        ext = "smil";
    } else if (starts("solid")) {
        if (!Contains(d, std::min(len, kStlLookAhead), "facet normal")) return false;
        ext = "stl";
    } else if (starts("<?xml version=") || (len >= 3 && std::memcmp(d, kBom, 3) == 0 && starts("<?xml version=", 3))) {
        // Only the document's own leading text is looked at: the bytes after a short file may be
        // another document's.
        size_t unfinished = 0;
        ext = XmlKind(d, TextRunLength(d, look, false, unfinished));
        if (std::strcmp(ext, "prproj") == 0) structure = false;
    } else if (starts(kTtd)) {
        if (len <= 56 || d[56] < '0' || d[56] > '9') return false;
        ext = "ttd";
    } else if (starts(kXmp)) {
        if (len <= 35 || d[35] == 0) return false;
        ext = "xmp";
    } else {
        return false;
    }
    p.m_pItem->extension = ext;
    m_bStructure = structure;
    m_bLoop = true;
    return true;
}

int CFileTxt_::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, file_off = 0;
    if (!CurrentWindow(p, data, len, file_off)) return kCheckGiveUp;
    p.m_nextOffset = file_off + len;
    const std::string& ext = p.m_pItem->extension;
    // A new file's header ends this one: only the bytes before it are this file's.
    const uint64_t next_file = NextFileStart(data, len, file_off);
    const uint64_t mine = next_file - file_off;
    const bool more = next_file == file_off + len && !p.m_pReader->AtEnd();
    int r;
    if (ext == "html" || ext == "svg" || ext == "ers" || ext == "smil") {
        r = ClosingTag(p, data, mine, file_off);
        if (r == kCheckContinue) r = TextRun(p, data, mine, file_off, more);
    } else if (ext == "ttd") {
        r = Ttd(p, data, mine, file_off);
    } else if (ext == "rtf") {
        r = TextRun(p, data, mine, file_off, more);
        const uint64_t text_end = r == kCheckComplete ? p.m_calcSize : file_off + mine;
        if (text_end > file_off && RtfGroupCloses(p, data, text_end - file_off, file_off)) r = kCheckComplete;
    } else {
        r = TextRun(p, data, mine, file_off, more);
    }
    if (r == kCheckContinue && next_file < file_off + len) {
        p.m_calcSize = next_file;
        m_stop = Stop::kOtherData;
        r = kCheckComplete;
    }
    m_tailLen = uint8_t(std::min<uint64_t>(len, sizeof m_tail));
    m_tailAt = file_off + len - m_tailLen;
    std::memcpy(m_tail, data + len - m_tailLen, m_tailLen);
    return r;
}

int CFileTxt_::ClosingTag(CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off) {
    const std::string& ext = p.m_pItem->extension;
    const std::string_view tag = ext == "html"  ? "</html>"
                                 : ext == "svg" ? "</svg>"
                                 : ext == "ers" ? "DatasetHeader End"
                                                : "</smil>";
    static_assert(sizeof m_tail >= 16);
    // A tag that began in the previous window.
    if (m_tailLen > 0 && m_tailAt + m_tailLen == file_off) {
        uint8_t joined[32];
        const size_t from_window = size_t(std::min<uint64_t>(len, tag.size() - 1));
        std::memcpy(joined, m_tail, m_tailLen);
        std::memcpy(joined + m_tailLen, data, from_window);
        const size_t n = m_tailLen + from_window;
        const size_t at = FindNoCase(joined, n, tag);
        if (at != std::string_view::npos && at + tag.size() > m_tailLen) {
            p.m_calcSize = m_tailAt + at + tag.size();
            m_stop = Stop::kClosingTag;
            return kCheckComplete;
        }
    }
    const size_t at = FindNoCase(data, size_t(len), tag);
    if (at == std::string_view::npos) return kCheckContinue;
    p.m_calcSize = file_off + at + tag.size();
    m_stop = Stop::kClosingTag;
    return kCheckComplete;
}

bool CFileTxt_::RtfGroupCloses(CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off) {
    // The document is one group: it ends with the brace that closes the one it opens with.
    for (uint64_t i = 0; i < len; ++i) {
        // Most of a document (text, pictures in hexadecimal) holds no brace or backslash: whole
        // blocks at a time are passed over.
        if (!m_rtfEscape) i += RtfPlainBlocks(data + i, size_t(len - i));
        if (i >= len) break;
        const uint8_t c = data[i];
        if (m_rtfEscape) {
            m_rtfEscape = false;
        } else if (c == '\\') {
            m_rtfEscape = true;
        } else if (c == '{') {
            ++m_rtfDepth;
        } else if (c == '}' && --m_rtfDepth == 0) {
            p.m_calcSize = file_off + i + 1;
            m_stop = Stop::kClosingTag;
            return true;
        }
    }
    return false;
}

int CFileTxt_::Ttd(CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off) {
    for (uint64_t i = 0; i < len; ++i) {
        const uint8_t c = data[i];
        const bool ok = c == '\n' || c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!ok) {
            p.m_calcSize = file_off + i;
            return kCheckComplete;
        }
    }
    p.m_calcSize = file_off + len;
    return kCheckContinue;
}

int CFileTxt_::TextRun(CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off, bool more) {
    size_t skip = 0;  // bytes of this window that finish the character carried from the last one
    if (m_carryLen > 0) {
        if (m_carryAt + m_carryLen != file_off) {  // a gap: the carried character is not text
            p.m_calcSize = m_carryAt;
            return kCheckComplete;
        }
        uint8_t joined[8] = {};
        std::memcpy(joined, m_carry, m_carryLen);
        const size_t from_window = size_t(std::min<uint64_t>(len, 3));
        std::memcpy(joined + m_carryLen, data, from_window);
        bool cut = false;
        const size_t n = TextChar(joined, m_carryLen + from_window, cut);
        if (n == 0) {
            p.m_calcSize = m_carryAt;
            m_stop = Stop::kOtherData;
            return kCheckComplete;
        }
        // A character shorter than the carried bytes leaves the rest of them to be read again.
        if (n < m_carryLen) {
            std::memmove(m_carry, m_carry + n, m_carryLen - n);
            m_carryAt += n;
            m_carryLen = uint8_t(m_carryLen - n);
            return TextRun(p, data, len, file_off, more);
        }
        skip = n - m_carryLen;
        m_carryLen = 0;
    }
    // A byte-order mark opens many text files; it is not a character of their text.
    if (file_off == 0 && len >= 3 && std::memcmp(data, kBom, 3) == 0) skip = 3;
    size_t unfinished = 0;
    const size_t run = TextRunLength(data + skip, size_t(len - skip), more, unfinished);
    if (skip + run + unfinished == len) {
        // The whole window is text (perhaps up to a character the next window finishes).
        m_carryLen = uint8_t(unfinished);
        m_carryAt = file_off + len - unfinished;
        std::memcpy(m_carry, data + len - unfinished, unfinished);
        p.m_calcSize = m_carryAt;
        return kCheckContinue;
    }
    const uint64_t end = file_off + skip + run;
    // In the first window a few bytes of text are no file; after whole windows of text the text
    // simply goes on to here.
    if (file_off > 0 || end > kShortestRun) p.m_calcSize = end;
    // Zeros after a text are the slack of a file's last sector: the text ends exactly there. Any
    // other byte may be old data that happened to continue the text for a few bytes.
    const uint64_t stop = end - file_off;
    m_stop = (stop < len && data[stop] != 0) ? Stop::kOtherData : Stop::kZero;
    return kCheckComplete;
}

bool CFileTxt_::FinalCheck(CCheckParameter& p) {
    uint64_t end = p.m_calcSize;
    if (end == 0 || end > m_maxSize) return false;
    CCheckReader* r = p.m_pReader;
    if (r && (m_stop == Stop::kClosingTag || m_stop == Stop::kOtherData)) {
        // The last bytes of the text, and the line ending after a closing tag, read back from the disk.
        const uint64_t from = m_stop == Stop::kClosingTag ? end : end - std::min<uint64_t>(end, kTrimLook);
        uint8_t buf[kTrimLook];
        r->m_cursor = int64_t(from);
        const uint32_t want = m_stop == Stop::kClosingTag ? 2 : uint32_t(end - from);
        const uint32_t got = r->ReadAt(buf, want);
        if (m_stop == Stop::kClosingTag) {
            size_t eol = 0;
            if (eol < got && buf[eol] == '\r') ++eol;
            if (eol < got && buf[eol] == '\n') ++eol;
            end += eol;
        } else if (got == want) {
            end = from + TrimmedEnd(p.m_pItem->extension, buf, got);
        }
    }
    return end > 0 && SetFileSize(p, end);
}

CFileText::CFileText() {
    m_desc = "Plain text without a header";
    m_signatures.clear();  // offered every sector the others leave
}

bool CFileText::MayBegin(const uint8_t* data, size_t length) const {
    // Text from the first byte for at least 16 bytes (a character may be cut at the end): random
    // data rarely gets past the first few.
    constexpr size_t kOpening = 16;
    if (length < kOpening || IsContinuation(data[0])) return false;
    size_t unfinished = 0;
    return CFileTxt_::TextRunLength(data, kOpening, true, unfinished) + unfinished == kOpening;
}

bool CFileText::CheckHead(CCheckParameter& p) {
    ResetRun();
    if (!p.m_pItem || !p.m_pData || p.m_sectorPos < p.m_coveredEnd) return false;
    const uint8_t* d = p.m_pData;
    const size_t len = std::min<size_t>(p.m_dataLen, kHeadlessLook);
    if (!MayBegin(d, len)) return false;
    size_t unfinished = 0;
    const size_t run = TextRunLength(d, len, true, unfinished);
    if (run < kHeadlessRun) return false;
    // Words: blanks between them and more than a handful of different characters (a sector of one
    // repeated character is padding, not a text).
    size_t blanks = 0;
    std::array<bool, 256> seen{};
    size_t distinct = 0;
    for (size_t i = 0; i < kHeadlessRun; ++i) {
        blanks += IsBlank(d[i]);
        if (!seen[d[i]]) seen[d[i]] = true, ++distinct;
    }
    if (blanks < kHeadlessBlanks || distinct < kHeadlessDistinct) return false;
    p.m_pItem->extension = "txt";
    p.m_bSkipFile = true;  // the rest of the text is this file, not further ones
    m_bStructure = true;
    m_bLoop = true;
    return true;
}

}  // namespace kestrel
