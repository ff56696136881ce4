/*
 * Turns raw bytes already in memory, 1024-byte file records and "$I" files, into item fields and
 * lists of extents; nothing here touches the device. A record goes through ApplyFixup first, which
 * repairs it in place. AttrHeader::Read then decodes one attribute header, and the same record,
 * offset and header must be passed on together to the functions that take the value or the run
 * list. Both ParseData and the table scans rely on DecodeRuns for extents, whose offsets count
 * from the volume's start. The only state kept between calls is the time cache in FileTimeTexts.
 */
#include "scan/ntfs/ntfs_record.h"

#include <algorithm>

#include <ctime>

#include "base/format_utils.h"
#include "base/text.h"

namespace kestrel::ntfs {
namespace {

// Run fields wider than this are not produced by NTFS for the lengths and offsets the scans accept.
constexpr unsigned kMaxRunFieldBytes = 4;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochDelta = 11644473600LL;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;
// Version-1 "$I" files sometimes carry a stray control character at this place of the path.
constexpr size_t kRecycleV1StrayCharPos = 35;

// Two's complement over `width` bytes.
int64_t SignExtend(uint64_t v, unsigned width) {
    // The width must be at least 1, which DecodeRuns checks before calling. One byte 0xF0 has its
    // top bit set and gives 240 - 256 = -16. A full 64-bit value needs no extension, and shifting
    // by 64 would be undefined.
    unsigned bits = 8 * width;
    if (bits >= 64 || !(v >> (bits - 1) & 1)) return int64_t(v);
    return int64_t(v) - (int64_t(1) << bits);
}

// The run's share of what is left of the real size: never negative, never more than its clusters.
int64_t LastRunLength(int64_t remaining, int64_t run_bytes) {
    if (remaining < 0) return 0;
    return remaining < run_bytes ? remaining : run_bytes;
}

// Utf16leToUtf8 of a file name, decoded into one stack buffer and assigned once: a name has at most
// 255 units, each giving at most 3 bytes (a surrogate pair gives 4 for two units).
constexpr size_t kMaxNameUnits = 255;
// `units` counts 16-bit units, not bytes, and the caller must have checked that twice as many
// bytes are readable. A zero unit ends the name early.
void AssignUtf16Name(std::string& out, const uint8_t* data, size_t units) {
    char buf[kMaxNameUnits * 3];
    if (units > kMaxNameUnits) units = kMaxNameUnits;
    char* p = buf;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = LoadLe<uint16_t>(data + 2 * i);
        if (u == 0) break;
        if (u < 0x80) {
            *p++ = char(u);
            continue;
        }
        // The test on i + 1 keeps the read of the second half inside the name. D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t lo = LoadLe<uint16_t>(data + 2 * i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                *p++ = char(0xF0 | (cp >> 18));
                *p++ = char(0x80 | ((cp >> 12) & 0x3F));
                *p++ = char(0x80 | ((cp >> 6) & 0x3F));
                *p++ = char(0x80 | (cp & 0x3F));
                // The low half is used up here; the loop's own step passes the high half.
                ++i;
                continue;
            }
        }
        // A surrogate without its partner has no UTF-8 form, so it becomes U+FFFD. That takes
        // three bytes, which keeps to the buffer's bound of three per unit.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        if (u < 0x800) {
            *p++ = char(0xC0 | (u >> 6));
            *p++ = char(0x80 | (u & 0x3F));
        } else {
            *p++ = char(0xE0 | (u >> 12));
            *p++ = char(0x80 | ((u >> 6) & 0x3F));
            *p++ = char(0x80 | (u & 0x3F));
        }
    }
    out.assign(buf, size_t(p - buf));
}

}  // namespace

