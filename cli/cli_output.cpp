/*
 * Turns records, volumes and disks into text, either one-line JSON objects or padded tables.
 * Devices go through a small string builder, while records are written into a raw buffer sized
 * beforehand for the worst case. The Put helpers therefore check no bounds, and each returns the
 * position just after what it wrote, which the next call takes. Both JSON paths have to escape the
 * same bytes in the same way.
 */
#include "cli/cli_output.h"

#include "base/text.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>

#include "base/format_utils.h"

namespace kestrel::cli {

// Gives the content without the surrounding quotes. Bytes from 0x80 up stay as they are, so UTF-8
// names pass through whole; this needs the unsigned loop variable, as a negative char would count
// as below 0x20.
std::string JsonEscape(const std::string& s) {
    bool plain = true;
    for (unsigned char c : s) plain = plain && c >= 0x20 && c != 0x7F && c != '"' && c != '\\';
    if (plain) return s;
    std::string out;
    out.reserve(s.size() + 2);
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out;
}

namespace {
// Builds one flat object, member by member in call order. Keys are written without escaping, so
// they must be plain literals; string values are escaped.
struct JsonObject {
    std::string text = "{";
    void Key(const char* k) {
        // Before the first key the text is just the opening brace, one character long, so no comma
        // is written.
        if (text.size() > 1) text += ',';
        text += '"';
        text += k;
        text += "\":";
    }
    void Str(const char* k, const std::string& v) {
        Key(k);
        text += '"' + JsonEscape(v) + '"';
    }
    void Num(const char* k, long long v) {
        Key(k);
        text += std::to_string(v);
    }
    // Apart from Num because a value above 9223372036854775807 would turn negative as a long long.
    void UNum(const char* k, unsigned long long v) {
        Key(k);
        text += std::to_string(v);
    }
    // Returns a closed copy; the text kept in the object stays open.
    std::string Done() { return text + "}"; }
};

// One input byte takes at most six output bytes ("\u00XX").
constexpr size_t kMaxEscapedBytes = 6;
// The keys and punctuation of a record (about 300 bytes) and its thirteen numbers (20 each at most).
constexpr size_t kRecordFixedBytes = 640;

// N counts the literal's terminating zero, which is left out of the copy.
template <size_t N>
char* PutText(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 are enough and the
// conversion cannot fail. No terminating zero is written.
template <typename T>
char* PutNumber(char* p, T v) {
    return std::to_chars(p, p + 24, v).ptr;
}
// The flags: almost always one digit.
char* PutFlag(char* p, uint8_t v) {
    if (v < 10) {
        *p++ = char('0' + v);
        return p;
    }
    return PutNumber(p, unsigned(v));
}

// The byte-wise form of the test in EscapeMarks. The two must name the same bytes, or the
// extension and the other strings would be escaped by different rules.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '"' || c == '\\'; }

// Marks the high bit of the first of eight bytes (little-endian order) that needs an escape: below
// 0x20, or '"', '\\' or 0x7F. Bytes after the first may be marked falsely (a borrow runs upwards),
// the lowest mark never is. 0 when none does.
uint64_t EscapeMarks(uint64_t v) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    // Subtracting one from a zero byte borrows into its high bit. A quote gives 0x22 ^ 0x22 = 0,
    // then 0xFF, which is marked; an 'A' gives 0x41 ^ 0x22 = 0x63, then 0x62, which is not.
    auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    // The first term finds control bytes: 0x1F - 0x20 wraps to 0xFF and is marked, 0x20 gives 0
    // and is not. The ~v drops bytes that had their high bit set already, so UTF-8 bytes such as
    // 0xE7 stay unmarked.
    return ((v - kOnes * 0x20) & ~v & kHighs) | zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) |
           zero_bytes(v ^ (kOnes * 0x7F));
}

char* PutEscapedByte(char* p, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '\\';
    switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:
            p = PutText(p, "u00");
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
    }
    return p;
}

// Byte by byte; `lower` lowers A-Z first (the extension rule).
char* PutEscapedBytes(char* p, std::string_view s, bool lower = false) {
    for (unsigned char c : s) {
        // Lowering touches ASCII letters alone; the bytes of a multi-byte UTF-8 character are all
        // above 'Z'.
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (NeedsEscape(c))
            p = PutEscapedByte(p, c);
        else
            *p++ = char(c);
    }
    return p;
}

