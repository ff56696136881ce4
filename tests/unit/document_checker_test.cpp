// The document checkers: real office files, PDFs and RTF made by LibreOffice and hand-made compound
// files, PDFs, hives, help files, mail stores, WordPerfect and text files are found at their
// offsets with their extension and size; near-misses and hostile structures are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "base/bytes.h"
#include "checker_sweep.h"
#include "filetypes/checkers/doc_chm.h"
#include "filetypes/checkers/doc_compound.h"
#include "filetypes/checkers/doc_pdf.h"
#include "filetypes/checkers/doc_pst.h"
#include "filetypes/checkers/doc_reg.h"
#include "filetypes/checkers/doc_txt.h"
#include "filetypes/checkers/doc_wpd.h"

using namespace kestrel;
using namespace kestrel::testing;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A string literal passed here ends at its first zero byte, because the view is built from a plain
// pointer. Callers that need a zero inside the data pass a std::string, whose length is kept.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The left operand is taken by value and extended, so chains such as B(x) + B(y) leave their
// sources as they were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The registry's checkers in registry order, with the document checkers in their slots.
struct DocumentCheckerSet {
    // Declared before the index so that it is destroyed after it: the index is built from these
    // checkers and must not outlive them.
    std::vector<std::unique_ptr<CBaseType>> owned;
    SignatureIndex index;
    // Walks the registry once and keeps its order. The document checkers are constructed directly
    // by class name, whatever their registry entry offers; another entry is made by its own
    // factory, or left out if it has none.
    DocumentCheckerSet() {
        for (const CheckerRegistryEntry& e : CheckerRegistry()) {
            std::string n = e.class_name;
            if (n == "CFilePdf")
                owned.push_back(std::make_unique<CFilePdf>());
            else if (n == "CFileDoc")
                owned.push_back(std::make_unique<CFileDoc>());
            else if (n == "CFileReg")
                owned.push_back(std::make_unique<CFileReg>());
            else if (n == "CFileChm")
                owned.push_back(std::make_unique<CFileChm>());
            else if (n == "CFilePst")
                owned.push_back(std::make_unique<CFilePst>());
            else if (n == "CFileWpd")
                owned.push_back(std::make_unique<CFileWpd>());
            else if (n == "CFileTxt_")
                owned.push_back(std::make_unique<CFileTxt_>());
            else if (e.create)
                owned.push_back(e.create());
        }
        // Built last, once the list is complete, since a checker pushed afterwards would not be in
        // the index.
        index.Build(owned);
    }
};

// Puts `file` at sector 3 of a disk of random bytes, with zeros from its end to the next sector
// boundary and one zero sector after it (the slack a file system leaves).
Bytes PlantAlone(const Bytes& file, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    // Rounds the file up to whole sectors and adds one more, so at least 512 zero bytes follow it.
    // A file of 1,000 bytes gives 1,024 + 512 = 1,536; one of exactly 1,024 bytes gives 1,536 as
    // well.
    size_t padded = (file.size() + 511) / 512 * 512 + 512;
    Bytes disk(3 * 512 + padded + 8 * 512);
    // Order matters: the whole disk is made random first, then the file's padded area is cleared,
    // then the file is copied over it. The random sectors before and after remain as old disk
    // content.
    for (auto& b : disk) b = uint8_t(rng());
    std::fill(disk.begin() + 3 * 512, disk.begin() + 3 * 512 + padded, 0);
    std::copy(file.begin(), file.end(), disk.begin() + 3 * 512);
    return disk;
}

// Sweeps a disk holding just this file and returns the find at its first byte, 1,536. Finds at
// other offsets are ignored, so an empty result means that nothing was found at the start of the
// file, not that the sweep was silent. A new checker set is built per call, so one case leaves no
// state for the next.
std::optional<Found> FindAlone(const Bytes& file) {
    DocumentCheckerSet set;
    for (const Found& f : SweepMemory(PlantAlone(file), set.index))
        if (f.pos == 3 * 512) return f;
    return std::nullopt;
}

struct Checked {
    std::string ext;
    int64_t size = 0;
    // The time as text. It is empty when the checker set none, which the date tests rely on.
    std::string modify_time;
};

// One checker's full check of the file planted alone, with the time text it gave the item.
std::optional<Checked> CheckAlone(CBaseType& c, const Bytes& file) {
    // Runs a single checker by hand, without a sweep or an index: place the reader on the file,
    // check the head, then run the data check. This gives access to item fields that a find does
    // not show here, such as the time.
    Bytes disk = PlantAlone(file);
    MemoryCheckSource src(disk);
    CCheckReader reader;
    // After this seek the window begins with the file's first byte, so it has to come before the
    // window pointer and length are handed to the checker.
    if (!reader.Open(&src, 0, 512, int64_t(disk.size())) || !reader.SeekRead(3 * 512)) return std::nullopt;
    CCheckCallBack callback;
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pReader = &reader;
    p.m_pCallBack = &callback;
    p.m_pData = reader.Window();
    p.m_dataLen = reader.m_windowLen;
    // The same item and parameters go through both steps, so whatever the head check stored in the
    // item is there for the data check.
    if (!TryCheckHead(c, p)) return std::nullopt;
    item.file_pos = 3 * 512;
    // A check that succeeds but leaves no positive size counts as a refusal, because such an item
    // would give no file.
    if (!RunDataCheck(c, p) || item.file_size <= 0) return std::nullopt;
    return Checked{item.extension, item.file_size, item.modify_time.str()};
}

// Runs the head check alone on a window made in memory. The reader and the callback are left
// unset, so this suits head checks that decide from the window's bytes.
bool HeadAccepts(CBaseType& c, const Bytes& head) {
    Bytes window(kCheckWindowLength, 0);
    // Input longer than a window is cut and shorter input is followed by zeros, so the checker
    // gets a full window in either case.
    std::copy(head.begin(), head.begin() + std::min(head.size(), window.size()), window.begin());
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pData = window.data();
    p.m_dataLen = uint32_t(window.size());
    return TryCheckHead(c, p);
}

// Gives an empty result when the file cannot be opened, as a stream that is not open reads as
// ended.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Text without any of the words the compound-document content search knows.
Bytes Filler(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    // As 7 leaves remainder 1 when divided by 3, this cycles a, b, c, a, b, c, and the seed shifts
    // where the cycle begins.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t('a' + (i * 7 + seed) % 3);  // only a, b and c
    return b;
}

// ---- compound files ----

constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF;

struct Stream {
    std::string name;
    // May be left empty: MakeCfb pads anything below 4,096 bytes with the letter a.
    Bytes data;
};

struct Cfb {
    Bytes bytes;
    // Sector numbers here count from the first sector after the header, so sector 0 does not start
    // at offset 0.
    uint32_t ss = 512, fat_sectors = 0, dir_start = 0;
    // First sector of each stream, in the order the streams were given. Stream i has directory
    // entry i + 1, because entry 0 is the root.
    std::vector<uint32_t> stream_starts;
    // File offset of directory entry k. The header takes up one sector, hence the + 1: with
    // 512-byte sectors and the directory in sector 1, entry 1 is at 2 * 512 + 128 = 1,152. This
    // holds because MakeCfb puts the directory's sectors next to each other.
    size_t EntryAt(uint32_t k) const { return (size_t(dir_start) + 1) * ss + size_t(k) * 128; }
};