// Puts the saved bytes back at offsets 510 and 1022 and reports whether both held the update
// sequence value. They are restored even on a mismatch, so a caller may ignore the result, as
// LocateTable does, and still parse the record. The result means something only on the first call,
// since the compared bytes are overwritten.
bool ApplyFixup(std::span<uint8_t> rec) {
    if (rec.size() < kFileRecordSize) return false;
    constexpr size_t usn = offsetof(FileRecordHeader, update_sequence);
    constexpr size_t saved = offsetof(FileRecordHeader, update_array);
    bool matched = true;
    for (size_t i = 0; i < kFileRecordSize / kFixupStride; ++i) {
        size_t end = (i + 1) * kFixupStride - 2;
        matched = matched && rec[end] == rec[usn] && rec[end + 1] == rec[usn + 1];
        rec[end] = rec[saved + 2 * i];
        rec[end + 1] = rec[saved + 2 * i + 1];
    }
    return matched;
}

// Fields of both forms are filled whatever the attribute's form. For a resident attribute, those
// from runlist_offset on are really bytes of its value or of what follows, so non_resident must be
// checked before they are used.
AttrHeader AttrHeader::Read(ByteView record, size_t offset) {
    AttributeHeader raw = ReadStructZeroFilled<AttributeHeader>(record, offset);
    AttrHeader h;
    h.type = raw.type.Get();
    // A stored length of 0x448 becomes 0x48, and exactly 0x400 becomes 0, which a walk has to
    // treat as its end.
    h.length = raw.length.Get() & kAttrLengthMask;
    h.non_resident = raw.non_resident != 0;
    h.name_offset = raw.name_offset.Get();
    h.value_length = raw.value_length.Get();
    h.value_offset = raw.value_offset.Get();
    h.runlist_offset = raw.runlist_offset.Get();
    h.allocated_size = int64_t(raw.allocated_size.Get());
    h.real_size = int64_t(raw.real_size.Get());
    return h;
}

// Gives an empty view for a non-resident attribute or a value starting outside the record, and
// otherwise cuts the value at the record's end. With the attribute at 800 and value_offset 24 in a
// 1024-byte record, a claimed length of 500 is cut to 200.
ByteView AttributeValue(ByteView record, size_t offset, const AttrHeader& h) {
    if (h.non_resident || offset > record.size()) return {};
    size_t start = offset + h.value_offset;
    if (start > record.size()) return {};
    size_t left = record.size() - start;
    return record.Slice(start, h.value_length < left ? h.value_length : left);
}

// The list runs from runlist_offset to the attribute's end, so it may include padding; DecodeRuns
// stops at the zero byte. Requiring runlist_offset below length keeps the subtraction further down
// from wrapping.
ByteView AttributeRunList(ByteView record, size_t offset, const AttrHeader& h) {
    if (!h.non_resident || h.runlist_offset >= h.length || offset > record.size()) return {};
    size_t start = offset + h.runlist_offset;
    if (start > record.size()) return {};
    size_t left = record.size() - start;
    size_t n = h.length - h.runlist_offset;
    return record.Slice(start, n < left ? n : left);
}

// The first data attribute decides the outcome: if it has no run list, later ones are not tried.
// The run bytes are copied, so the result outlives the record buffer, which LocateTable keeps on
// its stack.
std::optional<MftDataRuns> ReadMftDataRuns(ByteView record0) {
    ByteView rec = record0.Slice(0, record0.size() < kFileRecordSize ? record0.size() : kFileRecordSize);
    size_t a = kMftRecordFirstAttribute;
    while (a < rec.size()) {
        AttrHeader h = AttrHeader::Read(rec, a);
        if (h.type == kAttrData) {
            ByteView runs = AttributeRunList(rec, a, h);
            if (runs.empty()) return std::nullopt;
            return MftDataRuns{std::vector<uint8_t>(runs.data(), runs.data() + runs.size()), h};
        }
        // A zero length would keep the walk in the same place forever. Any other length moves it
        // forward, so the loop ends at the latest when it leaves the record.
        if (h.length == 0) return std::nullopt;
        a += h.length;
    }
    return std::nullopt;
}

