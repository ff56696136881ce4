/*
 * Gathers plain text from binary Word, PowerPoint and Excel documents, whose streams come out of
 * an already opened compound file. Each Parse loads its main stream, walks it by offsets and
 * lengths taken from the data, and leaves its result in m_text after CleanDocumentText. Word
 * follows a piece table kept in a second stream, PowerPoint walks nested records, and Excel makes
 * one pass for sheet offsets and shared strings and another over the sheets' cells. A missing
 * stream or bad Word header makes Parse return false, while a record cut short later merely ends
 * the walk and keeps the text gathered so far.
 */
#include "filetypes/text/office_binary.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "base/bytes.h"
#include "base/text.h"
#include "filetypes/text/plain_text_decode.h"

namespace kestrel {

namespace {

// Text gathered from one document is bounded by its source: cells may repeat one shared string many
// times, so a few bytes of a hostile sheet could otherwise ask for gigabytes.
constexpr uint64_t kTextBytesPerSourceByte = 16;
constexpr uint64_t kMinTextCap = 1u << 20;

// Sources up to 64 KiB get the 1 MiB floor; a 1 MiB source may yield 16 MiB.
uint64_t TextCap(uint64_t source_size) { return std::max(kMinTextCap, source_size * kTextBytesPerSourceByte); }

// UTF-16 code units as UTF-8 (pairs joined, lone surrogates replaced).
void AppendUtf16(std::string& out, const std::u16string& units) {
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
            ++i;
        }
        AppendUtf8(out, u);
    }
}

std::string Utf16ToUtf8(const std::u16string& units) {
    std::string out;
    AppendUtf16(out, units);
    return out;
}

// --- Word ---
// File information block: fields used and their offsets in the WordDocument stream.
constexpr uint16_t kWordIdent = 0xA5EC;
constexpr size_t kFibFlags = 10, kFibCsw = 32, kFibCslw = 62, kFibCcpText = 76, kFibFcClx = 0x1A2, kFibLcbClx = 0x1A6;
constexpr uint16_t kWhichTableStream = 0x0200;
constexpr uint32_t kCompressedPiece = 0x40000000;
constexpr uint8_t kClxPrc = 1, kClxPcdt = 2;
constexpr size_t kPieceDescriptorSize = 8;

// --- PowerPoint ---
constexpr uint16_t kRecordSlide = 0x03EE;
constexpr uint16_t kTextChars = 0x0FA0, kTextBytes = 0x0FA8, kCString = 0x0FBA;
// A text atom is taken only when its innermost container has one of these types.
constexpr uint16_t kTextParents[] = {0x0FF0, 0x0FC9, 0xF00D};

// --- Excel (BIFF8) ---
constexpr uint16_t kBof = 0x0809, kEof = 0x000A, kBoundSheet = 0x0085, kSst = 0x00FC, kContinue = 0x003C,
                   kLabelSst = 0x00FD, kRk = 0x027E, kMulRk = 0x00BD, kNumber = 0x0203;

}  // namespace

// Counts the characters CleanDocumentText would leave, so CXlsFile::Parse can measure progress
// without cleaning the text each time. Both functions must keep the same rules: "é\r" counts 3,
// one for the letter and two for the line end.
size_t CleanedLength(std::string_view s) {
    size_t n = 0;
    for (char c : s) {
        const uint8_t b = uint8_t(c);
        if (c == '\r')
            n += 2;
        else if (b >= 32 && (b & 0xC0) != 0x80)  // a character's first byte
            ++n;
    }
    return n;
}

// Control bytes below 32 are dropped, tabs and line feeds included, and a carriage return becomes
// a full line end, so "a\r\nb" comes out unchanged. Bytes of multi-byte UTF-8 characters are all
// 0x80 or above and pass through whole.
std::string CleanDocumentText(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\r') {
            out += "\r\n";
        } else if (uint8_t(c) >= 32) {
            out += c;
        }
    }
    return out;
}

