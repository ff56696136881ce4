/*
 * Turns raw FAT directory bytes into names, times and first clusters, and judges whether a block
 * of bytes looks like a directory. GetEntryName does the naming: it gathers a run of long-name
 * entries, lets LongNameMatches tie the run to the short entry behind it, decodes the run if they
 * agree and falls back on ShortName if not. IsPlausibleDirectoryCluster walks a whole cluster
 * under stricter rules and refuses it at the first entry that breaks one. The functions keep
 * nothing between calls except FatTimeCache, which remembers formatted times by their raw date and
 * time.
 */
#include "scan/fat/fat_entry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format_utils.h"
#include "base/text.h"

namespace kestrel::fat32 {
namespace {

// Byte positions of a piece's UTF-16 units, in groups of five, six and two; the gaps hold the
// attribute, type, checksum and cluster fields.
constexpr uint8_t kLongNameOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
static_assert(sizeof(kLongNameOffsets) == kLongNameChars);
constexpr uint16_t kNameEnd = 0x0000;
constexpr uint16_t kNamePad = 0xFFFF;
// What a broken UTF-16 sequence decodes to; a name is cut there as at "?".
constexpr const char* kReplacementChar = "\xEF\xBF\xBD";

// An entry that does not fit in the view comes back all zero, so callers see cluster 0 and size 0
// rather than stray bytes.
DirEntry EntryAt(ByteView v, size_t pos) {
    DirEntry e{};
    if (auto d = ReadStruct<DirEntry>(v, pos)) e = *d;
    return e;
}

bool IsLongNameEntry(ByteView v, size_t pos) { return v.U8(pos + offsetof(DirEntry, attrib)) == kAttrLongName; }

// Bytes an 8.3 name never holds (besides control bytes and the blank in front).
bool IsIllegalShortNameByte(uint8_t b) {
    return b < 0x20 || b == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", b) != nullptr;
}

// first_free skips the first byte, which deletion overwrote. Blanks are accepted anywhere after
// the first byte, not only as padding at the end.
bool IsLegalShortName(const uint8_t* name11, bool first_free) {
    for (size_t i = 0; i < 11; ++i) {
        uint8_t b = name11[i];
        if (i == 0 && first_free) continue;
        if (i == 0 && (b == ' ' || (b != kKanjiE5Mark && IsIllegalShortNameByte(b)))) return false;
        if (i > 0 && b != ' ' && IsIllegalShortNameByte(b)) return false;
    }
    return true;
}

// Cuts at the first blank, not at the trailing ones: "AB C" gives "AB". With keep_first a blank in
// front is kept as part of the name.
std::string TrimmedField(const uint8_t* p, size_t n, bool keep_first) {
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == ' ' && !(keep_first && i == 0)) break;
        len = i + 1;
    }
    return std::string(reinterpret_cast<const char*>(p), len);
}

std::string LowerIf(std::string s, bool lower) { return lower ? AsciiLower(s) : s; }

// A deleted short entry lost its first byte; the checksum fixes it (one value of that byte gives any
// checksum), and a long name belongs to the entry only if that byte is one a name may begin with.
bool DeletedShortEntryMatches(const DirEntry& e, uint8_t checksum) {
    uint8_t name[11];
    std::memcpy(name, e.name, 8);
    std::memcpy(name + 8, e.ext, 3);
    // Each checksum step is a rotation plus an addition, both reversible, so exactly one candidate
    // byte matches and the first hit settles the answer.
    for (int b = 0; b < 256; ++b) {
        name[0] = uint8_t(b);
        if (ShortNameChecksum(name) == checksum)
            return b == kKanjiE5Mark || b >= 0x80 || (b != ' ' && !IsIllegalShortNameByte(uint8_t(b)));
    }
    return false;
}

// Seconds are stored in steps of two, hence the limit of 29. The day needs no upper test because
// its five bits end at 31.
bool HasModifyTimeInRange(const DirEntry& e) {
    uint16_t t = e.modify_time.Get(), d = e.modify_date.Get();
    unsigned month = (d >> 5) & 0xF, day = d & 0x1F;
    return (t >> 11) <= 23 && ((t >> 5) & 0x3F) <= 59 && (t & 0x1F) <= 29 && month >= 1 && month <= 12 && day >= 1;
}

