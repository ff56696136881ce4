#include "filetypes/checkers/doc_compound.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "filetypes/check_reader.h"

namespace kestrel {

namespace {

const uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Header layout (all little-endian).
constexpr size_t kHeaderBytes = 512;
constexpr size_t kOffMajorVersion = 26;  // u16: 3 or 4
constexpr size_t kOffByteOrder = 28;     // u16: 0xFFFE
constexpr size_t kOffSectorShift = 30;   // u16: 9 (version 3) or 12 (version 4)
constexpr size_t kOffMiniShift = 32;     // u16: 6
constexpr size_t kOffReserved16 = 34;    // u16: 0
constexpr size_t kOffReserved32 = 36;    // u32: 0
constexpr size_t kOffDirSectors = 40;    // u32: 0 in version 3
constexpr size_t kOffFatSectors = 44;    // u32
constexpr size_t kOffFirstDir = 48;      // u32
constexpr size_t kOffMiniCutoff = 56;    // u32
constexpr size_t kOffFirstDifat = 68;    // u32
constexpr size_t kOffDifatSectors = 72;  // u32
constexpr size_t kOffDifat = 76;         // 109 x u32: the first FAT sector numbers
constexpr uint32_t kHeaderDifatEntries = 109;
// More DIFAT sectors than this are not believed: they would describe files far beyond any
// document this checker is meant for, and each one costs a read.
constexpr uint32_t kMaxDifatSectors = 50;

// Directory entry layout.
constexpr size_t kEntryBytes = 128;
constexpr size_t kEntryNameLen = 64;       // u16: name length in bytes with its terminating zero
constexpr size_t kEntryType = 66;          // u8: 0 unused
constexpr size_t kEntryStart = 116;        // u32
constexpr size_t kEntrySize = 120;         // u32
constexpr int kNamedEntriesPerSector = 4;  // naming looks at this many entries of each sector

// Special sector numbers.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;

// Bytes of one window kept in front of the next by the content search, so a name that straddles
// two windows is still seen (longer than the longest content name).
constexpr size_t kContentOverlap = 64;

struct CfbHeader {
    uint32_t sectorSize = 0;
    uint32_t fatSectors = 0;
    uint32_t difatSectors = 0;
    uint32_t firstDir = 0;
    uint32_t firstDifat = 0;
    uint32_t miniCutoff = 0;
};

std::optional<CfbHeader> ParseHeader(const ByteView& v) {
    if (!v.Has(0, kHeaderBytes) || std::memcmp(v.data(), kSig, sizeof kSig) != 0) return std::nullopt;
    const uint16_t version = v.U16(kOffMajorVersion);
    if (v.U16(kOffByteOrder) != 0xFFFE || (version != 3 && version != 4)) return std::nullopt;
    if (v.U16(kOffReserved16) != 0 || v.U32(kOffReserved32) != 0) return std::nullopt;
    if (v.U16(kOffMiniShift) != 6) return std::nullopt;
    const uint16_t shift = v.U16(kOffSectorShift);
    if (shift != (version == 3 ? 9 : 12)) return std::nullopt;
    const uint32_t dir_sectors = v.U32(kOffDirSectors);
    if ((version == 3) != (dir_sectors == 0)) return std::nullopt;
    CfbHeader h;
    h.sectorSize = 1u << shift;
    h.fatSectors = v.U32(kOffFatSectors);
    h.difatSectors = v.U32(kOffDifatSectors);
    if (h.fatSectors == 0 || h.difatSectors > kMaxDifatSectors) return std::nullopt;
    if (uint64_t(h.fatSectors) > uint64_t(h.difatSectors) * (h.sectorSize - 1) + kHeaderDifatEntries)
        return std::nullopt;
    h.firstDir = v.U32(kOffFirstDir);
    h.firstDifat = v.U32(kOffFirstDifat);
    h.miniCutoff = v.U32(kOffMiniCutoff);
    return h;
}

// Sector n of a file whose bytes begin at `file`: the sector after the header block.
ByteView SectorIn(const ByteView& file, uint32_t n, uint32_t sector_size) {
    uint64_t at = (uint64_t(n) + 1) * sector_size;
    if (at > file.size()) return {};
    return file.Slice(size_t(at), sector_size);
}

// Whether the UTF-16 entry name begins with the ASCII text.
bool NameStarts(const ByteView& entry, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (entry.U16(2 * i) != uint8_t(text[i])) return false;
    return true;
}

struct DirectoryName {
    uint16_t length;
    const char* name;
    const char* ext;
};
const DirectoryName kDirectoryNames[] = {
    {12, "Scene", "max"},
    {12, "Licom", "amb"},
    {18, "Workbook", "xls"},
    {18, "CONTENTS", "wps"},
    {20, "PageMaker", "p65"},
    {22, "JNBVersion", "jnb"},
    {24, "ImagesStore", "albm"},
    {28, "WksSSWorkBook", "xlr"},
    {28, "VisioDocument", "vsd"},
    {28, "swXmlContents", "sldprt"},
    {34, "StarCalcDocument", "sdc"},
    {36, "StarDrawDocument3", "sda"},
    {38, "NativeContent_MAIN", "qpw"},
    {38, "StarWriterDocument", "sdw"},
    {40, "PowerPoint Document", "ppt"},
    {40, "__nameid_version1.0", "msg"},
    {46, "ISolidWorksInformation", "sldprt"},
    // Entries of 56 bytes (the document summary stream) name nothing.
};

// The name one directory entry gives, knowing the entries before it; "" for none.
const char* EntryName(const ByteView& entry, int index, bool second_starts_1) {
    const uint16_t length = entry.U16(kEntryNameLen);
    for (const DirectoryName& d : kDirectoryNames)
        if (length == d.length && NameStarts(entry, d.name)) return d.ext;
    if (index == 1 && NameStarts(entry, "Dgn")) return "dgn";
    if (index == 2 && second_starts_1 && (NameStarts(entry, "2") || (length == 16 && NameStarts(entry, "Catalog"))))
        return "db";
    return nullptr;
}

// The name the directory gives, reading only sectors that lie in `file` and following the chain
// only through the first FAT sector; "" when none is found.
std::string NameFromDirectory(const ByteView& file, const CfbHeader& h) {
    if (file.size() < kHeaderBytes) return "";
    const uint32_t ss = h.sectorSize;
    const ByteView fat = SectorIn(file, file.U32(kOffDifat), ss);
    const uint32_t fat_entries = uint32_t(fat.size() / 4);
    int index = 0;
    bool second_starts_1 = false;
    uint32_t dir = h.firstDir;
    // Each step moves through an entry of the one FAT sector, so this many steps cover any chain
    // it can describe; a cycle ends here too.
    for (uint32_t step = 0; step <= fat_entries; ++step) {
        const ByteView sector = SectorIn(file, dir, ss);
        if (sector.empty()) break;
        for (int k = 0; k < kNamedEntriesPerSector; ++k) {
            const ByteView entry = sector.Slice(size_t(k) * kEntryBytes, kEntryBytes);
            if (entry.empty() || entry.U8(kEntryType) == 0) break;
            if (const char* ext = EntryName(entry, index, second_starts_1)) return ext;
            if (index == 1) second_starts_1 = NameStarts(entry, "1");
            ++index;
        }
        if (dir >= fat_entries) break;
        dir = fat.U32(size_t(dir) * 4);
    }
    return "";
}

std::string Utf16z(std::string_view ascii) {
    std::string s;
    for (char c : ascii) {
        s.push_back(c);
        s.push_back('\0');
    }
    s.append(2, '\0');
    return s;
}

struct ContentName {
    std::string pattern;
    const char* ext;
};
const std::vector<ContentName>& ContentNames() {
    static const std::vector<ContentName> names = {
        {"Microsoft Word", "doc"},
        {"Microsoft Office Word", "doc"},
        {"Microsoft PowerPoint", "ppt"},
        {Utf16z("PowerPoint Document"), "ppt"},
        {"Microsoft Excel", "xls"},
        {"WordDocument", "doc"},
        {"Power", "ppt"},
        {"Worksheet", "xls"},
        {"Book", "xls"},
        {"Workbook", "xls"},
        {"Calc", "xls"},
        {Utf16z("Workbook"), "xls"},
        {Utf16z("Worksheet"), "xls"},
        {"StarDraw", "sda"},
        {"StarCalc", "sdc"},
        {"StarImpress", "sdd"},
        {"AccessObjSiteData", "mdb"},
        {"Visio", "vsd"},
        {"SfxDocument", "sdw"},
        {"CPicPage", "fla"},
        {"Microsoft Publisher", "pub"},
        {"Microsoft Works Database", "wdb"},
        {"MSWorksDBDoc", "wdb"},
        {"MetaStock", "mws"},
    };
    return names;
}

// The first content name (in table order) that occurs in the bytes, or null.
const char* NameFromContent(const uint8_t* data, size_t len) {
    if (!data || len == 0) return nullptr;
    std::string_view hay(reinterpret_cast<const char*>(data), len);
    for (const ContentName& c : ContentNames())
        if (hay.find(c.pattern) != std::string_view::npos) return c.ext;
    return nullptr;
}

// Sectors of the candidate: from the first window when they lie in it, else read from the disk
// through the reader's cursor (whose state is put back after each read).
class SectorSource {
public:
    SectorSource(const CCheckParameter& p, const ByteView& window, uint32_t sector_size, uint64_t max_size)
        : m_p(p), m_window(window), m_ss(sector_size), m_maxSize(max_size), m_buf(sector_size) {}

