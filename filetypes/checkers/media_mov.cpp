#include "filetypes/checkers/media_mov.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "filetypes/check_reader.h"
#include "filetypes/checkers/image_bytes.h"

namespace kestrel {

namespace {
// Atom types a file may begin with, in the order they are tried.
const char* const kHeadTypes[] = {"cmov", "cmvd", "dcom", "ftyp", "jp2h", "mdia", "moov",
                                  "PICT", "pnot", "skip", "stbl", "trak", "wide", "jP  "};
// Atom types the size walk passes over. "jp2c" holds a JPEG 2000 file's picture.
const char* const kWalkTypes[] = {"mdat", "cmov", "cmvd", "dcom", "free", "ftyp", "jp2h", "mdia", "moov",
                                  "PICT", "pnot", "skip", "stbl", "trak", "uuid", "wide", "jp2c"};
constexpr uint16_t kTypeOffset = 4;
constexpr uint64_t kHeadReach = 1008;  // the header check walks atoms that begin before this
constexpr uint64_t kHeadMargin = 16;
constexpr uint64_t kPnotSize = 20;
constexpr uint64_t kWideSize = 8;
constexpr uint64_t kMaxHeadMoov = 16777216;
constexpr uint64_t kMinFtyp = 20, kMaxFtyp = 256;
const char kTextMdat[] = "der.mdat\" anim=\"";  // "mdat" inside XML text, not an atom

uint64_t Be64(const ByteView& v, size_t off) {
    return v.Has(off, 8) ? (uint64_t(Be32(v, off)) << 32) | Be32(v, off + 4) : 0;
}

// Size of the atom at `at` and the smallest size its form allows (8, or 16 with a 64-bit size).
struct AtomSize {
    uint64_t size = 0;
    uint64_t minimum = 8;
};
AtomSize SizeOf(const ByteView& v, size_t at) {
    AtomSize a{Be32(v, at), 8};
    if (a.size == 1) a = {Be64(v, at + 8), 16};
    return a;
}

// The extension a major brand names, or null for a brand that does not decide it.
const char* BrandExtension(const ByteView& v, size_t at) {
    for (const char* b : {"isom", "mp41", "mp42", "mmp4", "M4B", "M4P"})
        if (v.Equals(at, b)) return "mp4";
    if (v.Equals(at, "M4A ")) return "m4p";
    if (v.Equals(at, "3gp")) return "3gp";
    if (v.Equals(at, "3g2")) return "3g2";
    if (v.Equals(at, "jp2 ")) return "jp2";
    if (v.Equals(at, "qt  ")) return "mov";
    return nullptr;
}

bool IsWalkType(const uint8_t* t) {
    return std::any_of(std::begin(kWalkTypes), std::end(kWalkTypes),
                       [t](const char* k) { return std::memcmp(t, k, 4) == 0; });
}
}  // namespace

CFileMov::CFileMov() {
    m_ext = "mov";
    m_desc = "mov/mp4/3gp/3g2/jp2";
    m_maxSize = 2199023255551ull;
    for (const char* t : kHeadTypes)
        m_signatures.push_back(
            {kTypeOffset, {reinterpret_cast<const uint8_t*>(t), reinterpret_cast<const uint8_t*>(t) + 4}});
}

bool CFileMov::CheckHead(CCheckParameter& p) {
    p.m_headLen = 4;
    p.m_headOffset = kTypeOffset;
    bool matched = false;
    for (const char* t : kHeadTypes) {
        p.m_pHead = reinterpret_cast<const uint8_t*>(t);
        if ((matched = MatchSignature(p))) break;
    }
    if (!matched || p.m_dataLen < kHeadMargin) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    const uint64_t reach = std::min<uint64_t>(p.m_dataLen - kHeadMargin, kHeadReach);
    const char* ext = nullptr;
    uint64_t end = 0;
    for (uint64_t pos = 0; pos < reach && !end;) {
        const AtomSize a = SizeOf(v, size_t(pos));
        if (a.size < a.minimum || a.size > m_maxSize) return false;
        const size_t type = size_t(pos) + 4;
        if (v.Equals(type, "pnot") || v.Equals(type, "wide")) {
            if (a.size != (v.Equals(type, "pnot") ? kPnotSize : kWideSize)) return false;
            end = pos + a.size;
        } else if (v.Equals(type, "moov")) {
            if (a.size > kMaxHeadMoov) return false;
            end = pos + a.size;
        } else if (v.Equals(type, "ftyp")) {
            if (a.size < kMinFtyp || a.size > kMaxFtyp || a.size % 4 != 0) return false;
            ext = BrandExtension(v, size_t(pos) + 8);
            if (ext) end = pos + a.size;
        } else if (v.Equals(type, "mdat")) {
            if (v.Equals(0, kTextMdat)) return false;
            end = pos + a.size;
        }
        pos += a.size;
    }
    if (!end) return false;
    p.m_calcSize = end;
    if (ext) p.m_pItem->extension = ext;
    m_bStructure = true;
    m_bLoop = true;
    return true;
}

int CFileMov::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, off = 0;
    if (!CurrentWindow(p, data, len, off)) return kCheckGiveUp;
    const uint64_t seen = off + len;
    p.m_nextOffset = seen;
    const bool last = p.m_pReader->AtEnd();
    uint64_t& pos = p.m_calcSize;
    for (;;) {
        if (pos > m_maxSize) return kCheckGiveUp;  // no file can come of it
        uint8_t h[16];
        if (pos + 8 > seen) break;
        if (!CopyFileBytes(p, pos, h, 8)) return kCheckComplete;  // unreadable: the file ends here
        ByteView a(h, sizeof h);
        uint64_t size = Be32(a, 0), minimum = 8;
        if (size == 1) {
            if (pos + 16 > seen) break;
            if (!CopyFileBytes(p, pos, h, 16)) return kCheckComplete;
            size = Be64(a, 8);
            minimum = 16;
        }
        if (size < minimum || !IsWalkType(h + 4)) return kCheckComplete;
        // A file type atom only ever opens a file: here it is the next file's beginning.
        if (pos > 0 && std::memcmp(h + 4, "ftyp", 4) == 0) return kCheckComplete;
        if (size > m_maxSize) return kCheckGiveUp;
        pos += size;
    }
    // At the area's end the file ends with the last atom read.
    return last ? kCheckComplete : kCheckContinue;
}

bool CFileMov::FinalCheck(CCheckParameter& p) {
    if (p.m_calcSize <= m_maxSize) SetFileSize(p, p.m_calcSize);
    return true;
}

}  // namespace kestrel