// Each run is a header byte, whose low half is the width of the length and high half the width of
// the offset, then those two fields. With 4096-byte clusters, 21 18 34 56 means 0x18 = 24 clusters
// at cluster 0x5634 = 22068, byte offset 90390528. Whatever stops the decoding, the runs found
// before it are returned.
std::vector<DataRun> DecodeRuns(ByteView runs, int64_t real_size, uint64_t cluster_size) {
    std::vector<DataRun> out;
    if (cluster_size == 0 || cluster_size > uint64_t(INT64_MAX)) return out;
    const int64_t cs = int64_t(cluster_size);
    int64_t position = 0;
    // The first run is kept even when the real size is zero or negative, with length 0, so the
    // caller still learns where the data begins.
    int64_t remaining = real_size;
    size_t p = 0;
    while (p < runs.size()) {
        uint8_t header = runs.U8(p);
        unsigned len_bytes = header & 0x0F;
        unsigned off_bytes = header >> 4;
        // A zero offset width marks a sparse run, which ends the list.
        if (len_bytes == 0 || off_bytes == 0 || len_bytes > kMaxRunFieldBytes || off_bytes > kMaxRunFieldBytes) break;
        if (!runs.Has(p + 1, len_bytes + off_bytes)) break;
        uint64_t clusters = runs.UN(p + 1, len_bytes);
        uint64_t raw_delta = runs.UN(p + 1 + len_bytes, off_bytes);
        size_t next = p + 1 + len_bytes + off_bytes;
        if (clusters > uint64_t(INT32_MAX)) break;
        // The first offset is an absolute cluster number; later ones move relative to it.
        int64_t delta = out.empty() ? int64_t(raw_delta) : SignExtend(raw_delta, off_bytes);
        // The position is a running byte offset. After the run above, a one-byte offset of 0xF0
        // moves it back 16 clusters, or 65536 bytes; a move to before the volume's start ends the
        // list.
        int64_t run_bytes = 0, move = 0;
        if (__builtin_mul_overflow(int64_t(clusters), cs, &run_bytes)) break;
        if (__builtin_mul_overflow(delta, cs, &move) || __builtin_add_overflow(position, move, &position)) break;
        if (position < 0) break;
        // Runs past the file's size hold none of its bytes (a crafted list could repeat one extent
        // hundreds of times); an extent that overlaps an earlier one is no part of a real file.
        if (remaining <= 0 && !out.empty()) break;
        // An end that would overflow counts as INT64_MAX, so the comparison below cannot wrap.
        auto end_of = [](int64_t at, int64_t bytes) {
            int64_t end;
            return __builtin_add_overflow(at, bytes, &end) ? INT64_MAX : end;
        };
        // Extents are compared by their whole clusters, not by the length cut to the file size.
        // The ranges are half-open, so one that starts exactly where another ends does not overlap
        // it.
        bool overlaps = false;
        for (const DataRun& before : out) {
            int64_t before_bytes;
            if (__builtin_mul_overflow(int64_t(before.clusters), cs, &before_bytes)) before_bytes = INT64_MAX;
            overlaps = overlaps ||
                       (position < end_of(before.offset, before_bytes) && before.offset < end_of(position, run_bytes));
        }
        if (overlaps) break;
        // A real size of 10000 over runs of 8192 and 4096 bytes gives lengths 8192 and 1808. The
        // cluster count stays whole, and ScanTableRun takes its span from that.
        int64_t length = LastRunLength(remaining, run_bytes);
        remaining = remaining > length ? remaining - length : 0;
        out.push_back(DataRun{position, length, int32_t(clusters)});
        p = next;
    }
    return out;
}

// A cache with one place per key: the low bits of the key choose the slot, which needs kSlots to
// be a power of two. A different second landing on the same slot replaces it, so the returned
// reference holds only until the next call; copy from it first.
const FileTimeTexts::Entry& FileTimeTexts::Get(uint64_t filetime) {
    // Every FILETIME of one second gives the same text; those FormatFileTime leaves empty share one key
    // that no second reaches.
    const bool formatted = filetime != 0 && filetime <= uint64_t(INT64_MAX);
    const uint64_t key = formatted ? filetime / kFileTimeTicksPerSecond : UINT64_MAX;
    if (!m_slots) m_slots = std::make_unique<Slot[]>(kSlots);
    Slot& s = m_slots[size_t(key) & (kSlots - 1)];
    if (!s.used || s.key != key) {
        const std::string text = FormatFileTime(filetime);
        s.entry.text = text;
        s.entry.value = ParseDateTime(text);
        s.key = key;
        s.used = true;
    }
    return s.entry;
}