    // The sector's bytes, valid until the next call; empty when it cannot be read whole.
    ByteView Read(uint32_t n) {
        ByteView in = SectorIn(m_window, n, m_ss);
        if (!in.empty()) return in;
        CCheckReader* r = m_p.m_pReader;
        if (!r || !m_p.m_pItem) return {};
        const int64_t base = r->m_base, cursor = r->m_cursor, limit = r->m_limit;
        r->BeginCursor(m_p.m_pItem->file_pos, m_maxSize);
        r->m_cursor = int64_t((uint64_t(n) + 1) * m_ss);
        uint32_t got = r->ReadAt(m_buf.data(), m_ss);
        r->m_base = base;
        r->m_cursor = cursor;
        r->m_limit = limit;
        return got == m_ss ? ByteView(m_buf.data(), m_ss) : ByteView();
    }

private:
    const CCheckParameter& m_p;
    ByteView m_window;
    uint32_t m_ss;
    uint64_t m_maxSize;
    std::vector<uint8_t> m_buf;
};

bool Stopped(const CCheckParameter& p) { return p.m_pCallBack && p.m_pCallBack->IsStopped(); }

// The FAT sector numbers: the header's 109, then those of the DIFAT chain. False when the chain
// breaks before `fatSectors` numbers are known.
bool FatSectorList(const ByteView& window, const CfbHeader& h, SectorSource& src, std::vector<uint32_t>& out) {
    out.clear();
    for (uint32_t i = 0; i < kHeaderDifatEntries && out.size() < h.fatSectors; ++i)
        out.push_back(window.U32(kOffDifat + 4 * size_t(i)));
    const uint32_t per_sector = h.sectorSize / 4 - 1;  // the last entry names the next DIFAT sector
    uint32_t difat = h.firstDifat;
    for (uint32_t d = 0; d < h.difatSectors && out.size() < h.fatSectors; ++d) {
        if (difat >= kMaxRegularSector) return false;
        const ByteView s = src.Read(difat);
        if (s.empty()) return false;
        for (uint32_t j = 0; j < per_sector && out.size() < h.fatSectors; ++j) out.push_back(s.U32(4 * size_t(j)));
        difat = s.U32(4 * size_t(per_sector));
    }
    return out.size() == h.fatSectors;
}

// Reads FAT entries one sector at a time, keeping the last sector read.
class FatReader {
public:
    FatReader(const std::vector<uint32_t>& sectors, uint32_t sector_size, SectorSource& src)
        : m_sectors(sectors), m_perSector(sector_size / 4), m_src(src) {}
    std::optional<uint32_t> Entry(uint64_t index) {
        uint64_t fi = index / m_perSector;
        if (fi >= m_sectors.size() || m_sectors[fi] >= kMaxRegularSector) return std::nullopt;
        if (fi != m_loaded) {
            m_copy.clear();
            ByteView s = m_src.Read(m_sectors[fi]);
            if (s.empty()) return std::nullopt;
            m_copy.assign(s.data(), s.data() + s.size());
            m_loaded = fi;
        }
        return ByteView(m_copy.data(), m_copy.size()).U32(size_t(index % m_perSector) * 4);
    }

private:
    const std::vector<uint32_t>& m_sectors;
    uint32_t m_perSector;
    SectorSource& m_src;
    uint64_t m_loaded = UINT64_MAX;
    std::vector<uint8_t> m_copy;
};

// The file's length from its FAT: the header block plus every sector up to the last one in use.
// Sets `last_used` to that sector's number (entry 0 always counts).
bool LengthFromFat(const CCheckParameter& p, const CfbHeader& h, const std::vector<uint32_t>& fat_sectors,
                   SectorSource& src, uint64_t& length, uint64_t& last_used) {
    const uint32_t per_sector = h.sectorSize / 4;
    last_used = 0;
    for (size_t fi = 0; fi < fat_sectors.size(); ++fi) {
        if ((fi & 255) == 255 && Stopped(p)) return false;
        if (fat_sectors[fi] >= kMaxRegularSector) return false;
        const ByteView s = src.Read(fat_sectors[fi]);
        if (s.empty()) return false;
        for (uint32_t j = per_sector; j-- > 0;) {
            if (s.U32(4 * size_t(j)) != kFreeSector) {
                last_used = std::max<uint64_t>(last_used, uint64_t(fi) * per_sector + j);
                break;
            }
        }
    }
    length = (last_used + 2) * h.sectorSize;
    return true;
}

// Walks the directory chain and checks every entry's stream against the file's size. False on a
// chain that leaves the file, loops, or cannot be read, and on an entry that cannot fit.
bool DirectoryIsSound(const CCheckParameter& p, const CfbHeader& h, uint64_t fat_entries, uint64_t length,
                      uint64_t last_used, SectorSource& src, FatReader& fat) {
    const uint64_t file_sectors = last_used + 1;
    std::vector<bool> seen(size_t(file_sectors), false);
    uint32_t s = h.firstDir;
    if (s == kEndOfChain) return false;  // a compound file always has its root entry
    for (uint64_t steps = 0; s != kEndOfChain; ++steps) {
        // Sectors past the last one in use would lie beyond the length found.
        if (s >= fat_entries || s >= file_sectors || seen[s]) return false;
        if ((steps & 255) == 255 && Stopped(p)) return false;
        seen[s] = true;
        const ByteView dir = src.Read(s);
        if (dir.empty()) return false;
        for (size_t k = 0; k + kEntryBytes <= dir.size(); k += kEntryBytes) {
            const ByteView e = dir.Slice(k, kEntryBytes);
            if (e.U8(kEntryType) == 0) break;
            const uint32_t start = e.U32(kEntryStart), size = e.U32(kEntrySize);
            if (start == 0 || size == 0) continue;
            if (size > length) return false;
            if (size >= h.miniCutoff && start > fat_entries) return false;
        }
        std::optional<uint32_t> next = fat.Entry(s);
        if (!next) return false;
        s = *next;
    }
    return true;
}

}  // namespace

CFileDoc::CFileDoc() {
    m_ext = "doc";
    m_desc = "Microsoft Office Document (doc/xls/ppt/vsd/...), 3ds Max, MetaStock, Wilcom ES";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kSig, kSig + 8}});
}

