/*
 * Names a TIFF-based file by its tags and camera maker, and estimates its size from its
 * directories, since the format states no total length. CheckHead classifies from at most 1024
 * bytes; CheckStructure classifies again from up to 8192 bytes obtained through the reader, then
 * runs EstimateSize. The estimate is a recursive walk that keeps the highest end offset among the
 * directories and data it follows. BeginCursor has to come before that walk, because its reads go
 * through the reader's cursor.
 */
#include "filetypes/checkers/image_tiff.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "filetypes/check_reader.h"
#include "filetypes/checkers/image_bytes.h"

namespace kestrel {

namespace {
const uint8_t kSigBig[4] = {'M', 'M', 0x00, 0x2A};
const uint8_t kSigLittle[4] = {'I', 'I', 0x2A, 0x00};

constexpr size_t kHeadExamined = 1024;     // header check: bytes of the sector data examined
constexpr uint32_t kStructureRead = 8192;  // structure check: bytes read per directory
constexpr size_t kMakeSlack = 20;          // a Make text needs this many bytes after it in view
// Depth counts nesting through sub-directories; the chain limit counts next links at one level and
// starts again at 0 in each sub-directory.
constexpr int kMaxDepth = 4;
constexpr int kMaxChain = 16;
constexpr uint32_t kMaxSubDirs = 32;
constexpr uint32_t kMaxStrips = 2048;
// Sub-directory fan-out (32 per level, 5 levels, chains of 17) could otherwise make a hostile file
// cost millions of reads; real files have a few dozen directories.
constexpr int kMaxDirectories = 256;
constexpr uint64_t kTifLimit = 1073741824;

enum : uint16_t {
    kTagStripOffsets = 273,
    kTagStripByteCounts = 279,
    kTagTileOffsets = 324,
    kTagTileByteCounts = 325,
    kTagSubIfds = 330,
    kTagJpegOffset = 513,
    kTagJpegLength = 514,
    kTagMake = 271,
    kTagKodakIfd = 33424,
    kTagExifIfd = 34665,
    kTagImageOffset = 48320,
    kTagImageByteCount = 48321,
    kTagAlphaOffset = 48322,
    kTagAlphaByteCount = 48323,
    kTagDngVersion = 50706,
};

// Directory entries lying wholly inside the view.
struct Ifd {
    // Borrowed, so the view must outlive every Ifd opened on it.
    const OrderedView* o = nullptr;
    size_t off = 0;
    // May be larger than what the view holds, so callers test Has(i) before reading an entry.
    uint32_t count = 0;  // stated entry count
    bool ok = false;
    // Entries of 12 bytes follow a 2-byte count: in a directory at 8, entry 0 is at 10 and entry 1
    // at 22.
    size_t Entry(uint32_t i) const { return off + 2 + 12 * size_t(i); }
    bool Has(uint32_t i) const { return o->v.Has(Entry(i), 12); }
    // The link to the next directory follows the last stated entry. A link outside the view reads
    // as 0, the same as the end of the chain.
    uint32_t Next() const { return o->v.Has(Entry(count), 4) ? o->U32(Entry(count)) : 0; }
};

// Offsets up to 7 fall inside the file header and leave ok false. This also turns a next link of 0
// into "no directory".
Ifd OpenIfd(const OrderedView& o, uint64_t off) {
    Ifd d;
    d.o = &o;
    if (off <= 7 || !o.v.Has(size_t(off), 2)) return d;
    d.off = size_t(off);
    d.count = o.U16(d.off);
    d.ok = true;
    return d;
}

// Position of the entry with this tag, or 0.
size_t FindTag(const Ifd& d, uint16_t tag) {
    // Returning 0 for "not found" is unambiguous, because a directory starts at 8 or later and its
    // entries at 10 or later.
    if (!d.ok) return 0;
    for (uint32_t i = 0; i < d.count && d.Has(i); ++i)
        if (d.o->U16(d.Entry(i)) == tag) return d.Entry(i);
    return 0;
}

// The first directory, the EXIF directory named there, and the second directory, in that order.
std::vector<Ifd> HeaderDirectories(const OrderedView& o) {
    std::vector<Ifd> dirs;
    Ifd first = OpenIfd(o, o.U32(4));
    if (!first.ok) return dirs;
    dirs.push_back(first);
    if (size_t e = FindTag(first, kTagExifIfd)) {
        Ifd exif = OpenIfd(o, o.U32(e + 8));
        if (exif.ok) dirs.push_back(exif);
    }
    Ifd second = OpenIfd(o, first.Next());
    if (second.ok) dirs.push_back(second);
    return dirs;
}

// Where the first usable Make text lies, or 0.
size_t FindMake(const OrderedView& o, const std::vector<Ifd>& dirs) {
    for (const Ifd& d : dirs) {
        size_t e = FindTag(d, kTagMake);
        if (!e) continue;
        uint32_t count = o.U32(e + 4);
        // A text of up to 4 bytes is stored in the entry itself; a longer one, such as "SONY" with
        // its zero, lies at the offset given there.
        uint64_t pos = count <= 4 ? e + 8 : o.U32(e + 8);
        // A directory whose text is out of view is passed over, and the next one gets its chance.
        if (pos + kMakeSlack <= o.v.size()) return size_t(pos);
    }
    return 0;
}

// Bytes per value of a field type. Types not listed count as one byte, so an unknown type still
// gives a length instead of ending the walk.
uint64_t TypeWidth(uint16_t type) {
    switch (type) {
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11:
        case 13: return 4;
        case 5:
        case 10:
        case 12:
        case 16:
        case 17:
        case 18: return 8;
        default: return 1;
    }
}

// State of one size estimate, shared by all levels of the recursion.
struct Walk {
    CCheckReader& r;
    bool big;
    bool arw;
    CCheckCallBack* cb;
    // Counts directories over the whole walk, not per branch, which is what bounds the total
    // number of reads.
    int visits = 0;