std::string DecodeLongName(ByteView v, size_t first, size_t count) {
    std::vector<uint8_t> units;
    units.reserve(count * kLongNameChars * 2);
    bool ended = false;
    // The piece in front of the short entry holds the name's beginning.
    for (size_t i = count; i-- > 0 && !ended;) {
        // Pieces lie on disk in reverse: with count 3, entry 2 is read first, then 1, then 0.
        size_t pos = first + i * kEntrySize;
        for (uint8_t off : kLongNameOffsets) {
            uint16_t u = v.U16(pos + off);
            if (u == kNameEnd || u == kNamePad) {
                ended = true;
                break;
            }
            units.push_back(uint8_t(u));
            units.push_back(uint8_t(u >> 8));
        }
    }
    std::string name = Utf16leToUtf8(units.data(), units.size());
    // find gives npos, the largest value, when nothing is found, so min picks the earlier of the
    // two cuts or npos for none.
    size_t cut = std::min(name.find('?'), name.find(kReplacementChar));
    if (cut != std::string::npos) name.resize(cut);
    // Separators become underscores so that a name cannot add levels to a path built from it.
    for (char& c : name)
        if (uint8_t(c) < 0x20 || c == '\\' || c == '/') c = '_';
    return name;
}

// Whether the long-name entries [first, first + count) belong to the short entry that follows them.
bool LongNameMatches(ByteView v, size_t first, size_t count, const DirEntry& short_entry) {
    const uint8_t lead = v.U8(first);
    const uint8_t checksum = v.U8(first + offsetof(LongNameEntry, checksum));
    const bool deleted = lead == kDeletedMark;
    if (deleted != (short_entry.name[0] == kDeletedMark)) return false;
    // Deletion overwrote the ordinals too, so only the checksum can tie a deleted run to its
    // entry.
    if (deleted) return DeletedShortEntryMatches(short_entry, checksum);
    // The piece stored first carries the highest ordinal and the last-piece flag. A run of three
    // must read 3 with the flag, then 2, then 1. Only the first checksum is compared later because
    // GetEntryName already gathered pieces with equal checksums.
    if (!(lead & kLastLongEntry) || (lead & kOrdinalMask) != count) return false;
    for (size_t i = 1; i < count; ++i)
        if (v.U8(first + i * kEntrySize) != count - i) return false;
    uint8_t name[11];
    std::memcpy(name, short_entry.name, 8);
    std::memcpy(name + 8, short_entry.ext, 3);
    return ShortNameChecksum(name) == checksum;
}

}  // namespace

// Date 0x5A21 with time 0x6B2F gives "2025-01-01 13:25:30 ", trailing blank included. That fills
// all 20 bytes of buf, which has no terminator, so the string is built from the length. Fields are
// not range-checked: a month of 0 prints as "00".
std::string FormatFatTime(uint16_t date, uint16_t time) {
    // By hand: every field has at most two digits and the year four (1980 to 2107).
    char buf[20];
    const unsigned year = (date >> 9) + 1980u;
    buf[0] = char('0' + year / 1000);
    buf[1] = char('0' + year / 100 % 10);
    buf[2] = char('0' + year / 10 % 10);
    buf[3] = char('0' + year % 10);
    size_t n = 4;
    auto put = [&](char sep, unsigned v) {
        buf[n++] = sep;
        buf[n++] = char('0' + v / 10);
        buf[n++] = char('0' + v % 10);
    };
    put('-', (date >> 5) & 0xFu);
    put('-', date & 0x1Fu);
    // Time 0 yields the date alone, so midnight cannot be told from a time that was not recorded.
    if (time != 0) {
        put(' ', time >> 11);
        put(':', (time >> 5) & 0x3Fu);
        put(':', (time & 0x1Fu) * 2);
        buf[n++] = ' ';
    }
    return std::string(buf, n);
}

FatTime MakeFatTime(uint16_t date, uint16_t time) {
    FatTime t{FormatFatTime(date, time), 0};
    t.value = ParseDateTime(t.text);
    return t;
}

bool IsValidFatDate(uint16_t date, const FatTime& time, int64_t now) {
    return time.value <= now && ((date >> 5) & 0xF) != 0 && (date & 0x1F) != 0;
}

bool IsValidFatDate(uint16_t date, uint16_t time, int64_t now) {
    return IsValidFatDate(date, MakeFatTime(date, time), now);
}

// Each key has one slot, and a different key landing there replaces it. The returned reference
// therefore holds its value only until a later Get; copy the time to keep it longer.
const FatTime& FatTimeCache::Get(uint16_t date, uint16_t time) {
    const uint32_t key = uint32_t(date) << 16 | time;
    // The 32-bit product wraps, and its top ten bits give a slot from 0 to 1023; the assertion
    // below ties the shift to kSlots.
    Slot& s = m_slots[(key * 2654435761u) >> 22];
    static_assert(kSlots == size_t(1) << 10);
    // The used flag is needed because date 0 with time 0 makes key 0, which an untouched slot
    // could seem to hold.
    if (!s.used || s.key != key) {
        s.time = MakeFatTime(date, time);
        s.key = key;
        s.used = true;
    }
    return s.time;
}