// A valid compound file: FAT sectors, DIFAT sectors, the directory, then each stream (at least
// 4096 bytes, so none lives in the mini stream). min_fat forces extra FAT sectors (for a DIFAT chain).
Cfb MakeCfb(int version, std::vector<Stream> streams, uint32_t min_fat = 0) {
    Cfb c;
    // The number of 4-byte sector numbers in one sector: 128 for version 3 and 1,024 for version
    // 4.
    const uint32_t ss = c.ss = version == 3 ? 512 : 4096, per = ss / 4;
    for (auto& s : streams)
        if (s.data.size() < 4096) s.data.resize(4096, 'a');
    const uint32_t entries = uint32_t(1 + streams.size());
    // Four 128-byte entries fit a 512-byte sector, so five streams plus the root need two sectors.
    // The case with its telling entry in the second directory sector depends on that.
    const uint32_t dir_secs = (entries * 128 + ss - 1) / ss;
    std::vector<uint32_t> secs;
    uint32_t data_secs = dir_secs;
    for (auto& s : streams) {
        secs.push_back(uint32_t((s.data.size() + ss - 1) / ss));
        data_secs += secs.back();
    }
    uint32_t F = 1, D = 0;
    // Finds the smallest number of FAT sectors that can describe the whole file. The FAT must also
    // cover its own sectors and the DIFAT's, so both counts grow together and the loop tries sizes
    // until one fits.
    for (;; ++F) {
        // The header lists 109 FAT sectors. A DIFAT sector lists per - 1 more, its last entry
        // being the link to the next. With 512-byte sectors, 110 FAT sectors need (1 + 126) / 127
        // = 1 DIFAT sector, 236 still need one, and 237 need two.
        D = F > 109 ? (F - 109 + per - 2) / (per - 1) : 0;
        if (uint64_t(F) * per >= F + D + data_secs && F >= min_fat) break;
    }
    c.fat_sectors = F;
    const uint32_t total = F + D + data_secs;
    // One sector more than the total, for the header. The zero fill also serves as padding behind
    // streams that do not end on a sector boundary.
    c.bytes.assign((size_t(total) + 1) * ss, 0);
    auto sec = [&](uint32_t n) { return c.bytes.data() + (size_t(n) + 1) * ss; };
    // Entries beyond the sectors in use stay free. When extra FAT sectors are forced there are
    // many of these, and they describe sectors past the end of the file.
    std::vector<uint32_t> fat(size_t(F) * per, kFree);
    // FAT and DIFAT sectors belong to no chain; the format marks them with their own special
    // values instead of a next sector.
    for (uint32_t i = 0; i < F; ++i) fat[i] = 0xFFFFFFFD;
    for (uint32_t i = 0; i < D; ++i) fat[F + i] = 0xFFFFFFFC;
    uint32_t next = F + D;
    // Allocates count sectors in a row and links each to the next, the last to the end marker.
    // Eight sectors from 2 on give 2 to 3, 3 to 4 and so on, with 9 as the end. The count must be
    // at least 1; that holds because the directory has a root entry and a stream has at least
    // 4,096 bytes.
    auto chain = [&](uint32_t count) {
        uint32_t start = next;
        for (uint32_t k = 0; k < count; ++k) fat[next + k] = k + 1 < count ? next + k + 1 : kEnd;
        next += count;
        return start;
    };
    // The order of the chain calls fixes the layout: FAT, DIFAT, directory, then the streams. The
    // directory is allocated first of the chains so that its start does not depend on how long the
    // streams are.
    c.dir_start = chain(dir_secs);
    for (size_t i = 0; i < streams.size(); ++i) {
        c.stream_starts.push_back(chain(secs[i]));
        std::memcpy(sec(c.stream_starts.back()), streams[i].data.data(), streams[i].data.size());
    }
    // Written only after the last chain is allocated, as the table is not complete before. The FAT
    // occupies sectors 0 to F - 1, so entry i is simply in sector i / per.
    for (size_t i = 0; i < fat.size(); ++i) PutLe32(sec(uint32_t(i / per)) + (i % per) * 4, fat[i]);
    for (uint32_t d = 0; d < D; ++d) {
        uint8_t* s = sec(F + d);
        for (uint32_t j = 0; j < per - 1; ++j) {
            // Continues where the header's 109 entries stop. With 110 FAT sectors the first slot
            // holds number 109 and the other 126 are marked free.
            uint32_t fi = 109 + d * (per - 1) + j;
            PutLe32(s + 4 * j, fi < F ? fi : kFree);
        }
        // The last slot links to the next DIFAT sector, which directly follows this one, or ends
        // the chain.
        PutLe32(s + 4 * (per - 1), d + 1 < D ? F + d + 1 : kEnd);
    }
    uint8_t* h = c.bytes.data();
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(h, sig, 8);
    PutLe16(h + 24, 0x3E);
    PutLe16(h + 26, uint16_t(version));
    PutLe16(h + 28, 0xFFFE);
    // Sector size as a power of two: 2^9 = 512 for version 3 and 2^12 = 4,096 for version 4. The
    // refusal tests rely on version and shift having to agree.
    PutLe16(h + 30, version == 3 ? 9 : 12);
    PutLe16(h + 32, 6);
    // Version 3 files must leave the count of directory sectors at zero; only version 4 uses the
    // field.
    PutLe32(h + 40, version == 3 ? 0 : dir_secs);
    PutLe32(h + 44, F);
    PutLe32(h + 48, c.dir_start);
    // Streams below this size would belong in the mini stream. None is built here, so shorter
    // streams are padded up to it and the mini FAT start in the next field is the end marker.
    PutLe32(h + 56, 4096);
    PutLe32(h + 60, kEnd);
    // The first DIFAT sector comes right after the F FAT sectors, so its number is F.
    PutLe32(h + 68, D ? F : kEnd);
    PutLe32(h + 72, D);
    for (uint32_t i = 0; i < 109; ++i) PutLe32(h + 76 + 4 * i, i < F ? i : kFree);
    // Writes one directory entry. The name is widened to 16-bit characters in a 64-byte field, so
    // it may have at most 31 characters besides the terminating zero.
    auto entry = [&](uint32_t k, const std::string& name, uint8_t type, uint32_t start, uint32_t size) {
        uint8_t* e = c.bytes.data() + c.EntryAt(k);
        for (size_t i = 0; i < name.size(); ++i) PutLe16(e + 2 * i, uint8_t(name[i]));
        // The stored name length is in bytes and includes the terminator: "Workbook" gives (8 + 1)
        // * 2 = 18.
        PutLe16(e + 64, uint16_t((name.size() + 1) * 2));
        e[66] = type;
        e[67] = 1;
        PutLe32(e + 68, kFree);
        // The streams form a plain list instead of a balanced tree: the root's child is entry 1,
        // each stream's right sibling is the following one, and left siblings are unused. The root
        // itself has no sibling, hence the test for k > 0.
        PutLe32(e + 72, k + 1 < entries && k > 0 ? k + 1 : kFree);
        PutLe32(e + 76, k == 0 && entries > 1 ? 1 : kFree);
        PutLe32(e + 116, start);
        PutLe32(e + 120, size);
    };
    // The root's start and size would describe the mini stream; the end marker and zero say that
    // there is none.
    entry(0, "Root Entry", 5, kEnd, 0);
    for (uint32_t i = 0; i < streams.size(); ++i)
        entry(i + 1, streams[i].name, 2, c.stream_starts[i], uint32_t(streams[i].data.size()));
    return c;
}

// Overwrites bytes at the given offset and lengthens the data with the letter a if the text would
// not fit. Data that is long enough keeps its size.
Bytes WithText(Bytes b, size_t at, std::string_view text) {
    if (b.size() < at + text.size()) b.resize(at + text.size(), 'a');
    std::memcpy(b.data() + at, text.data(), text.size());
    return b;
}

// ---- PDF ----