bool CDocFile::Parse(size_t limit) {
    m_text.clear();
    std::vector<uint8_t> wd;
    if (!ReadStream("WordDocument", wd)) return false;
    ByteView w(wd.data(), wd.size());
    // This one test covers every fixed header field read below, as kFibLcbClx is the furthest of
    // them.
    if (!w.Has(0, kFibLcbClx + 4)) return false;
    // The fixed offsets hold only for these two counts. For example, the count at 32, its own 2
    // bytes and 14 two-byte words put kFibCslw at 62.
    if (w.U16(0) != kWordIdent || w.U16(kFibCsw) != 14 || w.U16(kFibCslw) != 22) return false;
    const bool table1 = (w.U16(kFibFlags) & kWhichTableStream) != 0;
    const int32_t ccp_text = int32_t(w.U32(kFibCcpText));
    const uint32_t fc_clx = w.U32(kFibFcClx);

    std::vector<uint8_t> tb;
    if (!ReadStream(table1 ? "1Table" : "0Table", tb)) return false;
    ByteView t(tb.data(), tb.size());
    // The piece table follows any property-modifier entries.
    size_t pos = fc_clx;
    for (;;) {
        if (!t.Has(pos, 1)) return false;
        const uint8_t clxt = t.U8(pos);
        if (clxt == kClxPcdt) break;
        if (clxt != kClxPrc || !t.Has(pos + 1, 2)) return false;
        // An entry is a type byte, a 16-bit length and that many bytes, so length 10 moves pos by
        // 13. Each turn advances at least 3 bytes, which guarantees the loop ends.
        pos += 3 + t.U16(pos + 1);
    }
    const uint32_t lcb = t.U32(pos + 1);
    if (lcb < 4 || !t.Has(pos + 5, lcb)) return false;
    // The table holds count + 1 four-byte character positions, then count eight-byte descriptors.
    // With lcb = 28 there are 2 pieces, and the descriptors start 12 bytes after the positions.
    const size_t count = (lcb - 4) / (4 + kPieceDescriptorSize);
    const size_t cps = pos + 5, pcds = cps + (count + 1) * 4;

    // The main text never holds more characters than the stream has bytes.
    size_t max_chars = std::min<size_t>(ccp_text > 0 ? size_t(ccp_text) : 0, wd.size());
    // A limit of 0 means none, and otherwise it counts UTF-16 units before the clean-up. A main
    // text count of zero or less leaves max_chars at 0, so Parse succeeds with empty text.
    if (limit) max_chars = std::min(max_chars, limit);
    std::u16string text;
    for (size_t i = 0; i < count && text.size() < max_chars; ++i) {
        const uint32_t cp0 = t.U32(cps + 4 * i), cp1 = t.U32(cps + 4 * i + 4);
        // Skipping empty or backward pieces also keeps cp1 - cp0 from wrapping.
        if (cp1 <= cp0) continue;
        const uint32_t fc = t.U32(pcds + kPieceDescriptorSize * i + 2);
        size_t n = std::min<size_t>(cp1 - cp0, max_chars - text.size());
        const bool compressed = (fc & kCompressedPiece) != 0;
        // Compressed pieces store one byte per character and twice the real offset: 0x40000800
        // means byte 0x400. Other pieces store the byte offset itself and two bytes per character.
        const size_t offset = compressed ? (fc & ~kCompressedPiece) / 2 : fc;
        const size_t unit = compressed ? 1 : 2;
        const size_t available = offset < wd.size() ? (wd.size() - offset) / unit : 0;
        // Must be noted before n is trimmed, or the shortfall would no longer show.
        const bool cut = available < n;
        n = std::min(n, available);
        for (size_t k = 0; k < n; ++k) {
            if (compressed)
                text += char16_t(Cp1252CodePoint(wd[offset + k]));
            else
                text += char16_t(wd[offset + 2 * k] | (wd[offset + 2 * k + 1] << 8));
        }
        if (cut) break;  // a piece past the stream's end: keep what came before
    }
    m_text = CleanDocumentText(Utf16ToUtf8(text));
    return true;
}