// The content of a JSON string (no quotes), escaped as JsonEscape does. Plain stretches are copied
// eight bytes at a time (a short tail is padded with a plain byte). The caller gives room for
// kMaxEscapedBytes per input byte, so eight bytes may always be stored.
char* PutEscaped(char* p, std::string_view s) {
    // The word method takes the lowest byte of the integer as the first in memory, which does not
    // hold on other byte orders.
    if constexpr (std::endian::native != std::endian::little) return PutEscapedBytes(p, s);
    constexpr uint64_t kPlainFill = 0x6161616161616161ULL;  // "aaaaaaaa"
    const char* d = s.data();
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const size_t take = n - i < 8 ? n - i : 8;
        uint64_t v = kPlainFill;
        if (take == 8)
            std::memcpy(&v, d + i, 8);
        else
            std::memcpy(&v, d + i, take);
        // Stored before the test: bytes from the first mark on are simply overwritten by what
        // follows, as p moves past the plain ones alone. A one-byte tail also stores eight bytes,
        // two more than its own six; the fixed part of the record's bound covers them.
        std::memcpy(p, &v, 8);
        const uint64_t marks = EscapeMarks(v);
        // The lowest set bit is the high bit of the first marked byte: for ab"cdefg it is bit 23,
        // and 23 / 8 = 2 plain bytes.
        const size_t plain = marks ? size_t(std::countr_zero(marks)) / 8 : take;
        i += plain;
        p += plain;
        // True just when a mark was found, as the padding never needs an escape. The marked byte
        // is consumed here, and the next round loads a fresh word right after it, so false marks
        // further up do no harm.
        if (plain < take) p = PutEscapedByte(p, static_cast<unsigned char>(d[i++]));
    }
    return p;
}

}  // namespace

void AppendRecordJson(std::string& out, const CFileItemData& r) {
    const std::string_view name = r.file_name, path = r.file_path.str();
    const bool stored_ext = !r.extension.empty();
    // A record without a stored extension gets the one in its name, lowered while it is written; a
    // stored one keeps its case.
    const std::string_view ext = stored_ext ? std::string_view(r.extension) : ExtensionSpan(name);
    const std::string_view times[3] = {r.create_time.view(), r.modify_time.view(), r.access_time.view()};
    // With 180 bytes of text the bound is 640 + 6 * 180 = 1720. Up to 576 bytes of text fit the
    // stack buffer; longer records take the heap. A new string field must be added to this sum,
    // since nothing later checks the room.
    const size_t bound = kRecordFixedBytes + kMaxEscapedBytes * (name.size() + path.size() + ext.size() +
                                                                 times[0].size() + times[1].size() + times[2].size());
    // Written in a scratch buffer and appended once: growing the output by the bound instead would
    // clear bytes that are mostly never used.
    char stack[4096];
    // Owns the large buffer until the function returns; stays null when the stack buffer is used.
    std::unique_ptr<char[]> heap;
    char* const begin = bound <= sizeof stack ? stack : (heap = std::make_unique<char[]>(bound)).get();
    char* p = begin;
    p = PutText(p, "{\"file_name\":\"");
    p = PutEscaped(p, name);
    p = PutText(p, "\",\"file_path\":\"");
    p = PutEscaped(p, path);
    p = PutText(p, "\",\"extension\":\"");
    p = stored_ext ? PutEscaped(p, ext) : PutEscapedBytes(p, ext, true);
    p = PutText(p, "\",\"create_time\":\"");
    p = PutEscaped(p, times[0]);
    p = PutText(p, "\",\"modify_time\":\"");
    p = PutEscaped(p, times[1]);
    p = PutText(p, "\",\"access_time\":\"");
    p = PutEscaped(p, times[2]);
    p = PutText(p, "\",\"is_delete\":");
    p = PutFlag(p, r.is_delete);
    p = PutText(p, ",\"is_dir\":");
    p = PutFlag(p, r.is_dir);
    p = PutText(p, ",\"is_sys_hide\":");
    p = PutFlag(p, r.is_sys_hide);
    p = PutText(p, ",\"is_esident\":");
    p = PutFlag(p, r.is_esident);
    p = PutText(p, ",\"index_\":");
    p = PutNumber(p, r.index_);
    p = PutText(p, ",\"parent_index\":");
    p = PutNumber(p, r.parent_index);
    p = PutText(p, ",\"attrib\":");
    p = PutNumber(p, r.attrib);
    p = PutText(p, ",\"file_size\":");
    p = PutNumber(p, r.file_size);
    p = PutText(p, ",\"file_alloc_ize\":");
    p = PutNumber(p, r.file_alloc_ize);
    p = PutText(p, ",\"file_pos\":");
    p = PutNumber(p, r.file_pos);
    p = PutText(p, ",\"mft_pos\":");
    p = PutNumber(p, r.mft_pos);
    p = PutText(p, ",\"child_count\":");
    p = PutNumber(p, r.child_count);
    p = PutText(p, ",\"child_del_count\":");
    p = PutNumber(p, r.child_del_count);
    *p++ = '}';
    // The length is passed because the buffer has no terminating zero. Earlier content of the
    // output is kept, and the line break is left to the caller.
    out.append(begin, size_t(p - begin));
}

std::string RecordJson(const CFileItemData& r) {
    std::string out;
    AppendRecordJson(out, r);
    return out;
}