Bytes Pdf(const std::string& body, const std::string& eol = "\n") {
    // The fixed part before the body is 15 bytes long (9 for the version line, 6 for the binary
    // comment), the number that tests subtract to put something at an exact offset. There is no
    // cross-reference table, so the 9 after startxref leads to none.
    return B("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + body + "\ntrailer\n<</Root 1 0 R>>\nstartxref\n9\n%%EOF" + eol);
}

// A linearized file of `total` bytes declaring `declared` (0: its true length). Its first-page
// section ends with a "%%EOF" that more data follows.
Bytes LinearizedPdf(size_t total, size_t declared = 0) {
    // The number of digits in the declared length changes the size of this head, but the body is
    // sized afterwards from what is left, so the result has exactly the requested total.
    std::string head = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<</Linearized 1/L " +
                       std::to_string(declared ? declared : total) + "/H [ 560 140]/O 4/E 9000/N 1/T 8000>>\nendobj\n";
    // An early end marker inside the file: a checker that stopped at the first one would report a
    // far too small size.
    head += "xref\n0 1\n0000000000 65535 f\ntrailer\n<</Size 5/Prev 8000>>\nstartxref\n0\n%%EOF\n";
    const std::string tail = "\nstartxref\n216\n%%EOF\n";
    // The total must be at least the size of head and tail together, because this unsigned
    // subtraction would otherwise wrap around.
    std::string body(total - head.size() - tail.size(), 'x');
    for (size_t i = 0; i < body.size(); i += 64) body[i] = '\n';
    return B(head + body + tail);
}

// ---- other hand-made formats ----

Bytes Regf(uint32_t bins, uint32_t type = 0) {
    // A registry hive: a 4,096-byte base block followed by the bins. The expected size is 4,096
    // plus the bins length, so 8,192 bytes of bins give 12,288.
    Bytes b(4096 + bins, 0);
    std::memcpy(b.data(), "regf", 4);
    // The two sequence numbers are equal, as in a hive whose last write was completed.
    PutLe32(b.data() + 4, 7);
    PutLe32(b.data() + 8, 7);
    PutLe32(b.data() + 20, 1);
    PutLe32(b.data() + 24, 5);
    PutLe32(b.data() + 28, type);
    PutLe32(b.data() + 32, 1);
    PutLe32(b.data() + 36, 0x20);
    PutLe32(b.data() + 40, bins);
    PutLe32(b.data() + 44, 1);
    // Writes whole 4,096-byte bins only. With a bins length of 100 none fits, and the file is a
    // base block with 100 zero bytes behind it.
    for (uint32_t at = 4096; at + 4096 <= b.size(); at += 4096) {
        std::memcpy(b.data() + at, "hbin", 4);
        // A bin stores its offset relative to the first bin, not to the file: the bin at 8,192
        // stores 4,096.
        PutLe32(b.data() + at + 4, at - 4096);
        PutLe32(b.data() + at + 8, 4096);
        std::fill(b.begin() + at + 32, b.begin() + at + 4096, 0x5E);
    }
    return b;
}

// The older hive form. The field at 8 gives the offset of the RGDB block, 0x120, and with_rgdb =
// false leaves filler there, so the near-miss differs in just those four bytes.
Bytes Creg(bool with_rgdb = true) {
    Bytes b(6000, 0x11);
    std::memcpy(b.data(), "CREG", 4);
    PutLe32(b.data() + 4, 0x10000);
    PutLe32(b.data() + 8, 0x120);
    std::memcpy(b.data() + 0x20, "RGKN", 4);
    if (with_rgdb) std::memcpy(b.data() + 0x120, "RGDB", 4);
    return b;
}

Bytes Chm(uint32_t length, uint32_t version = 3) {
    // The buffer is kept between 200 and 100,000 bytes whatever length is declared: a length of
    // 107 still leaves room for the fields, and one near 4 GiB does not allocate that much.
    Bytes b(std::clamp<uint32_t>(length, 200, 100000), 0x3C);
    std::memcpy(b.data(), "ITSF", 4);
    PutLe32(b.data() + 4, version);
    PutLe32(b.data() + 8, 96);
    PutLe32(b.data() + 12, 1);
    // Offset and length of the first header section. It begins at 96, so the file length written
    // below at 104 is 8 bytes into it.
    PutLe64(b.data() + 72, 96);
    PutLe64(b.data() + 80, 24);
    PutLe32(b.data() + 96, 0x1FE);
    PutLe32(b.data() + 100, 0);
    PutLe64(b.data() + 104, length);
    return b;
}

Bytes PstAnsi(uint32_t length) {
    // At least 512 bytes even for a smaller declared length, so that a refusal comes from the
    // length field and not from missing header bytes.
    Bytes b(std::max<uint32_t>(length, 512), 0x27);
    std::memcpy(b.data(), "!BDN", 4);
    std::memcpy(b.data() + 8, "SM", 2);
    // This number selects the layout: 14 is the ANSI store with a 32-bit length at 168, while
    // PstUnicode writes 23 and a 64-bit length at 184.
    PutLe16(b.data() + 10, 14);
    PutLe32(b.data() + 164, 0);
    PutLe32(b.data() + 168, length);
    return b;
}

// The separate buffer size lets a test declare 2^62 bytes while allocating 600. Left at 0, the
// buffer follows the declared length, with 600 as its minimum.
Bytes PstUnicode(uint64_t length, size_t actual = 0) {
    Bytes b(actual ? actual : size_t(std::max<uint64_t>(length, 600)), 0x27);
    std::memcpy(b.data(), "!BDN", 4);
    std::memcpy(b.data() + 8, "SM", 2);
    PutLe16(b.data() + 10, 23);
    PutLe64(b.data() + 184, length);
    return b;
}

Bytes Dbx(uint32_t length) {
    // The length field ends at byte 128, so the minimum of 200 keeps it inside the buffer even for
    // the near-miss that declares 127.
    Bytes b(std::max<uint32_t>(length, 200), 0x44);
    const uint8_t sig[4] = {0xCF, 0xAD, 0x12, 0xFE};
    std::memcpy(b.data(), sig, 4);
    PutLe32(b.data() + 124, length);
    return b;
}

Bytes Wab() {
    // Holds the signature and filler but no length, which is why the test expects the head to be
    // accepted and yet no file to be found.
    Bytes b(3000, 0x55);
    const uint8_t sig[16] = {0x9C, 0xCB, 0xCB, 0x8D, 0x13, 0x75, 0xD2, 0x11,
                             0x91, 0x58, 0x00, 0xC0, 0x4F, 0x79, 0x56, 0xA4};
    std::memcpy(b.data(), sig, 16);
    return b;
}

// The length at 20 gives the expected size where it is set; with a length of 0 the tests expect
// the area value instead. So version 2.1 with area 0x200 and length 7,000 is 7,000 bytes, and
// version 2.0 with area 3,000 is 3,000.
Bytes Wpd(uint8_t type, uint8_t major, uint8_t minor, uint32_t area, uint32_t length) {
    // As large as the greatest of the values, so that a declared length or area does not reach
    // past the data, also in the case where the area exceeds the length.
    Bytes b(std::max<uint32_t>({length, area, 600}), 0x61);
    b[0] = 0xFF;
    std::memcpy(b.data() + 1, "WPC", 3);
    PutLe32(b.data() + 4, area);
    b[8] = type;
    b[9] = 1;
    b[10] = major;
    b[11] = minor;
    PutLe32(b.data() + 20, length);
    return b;
}

// Lines of plain text up to n bytes.
std::string Lines(size_t n, const std::string& word = "recovered text line ") {
    std::string s;
    while (s.size() < n) s += word + std::to_string(s.size()) + "\n";
    s.resize(n);
    s.back() = '\n';
    return s;
}

// A count of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// ---- real files ----

class LibreOfficeFiles : public ::testing::Test {
protected:
    // Runs once for the whole suite, because the conversions are slow. Any early return leaves the
    // ready flag false, and the tests are then skipped rather than failed.
    static void SetUpTestSuite() {
        if (std::system("command -v soffice >/dev/null 2>&1") != 0) return;
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        s_dir = fs::temp_directory_path() / ("kestrel_documents_" + std::to_string(getpid()));
        fs::create_directories(s_dir);
        std::ofstream(s_dir / "small.txt") << "Kestrel small document\nSecond line.\n";
        // At 300,000 characters the documents made from this text are meant for checks that reach
        // well beyond a file's start, unlike those made from the two-line one.
        std::ofstream(s_dir / "big.txt") << Lines(300000, "document text for the deep scan ");
        {
            // The block closes the stream before the conversion starts, so the rows are on disk by
            // then. The other files are written through temporaries that close at the end of their
            // statement.
            std::ofstream csv(s_dir / "sheet.csv");
            for (int i = 0; i < 60; ++i) csv << i << "," << i * i << "," << i * 3 << "\n";
        }
        std::ofstream(s_dir / "slides.fodp")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
               "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
               "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
               "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
               "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
               "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body>"
               "<office:presentation><draw:page draw:name=\"p1\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" "
               "svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>Kestrel slide</text:p>"
               "</draw:text-box></draw:frame></draw:page></office:presentation></office:body></office:document>\n";
        // The target format comes first, then its input files; the whole string is placed behind
        // --convert-to.
        const char* const conversions[] = {"doc small.txt big.txt", "xls sheet.csv", "ppt slides.fodp",
                                           "pdf small.txt big.txt", "rtf small.txt big.txt"};
        for (const char* c : conversions) {
            // A profile directory of its own keeps the run apart from the user's settings and from
            // an instance already open. The time limit of 600 seconds turns a hanging conversion
            // into a skip.
            std::string cmd = "cd '" + s_dir.string() + "' && timeout 600 soffice -env:UserInstallation=file://" +
                              s_dir.string() + "/profile --headless --convert-to " + c +
                              " --outdir out >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) return;
        }
        // A successful exit status is not taken as proof of output: the flag stays true only if
        // each expected file exists.
        s_ready = true;
        for (const char* f :
             {"small.doc", "big.doc", "sheet.xls", "slides.ppt", "small.pdf", "big.pdf", "small.rtf", "big.rtf"})
            s_ready = s_ready && fs::exists(s_dir / "out" / f);
    }
    static void TearDownTestSuite() {
        // The error code overload is used so that a failed removal does not throw. The path is
        // empty when soffice was not found, and then there is nothing to remove.
        std::error_code ec;
        if (!s_dir.empty()) fs::remove_all(s_dir, ec);
    }
    void SetUp() override {
        if (!s_ready) GTEST_SKIP() << "LibreOffice (soffice) is needed to make the sample documents";
    }
    static Bytes File(const char* name) { return ReadFile(s_dir / "out" / name); }
    // Shared by the tests of the suite, because gtest makes a new fixture object for each of them.
    static inline fs::path s_dir;
    static inline bool s_ready = false;
};

struct RealCase {
    const char* file;
    const char* ext;
};
const RealCase kRealCases[] = {
    {"small.doc", "doc"}, {"big.doc", "doc"}, {"sheet.xls", "xls"}, {"slides.ppt", "ppt"},
    {"small.pdf", "pdf"}, {"big.pdf", "pdf"}, {"small.rtf", "rtf"}, {"big.rtf", "rtf"},
};

// Every file at its sector among random and zero data, all in one sweep; the bytes the found
// range starts with are the file's own.
TEST_F(LibreOfficeFiles, CarvingFindsEveryFileWithItsExtensionAndSize) {
    // A fixed seed gives the same gaps on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    Bytes disk;
    std::vector<std::pair<const RealCase*, size_t>> planted;
    for (const RealCase& c : kRealCases) {
        // One to 40 random sectors come before each file, then none to two zero sectors. Both are
        // whole sectors, so each file starts on a sector boundary.
        for (int i = 512 * int(1 + rng() % 40); i > 0; --i) disk.push_back(uint8_t(rng()));
        disk.resize(disk.size() + 512 * (rng() % 3), 0);
        Bytes file = File(c.file);
        // The offset is noted before the file is appended, which makes it the file's first byte.
        planted.push_back({&c, disk.size()});
        disk.insert(disk.end(), file.begin(), file.end());
        // Fills up the last sector and adds a zero sector, the same slack that PlantAlone leaves.
        disk.resize((disk.size() + 511) / 512 * 512 + 512, 0);
    }
    for (int i = 0; i < 512 * 20; ++i) disk.push_back(uint8_t(rng()));
    DocumentCheckerSet set;
    const std::vector<Found> found = SweepMemory(disk, set.index);
    // Asks just for the planted files; further finds in the random data would not fail this test.
    for (auto [c, at] : planted) {
        const Bytes file = File(c->file);
        auto it = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.pos == int64_t(at); });
        ASSERT_NE(it, found.end()) << c->file << " at " << at;
        EXPECT_EQ(it->ext, c->ext) << c->file;
        EXPECT_EQ(it->size, int64_t(file.size())) << c->file << " of " << file.size() << " bytes";
        EXPECT_TRUE(std::equal(file.begin(), file.end(), disk.begin() + ptrdiff_t(at))) << c->file;
    }
}