bool CPptFile::Parse(size_t limit) {
    m_text.clear();
    std::vector<uint8_t> bytes;
    if (!ReadStream("PowerPoint Document", bytes)) return false;
    ByteView s(bytes.data(), bytes.size());
    struct Open {
        uint16_t type;
        size_t end;
    };
    std::vector<Open> open;  // containers around the current record, outermost first
    // With a limit, the text atoms may spend this many bytes.
    size_t budget = limit ? 2 * limit : SIZE_MAX;
    std::u16string text;
    size_t pos = 0;
    while (budget > 0) {
        while (!open.empty() && pos >= open.back().end) open.pop_back();
        // Records are bounded by their innermost container, not just by the stream.
        const size_t end = open.empty() ? bytes.size() : open.back().end;
        if (pos >= end) break;
        if (end - pos < 8) break;  // a cut record ends the walk
        const uint16_t ver_instance = s.U16(pos), type = s.U16(pos + 2);
        const uint32_t length = s.U32(pos + 4);
        const size_t body = pos + 8;
        // At least 8 bytes remain here, so end - body cannot wrap. Refusing a longer record keeps
        // each nested container inside its parent.
        if (length > end - body) break;
        // The low four bits set to 0xF mark a container. Only its header is consumed, so the next
        // turn reads its first child, or pops it if it is empty.
        if ((ver_instance & 0x0F) == 0x0F) {
            open.push_back({type, body + length});
            pos = body;
            continue;
        }
        const bool text_atom = type == kTextChars || type == kTextBytes || type == kCString;
        // The outermost container must be a slide, so matching atoms under other top-level records
        // are left out.
        if (text_atom && !open.empty() && open.front().type == kRecordSlide &&
            std::find(std::begin(kTextParents), std::end(kTextParents), open.back().type) != std::end(kTextParents)) {
            // A limit of 30 allows 60 bytes, which is 30 two-byte units or 60 single-byte ones.
            // The text can therefore exceed the limit, and Extract in doc_text.cpp trims it.
            const size_t take = std::min<size_t>(length, budget);
            budget -= take;
            if (type == kTextBytes) {
                // Each byte is the low half of a UTF-16 unit.
                for (size_t k = 0; k < take; ++k) text += char16_t(bytes[body + k]);
            } else {
                // An odd last byte is dropped, as it holds only half a unit.
                for (size_t k = 0; k + 1 < take; k += 2) text += char16_t(bytes[body + k] | (bytes[body + k + 1] << 8));
            }
            // Ends each atom's text with a line end, which is not charged to the budget.
            text += u'\r';
        }
        pos = body + length;
    }
    m_text = CleanDocumentText(Utf16ToUtf8(text));
    return true;
}

