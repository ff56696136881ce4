#include "filetypes/checkers/archive_zip.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "filetypes/check_data.h"
#include "filetypes/check_reader.h"
#include "filetypes/checkers/walk_reader.h"

namespace kestrel {

namespace {
const uint8_t kLocalSig[4] = {'P', 'K', 3, 4};
// A spanned archive that fits one segment keeps the spanning marker before its first local header.
const uint8_t kSpannedSig[8] = {'P', 'K', '0', '0', 'P', 'K', 3, 4};

// Record signatures after "PK".
constexpr uint16_t kCentral = 0x0201, kLocal = 0x0403, kDigitalSig = 0x0505, kEnd = 0x0605, kZip64End = 0x0606,
                   kZip64Locator = 0x0706, kDescriptor = 0x0807;

// Local file header after its signature (26 bytes).
constexpr size_t kLocalFlags = 2, kLocalMethod = 4, kLocalCsize = 14, kLocalUsize = 18, kLocalNameLen = 22,
                 kLocalExtraLen = 24, kLocalRest = 26;
// In the header check the offsets count from the signature.
constexpr size_t kHeadCsize = 18, kHeadNameLen = 26, kHeadName = 30;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kMethodDeflate = 8, kMethodDeflate64 = 9;
constexpr uint32_t kSize32Unknown = 0xFFFFFFFF;  // the real size is in the ZIP64 extra block
constexpr uint16_t kZip64ExtraId = 1;

// Central directory entry after its signature: 2 bytes skipped, then 26 and 14 (42 in all).
constexpr size_t kCentralFixed = 42, kCentralNameLen = 22, kCentralExtraLen = 24;
constexpr size_t kEndFixed = 18, kEndCommentLen = 16;  // end of central directory after its signature
constexpr size_t kZip64EndFixed = 52;                  // ZIP64 end record after its signature
constexpr size_t kZip64LocatorRest = 16;

constexpr size_t kSectorExamined = 512;  // the header check looks for OOXML folders in the sector
constexpr uint32_t kMimetypeRead = 128;  // the walk reads at most this much of a mimetype entry
constexpr uint32_t kSearchChunk = 4096;  // data-descriptor search step

bool Contains(const uint8_t* data, size_t len, std::string_view what) {
    std::string_view hay(reinterpret_cast<const char*>(data), len);
    return hay.find(what) != std::string_view::npos;
}

bool EqualsNoCase(const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The compressed size that a ZIP64 extended-information block of the extra field gives. The block
// holds the uncompressed size first when that header field is 0xFFFFFFFF too.
bool Zip64CompressedSize(const ByteView& extra, uint32_t usize32, uint64_t& csize) {
    size_t at = 0;
    while (extra.Has(at, 4)) {
        uint16_t id = extra.U16(at);
        uint16_t len = extra.U16(at + 2);
        if (id == kZip64ExtraId) {
            ByteView block = extra.Slice(at + 4, std::min<size_t>(len, extra.size() - at - 4));
            size_t off = usize32 == kSize32Unknown ? 8 : 0;
            if (!block.Has(off, 8)) return false;
            csize = block.U64(off);
            return true;
        }
        at += 4 + size_t(len);
    }
    return false;
}

bool HasZip64Block(const ByteView& extra) {
    for (size_t at = 0; extra.Has(at, 4); at += 4 + size_t(extra.U16(at + 2)))
        if (extra.U16(at) == kZip64ExtraId) return true;
    return false;
}

// Offset from `from` of the first data-descriptor signature at or after it, searched up to the
// walk's limit; false when there is none or the search is stopped.
bool FindDescriptor(WalkReader& in, const CBaseType& self, CCheckCallBack* cb, uint64_t from, uint64_t& found) {
    static const uint8_t kSig[4] = {'P', 'K', 7, 8};
    uint8_t chunk[kSearchChunk];
    uint64_t at = from;
    while (at < in.limit()) {
        if (cb) {
            cb->WaitIfPaused();
            if (cb->IsStopped()) return false;
        }
        if (DataCheckBudgetSpent(self)) return false;
        uint32_t n = uint32_t(std::min<uint64_t>(kSearchChunk, in.limit() - at));
        if (n < 4 || !in.Read(at, chunk, n)) return false;
        for (uint32_t i = 0; i + 4 <= n; ++i) {
            const void* hit = std::memchr(chunk + i, 'P', n - 3 - i);
            if (!hit) break;
            i = uint32_t(static_cast<const uint8_t*>(hit) - chunk);
            if (std::memcmp(chunk + i, kSig, 4) == 0) {
                found = at + i - from;
                return true;
            }
        }
        at += n - 3;  // a signature split between two chunks is seen in the next one
    }
    return false;
}

struct Mime {
    const char* text;
    const char* ext;
};
const Mime kMimetypes[] = {
    {"image/openraster", "ora"},
    {"application/vnd.sun.xml.calc", "sxc"},
    {"application/vnd.sun.xml.draw", "sxd"},
    {"application/vnd.sun.xml.writer", "sxw"},
    {"application/vnd.sun.xml.impress", "sxi"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.graphics", "odg"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
};

// Entry-name rules of the walk; they apply only while no extension has been found.
void ExtensionFromName(CFileZip& z, uint32_t entry, const std::string& name, uint16_t extra_len, uint64_t data_pos,
                       uint64_t data_len, WalkReader& in) {
    if (!z.m_nameExt.empty()) return;
    if (entry == 0) {
        if (name == "Home") {
            z.m_firstIsHome = true;
        } else if (name == "doc.kml") {
            z.m_nameExt = "kmz";
        } else if (name == "mimetype" && extra_len == 0) {
            uint8_t content[kMimetypeRead];
            uint32_t n = uint32_t(std::min<uint64_t>(data_len, kMimetypeRead));
            // Content past the readable area names nothing; the walk fails further on anyway.
            if (in.Read(data_pos, content, n)) z.m_nameExt = CFileZip::ExtensionFromMimetype(content, n);
        }
    } else if (entry == 1) {
        if (name == "0" && z.m_firstIsHome) z.m_nameExt = "sh3d";
    } else {
        if (name.starts_with("word/"))
            z.m_nameExt = "docx";
        else if (name.starts_with("xl/"))
            z.m_nameExt = "xlsx";
        else if (name.starts_with("ppt/"))
            z.m_nameExt = "pptx";
    }
    if (!z.m_nameExt.empty()) return;
    if (name == "QuickLook/Thumbnail.jpg")
        z.m_nameExt = "pages";
    else if (EqualsNoCase(name, "META-INF/MANIFEST.MF"))
        z.m_nameExt = "jar";
    else if (EqualsNoCase(name, "chrome.manifest"))
        z.m_nameExt = "xpi";
    else if (name == "imsmanifest.xml")
        z.m_nameExt = "notebook";
    else if (name == "xsd/MindManagerApplication.xsd")
        z.m_nameExt = "mmap";
}
}  // namespace

CFileZip::CFileZip() {
    m_ext = "zip";
    m_desc = "zip archive including OpenOffice and MSOffice 2007";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kLocalSig, kLocalSig + 4}});
    m_signatures.push_back({0, {kSpannedSig, kSpannedSig + 8}});
}