TEST_F(LibreOfficeFiles, CompoundDocumentTypeOfRealFiles) {
    for (const RealCase& c : kRealCases) {
        const Bytes file = File(c.file);
        const bool compound = std::string(c.ext) == "doc" || std::string(c.ext) == "xls" || std::string(c.ext) == "ppt";
        // The PDF and RTF files serve as the negative half: they are not compound files, so their
        // type must be empty.
        EXPECT_EQ(CompoundDocumentType(file.data(), file.size()), compound ? c.ext : "") << c.file;
    }
    // The first 4 KiB of a recovered spreadsheet still show its directory.
    const Bytes xls = File("sheet.xls");
    EXPECT_EQ(CompoundDocumentType(xls.data(), std::min<size_t>(4096, xls.size())), "xls");
}

// ---- compound files by hand ----

TEST(DocumentCheckers, CompoundFilesAreNamedAndSized) {
    // The telling text is 90,000 bytes into the stream, past the first 65,536-byte window, so it
    // can be found only by reading on.
    Bytes publisher = WithText(Filler(100000), 90000, "Microsoft Publisher");
    struct Case {
        const char* what;
        Cfb cfb;
        const char* ext;
    };
    // Streams given as {} still become 4,096 bytes of the letter a. The generic cases have entry
    // names that do not settle the type, so the content must, and doc is the answer when nothing
    // is found there either.
    const Case cases[] = {
        {"Workbook entry", MakeCfb(3, {{"Workbook", Filler(5000)}}), "xls"},
        {"4096-byte sectors", MakeCfb(4, {{"Workbook", Filler(9000)}}), "xls"},
        {"PowerPoint Document entry", MakeCfb(3, {{"Current User", {}}, {"PowerPoint Document", {}}}), "ppt"},
        {"mail message", MakeCfb(3, {{"__nameid_version1.0", {}}}), "msg"},
        {"Visio drawing", MakeCfb(4, {{"VisioDocument", {}}}), "vsd"},
        {"3ds Max scene", MakeCfb(3, {{"Scene", {}}}), "max"},
        {"second entry Dgn", MakeCfb(3, {{"Dgn~H", {}}, {"Dgn~S", {}}}), "dgn"},
        {"thumbnail cache 1, 2", MakeCfb(3, {{"1", {}}, {"2", {}}}), "db"},
        {"thumbnail cache 1, Catalog", MakeCfb(3, {{"1", {}}, {"Catalog", {}}}), "db"},
        {"entry in the second directory sector",
         MakeCfb(3, {{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}, {"StarCalcDocument", {}}}), "sdc"},
        {"generic, named by content in the window",
         MakeCfb(4, {{"Data", WithText(Filler(5000), 3000, "Microsoft Excel")}}), "xls"},
        {"generic, WordDocument only", MakeCfb(3, {{"WordDocument", WithText(Filler(6000), 100, "Microsoft Word")}}),
         "doc"},
        {"generic beyond the window, named when the file is read", MakeCfb(3, {{"Data", publisher}}), "pub"},
        {"generic beyond the window, nothing named", MakeCfb(4, {{"Data", Filler(150000)}}), "doc"},
        {"FAT sectors through a DIFAT sector", MakeCfb(3, {{"Workbook", {}}}, 110), "xls"},
    };
    for (const Case& c : cases) {
        auto found = FindAlone(c.cfb.bytes);
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_EQ(found->ext, c.ext) << c.what;
        EXPECT_EQ(found->size, int64_t(c.cfb.bytes.size())) << c.what;
        // CompoundDocumentType gets nothing but the bytes in memory and cannot read further, so it
        // is compared with the sweep only for files that fit into one window.
        if (c.cfb.bytes.size() <= kCheckWindowLength) {
            EXPECT_EQ(CompoundDocumentType(c.cfb.bytes.data(), c.cfb.bytes.size()), c.ext) << c.what;
        }
    }
    // Confirms that the DIFAT case really has one FAT sector more than the header's 109 places,
    // without which it would test nothing new.
    EXPECT_EQ(MakeCfb(3, {{"Workbook", {}}}, 110).fat_sectors, 110u);
}