// Each false return comes before `r` is changed. `keep` is set as soon as the attribute is known
// to be resident, even if the name then proves unusable, and is left alone otherwise.
bool ParseFileName(const AttrHeader& h, ByteView value, CFileItemData& r, bool& keep, FileTimeTexts* times) {
    if (h.non_resident) return false;
    FileNameValue fn = ReadStructZeroFilled<FileNameValue>(value, 0);
    keep = fn.name_space == kNameSpaceDos;
    size_t name_bytes = size_t(fn.name_length) * 2;
    // The whole name must lie inside the value: 12 units need 66 + 24 = 90 bytes, and a value of
    // 89 is refused.
    if (name_bytes == 0 || !value.Has(kFileNameChars, name_bytes)) return false;
    AssignUtf16Name(r.file_name, value.data() + kFileNameChars, fn.name_length);
    uint32_t flags = fn.flags.Get();
    r.is_dir = (flags & kFileNameDirectory) ? 1 : 0;
    r.attrib = flags;
    // Both bits are required: flags of 0x6 give 1, while hidden alone (0x2) gives 0.
    r.is_sys_hide = (flags & (kFileNameHidden | kFileNameSystem)) == (kFileNameHidden | kFileNameSystem) ? 1 : 0;
    // Zero sizes are skipped so that they do not wipe out sizes already stored in the item.
    if (uint64_t alloc = fn.allocated_size.Get()) r.file_alloc_ize = int64_t(alloc);
    if (uint64_t size = fn.real_size.Get()) r.file_size = int64_t(size);
    if (times) {
        // `created` is copied out completely before the next Get, which may overwrite the slot it
        // refers to.
        const FileTimeTexts::Entry& created = times->Get(fn.creation_time.Get());
        r.create_time = created.text;
        r.create_time_value = created.value;
        const FileTimeTexts::Entry& modified = times->Get(fn.modification_time.Get());
        r.modify_time = modified.text;
        r.modify_time_value = modified.value;
        r.access_time = times->Get(fn.access_time.Get()).text;
    } else {
        r.SetCreateTime(FormatFileTime(fn.creation_time.Get()));
        r.SetModifyTime(FormatFileTime(fn.modification_time.Get()));
        r.access_time = FormatFileTime(fn.access_time.Get());
    }
    // Keeps the low 32 bits of the reference, which drops the sequence number in its top 16 bits.
    r.parent_index = int32_t(uint32_t(fn.parent_reference.Get()));
    return true;
}

// Fills the item's sizes and data location from a data attribute. A non-resident attribute that
// fails may already have changed mft_pos, is_esident and the sizes, but file_pos and data_runs are
// set only once at least one extent is known.
bool ParseData(const AttrHeader& h, ByteView record, size_t attr_offset, int64_t record_pos, uint64_t start_sector,
               uint64_t cluster_size, CFileItemData& r) {
    if (h.length == h.name_offset) return false;
    if (!h.non_resident) {
        // The value must begin inside the record; the size is cut to what the record holds, so a
        // reader of the record image never runs past it.
        size_t start = attr_offset + h.value_offset;
        if (attr_offset > record.size() || start > record.size()) return false;
        r.mft_pos = record_pos;
        r.is_esident = 1;
        r.file_alloc_ize = int64_t(cluster_size);
        r.file_size = int64_t(AttributeValue(record, attr_offset, h).size());
        // An absolute device position: a record at 1048576 with the attribute at 256 and
        // value_offset 24 gives 1048856.
        r.file_pos = record_pos + int64_t(start);
    } else {
        r.mft_pos = record_pos;
        r.is_esident = 0;
        r.file_alloc_ize = h.allocated_size;
        r.file_size = h.real_size;
        // The non-resident header takes 64 bytes, so a shorter or equal length leaves no room for
        // a run list.
        if (h.length <= 64 || h.length <= h.runlist_offset) return false;
        std::vector<DataRun> runs = DecodeRuns(AttributeRunList(record, attr_offset, h), h.real_size, cluster_size);
        if (start_sector > (uint64_t(INT64_MAX) >> 9)) return false;
        // DecodeRuns counts from the volume's start; adding this base makes the offsets count from
        // the device's start. If one overflows, it and the runs after it are dropped.
        const int64_t base = int64_t(start_sector << 9);
        for (size_t i = 0; i < runs.size(); ++i) {
            if (__builtin_add_overflow(runs[i].offset, base, &runs[i].offset)) {
                runs.resize(i);
                break;
            }
        }
        // A list that yields no extent gives no data location (the first run would be garbage).
        if (runs.empty()) return false;
        r.file_pos = runs.front().offset;
        r.data_runs = std::move(runs);
    }
    if (r.file_size > r.file_alloc_ize) r.file_size = r.file_alloc_ize;
    return true;
}