std::string CFileZip::ExtensionFromMimetype(const uint8_t* content, size_t length) {
    std::string_view text(reinterpret_cast<const char*>(content), content ? length : 0);
    for (const Mime& m : kMimetypes)
        if (text == m.text) return m.ext;
    return text.starts_with("application/x-krita") ? "kra" : "sxw";
}

bool CFileZip::CheckHead(CCheckParameter& p) {
    p.m_pHead = kLocalSig;
    p.m_headLen = 4;
    if (!MatchSignature(p)) {
        p.m_pHead = kSpannedSig;
        p.m_headLen = 8;
        if (!MatchSignature(p)) return false;
        m_bStructure = true;
        return true;
    }
    ByteView v(p.m_pData, p.m_dataLen);
    uint16_t name_len = v.U16(kHeadNameLen);
    ByteView name = v.Slice(kHeadName, name_len);
    std::string ext = "zip";
    if (name_len == 8 && name.Equals(0, "mimetype")) {
        uint32_t content_len = v.U32(kHeadCsize);
        ByteView content = v.From(kHeadName + name_len);
        ext = ExtensionFromMimetype(content.data(), std::min<size_t>(content_len, content.size()));
    } else if (name_len == 8 && name.Equals(0, "meta.xml")) {
        ext = "xmind";
    } else if (name_len == 8 && name.Equals(0, "Song.xml")) {
        ext = "xrns";
    } else if (name_len == 19 && name.Equals(0, "[Content_Types].xml")) {
        size_t n = std::min<size_t>(p.m_dataLen, kSectorExamined);
        if (Contains(p.m_pData, n, "word/"))
            ext = "docx";
        else if (Contains(p.m_pData, n, "xl/"))
            ext = "xlsx";
        else if (Contains(p.m_pData, n, "ppt/"))
            ext = "pptx";
    } else if (name_len == 4 && name.Equals(0, "Home")) {
        ext = "sh3d";
    }
    p.m_pItem->extension = ext;
    m_bStructure = true;
    return true;
}