TEST(DocumentCheckers, CompoundNearMissesAndHostileStructuresAreRefused) {
    // Its layout is small enough to patch by hand: FAT in sector 0, directory in sector 1, the two
    // streams from sectors 2 and 10.
    const Cfb base = MakeCfb(3, {{"Workbook", {}}, {"Second", {}}});
    // Each call patches a new copy of the valid file, so a case differs from it in just the listed
    // 32-bit fields.
    auto patched = [&](std::initializer_list<std::pair<size_t, uint32_t>> fields) {
        Bytes b = base.bytes;
        for (auto [at, v] : fields) PutLe32(b.data() + at, v);
        return b;
    };
    auto patched16 = [&](size_t at, uint16_t v) {
        Bytes b = base.bytes;
        PutLe16(b.data() + at, v);
        return b;
    };
    // The FAT entry of the directory's sector is therefore at 512 + 4 * 1 = 516. Pointing it at
    // itself makes a loop, and marking it free breaks the chain.
    const size_t fat0 = 512;  // FAT sector 0 lies right after the header
    // A DIFAT sector (a data sector of the second stream) whose next-sector entry names itself.
    const uint32_t loop = base.stream_starts[1];
    // 109 + 127 * 3 = 490 FAT sectors need three DIFAT sectors, so the reader has to follow the
    // link. That link is the last entry of sector 10, at 11 * 512 + 508 = 6,140, and leads back to
    // sector 10. The count of 50 is one below the refused 51, so the header itself passes.
    Bytes difat_loop = patched({{44, 109 + 127 * 3}, {68, loop}, {72, 50}, {(size_t(loop) + 1) * 512 + 508, loop}});
    struct Case {
        const char* what;
        Bytes file;
        bool head_ok;
    };
    // head_ok separates two stages: false means that the header alone gives the file away, true
    // that the header passes and the damage shows only when the chains or the directory are
    // followed.
    const Case cases[] = {
        {"valid", base.bytes, true},
        {"byte order FEFF", patched16(28, 0xFEFF), false},
        {"version 5", patched16(26, 5), false},
        {"version 3 with 4096-byte sectors", patched16(30, 12), false},
        {"mini sector shift 7", patched16(32, 7), false},
        {"reserved field set", patched({{36, 1}}), false},
        {"version 3 with directory sectors counted", patched({{40, 1}}), false},
        {"no FAT sector", patched({{44, 0}}), false},
        {"51 DIFAT sectors", patched({{72, 51}}), false},
        {"more FAT sectors than the DIFAT can list", patched({{44, 110}}), false},
        {"directory beyond the FAT", patched({{48, 5000}}), true},
        {"directory chain loops", patched({{fat0 + 4 * base.dir_start, base.dir_start}}), true},
        {"directory chain into a free sector", patched({{fat0 + 4 * base.dir_start, kFree}}), true},
        {"FAT sector far beyond the disk", patched({{76, 0x00FFFFFF}}), true},
        {"DIFAT chain loops", difat_loop, true},
        {"stream larger than the file", patched({{base.EntryAt(1) + 120, 0x7FFFFFFF}}), true},
        {"large stream starting beyond the FAT", patched({{base.EntryAt(1) + 116, 0x00FFFFF0}}), true},
    };
    for (const Case& c : cases) {
        CFileDoc doc;
        EXPECT_EQ(HeadAccepts(doc, c.file), c.head_ok) << c.what;
        // Whatever the header says, the damaged files must not come out of a sweep. The valid one
        // is in the list to show that the base file would have been found.
        EXPECT_EQ(FindAlone(c.file).has_value(), std::string(c.what) == "valid") << c.what;
        // Naming is more lenient than finding: a file with a good header still gets a type even if
        // its chains are broken.
        EXPECT_EQ(CompoundDocumentType(c.file.data(), c.file.size()).empty(), !c.head_ok) << c.what;
    }
    EXPECT_EQ(CompoundDocumentType(nullptr, 0), "");
    // One byte less than the 512-byte header.
    EXPECT_EQ(CompoundDocumentType(base.bytes.data(), 511), "");
}

// ---- PDF ----

TEST(DocumentCheckers, PdfSizes) {
    const std::string body = Lines(5000, "1 0 obj <</Type/Catalog>> endobj ");
    // Appends a second ending, as an incremental update does, so the first end marker is followed
    // by more of the same file.
    Bytes updated = Pdf(body) + B("2 0 obj <</Type/Pages>> endobj\nstartxref\n99\n%%EOF\n");
    Bytes illustrator = Pdf("<</Illustrator 8 0 R>>\n" + body);
    // "%EOF" at 65,531: the line feed is the window's last byte, the zeros after it are in the next.
    const std::string before_eof = "\ntrailer\n<</Root 1 0 R>>\nstartxref\n9\n%";
    // The 15 bytes are the fixed start that Pdf adds. before_eof ends with the first percent sign
    // of the end marker, so the second one lands at 65,531, the line feed at 65,535, and the file
    // is 65,536 bytes long.
    Bytes at_window_end = Pdf(Lines(65531 - 15 - before_eof.size()));
    Bytes version2 = Pdf(body);
    // The new version text has the same 8 bytes of length, so nothing else moves.
    std::memcpy(version2.data(), "%PDF-2.0", 8);
    struct Case {
        const char* what;
        Bytes file;
        int64_t size;
        const char* ext;
    };
    const Case cases[] = {
        {"line feed after %%EOF", Pdf(body), int64_t(Pdf(body).size()), "pdf"},
        {"CR LF after %%EOF", Pdf(body, "\r\n"), int64_t(Pdf(body, "\r\n").size()), "pdf"},
        {"CR after %%EOF", Pdf(body, "\r"), int64_t(Pdf(body, "\r").size()), "pdf"},
        {"nothing after %%EOF", Pdf(body, ""), int64_t(Pdf(body, "").size()), "pdf"},
        {"incremental update: the last %%EOF ends it", updated, int64_t(updated.size()), "pdf"},
        {"Illustrator", illustrator, int64_t(illustrator.size()), "ai"},
        {"linearized", LinearizedPdf(30000), int64_t(30000), "pdf"},
        {"linearized across windows", LinearizedPdf(200000), int64_t(200000), "pdf"},
        {"%%EOF at a window's end", at_window_end, int64_t(at_window_end.size()), "pdf"},
        {"PDF 2.0", version2, int64_t(version2.size()), "pdf"},
    };
    for (const Case& c : cases) {
        auto found = FindAlone(c.file);
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_EQ(found->ext, c.ext) << c.what;
        EXPECT_EQ(found->size, c.size) << c.what;
    }
    // Pins the layout of the boundary case: if the fixed parts of Pdf change, this fails instead
    // of the case quietly testing another position.
    ASSERT_EQ(at_window_end.size(), 65536u);
    EXPECT_EQ(std::string(at_window_end.begin() + 65531, at_window_end.begin() + 65535), "%EOF");
}

TEST(DocumentCheckers, PdfRefusals) {
    // The file ends at 60,000 although it declares 100,000. The planted disk is 66,560 bytes long,
    // so the declared end is past the end of the disk as well.
    Bytes linear = LinearizedPdf(60000, 100000);
    Bytes no_tail = LinearizedPdf(30000, 29000);  // the declared end shows no "%EOF" before it
    Bytes no_eof = B("%PDF-1.4\n") + B(Lines(200000));
    Bytes tiny = LinearizedPdf(3000);
    tiny[tiny.size() - 1] = '\n';
    // The length of 19 is one below the smallest that is accepted.
    std::string small_l = "%PDF-1.5\n1 0 obj <</Linearized 1/L 19>>\n%%EOF\n";
    struct Case {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        {"declared 100,000, ends at 60,000", linear},
        {"declared end without %EOF before it", no_tail},
        {"declared length below 20", B(small_l)},
        {"no %%EOF at all", no_eof},
        {"huge declared length", LinearizedPdf(30000, 99999999999ull)},
    };
    // Each case has the PDF signature, so the refusal must come from the check of the length or
    // the end marker.
    for (const Case& c : cases) {
        Bytes disk = PlantAlone(c.file);
        DocumentCheckerSet set;
        bool found = false;
        for (const Found& f : SweepMemory(disk, set.index)) found = found || f.pos == 3 * 512;
        EXPECT_FALSE(found) << c.what;
    }
    CFilePdf pdf;
    EXPECT_TRUE(HeadAccepts(pdf, B("%PDF-1.7\n")));
    // A control character after the major version refuses the head, while versions 1 and 2 with
    // normal text are accepted and 3 is not.
    EXPECT_FALSE(HeadAccepts(pdf, B("%PDF-1\x01")));
    EXPECT_TRUE(HeadAccepts(pdf, B("%PDF-2.0\n")));
    EXPECT_FALSE(HeadAccepts(pdf, B("%PDF-3.0\n")));
}

TEST(DocumentCheckers, PdfCreationDate) {
    struct Case {
        std::string meta;
        const char* time;
    };
    // The written time is taken as it stands: 05:06:07+01:00 stays 05:06:07 and is not converted.
    // A value that is no date, or the marker under another prefix, leaves the time empty.
    const Case cases[] = {
        {"<rdf:Description xap:CreateDate=\"2021-03-04T05:06:07+01:00\"/>", "2021-03-04 05:06:07"},
        {"<xap:CreateDate>2019-12-31T23:59:58Z</xap:CreateDate>", "2019-12-31 23:59:58"},
        {"<xap:CreateDate>yesterday</xap:CreateDate>", ""},
        {"<xmp:CreateDate>2019-12-31T23:59:58Z</xmp:CreateDate>", ""},
    };
    for (const Case& c : cases) {
        // The marker starts 8 bytes before the first 4096-byte block's end.
        const size_t marker = c.meta.find("CreateDate") - 4;
        // Puts the marker at 4,088: 15 bytes of fixed start, the filler, then what precedes the
        // marker in the text. In the first case that is 17 bytes, so the filler is 4,056.
        // "xap:Crea" then ends one block and "teDate" begins the next, which a search without
        // overlap would miss.
        std::string body = Lines(4088 - 15 - marker) + c.meta + "\n" + Lines(3000);
        CFilePdf pdf;
        auto item = CheckAlone(pdf, Pdf(body));
        ASSERT_TRUE(item.has_value()) << c.meta;
        EXPECT_EQ(item->modify_time, c.time) << c.meta;
    }
    CFilePdf pdf;
    // A linearized file without any date must still be accepted, with an empty time.
    auto item = CheckAlone(pdf, LinearizedPdf(20000));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->modify_time, "");
}