// The widths must match those in RecordTableRow, or the titles no longer stand above their
// columns.
std::string RecordTableHeader() {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%10s %3s %14s %-19s  %s", "INDEX", "DEL", "SIZE", "MODIFIED", "PATH");
    return buf;
}

std::string RecordTableRow(const CFileItemData& r, const std::string& volume_root) {
    char buf[256];
    std::string size = r.is_dir ? "<dir>" : std::to_string(r.file_size);
    // Names come from the disk: an escape sequence in one must not reach the terminal.
    std::snprintf(buf, sizeof buf, "%10d %3s %14s %-19s  ", r.index_, r.is_delete ? "D" : "-", size.c_str(),
                  EscapeControls(r.modify_time.str()).c_str());
    if (r.index_ == ROOT_INDEX && r.file_path.empty()) return std::string(buf) + EscapeControls(volume_root);
    // Path and name are joined outside the fixed buffer, so a long path is not cut. A directory
    // ends in a backslash.
    return std::string(buf) + EscapeControls(r.file_path.str() + r.file_name) + (r.is_dir ? "\\" : "");
}

std::string VolumeJson(const VolumeInfo& v) {
    JsonObject o;
    o.Str("letter", v.letter);
    o.Str("device", v.device_path);
    o.Str("mount_point", v.mount_point);
    o.Str("file_system", v.fs_name);
    o.Str("label", v.label);
    o.Str("type", v.type_text);
    o.UNum("total_bytes", v.total_bytes);
    o.UNum("free_bytes", v.total_free_bytes);
    o.UNum("disk_number", v.disk_number);
    o.Num("usb", v.is_usb);
    o.Num("ssd", v.is_solid_state);
    o.Num("system", v.is_system_drive);
    o.Num("image", v.is_image);
    return o.Done();
}

std::string DiskJson(const DiskInfo& d) {
    JsonObject o;
    o.Str("disk", d.name);
    o.UNum("number", d.number);
    o.Str("device", d.device_path);
    o.Str("product", d.product_text);
    o.UNum("size", d.size);
    // Letters are joined without a separator: C and D become "CD".
    std::string letters;
    for (const auto& l : d.letters) letters += l;
    o.Str("letters", letters);
    o.Num("usb", d.is_usb);
    o.Num("ssd", d.is_solid_state);
    o.Num("system", d.is_system_disk);
    o.Num("image", d.is_image);
    return o.Done();
}

std::string DevicesTable(const std::vector<VolumeInfo>& volumes, const std::vector<DiskInfo>& disks) {
    std::ostringstream out;
    char buf[512];
    // The same widths are repeated for the rows below. They are minimums: a longer value pushes
    // the rest of its line to the right.
    std::snprintf(buf, sizeof buf, "%-3s %-20s %-20s %-7s %-16s %10s  %s\n", "VOL", "DEVICE", "MOUNT", "FS", "LABEL",
                  "SIZE", "FLAGS");
    out << buf;
    for (const auto& v : volumes) {
        // Each word brings its own trailing blank; as this is the last column, that shifts
        // nothing.
        std::string flags;
        if (v.is_usb) flags += "usb ";
        if (v.is_solid_state) flags += "ssd ";
        if (v.is_system_drive) flags += "system ";
        if (v.is_image) flags += "image ";
        // Empty text shows as "-", so the columns before the flags always hold something.
        std::snprintf(buf, sizeof buf, "%-3s %-20s %-20s %-7s %-16s %10s  %s\n", (v.letter + ":").c_str(),
                      v.device_path.c_str(), v.mount_point.empty() ? "-" : v.mount_point.c_str(),
                      v.fs_name.empty() ? "-" : v.fs_name.c_str(), v.label.empty() ? "-" : v.label.c_str(),
                      FormatFileSize(v.total_bytes).c_str(), flags.c_str());
        out << buf;
    }
    out << "\n";
    std::snprintf(buf, sizeof buf, "%-16s %-20s %-8s %10s  %-24s %s\n", "DISK", "DEVICE", "VOLUMES", "SIZE", "PRODUCT",
                  "FLAGS");
    out << buf;
    for (const auto& d : disks) {
        std::string letters, flags;
        for (const auto& l : d.letters) letters += l;
        if (d.is_usb) flags += "usb ";
        if (d.is_solid_state) flags += "ssd ";
        if (d.is_system_disk) flags += "system ";
        if (d.is_image) flags += "image ";
        std::snprintf(buf, sizeof buf, "%-16s %-20s %-8s %10s  %-24s %s\n", d.name.c_str(), d.device_path.c_str(),
                      letters.empty() ? "-" : letters.c_str(), FormatFileSize(d.size).c_str(),
                      d.product_text.empty() ? "-" : d.product_text.c_str(), flags.c_str());
        out << buf;
    }
    return out.str();
}

}  // namespace kestrel::cli