// Keeps a resident value within its record, going by the two positions stored in the item. A value
// 280 bytes in has room for 1024 - 280 = 744; positions that do not fit one record leave room for
// none, and the size becomes 0.
void CapResidentSize(CFileItemData& r) {
    if (!r.is_esident) return;
    int64_t off = r.file_pos - r.mft_pos;
    int64_t room = off >= 0 && off <= int64_t(kFileRecordSize) ? int64_t(kFileRecordSize) - off : 0;
    if (r.file_size > room) r.file_size = room;
}

// A version other than 1 or 2 gives an empty path, as the place of the text is then unknown.
std::string ReadRecycleInfoPath(ByteView info) {
    if (info.empty()) return "";
    uint8_t version = info.U8(0);
    size_t off = version == 1 ? kRecycleInfoV1Path : version == 2 ? kRecycleInfoV2Path : 0;
    if (off == 0) return "";
    // The limit counts from the file's start, so version 1 has at most 1024 - 24 = 1000 bytes of
    // path, or 500 units.
    ByteView text = info.Slice(0, info.size() < kRecycleInfoMaxBytes ? info.size() : kRecycleInfoMaxBytes).From(off);
    std::string units;  // UTF-16LE bytes up to the first zero unit
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text.U16(i) == 0) break;
        units.push_back(char(text.U8(i)));
        units.push_back(char(text.U8(i + 1)));
    }
    const size_t stray = 2 * kRecycleV1StrayCharPos;
    // Unit 35 lies at byte 70. The collected text has an even size, so more than 70 bytes means
    // both bytes of that unit are there. Erasing them closes the gap.
    if (version == 1 && units.size() > stray) {
        uint16_t c = LoadLe<uint16_t>(reinterpret_cast<const uint8_t*>(units.data()) + stray);
        if (c < 26) units.erase(stray, 2);
    }
    return Utf16leToUtf8(reinterpret_cast<const uint8_t*>(units.data()), units.size());
}

// The division drops the fraction of a second, which is why FileTimeTexts can share one text per
// second. 116444736000000000 gives 11644473600 seconds and so time 0, the start of 1970 in UTC,
// shown in local time.
std::string FormatFileTime(uint64_t filetime) {
    if (filetime == 0 || filetime > uint64_t(INT64_MAX)) return "";
    time_t t = time_t(int64_t(filetime / kFileTimeTicksPerSecond) - kFileTimeEpochDelta);
    tm lt{};
    if (!localtime_r(&t, &lt)) return "";
    return FormatDateTimeText(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

void ApplyFormerPath(const std::string& path, CFileItemData& r) {
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos) {
        r.file_name = path;
        r.file_path = "";
    } else {
        r.file_name = path.substr(slash + 1);
        r.file_path = path.substr(0, slash + 1);
    }
    r.extension.clear();  // recomputed from the new name when filed
}

}  // namespace kestrel::ntfs