    // Cursor read at a file offset; the view holds what arrived.
    ByteView Read(uint64_t off, std::vector<uint8_t>& buf, uint32_t len) {
        // The caller owns buf because the returned view points into it; reusing buf invalidates
        // the earlier view.
        buf.assign(len, 0);
        r.m_cursor = int64_t(std::min<uint64_t>(off, uint64_t(INT64_MAX)));
        uint32_t n = r.ReadAt(buf.data(), len);
        return ByteView(buf.data(), n);
    }
    // The caller must cap n, which sizes both the buffer and the result. Type 3 is read as 2-byte
    // values and any other type as 4-byte ones.
    std::vector<uint32_t> ReadArray(uint64_t off, uint32_t n, uint16_t type) {
        std::vector<uint8_t> buf;
        uint32_t w = type == 3 ? 2 : 4;
        OrderedView o{Read(off, buf, n * w), big};
        std::vector<uint32_t> out(n, 0);
        for (uint32_t i = 0; i < n; ++i) out[i] = w == 2 ? o.U16(i * 2) : o.U32(i * 4);
        return out;
    }
    bool Estimate(uint64_t off, int depth, int index, uint64_t& result);
};

// The flag tells a tag whose value is 0 from a tag that is absent.
struct Remembered {
    bool set = false;
    uint32_t value = 0;
};
// Notes where an array lies without reading it, since the offsets and their byte counts come from
// separate entries.
struct ArrayRef {
    bool set = false;
    uint32_t at = 0, count = 0;
    uint16_t type = 0;
};

// Gives the furthest end reached from the directory at off, writing result only on success.
// Sub-directories raise depth and next links raise index, so directories that point back at each
// other run into the limits instead of recursing without end.
bool Walk::Estimate(uint64_t off, int depth, int index, uint64_t& result) {
    if (depth > kMaxDepth || index > kMaxChain || off <= 7) return false;
    if (++visits > kMaxDirectories) return false;
    if (cb && cb->IsStopped()) return false;
    std::vector<uint8_t> buf;
    OrderedView o{Read(off, buf, kStructureRead), big};
    if (o.v.size() <= 1) return false;
    // The count is cut to the entries that were read: a full 8192-byte read holds (8192 - 2) / 12
    // = 682.
    uint32_t count = std::min<uint32_t>(o.U16(0), uint32_t((o.v.size() - 2) / 12));
    if (count == 0) return false;

    // The directory itself belongs to the file: writers often put it after the image data.
    uint64_t res = off + 2 + 12 * uint64_t(count) + 4;
    Remembered single[10];  // offset and byte-count tags, by slot()
    // Each offset tag has an even slot and its byte count the odd slot after it, which is the
    // pairing used after the loop.
    auto slot = [](uint16_t tag) -> int {
        switch (tag) {
            case kTagStripOffsets: return 0;
            case kTagStripByteCounts: return 1;
            case kTagTileOffsets: return 2;
            case kTagTileByteCounts: return 3;
            case kTagJpegOffset: return 4;
            case kTagJpegLength: return 5;
            case kTagImageOffset: return 6;
            case kTagImageByteCount: return 7;
            case kTagAlphaOffset: return 8;
            case kTagAlphaByteCount: return 9;
            default: return -1;
        }
    };
    ArrayRef strips, strip_counts, tiles, tile_counts;

    for (uint32_t i = 0; i < count; ++i) {
        size_t e = 2 + 12 * size_t(i);
        uint16_t tag = o.U16(e);
        uint16_t type = o.U16(e + 2);
        uint32_t n = o.U32(e + 4);
        uint32_t value = o.U32(e + 8);
        // Values of up to 4 bytes sit in the entry. Longer ones lie at the offset in value and
        // extend the file: three 2-byte values at 1000 end at 1006.
        uint64_t length = TypeWidth(type) * n;
        if (length > 4) {
            uint64_t end = uint64_t(value) + length;
            if (end == 0) return false;
            res = std::max(res, end);
        }
        if (n == 1) {
            // A short value sits in the first two bytes of the field, whichever the byte order.
            uint32_t v = (type == 3 || type == 8) ? o.U16(e + 8) : value;
            int s = slot(tag);
            if (s >= 0) {
                single[s].set = true;
                single[s].value = v;
            } else if (tag == kTagSubIfds && arw) {
                // For arw the offset only raises the estimate to that position; no directory is
                // walked there.
                res = std::max<uint64_t>(res, v);
            } else if (tag == kTagSubIfds || tag == kTagKodakIfd || tag == kTagExifIfd) {
                uint64_t sub = 0;
                // A sub-directory that fails makes the whole estimate fail, unlike a broken next
                // link, which is tolerated below.
                if (!Estimate(v, depth + 1, 0, sub)) return false;
                res = std::max(res, sub);
            }
        } else if (n > 1) {
            ArrayRef a{true, value, n, type};
            if (tag == kTagStripOffsets)
                strips = a;
            else if (tag == kTagStripByteCounts)
                strip_counts = a;
            else if (tag == kTagTileOffsets)
                tiles = a;
            else if (tag == kTagTileByteCounts)
                tile_counts = a;
            else if ((tag == kTagSubIfds || tag == kTagKodakIfd || tag == kTagExifIfd) && type == 4) {
                // The array holds file offsets of sub-directories, of which the first 32 at most
                // are followed.
                for (uint32_t sub_off : ReadArray(value, std::min(n, kMaxSubDirs), type)) {
                    uint64_t sub = 0;
                    if (!Estimate(sub_off, depth + 1, 0, sub)) return false;
                    res = std::max(res, sub);
                }
            }
        }
    }

    // Raises the estimate to offset plus byte count when both tags were present. The sum is
    // 64-bit, so two large values cannot wrap. Strips and tiles treat an offset of 0xFFFFFFFF as
    // unset.
    auto pair = [&](int a, int b, bool skip_unset_marker) {
        if (!single[a].set || !single[b].set) return;
        if (skip_unset_marker && single[a].value == 0xFFFFFFFFu) return;
        res = std::max(res, uint64_t(single[a].value) + single[b].value);
    };
    pair(0, 1, true);
    pair(2, 3, true);
    pair(4, 5, false);
    pair(6, 7, false);
    pair(8, 9, false);
    // Strips and tiles given as arrays are matched by index: an offset of 5000 with a count of 300
    // reaches 5300. Arrays that differ in length or are not 4-byte values are left out.
    for (auto [offs, lens] : {std::pair{strips, strip_counts}, std::pair{tiles, tile_counts}}) {
        if (!offs.set || !lens.set || offs.count != lens.count || offs.type != 4 || lens.type != 4) continue;
        uint32_t n = std::min(offs.count, kMaxStrips);
        std::vector<uint32_t> a = ReadArray(offs.at, n, 4), b = ReadArray(lens.at, n, 4);
        for (uint32_t i = 0; i < n; ++i) res = std::max(res, uint64_t(a[i]) + b[i]);
    }

    // Uses the capped count, so the link is looked for right after the last entry examined.
    uint32_t next = o.v.Has(2 + 12 * size_t(count), 4) ? o.U32(2 + 12 * size_t(count)) : 0;
    if (next != 0) {
        uint64_t more = 0;
        // A later directory that cannot be walked is ignored, keeping the size already found from
        // this one.
        if (Estimate(next, depth, index + 1, more)) res = std::max(res, more);
    }
    result = res;
    return true;
}
}  // namespace

CFileTiff::CFileTiff() {
    m_ext = "tif";
    m_desc = "Tag Image File Format and some raw file formats (pef/nef/dcr/sr2/cr2)";
    m_maxSize = 104857600;
    m_signatures.push_back({0, {kSigBig, kSigBig + 4}});
    m_signatures.push_back({0, {kSigLittle, kSigLittle + 4}});
}

// Chooses the extension from byte order, tags and Make text. CheckHead and CheckStructure both
// call it, and the result can differ because the second passes a longer view.
std::string CFileTiff::ClassifyHeader(const ByteView& head) {
    OrderedView o{head, head.Equals(0, "MM")};
    std::vector<Ifd> dirs = HeaderDirectories(o);
    size_t make = FindMake(o, dirs);
    // A make of 0 means no text was found. Counting the terminating zero in n demands an exact
    // match; leaving it out accepts any text with that beginning.
    auto make_is = [&](const char* text, size_t n) {
        return make && head.Has(make, n) && std::memcmp(head.data() + make, text, n) == 0;
    };
    if (o.big) {
        if (make_is("PENTAX Corporation ", 19) || make_is("PENTAX             ", 19)) return "pef";
        if (make_is("NIKON CORPORATION", 17)) return "nef";
        if (make_is("Kodak", 6)) return "dcr";  // with its terminating zero
        return "tif";
    }
    if (head.Equals(8, "CR") && head.U8(10) == 2) return "cr2";
    // Tested before the Make, so a DNG with a Sony Make text is still named dng.
    for (const Ifd& d : dirs)
        if (FindTag(d, kTagDngVersion)) return "dng";
    if (make_is("SONY", 5)) return "sr2";  // exactly "SONY"
    if (make_is("SONY ", 5)) return "arw";
    return "tif";
}

// Each call builds a new Walk, so the directory count starts from 0.
bool CFileTiff::EstimateSize(CCheckReader& reader, bool big_endian, bool arw, uint32_t first_ifd,
                             CCheckCallBack* callback, uint64_t& size) {
    Walk w{reader, big_endian, arw, callback};
    return w.Estimate(first_ifd, 0, 0, size);
}

bool CFileTiff::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSigBig;
    p.m_headLen = 4;
    if (!MatchSignature(p)) {
        p.m_pHead = kSigLittle;
        if (!MatchSignature(p)) return false;
    }
    ByteView head(p.m_pData, std::min<size_t>(p.m_dataLen, kHeadExamined));
    OrderedView o{head, head.Equals(0, "MM")};
    // The first directory cannot overlap the 8-byte file header.
    if (o.U32(4) <= 7) return false;
    p.m_pItem->extension = ClassifyHeader(head);
    m_bStructure = true;
    return true;
}