bool CFileDoc::CheckHead(CCheckParameter& p) {
    m_bGeneric = m_bDeferName = false;
    m_fileLength = 0;
    p.m_pHead = kSig;
    p.m_headLen = 8;
    if (!MatchSignature(p)) return false;
    if (!ParseHeader(ByteView(p.m_pData, p.m_dataLen))) return false;
    m_bStructure = true;
    m_bLoop = true;
    return true;
}

int CFileDoc::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, file_off = 0;
    if (!CurrentWindow(p, data, len, file_off) || file_off != 0) return kCheckGiveUp;
    p.m_nextOffset = file_off + len;
    const ByteView window(data, size_t(len));
    const std::optional<CfbHeader> h = ParseHeader(window);
    if (!h) return kCheckGiveUp;

    const std::string name = NameFromDirectory(window, *h);
    m_bGeneric = name.empty();
    if (!name.empty()) p.m_pItem->extension = name;

    SectorSource src(p, window, h->sectorSize, m_maxSize);
    std::vector<uint32_t> fat_sectors;
    if (!FatSectorList(window, *h, src, fat_sectors)) return kCheckGiveUp;
    uint64_t length = 0, last_used = 0;
    if (!LengthFromFat(p, *h, fat_sectors, src, length, last_used)) return kCheckGiveUp;
    if (length > m_maxSize) return kCheckGiveUp;
    const uint64_t fat_entries = uint64_t(h->fatSectors) * (h->sectorSize / 4);
    FatReader fat(fat_sectors, h->sectorSize, src);
    if (!DirectoryIsSound(p, *h, fat_entries, length, last_used, src, fat)) return kCheckGiveUp;

    if (!SetFileSize(p, length)) return kCheckGiveUp;
    m_fileLength = length;
    if (m_bGeneric && length > kHeaderBytes) {
        if (length <= len) {
            if (const char* ext = NameFromContent(data, size_t(length))) p.m_pItem->extension = ext;
        } else {
            m_bDeferName = true;
        }
    }
    return kCheckComplete;
}