// ---- registry, help, mail stores, WordPerfect ----

TEST(DocumentCheckers, HeaderSizedFormats) {
    struct Case {
        const char* what;
        Bytes file;
        const char* ext;
        int64_t size;
    };
    // The expected size comes from the header rather than from the amount of data. A hive whose
    // bins length of 100 is not plausible falls back to its 4,096-byte base block, and the CREG
    // file is reported as 4,096 bytes although 6,000 were planted.
    const Case cases[] = {
        {"regf with two hive bins", Regf(8192), "reg", int64_t(4096 + 8192)},
        {"regf transaction log", Regf(4096, 1), "reg", int64_t(8192)},
        {"regf with an implausible bins length", Regf(100), "reg", int64_t(4096)},
        {"CREG", Creg(), "reg", int64_t(4096)},
        {"chm", Chm(20000), "chm", int64_t(20000)},
        {"pst, ANSI", PstAnsi(9000), "pst", int64_t(9000)},
        {"pst, Unicode", PstUnicode(70000), "pst", int64_t(70000)},
        {"dbx", Dbx(5000), "dbx", int64_t(5000)},
        {"wpd, version 2 with a file length", Wpd(0x0A, 2, 1, 0x200, 7000), "wpd", int64_t(7000)},
        {"wpd, version 2.0", Wpd(0x0A, 2, 0, 3000, 0), "wpd", int64_t(3000)},
        {"wpd, version 0", Wpd(0x0A, 0, 5, 2500, 0), "wpd", int64_t(2500)},
        {"wpd, type ',' version 3", Wpd(',', 3, 0, 4000, 0), "wpd", int64_t(4000)},
    };
    for (const Case& c : cases) {
        auto found = FindAlone(c.file);
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_EQ(found->ext, c.ext) << c.what;
        EXPECT_EQ(found->size, c.size) << c.what;
    }
    // An address book is claimed by its header but has no size, so no file results.
    CFilePst pst;
    // Both halves matter: the head check accepts the signature, yet the sweep must not report an
    // item without a size.
    EXPECT_TRUE(HeadAccepts(pst, Wab()));
    EXPECT_FALSE(FindAlone(Wab()).has_value());
}

TEST(DocumentCheckers, HeaderSizedNearMisses) {
    CFileReg reg;
    CFileChm chm;
    CFilePst pst;
    CFileWpd wpd;
    struct Case {
        const char* what;
        // A reference, so the checkers are declared before the list and must live as long as it.
        CBaseType& c;
        Bytes head;
    };
    // Each entry is close to a valid file and breaks one condition. Several are just outside a
    // limit, such as a length of 107 for chm or 127 for dbx.
    const Case cases[] = {
        {"regf of type 2", reg, Regf(4096, 2)},
        {"CREG without RGDB at its offset", reg, Creg(false)},
        {"chm length 107", chm, Chm(107)},
        {"chm version 2", chm, Chm(20000, 2)},
        {"chm length beyond 1 GiB", chm, Chm(0xFFFFFFF0u)},
        {"pst, ANSI, length 460", pst, PstAnsi(460)},
        {"pst, Unicode, length 512", pst, PstUnicode(512)},
        {"pst, Unicode, length 2^62", pst, PstUnicode(uint64_t(1) << 62, 600)},
        {"dbx length 127", pst, Dbx(127)},
        {"wpd, document area 23", wpd, Wpd(0x0A, 2, 1, 23, 7000)},
        {"wpd, document area beyond the length", wpd, Wpd(0x0A, 2, 1, 8000, 7000)},
        {"wpd, type ',' version 1", wpd, Wpd(',', 1, 0, 4000, 0)},
        {"wpd, type 0x0B", wpd, Wpd(0x0B, 2, 0, 4000, 0)},
        {"wpd, length 19", wpd, Wpd(0x0A, 0, 0, 19, 0)},
    };
    for (const Case& c : cases) {
        // The head check must refuse on its own, and the sweep must agree. The sweep uses the
        // whole checker set, so it also shows that no other checker claims the near-miss at that
        // offset.
        EXPECT_FALSE(HeadAccepts(c.c, c.head)) << c.what;
        EXPECT_FALSE(FindAlone(c.head).has_value()) << c.what;
    }
}

// ---- text files ----

TEST(DocumentCheckers, TextHeaderForms) {
    // 3,000 bytes of body behind the headers, so the short case at the end of the list is the one
    // that tests a small file.
    const std::string text = Lines(3000);
    const std::string ttd = "FF 09 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FFFF 00\n1 0A 3F\n";
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // `ends_after`: the file ends after that text (a closing tag and its line end), else it is all text.
    struct Case {
        const char* what;
        std::string file;
        const char* ext;
        std::string ends_after;
    };
    // Where several forms could apply the order decides: a comment followed by a guard is a header
    // and one followed by an include is source, and with both an svg and an html tag the first
    // wins. The html case closes in capitals, so the closing tag must match without regard to
    // case.
    const Case cases[] = {
        {"html ends at its closing tag", "<!DOCTYPE html>\n<html>\n" + text + "</HTML>\n more text", "html",
         "</HTML>\n"},
        {"#pragma once", "#pragma once\n" + text, "h", ""},
        {"stdafx include", "#include \"stdafx.h\"\n" + text, "cpp", ""},
        {"comment and include guard", "/* x */\n#ifndef A_H\n#define A_H\n" + text, "h", ""},
        {"comment and include", "// x\n#include <a>\n" + text, "cpp", ""},
        {"python script", "#!/usr/bin/env python3\nimport os\n" + text, "py", ""},
        {"dc", "00  SC V10\n" + text, "dc", ""},
        {"ers", "DatasetHeader Begin\n" + text + "DatasetHeader End\nmore", "ers", "DatasetHeader End\n"},
        {"calendar", "BEGIN:VCALENDAR\nVERSION:2.0\n" + text, "ics", ""},
        {"mbox", "From alice@example.com Mon Jan  1 00:00:00 2024\n" + text, "mbox", ""},
        {"mbox from the mailer daemon", "From MAILER-DAEMON Mon Jan  1 00:00:00 2024\n" + text, "mbox", ""},
        {"mail header", "Message-ID: <1@example.com>\n" + text, "mbox", ""},
        {"perl module", "package Foo::Bar;\n" + text, "pm", ""},
        {"java source", "package\tcom.example;\npublic class A {}\n" + text, "java", ""},
        {"rtf", "{\\rtf1\\ansi\\deff0 " + text + "}", "rtf", ""},
        {"smil", "<smil>\n" + text + "</smil>\n", "smil", "</smil>\n"},
        {"stl", "solid cube\n facet normal 0 0 1\n" + text, "stl", ""},
        {"svg", xml + "<!-- drawn -->\n<svg width=\"1\">\n" + text + "</svg>\n", "svg", "</svg>\n"},
        {"xml with a byte-order mark", "\xEF\xBB\xBF" + xml + "<grisbi>\n" + text, "gsb", ""},
        {"gcstar collection", xml + "<collection type=\"GCfilms\">\n" + text, "gcs", ""},
        {"xhtml", xml + "<html xmlns=\"x\">\n" + text + "</html>\nmore", "html", "</html>\n"},
        {"plist", xml + "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\">\n" + text, "plist", ""},
        {"premiere project", xml + "<PremiereData Version=\"3\">\n" + text, "prproj", ""},
        {"scribus", xml + "<SCRIBUSUTF8NEW Version=\"1\">\n" + text, "sla", ""},
        {"fiction book", xml + "<FictionBook>\n" + text, "fb2", ""},
        {"quicken", xml + "<Version>QBFSD1</Version>\n" + text, "fst", ""},
        {"the first known tag decides", xml + "<svg>\n<html>\n" + text, "svg", ""},
        {"plain xml", xml + "<root>\n" + text, "xml", ""},
        {"ttd ends at its first other byte", ttd + Repeat("0123456789ABCDEF \n", 100) + "FEED\nG" + text, "ttd",
         "FEED\n"},
        {"xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"k\">\n" + text, "xmp", ""},
        {"short text keeps its length", "// x\n#include <a>\n", "cpp", ""},
    };
    for (const Case& c : cases) {
        // The expected end is just behind the closing text. For the ttd case that is after "FEED"
        // and its line feed, because the G on the next line is no hexadecimal digit.
        const size_t end = c.ends_after.empty() ? c.file.size() : c.file.find(c.ends_after) + c.ends_after.size();
        ASSERT_LE(end, c.file.size()) << c.what;
        auto found = FindAlone(B(c.file));
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_EQ(found->ext, c.ext) << c.what;
        EXPECT_EQ(found->size, int64_t(end)) << c.what;
    }
}