namespace {

// The shared strings: one pool of UTF-8 text and each string's place in it.
struct SharedStrings {
    std::string pool;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    // An index past the strings read gives false, and the caller then leaves the cell out. That
    // can happen after a cut table, since ReadSharedStrings stops at the first string it cannot
    // read.
    bool Get(uint32_t i, std::string& out) const {
        if (i >= spans.size()) return false;
        out.assign(pool, spans[i].first, spans[i].second);
        return true;
    }
};

// The table's bytes: the SST record's data and the CONTINUE records after it, read as one sequence
// in which character data starts again with an option byte after each record boundary.
class SstReader {
public:
    void Add(ByteView v) {
        if (!v.empty()) m_parts.push_back(v);
    }
    // Crosses record boundaries without expecting an option byte, so U16 and U32 can join a number
    // split between two records.
    bool Byte(uint8_t& b) {
        if (!Advance()) return false;
        b = m_parts[m_part].U8(m_off++);
        return true;
    }
    bool U16(uint16_t& v) {
        uint8_t a, b;
        if (!Byte(a) || !Byte(b)) return false;
        v = uint16_t(a | b << 8);
        return true;
    }
    bool U32(uint32_t& v) {
        uint16_t a, b;
        if (!U16(a) || !U16(b)) return false;
        v = uint32_t(a) | uint32_t(b) << 16;
        return true;
    }
    // Skipping 0 bytes succeeds even at the end of the data, so a last string without trailing
    // data is no failure.
    bool Skip(uint64_t n) {
        while (n > 0) {
            if (!Advance()) return false;
            const size_t take = size_t(std::min<uint64_t>(n, m_parts[m_part].size() - m_off));
            m_off += take;
            n -= take;
        }
        return true;
    }
    // Characters of one string: `count` units, 8-bit or 16-bit by the option byte, re-read at each
    // record boundary.
    bool Chars(uint16_t count, bool high, std::string& out) {
        std::u16string units;
        while (count > 0) {
            if (m_part >= m_parts.size()) return false;
            // Advance is not used here because a boundary inside characters carries an option byte
            // that must be consumed. A 10-unit string with 4 single bytes left takes those, then
            // reads the other 6 units in the width the next record names.
            if (m_off >= m_parts[m_part].size()) {
                ++m_part;
                m_off = 0;
                uint8_t flags;
                if (!Byte(flags)) return false;
                high = (flags & 1) != 0;
                continue;
            }
            const ByteView& v = m_parts[m_part];
            const size_t unit = high ? 2 : 1;
            const size_t fit = (v.size() - m_off) / unit;
            // A lone byte left before a 16-bit unit fails the string; going on with n = 0 would
            // loop forever.
            if (fit == 0) return false;
            const size_t n = std::min<size_t>(fit, count);
            for (size_t k = 0; k < n; ++k) units += high ? char16_t(v.U16(m_off + 2 * k)) : char16_t(v.U8(m_off + k));
            m_off += n * unit;
            count = uint16_t(count - n);
        }
        // Converting only after the last unit joins a surrogate pair split across records, and
        // leaves out untouched on failure.
        AppendUtf16(out, units);
        return true;
    }

private:
    // On true, m_off lies inside the current part, which Byte and Skip rely on.
    bool Advance() {
        while (m_part < m_parts.size() && m_off >= m_parts[m_part].size()) {
            ++m_part;
            m_off = 0;
        }
        return m_part < m_parts.size();
    }
    std::vector<ByteView> m_parts;
    size_t m_part = 0, m_off = 0;
};

// Reads strings until the data runs out instead of relying on a stored count. Strings complete
// before a failure stay, and their order is the index that cells refer to.
void ReadSharedStrings(SstReader& r, SharedStrings& sst) {
    for (;;) {
        uint16_t cch;
        uint8_t flags;
        if (!r.U16(cch) || !r.Byte(flags)) return;
        uint16_t runs = 0;
        uint32_t ext = 0;
        // Both optional sizes precede the characters, while the data they measure follows them.
        // With 2 runs and ext = 10, the final Skip passes 18 bytes.
        if ((flags & 0x08) && !r.U16(runs)) return;
        if ((flags & 0x04) && !r.U32(ext)) return;
        std::string s;
        if (!r.Chars(cch, (flags & 1) != 0, s)) return;
        // The span must be taken before the pool grows: "ab" then "cde" give (0, 2) and (2, 3).
        sst.spans.emplace_back(uint32_t(sst.pool.size()), uint32_t(s.size()));
        sst.pool += s;
        // Formatting runs and phonetic data are not shown, only stepped over.
        if (!r.Skip(uint64_t(runs) * 4 + ext)) return;
    }
}

// Bit 1 selects a signed 30-bit integer, otherwise the upper 30 bits are the top of a double; bit
// 0 divides by 100. So 0x1EF is 123 / 100 = 1.23, and 0x3FF00000 is 1.0.
double RkValue(uint32_t rk) {
    double v;
    if (rk & 2) {
        v = double(int32_t(rk) >> 2);
    } else {
        const uint64_t bits = uint64_t(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    if (rk & 1) v /= 100;
    return v;
}

// "%f" of the C locale, whatever locale the program runs in.
std::string FixedText(double v) {
    // The largest double needs 309 digits, a sign, a point and 6 decimals, which fits. A value of
    // 1.5 becomes "1.500000".
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

}  // namespace

bool CXlsFile::Parse(size_t limit) {
    m_text.clear();
    std::vector<uint8_t> bytes;
    if (!ReadStream("Workbook", bytes)) return false;
    ByteView s(bytes.data(), bytes.size());
    std::vector<uint32_t> sheets;
    SharedStrings sst;
    for (size_t pos = 0; pos + 4 <= bytes.size();) {
        const uint16_t type = s.U16(pos), length = s.U16(pos + 2);
        const size_t body = pos + 4;
        if (length > bytes.size() - body) break;
        if (type == kBoundSheet && length >= 9) {
            // The record begins with the sheet's offset in this stream, which is checked only when
            // the second pass uses it.
            sheets.push_back(s.U32(body));
        } else if (type == kSst && length > 8 && sst.spans.empty()) {
            SstReader r;
            // The table starts with two 4-byte counts, which are stepped over.
            r.Add(s.Slice(body + 8, length - 8u));
            // pos does not follow this inner walk; the outer loop later passes the CONTINUE
            // records like any others.
            for (size_t next = body + length; next + 4 <= bytes.size() && s.U16(next) == kContinue;) {
                const uint16_t n = s.U16(next + 2);
                if (n > bytes.size() - next - 4) break;
                r.Add(s.Slice(next + 4, n));
                next += 4 + n;
            }
            ReadSharedStrings(r, sst);
        }
        pos = body + length;
    }

    const uint64_t cap = TextCap(bytes.size());
    // Sheets of a sound file do not overlap: walking more than the stream twice over means a
    // hostile sheet list.
    uint64_t walk_budget = 2 * uint64_t(bytes.size());
    std::set<uint32_t> done;
    std::string text, cell;
    size_t kept = 0;  // characters of the text after the clean-up
    auto enough = [&] { return m_textGoal && kept >= m_textGoal; };
    for (uint32_t start : sheets) {
        // Here limit acts as a switch: any nonzero value stops after the first listed sheet.
        if ((limit && !done.empty()) || enough()) break;
        if (!done.insert(start).second) continue;
        if (!s.Has(start, 4) || s.U16(start) != kBof) continue;
        bool first = true;
        uint16_t last_row = 0;
        // The line end goes in front of a new row's first cell, so skipped rows add no blank
        // lines. Cells a and b in row 0 and c in row 2 give "a b \rc ", which adds 8 to kept.
        auto add = [&](uint16_t row, const std::string& value) {
            const size_t before = text.size();
            if (!first && row != last_row) text += '\r';
            first = false;
            last_row = row;
            text += value;
            text += ' ';
            kept += CleanedLength(std::string_view(text).substr(before));
        };
        for (size_t pos = start; pos + 4 <= bytes.size() && walk_budget > 0 && text.size() < cap && !enough();) {
            const uint16_t type = s.U16(pos), length = s.U16(pos + 2);
            const size_t body = pos + 4;
            if (length > bytes.size() - body) break;
            // Taking the smaller value stops the unsigned budget at 0 instead of letting it wrap.
            // The budget is shared by all sheets.
            walk_budget -= std::min<uint64_t>(walk_budget, 4 + length);
            if (type == kEof) break;
            // Cell records hold row, column and format in 2 bytes each, then the value at 6. Hence
            // the minimum of 10 bytes for a 4-byte value and 14 for a double.
            if (type == kLabelSst && length >= 10) {
                if (sst.Get(s.U32(body + 6), cell)) add(s.U16(body), cell);
            } else if (type == kRk && length >= 10) {
                add(s.U16(body), FixedText(RkValue(s.U32(body + 6))));
            } else if (type == kNumber && length >= 14) {
                double v;
                const uint64_t bits = s.U64(body + 6);
                std::memcpy(&v, &bits, sizeof v);
                add(s.U16(body), FixedText(v));
            } else if (type == kMulRk && length >= 6) {
                // Several RK cells of one row: column first, then (format, value) pairs.
                for (size_t k = body + 4; k + 6 <= body + length - 2u; k += 6)
                    add(s.U16(body), FixedText(RkValue(s.U32(k + 2))));
            }
            pos = body + length;
        }
        text += '\r';
        // The closing carriage return becomes two characters in the clean-up, so kept grows by 2.
        kept += 2;
    }
    // The cap is tested before each record, so the last cell may run past it. The clean-up can
    // lengthen the text again, as it adds line feeds.
    CutUtf8(text, size_t(cap));
    m_text = CleanDocumentText(text);
    return true;
}

}  // namespace kestrel