// Rotates the sum right by one bit, then adds the next byte, over the padded 11-byte name without
// a dot. For "AB" the sum goes 0x41, then 0xA0 + 0x42 = 0xE2.
uint8_t ShortNameChecksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (size_t i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// Base and extension have separate lower-case flags: "README" and "TXT" with only the extension's
// flag set give "README.txt". Bytes from 0x7F up become underscores, and so does the mark on a
// deleted entry's first byte.
std::string ShortName(const DirEntry& e) {
    std::string name = LowerIf(TrimmedField(e.name, 8, true), e.case_flags & kCaseLowerBase);
    std::string ext = LowerIf(TrimmedField(e.ext, 3, false), e.case_flags & kCaseLowerExt);
    if (!ext.empty()) name += "." + ext;
    for (char& c : name) {
        uint8_t b = uint8_t(c);
        if (b < 0x20 || b >= 0x7F || std::strchr("\"*/:<>?\\", b)) c = '_';
    }
    return name;
}

// Long-name entries carry the volume label bit as well, so they fail this test too.
bool IsAcceptedAttribute(uint8_t attrib) { return (attrib & (kAttrVolumeLabel | kAttrReservedBits)) == 0; }

EntryName GetEntryName(ByteView v, size_t pos) {
    EntryName out;
    out.next = pos + kEntrySize;
    // An incomplete result leaves next at pos, so the same position can be read again once more
    // bytes are there.
    if (!v.Has(pos, kEntrySize)) {
        out.complete = false;
        out.next = pos;
        return out;
    }
    size_t short_pos = pos;
    size_t run = 0;
    if (IsLongNameEntry(v, pos)) {
        const uint8_t checksum = v.U8(pos + offsetof(LongNameEntry, checksum));
        const bool deleted = v.U8(pos) == kDeletedMark;
        while (run < kMaxLongEntries && v.Has(short_pos, kEntrySize) && IsLongNameEntry(v, short_pos) &&
               v.U8(short_pos + offsetof(LongNameEntry, checksum)) == checksum &&
               (v.U8(short_pos) == kDeletedMark) == deleted) {
            ++run;
            short_pos += kEntrySize;
        }
        // The run reaches the end of the view, so its short entry is still to come; next goes back
        // to the run's first piece, not past it.
        if (!v.Has(short_pos, kEntrySize)) {
            out.complete = false;
            out.next = pos;
            return out;
        }
        // No short entry after the run (another run, or the end mark): the run names nothing.
        if (IsLongNameEntry(v, short_pos) || v.U8(short_pos) == kEndMark) {
            // next stops on the entry that ended the run, so that entry is examined in its own
            // right.
            out.next = short_pos;
            return out;
        }
        out.next = short_pos + kEntrySize;
    }
    out.entry = EntryAt(v, short_pos);
    // A refused entry is still returned with its raw fields, but without a name.
    if (!IsAcceptedAttribute(out.entry.attrib)) return out;
    if (run > 0 && LongNameMatches(v, pos, run, out.entry)) {
        out.name = DecodeLongName(v, pos, run);
        // A long name cut to nothing, such as one starting with "?", counts as no long name and
        // the short one is used.
        out.long_name = !out.name.empty();
    }
    if (out.name.empty()) out.name = ShortName(out.entry);
    return out;
}

bool IsDirectoryStart(ByteView c) {
    if (!c.Has(0, 2 * kEntrySize) || c.U8(0) != '.') return false;
    DirEntry dot = EntryAt(c, 0), dotdot = EntryAt(c, kEntrySize);
    auto trimmed = [](const uint8_t* p, size_t n) {
        std::string s(reinterpret_cast<const char*>(p), n);
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
        return s;
    };
    return trimmed(dot.name, 8) == "." && trimmed(dot.ext, 3).empty() && trimmed(dotdot.name, 8) == ".." &&
           trimmed(dotdot.ext, 3).empty();
}

// Stricter than IsDirectoryStart: the dot names must match byte for byte, "." must point to a real
// cluster and a third entry must exist, so an empty directory is refused.
bool IsDirectoryStartSector(ByteView s) {
    static const uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    if (!s.Has(0, 3 * kEntrySize) || std::memcmp(s.data(), kDot, sizeof kDot) != 0 ||
        std::memcmp(s.data() + kEntrySize, kDotDot, sizeof kDotDot) != 0)
        return false;
    return EntryAt(s, 0).FirstCluster() >= kFirstCluster && s.U8(2 * kEntrySize) != kEndMark;
}

uint32_t EntryCluster(ByteView entries, size_t n, FatType type) {
    // Dividing avoids an overflow in n * kEntrySize. An n just past the last entry passes, but
    // EntryAt then supplies zeros and the result is still 0.
    if (n > entries.size() / kEntrySize) return 0;
    const DirEntry e = EntryAt(entries, n * kEntrySize);
    // Only FAT32 keeps the upper half of a cluster number in the entry; elsewhere those bytes mean
    // something else and must be ignored.
    return type == FatType::kFat32 ? e.FirstCluster() : e.cluster_low.Get();
}

bool HasEndMark(ByteView entries) {
    for (size_t pos = 0; entries.Has(pos, kEntrySize); pos += kEntrySize)
        if (entries.U8(pos) == kEndMark) return true;
    return false;
}

bool IsPlausibleDirectoryCluster(ByteView c, uint32_t max_cluster, FatType type) {
    size_t used = 0;
    // The long-name run being read: its checksum and the ordinal the next piece must carry (0: none).
    uint8_t run_checksum = 0;
    unsigned expect = 0;
    bool run_deleted = false;
    // Only a live run makes demands on what follows; after a deleted one, a live or a deleted
    // entry may come.
    auto live_run = [&] { return expect > 0 && !run_deleted; };
    for (size_t pos = 0; c.Has(pos, kEntrySize); pos += kEntrySize) {
        const uint8_t lead = c.U8(pos);
        if (lead == kEndMark) {
            if (live_run()) return false;  // a live run without its short entry
            // After the end mark the rest of the cluster must be zero, which refuses data that
            // merely has a zero byte at an entry boundary.
            for (size_t i = pos; i < c.size(); ++i)
                if (c.U8(i) != 0) return false;
            break;
        }
        ++used;
        const bool deleted = lead == kDeletedMark;
        if (IsLongNameEntry(c, pos)) {
            LongNameEntry l = *ReadStruct<LongNameEntry>(c, pos);
            if (l.type != 0 || l.cluster.Get() != 0) return false;
            // Characters run to an optional terminator, then padding only.
            bool ended = false;
            for (uint8_t off : kLongNameOffsets) {
                uint16_t u = c.U16(pos + off);
                if (ended ? u != kNamePad : (u != kNameEnd && u < 0x20)) return false;
                ended = ended || u == kNameEnd;
            }
            if (deleted) {
                if (live_run()) return false;
                run_deleted = true;
                run_checksum = l.checksum;
                expect = 1;  // a deleted run's ordinals are lost
                continue;
            }
            unsigned ordinal = lead & kOrdinalMask;
            if ((lead & 0x80) || ordinal == 0 || ordinal > kMaxLongEntries) return false;
            if (lead & kLastLongEntry) {
                if (live_run()) return false;
            } else if (live_run()) {
                if (ordinal != expect - 1 || l.checksum != run_checksum) return false;
            } else if (pos != 0) {
                // Only a run begun in the cluster before may start here without its last piece.
                return false;
            }
            run_deleted = false;
            run_checksum = l.checksum;
            // Holds the ordinal just read: the next piece must carry one less, and the short entry
            // is due when it is 1. A run of three takes it through 3, 2, 1.
            expect = ordinal;
            continue;
        }
        DirEntry e = *ReadStruct<DirEntry>(c, pos);
        uint8_t name[11];
        std::memcpy(name, e.name, 8);
        std::memcpy(name + 8, e.ext, 3);
        // A volume label fails here, so a root directory cluster that holds one is refused.
        if (!IsAcceptedAttribute(e.attrib) || !IsLegalShortName(name, deleted)) return false;
        if (live_run() && (deleted || expect != 1 || ShortNameChecksum(name) != run_checksum)) return false;
        expect = 0;
        run_deleted = false;
        const uint32_t cluster = type == FatType::kFat32 ? e.FirstCluster() : e.cluster_low.Get();
        // Cluster 0 is legal only with size 0, as for an empty file or a ".." that leads to the
        // root; cluster 1 does not exist as a data cluster.
        if (cluster > max_cluster || cluster == 1 || (cluster == 0 && e.size.Get() != 0)) return false;
        if ((e.attrib & kAttrDirectory) && e.size.Get() != 0) return false;
        if (!HasModifyTimeInRange(e)) return false;
    }
    // A live run still open at the cluster's end is accepted, since its short entry may lie in the
    // next cluster. An all-zero cluster has no used entries and is refused.
    return used > 0;
}

}  // namespace kestrel::fat32