TEST(DocumentCheckers, TextHeaderNearMisses) {
    const std::string text = Lines(2000);
    std::string mail_zero = "Message-ID: <1@example.com>\n" + text;
    // The mail header line is 28 bytes long, so this zero falls 12 bytes into the text after it:
    // the header is right, but the text breaks off early.
    mail_zero[40] = 0;
    // The zero is added as a std::string of length 1, since inside a literal it would end the
    // string.
    std::string rtf_zero = "{\\rtf1\\ansi" + std::string(1, '\0') + text;
    // Each has a beginning similar to an accepted form, with one element missing or changed. Plain
    // text is appended to each below, so a refusal cannot be due to too little text.
    const char* const cases[] = {
        "/* no guard, no include */\nint a;\n",
        "#!/bin/sh\necho shell\n",
        "From alice example.com Mon Jan  1 00:00:00 2024\n",
        "package foo\n;\n",
        "solid cube\n endsolid\n",
        "FF 09 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FFFF 00\nX\n",
        "01  SC V10\n",
        "Hello, plain text without a header\n",
    };
    for (const char* c : cases) {
        CFileTxt_ txt;
        EXPECT_FALSE(HeadAccepts(txt, B(std::string(c) + text))) << c;
    }
    CFileTxt_ txt;
    EXPECT_FALSE(HeadAccepts(txt, B(mail_zero)));
    EXPECT_FALSE(HeadAccepts(txt, B(rtf_zero)));
    EXPECT_FALSE(HeadAccepts(txt, B(std::string("<!DOCTYPE html") + '\0')));
    // A header whose text breaks off within 9 bytes is no text file.
    EXPECT_FALSE(FindAlone(B("// x\x01\x02\x03\x04\n#include <a>\n" + text)).has_value());
}

// On a used disk a text is followed by old data, or by the next file from the next sector on: the
// text ends at its kind's last closing element or line, never inside the text and never in what
// follows.
TEST(DocumentCheckers, TextOnAUsedDiskEndsWithItsOwnLastByte) {
    // Letters of two and three bytes in UTF-8, so that the end of the text cannot be found by
    // treating bytes above 127 as foreign.
    const std::string words = "Caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC plain words";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
    for (int i = 0; i < 900; ++i) xml += "  <line n=\"" + std::to_string(i) + "\">" + words + "</line>\n";
    xml += "</root>\n";
    const std::string html = "<!DOCTYPE html>\n<html><body>\n" + Lines(5000) + "</body></html>\n";
    const std::string rtf = "{\\rtf1\\ansi " + Lines(3000) + "}\n";
    const std::string py = "#!/usr/bin/env python3\nimport os\n" + Lines(3000) + "print('done')\n";
    const std::string mbox = "From alice@example.com Mon Jan  1 00:00:00 2024\n" + Lines(3000) + "\n";
    const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + Lines(700) + "END:VCALENDAR\r\n";
    std::mt19937 rng(11);
    auto old_data = [&](size_t n) {
        Bytes b(n);
        for (auto& v : b) v = uint8_t(rng());
        return b;
    };
    for (const std::string& file : {xml, html, rtf, py, mbox, ics}) {
        const Bytes text = B(file);
        // The bytes missing to the next sector boundary: 24 for a text of 1,000 bytes, and 0, not
        // 512, for one of 1,024.
        const size_t to_sector = (512 - text.size() % 512) % 512;
        struct After {
            const char* what;
            Bytes bytes;
        };
        // Three kinds of followers: binary remains directly behind the text, text directly behind
        // it, and remains up to the sector's end with another file's start on the next sector.
        const After afters[] = {
            {"old data", old_data(700)},
            {"text-like old data", B(" text goes on " + Lines(100))},
            {"the next file", old_data(to_sector) + B(xml)},
        };
        for (const After& a : afters) {
            CheckerSet set;
            std::optional<Found> found;
            for (const Found& f : SweepMemory(PlantOnUsedDisk(text, a.bytes), set.index))
                if (f.pos == 3 * 512) found = f;
            ASSERT_TRUE(found.has_value()) << file.substr(0, 20) << ", " << a.what;
            if (std::string(a.what) == "text-like old data") {
                // A text that old text continues cannot be told from it: nothing of the file is lost.
                EXPECT_GE(found->size, int64_t(text.size())) << file.substr(0, 20);
            } else {
                EXPECT_EQ(found->size, int64_t(text.size())) << file.substr(0, 20) << ", " << a.what;
            }
        }
    }
}

// Text with no header of any kind (notes, lists): found where it begins with its exact length,
// whatever follows it; never found inside a file found before it; short or repetitive runs are no
// file.
TEST(DocumentCheckers, PlainTextWithoutHeader) {
    std::string notes;
    // Stops at the first line that reaches 440 bytes, so the notes stay short but well above the
    // 200-byte cut that is expected to be refused.
    for (int i = 0; notes.size() < 440; ++i) notes += "Meeting notes, item " + std::to_string(i) + ": budget and schedule.\n";
    std::string chinese;
    for (int i = 0; i < 40; ++i) chinese += "\xE7\xAC\xAC" + std::to_string(i) + " \xE8\xA1\x8C\xEF\xBC\x9A\xE9\xA1\xB9\xE7\x9B\xAE\xE8\xBF\x9B\xE5\xBA\xA6 ok\n";
    const std::string big = Lines(2000, "a long plain text line ");
    const std::string html = "<!DOCTYPE html>\n<html><body>\n" + Lines(3000) + "</body></html>\n";
    std::mt19937 rng(3);
    auto old_data = [&](size_t n) {
        Bytes b(n);
        for (auto& v : b) v = uint8_t(rng());
        return b;
    };
    const auto to_sector = [](size_t n) { return (512 - n % 512) % 512; };
    struct Case {
        const char* what;
        std::string file;
        Bytes after;
        // The complete list of expected text finds, in the order of the sweep. An empty list means
        // that none may be reported.
        std::vector<std::pair<int64_t, int64_t>> found;  // offset, size of the text finds
    } cases[] = {
        {"short notes, old data after", notes, old_data(900), {{1536, int64_t(notes.size())}}},
        {"long text, zeros after", big, Bytes(700, 0), {{1536, int64_t(big.size())}}},
        {"Chinese text, the next text right after", chinese, old_data(to_sector(chinese.size())) + B(notes),
         {{1536, int64_t(chinese.size())}, {int64_t(1536 + chinese.size() + to_sector(chinese.size())), int64_t(notes.size())}}},
        {"an HTML file's own text", html, old_data(700), {}},
        {"too short", notes.substr(0, 200), old_data(900), {}},
        {"one repeated letter", std::string(2048, 'x'), old_data(900), {}},
    };
    for (const Case& c : cases) {
        CheckerSet set;
        std::vector<std::pair<int64_t, int64_t>> texts;
        // Finds with another extension are passed over, so the HTML case may be found as html;
        // what must not appear is a separate text find inside it.
        for (const Found& f : SweepMemory(PlantOnUsedDisk(B(c.file), c.after), set.index))
            if (f.ext == "txt") texts.push_back({f.pos, f.size});
        // Compares whole lists, so an additional find fails the test as much as a missing one.
        EXPECT_EQ(texts, c.found) << c.what;
    }
}