bool CFileZip::CheckStructure(CCheckParameter& p) {
    CCheckReader* r = p.m_pReader;
    if (!r || !p.m_pItem) return false;
    m_nameExt.clear();
    m_firstIsHome = false;
    m_descriptorLen = 0;

    WalkReader in(*r);
    const uint64_t limit = in.limit();
    uint64_t pos = 0;
    uint32_t entry = 0;
    bool zip64_entry = false;  // the last local header carried a ZIP64 block: 8-byte descriptor sizes
    std::string name;
    std::vector<uint8_t> extra;
    for (;;) {
        if (p.m_pCallBack) {
            p.m_pCallBack->WaitIfPaused();
            if (p.m_pCallBack->IsStopped()) return false;
        }
        if (DataCheckBudgetSpent(*this)) return false;
        uint8_t sig[4];
        if (!in.Read(pos, sig, 4)) return false;
        if (pos == 0 && std::memcmp(sig, kSpannedSig, 4) == 0) {
            pos = 4;  // the spanning marker the header check accepted
            continue;
        }
        pos += 4;
        if (sig[0] != 'P' || sig[1] != 'K') return false;
        const uint16_t kind = uint16_t(sig[2] | (sig[3] << 8));

        if (kind == kCentral) {
            uint8_t a[26], b[14];
            if (!in.Read(pos + 2, a, 26) || !in.Read(pos + 28, b, 14)) return false;
            uint64_t len = kCentralFixed + ByteView(a, 26).U16(kCentralNameLen) +
                           ByteView(a, 26).U16(kCentralExtraLen) + ByteView(b, 14).U16(0);
            if (!Advance(pos, len, limit)) return false;
        } else if (kind == kLocal) {
            uint8_t h[kLocalRest];
            if (!in.Read(pos, h, kLocalRest)) return false;
            pos += kLocalRest;
            ByteView hv(h, kLocalRest);
            const uint16_t flags = hv.U16(kLocalFlags), method = hv.U16(kLocalMethod);
            const uint32_t csize = hv.U32(kLocalCsize), usize = hv.U32(kLocalUsize);
            const uint16_t name_len = hv.U16(kLocalNameLen), extra_len = hv.U16(kLocalExtraLen);
            name.assign(name_len, '\0');
            if (!in.Read(pos, name.data(), name_len)) return false;
            pos += name_len;
            extra.assign(extra_len, 0);
            if (!in.Read(pos, extra.data(), extra_len)) return false;
            pos += extra_len;
            ByteView ev(extra.data(), extra.size());
            zip64_entry = HasZip64Block(ev);
            uint64_t data_len = csize;
            if (csize == kSize32Unknown) Zip64CompressedSize(ev, usize, data_len);
            ExtensionFromName(*this, entry, name, extra_len, pos, data_len, in);
            ++entry;
            if (!Advance(pos, data_len, limit)) return false;
            if ((flags & kFlagDescriptor) && (method == kMethodDeflate || method == kMethodDeflate64)) {
                // Streamed entries leave their sizes to the descriptor after the data.
                uint64_t before = 0;
                m_descriptorLen = data_len;
                if (FindDescriptor(in, *this, p.m_pCallBack, pos, before)) {
                    pos += before;
                    m_descriptorLen += before;
                }
            }
        } else if (kind == kDigitalSig) {
            uint8_t s[2];
            if (!in.Read(pos, s, 2)) return false;
            if (!Advance(pos, 2 + uint64_t(ByteView(s, 2).U16(0)), limit)) return false;
        } else if (kind == kEnd) {
            uint8_t e[kEndFixed];
            if (!in.Read(pos, e, kEndFixed)) return false;
            // The comment may run to the area's end; its length is part of the size all the same.
            pos += kEndFixed + ByteView(e, kEndFixed).U16(kEndCommentLen);
            break;
        } else if (kind == kZip64End) {
            uint8_t e[kZip64EndFixed];
            if (!in.Read(pos, e, kZip64EndFixed)) return false;
            // The record size counts everything after its own 8-byte field.
            if (!Advance(pos, 8, limit) || !Advance(pos, ByteView(e, kZip64EndFixed).U64(0), limit)) return false;
        } else if (kind == kZip64Locator) {
            uint8_t l[kZip64LocatorRest];
            if (!in.Read(pos, l, kZip64LocatorRest)) return false;
            pos += kZip64LocatorRest;
        } else if (kind == kDescriptor) {
            // crc, then compressed and uncompressed size: 4 bytes each, or 8 after a ZIP64 entry.
            uint8_t d[20];
            bool wide_read = in.Read(pos, d, 20);
            if (!wide_read && !in.Read(pos, d, 12)) return false;
            ByteView dv(d, wide_read ? 20 : 12);
            bool fits64 = wide_read && dv.U64(4) == m_descriptorLen;
            bool fits32 = dv.U32(4) == m_descriptorLen;
            uint64_t len = 0;
            if (zip64_entry)
                len = fits64 ? 20 : fits32 ? 12 : 0;
            else
                len = fits32 ? 12 : fits64 ? 20 : 0;
            if (len == 0) return false;
            pos += len;
        } else {
            return false;
        }
    }

    if (!m_nameExt.empty()) p.m_pItem->extension = m_nameExt;
    return SetFileSize(p, pos);
}

}  // namespace kestrel