bool CFileTiff::CheckStructure(CCheckParameter& p) {
    CCheckReader* r = p.m_pReader;
    CFileItemData* item = p.m_pItem;
    if (!r || !item) return false;
    r->BeginCursor(item->file_pos, m_maxSize);
    std::vector<uint8_t> buf(kStructureRead);
    uint32_t n = r->ReadAt(buf.data(), kStructureRead);
    if (n < 8) return false;
    ByteView head(buf.data(), n);
    bool big = head.Equals(0, "MM");
    // The larger view may reach a Make text the header check could not see.
    std::string ext = ClassifyHeader(head);
    // Replaces the name from CheckHead, and the estimate below depends on it because arw changes
    // how sub-directories are handled.
    item->extension = ext;
    uint64_t estimate = 0;
    OrderedView o{head, big};
    if (!EstimateSize(*r, big, ext == "arw", o.U32(4), p.m_pCallBack, estimate) || estimate == 0) return false;
    static const char* const kRaw[] = {"cr2", "dcr", "nef", "orf", "pef", "sr2", "wdp"};
    // The listed raw formats pass with any nonzero estimate, while a plain tif must also stay
    // below kTifLimit.
    bool accepted =
        std::find(std::begin(kRaw), std::end(kRaw), ext) != std::end(kRaw) || (ext == "tif" && estimate < kTifLimit);
    if (!accepted) return false;
    return SetFileSize(p, estimate);
}

}  // namespace kestrel