// A mapped image file's windows are looked at in place rather than copied: the sweep finds the same
// files with the same sizes, also those whose checks run across windows and move the window.
TEST(DocumentCheckers, WindowsLookedAtInPlaceFindTheSame) {
    std::mt19937 rng(17);
    Bytes disk(3 << 20);
    for (auto& b : disk) b = uint8_t(rng());
    const std::string html = "<!DOCTYPE html>\n<html><body>\n" + Lines(4000) + "</body></html>\n";
    const std::string rtf = "{\\rtf1\\ansi " + Lines(2500) + "}\n";
    const Bytes pdf = Pdf(Lines(3000));
    std::string notes;
    for (int i = 0; notes.size() < 3000; ++i) notes += "Notes, line " + std::to_string(i) + ": plain words here.\n";
    // Overwrites part of the random disk in place. The offsets are far enough apart for the files
    // not to overlap, and each is a multiple of 512.
    auto plant = [&](size_t at, const Bytes& b) { std::copy(b.begin(), b.end(), disk.begin() + long(at)); };
    plant(65536 - 1024, B(html));  // across the first window boundary
    plant(400 * 512, pdf);
    plant(1 << 20, B(rtf));
    plant((2 << 20) - 512, B(notes));
    CheckerSet set;
    const std::vector<Found> copied = SweepMemory(disk, set.index);
    ViewedMemorySource viewed(disk);
    const std::vector<Found> in_place = SweepSource(viewed, int64_t(disk.size()), set.index);
    // Guards the comparison below, which two empty results would also satisfy.
    EXPECT_GE(copied.size(), size_t(4));
    EXPECT_EQ(in_place, copied);
}

TEST(DocumentCheckers, CalendarStartTime) {
    CFileTxt_ txt;
    auto item =
        CheckAlone(txt, B("BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART;TZID=Europe/Paris:20240315T093000\n" + Lines(2000)));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->ext, "ics");
    // The time zone parameter stands between the property's name and its value and has to be
    // skipped. The local time is reported as written, without conversion.
    EXPECT_EQ(item->modify_time, "2024-03-15 09:30:00");
}

TEST(DocumentCheckers, TextRunOverWindows) {
    // 40 KiB of RTF text followed by zeros; a long file over several windows; a UTF-8 letter that
    // straddles a window boundary does not end the text.
    std::string rtf = "{\\rtf1 " + Lines(40 * 1024) + "}";
    std::string long_py = "# -*- coding: utf-8 -*-\n" + Lines(300000);
    // The coding line is 15 bytes long, so the text fills offsets up to 65,534. The letter's first
    // byte is at 65,535, the last place of the window, and its second byte is in the next window.
    std::string straddle = "# coding: utf8\n" + Lines(65535 - 15) + "\xC3\xA9" + Lines(5000);
    for (const std::string& s : {rtf, long_py, straddle}) {
        auto found = FindAlone(B(s));
        ASSERT_TRUE(found.has_value()) << s.size();
        EXPECT_EQ(found->size, int64_t(s.size())) << s.size();
    }
    // Confirms the boundary position, so the case cannot drift if the first line is edited.
    EXPECT_EQ(uint8_t(straddle[65535]), 0xC3);
}

TEST(DocumentCheckers, TextRunLength) {
    struct Case {
        std::string bytes;
        // Whether more data follows these bytes. It matters when they end inside a UTF-8 letter:
        // with more to come the letter is left open, without it the bytes are judged as they are.
        bool more;
        size_t run;
        // Bytes of a cut letter at the end. They are not part of the run, so "a" followed by two
        // of three bytes gives a run of 1 and 2 unfinished.
        size_t unfinished;
    };
    const Case cases[] = {
        {"abc", false, 3, 0},
        {std::string("ab\0c", 4), false, 2, 0},
        {"a\xC3\xA9x", false, 4, 0},          // U+00E9 is text
        {"a\xC3\x9Cx", false, 4, 0},          // U+00DC in UTF-8 is a letter too
        {"a\xC2\x81x", false, 1, 0},          // U+0081, a control character, is not
        {"a\xE4\xB8\xADx", false, 5, 0},      // any letter in UTF-8 is text
        {"a\xF0\x9F\x98\x80x", false, 6, 0},  // four bytes
        {"a\xEF\xBF\xBFx", false, 1, 0},      // U+FFFF is no character
        {"a\xC0x", false, 1, 0},              // ends the text at once
        {"a\xFFx", false, 1, 0},
        {"a\x81x", false, 1, 0},  // 129, byte by byte
        {"a\x80x", false, 3, 0},  // 128 is text
        {"a\xE4x", false, 3, 0},  // a lone lead byte is read as 228
        {"\t\r\n\b ~", false, 6, 0},
        {"a\x7F", false, 1, 0},
        {"a\xC3", true, 1, 1},  // may be finished by the next window
        {"a\xE4\xB8", true, 1, 2},
        {"a\xC3", false, 1, 0},  // 195 is not text
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects, so the test fails if the function forgets to set
        // it.
        size_t unfinished = 9;
        size_t run = CFileTxt_::TextRunLength(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.more,
                                              unfinished);
        EXPECT_EQ(run, c.run) << c.bytes;
        EXPECT_EQ(unfinished, c.unfinished) << c.bytes;
    }
}

// Long runs are passed eight bytes at a time: every ASCII byte, at every place of a long run, must
// still end it exactly when it is not text (text: backspace, tab, line feed, carriage return, 32-126).
TEST(DocumentCheckers, TextRunLengthOfLongRunsStopsAtTheFirstNonTextByte) {
    // Five groups of eight, so the odd byte is tried at each place within a group, in the first,
    // the middle and the last ones.
    constexpr size_t kLen = 40;
    // Stops below 128, because higher bytes depend on their neighbours and have their own cases
    // above.
    for (int b = 0; b < 0x80; ++b) {
        const bool text = (b >= 8 && b <= 10) || b == 13 || (b >= 32 && b <= 126);
        for (size_t pos = 0; pos < kLen; ++pos) {
            std::string bytes(kLen, 'q');
            bytes[pos] = char(b);
            size_t unfinished = 0;
            const size_t run =
                CFileTxt_::TextRunLength(reinterpret_cast<const uint8_t*>(bytes.data()), kLen, true, unfinished);
            // A text byte leaves the run at the full 40; any other ends it at its own position,
            // not at the start of its group of eight.
            ASSERT_EQ(run, text ? kLen : pos) << "byte " << b << " at " << pos;
        }
    }
}

// ---- hostile input ----

// Bytes flipped at random in valid files of every checker: the sweep must neither crash nor hang
// (run under the sanitizers to see out-of-bounds reads).
TEST(DocumentCheckers, MutatedFilesAreHandledSafely) {
    const std::vector<Bytes> seeds = {
        MakeCfb(3, {{"Workbook", {}}, {"b", {}}}).bytes,
        MakeCfb(4, {{"Data", Filler(5000)}}).bytes,
        LinearizedPdf(3000),
        Pdf("x"),
        Regf(4096),
        Creg(),
        Chm(3000),
        PstUnicode(3000),
        Dbx(900),
        Wpd(0x0A, 2, 1, 0x200, 3000),
        B("<?xml version=\"1.0\"?>\n<svg>\xC3\xA9" + Lines(2000) + "</svg>"),
        B("FF 09 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FFFF 00\n1 0A\n"),
    };
    // The fixed seed keeps the mutations the same from run to run, so a crash can be reproduced.
    std::mt19937 rng(12345);
    // One set serves the 400 sweeps, so state left behind in a checker by a damaged file would
    // also meet the following ones.
    DocumentCheckerSet set;
    for (int round = 0; round < 400; ++round) {
        // Takes the 12 seed files in turn, which gives each 33 or 34 rounds.
        Bytes file = seeds[size_t(round) % seeds.size()];
        const int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            // About half of the changes are confined to the first 600 bytes, where header fields
            // lie, as changes spread over a long file would seldom hit them. The outer minimum
            // keeps the position inside files shorter than that.
            size_t at = rng() % std::min<size_t>(file.size(), rng() % 2 ? 600 : file.size());
            // One change in four writes 0xFF, which tends to turn lengths and sector numbers into
            // very large values; the others are random.
            file[at] = rng() % 4 == 0 ? 0xFF : uint8_t(rng());
        }
        Bytes disk = PlantAlone(file, uint32_t(round));
        for (const Found& f : SweepMemory(disk, set.index)) {
            // A damaged file may still be found, or others may turn up in the random data. The one
            // demand on a find is a positive size.
            EXPECT_GT(f.size, 0);
        }
    }
}

}  // namespace