bool CFileDoc::FinalCheck(CCheckParameter& p) {
    if (!m_bDeferName) return true;
    m_bDeferName = false;
    CCheckReader* r = p.m_pReader;
    if (!r || !p.m_pItem || !r->SeekRead(p.m_pItem->file_pos)) return true;
    std::vector<uint8_t> buf;
    buf.reserve(kContentOverlap + r->m_windowLen);
    for (;;) {
        if (p.m_pCallBack) {
            p.m_pCallBack->WaitIfPaused();
            if (p.m_pCallBack->IsStopped()) return true;
        }
        const uint8_t* data = nullptr;
        uint64_t len = 0, file_off = 0;
        if (!CurrentWindow(p, data, len, file_off) || file_off >= m_fileLength) return true;
        const size_t use = size_t(std::min<uint64_t>(len, m_fileLength - file_off));
        // Keep the end of the previous window in front, so a name across the boundary is found.
        const size_t keep = std::min(buf.size(), kContentOverlap);
        buf.erase(buf.begin(), buf.end() - ptrdiff_t(keep));
        buf.insert(buf.end(), data, data + use);
        if (const char* ext = NameFromContent(buf.data(), buf.size())) {
            p.m_pItem->extension = ext;
            return true;
        }
        if (file_off + use >= m_fileLength || r->AtEnd()) return true;
        r->ReadNext();
    }
}

std::string CompoundDocumentType(const uint8_t* data, size_t len) {
    const ByteView v(data, data ? len : 0);
    const std::optional<CfbHeader> h = ParseHeader(v);
    if (!h) return "";
    std::string name = NameFromDirectory(v, *h);
    if (!name.empty()) return name;
    const char* ext = NameFromContent(data, len);
    return ext ? ext : "doc";
}

}  // namespace kestrel
