// The archive checkers: archives made by zip, 7z, gcab and LibreOffice, and hand-made RAR and ZIP
// variants, are found at their sectors with their extension and size; near-misses and hostile
// headers yield nothing, without crashing, hanging or allocating by a declared size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>

#include "checker_sweep.h"
#include "filetypes/checkers/archive_7z.h"
#include "filetypes/checkers/archive_cab.h"
#include "filetypes/checkers/archive_rar.h"
#include "filetypes/checkers/archive_zip.h"

using namespace kestrel;
using namespace kestrel::testing;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
// Byte 1536. The plant is not at offset 0, so a find has to report a real position, and a sector
// inside the planted file is disk sector 3 plus its sector within the file.
constexpr int64_t kPlantAt = 3 * 512;

// The four checkers in registry order, swept through an index built over them alone.
struct ArchiveSet {
    // The checkers are declared before the index, so they exist when the constructor hands their
    // addresses to Build, and they are destroyed after it. Keep that order when adding one, and
    // add it to the list in the constructor too.
    CFileZip zip;
    CFileRar rar;
    CFile7z seven;
    CFileCab cab;
    SignatureIndex index;
    ArchiveSet() {
        CBaseType* list[] = {&zip, &rar, &seven, &cab};
        index.Build(std::span<CBaseType* const>(list));
    }
};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The same size and seed give the same bytes on every run, so the random filler of a disk cannot
// hold a chance signature in one run and not in the next. Tests also rely on it when they build an
// archive a second time just to take its size.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// `more` must not be `b` itself: inserting a vector's own range into it is undefined.
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Low byte first, so 0x0103 becomes 03 01. The builders work out their patch offsets from the
// exact widths these helpers write.
void Le16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Le64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The reflected CRC-32 that ZIP and RAR use, one bit at a time. `0u - (c & 1u)` is all ones when
// the low bit is set and zero otherwise, so the polynomial is applied without a branch. Empty
// input gives 0, and the text "123456789" gives 0xCBF43926.
uint32_t Crc32(const uint8_t* d, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= d[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}
uint32_t Crc32(const Bytes& b) { return Crc32(b.data(), b.size()); }

// Puts `file` at sector 3 of a disk of random bytes, with zeros from its end to the next sector
// boundary and one zero sector after it (the slack a file system leaves).
Bytes PlantAlone(const Bytes& file) {
    // Rounds up to whole sectors and adds one more. A file of 1,132 bytes takes three sectors, so
    // 1,536 + 512 = 2,048 bytes are zeroed; a file of exactly 512 bytes still gets a full zero
    // sector after it.
    size_t padded = (file.size() + 511) / 512 * 512 + 512;
    // Eight sectors of random bytes stay behind the zeros, so the planted file never touches the
    // end of the disk.
    Bytes disk = Random(size_t(kPlantAt) + padded + 8 * 512, 7);
    std::fill(disk.begin() + kPlantAt, disk.begin() + kPlantAt + int64_t(padded), 0);
    std::copy(file.begin(), file.end(), disk.begin() + kPlantAt);
    return disk;
}

// An exact match on the position: a find in any other sector counts as nothing here, so callers of
// FindAlone learn only about the planted start.
std::optional<Found> FindIn(const std::vector<Found>& found, int64_t pos) {
    for (const Found& f : found)
        if (f.pos == pos) return f;
    return std::nullopt;
}

// What the archive checkers find at sector 3, or nothing.
std::optional<Found> FindAlone(const Bytes& file, std::set<uint64_t> bad_sectors = {}) {
    // A fresh set for each call, so no state a checker might keep passes from one case to the
    // next.
    ArchiveSet set;
    // Bad sectors are numbered from the start of the disk, not of the file.
    return FindIn(SweepMemory(PlantAlone(file), set.index, std::move(bad_sectors)), kPlantAt);
}

// The header check of one checker as the sweep makes it; the extension it gave, or nothing.
std::optional<std::string> HeadCheck(CBaseType& checker, const Bytes& head) {
    // Filled with zeros first: a head shorter than the window is followed by zeros, and a longer
    // one is cut at the window's end. The checker therefore judges by the window alone, without a
    // disk behind it.
    Bytes window(kCheckWindowLength, 0);
    std::copy(head.begin(), head.begin() + int64_t(std::min(head.size(), window.size())), window.begin());
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pData = window.data();
    p.m_dataLen = uint32_t(window.size());
    // A refusal gives nullopt, which is different from acceptance with an empty extension; the
    // cases in HeaderChecks compare against exactly that.
    if (!TryCheckHead(checker, p)) return std::nullopt;
    return item.extension;
}

// Offset of the first `sig` at or after `from` (the builders' own records).
size_t Find(const Bytes& b, const char* sig, size_t from = 0) {
    // The signature's length comes from strlen, so it cannot contain a zero byte. Without a match
    // the result is b.size(), which is not a valid index; callers that patch at the result must
    // know the record is there.
    auto it = std::search(b.begin() + int64_t(from), b.end(), sig, sig + std::strlen(sig));
    return size_t(it - b.begin());
}

// A file that cannot be opened reads as empty, which is why the carving tests assert that each
// sample has bytes before using it.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The parent folders are made first because opening a stream does not create them, and samples
// such as _rels/.rels and word/document.xml lie in folders of their own.
void WriteFile(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Asks the shell, so the lookup follows the same PATH that the later std::system commands use. The
// name is pasted into the command line and must be one plain word.
bool HaveTool(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- hand-made ZIP ----

struct ZipEntry {
    // The constructor lets tests write an entry as {name, data} with the two flags left out.
    ZipEntry(std::string n, Bytes d, bool s = false, bool z = false)
        : name(std::move(n)), data(std::move(d)), streamed(s), zip64(z) {}
    std::string name;
    Bytes data;
    // MakeZip still copies the data as it is, although the header says method 8. Such an archive
    // exercises finding the end of the data, not unpacking it.
    bool streamed;  // bit 3 with method 8: sizes only in the data descriptor after the data
    bool zip64;     // sizes 0xFFFFFFFF in the header, the real ones in a ZIP64 extra block
    Bytes extra;
};

struct ZipOptions {
    // At most 65,535 bytes, since its length goes into a 16-bit field.
    std::string comment;
    bool zip64_end = false;  // ZIP64 end record and locator before the end record
    // Bit 3 stays set and the header's sizes stay zero, so nothing in front of the central
    // directory tells where the data ends.
    bool drop_descriptors = false;
    // Only the descriptor changes; the central directory keeps the true size, so the two disagree
    // by this amount.
    uint32_t descriptor_skew = 0;  // added to each descriptor's compressed size
};

// Builds the local part and the central directory side by side in one pass, then joins them:
// headers and data, central directory, the optional ZIP64 records, end record. The result is the
// same for the same arguments, so a test may call it again to get the expected size.
Bytes MakeZip(const std::vector<ZipEntry>& entries, const ZipOptions& o = {}) {
    Bytes out, central;
    for (const ZipEntry& e : entries) {
        // Taken before any byte of the entry is written, because the central directory must point
        // at the local header's signature.
        uint32_t offset = uint32_t(out.size());
        uint32_t crc = Crc32(e.data);
        uint16_t flags = e.streamed ? 0x0008 : 0;
        uint16_t method = e.streamed ? 8 : 0;
        Bytes extra = e.extra;
        if (e.zip64) {
            // The ZIP64 extra block: id 1, 16 bytes of content, then the uncompressed and the
            // compressed size. A streamed entry has zeros here because its sizes come in the
            // descriptor.
            Bytes z;
            Le16(z, 1);
            Le16(z, 16);
            Le64(z, e.streamed ? 0 : e.data.size());
            Le64(z, e.streamed ? 0 : e.data.size());
            // Goes in front of other extras, so it starts right after the name. The hostile-header
            // test patches the compressed size at a fixed offset that depends on this.
            extra.insert(extra.begin(), z.begin(), z.end());
        }
        // The ZIP64 marker wins over the streamed zero: an entry with both flags shows 0xFFFFFFFF
        // here, zeros in the extra block, and its real sizes only in the descriptor.
        uint32_t size32 = e.zip64 ? 0xFFFFFFFFu : e.streamed ? 0 : uint32_t(e.data.size());
        Append(out, Text("PK\x03\x04"));
        Le16(out, e.zip64 ? 45 : 20);
        Le16(out, flags);
        Le16(out, method);
        Le32(out, 0);  // time, date
        // The CRC is not known up front in a streamed archive, so it is zero here and correct in
        // the descriptor and the central directory.
        Le32(out, e.streamed ? 0 : crc);
        Le32(out, size32);
        Le32(out, size32);
        Le16(out, uint16_t(e.name.size()));
        Le16(out, uint16_t(extra.size()));
        Append(out, Text(e.name));
        Append(out, extra);
        Append(out, e.data);
        if (e.streamed && !o.drop_descriptors) {
            Append(out, Text("PK\x07\x08"));
            Le32(out, crc);
            // The width of the sizes follows the entry: a ZIP64 descriptor is 4 + 4 + 8 + 8 = 24
            // bytes, an ordinary one 16. A reader that assumes the wrong width lands 8 bytes off
            // the next record.
            if (e.zip64) {
                Le64(out, e.data.size() + o.descriptor_skew);
                Le64(out, e.data.size());
            } else {
                Le32(out, uint32_t(e.data.size()) + o.descriptor_skew);
                Le32(out, uint32_t(e.data.size()));
            }
        }
        // The central entry is 46 fixed bytes and the name. It gives the true sizes even for ZIP64
        // entries and has no extra block, because the test data fits in 32 bits.
        Append(central, Text("PK\x01\x02"));
        Le16(central, 20);
        Le16(central, 20);
        Le16(central, flags);
        Le16(central, method);
        Le32(central, 0);
        Le32(central, crc);
        Le32(central, uint32_t(e.data.size()));
        Le32(central, uint32_t(e.data.size()));
        Le16(central, uint16_t(e.name.size()));
        Le16(central, 0);
        Le16(central, 0);
        Le16(central, 0);
        Le16(central, 0);
        Le32(central, 0);
        Le32(central, offset);
        Append(central, Text(e.name));
    }
    // Has to be read before the central directory is appended: it is the offset of its first
    // entry, or of the end record when there are no entries.
    uint32_t cd_offset = uint32_t(out.size());
    Append(out, central);
    if (o.zip64_end) {
        uint64_t record_at = out.size();
        Append(out, Text("PK\x06\x06"));
        // The record's size field leaves out the signature and itself: 56 bytes in all minus 12 is
        // 44. Together with the 20-byte locator and the 22-byte end record this fixes the offsets
        // that the hostile-header test counts back from the end.
        Le64(out, 44);
        Le16(out, 45);
        Le16(out, 45);
        Le32(out, 0);
        Le32(out, 0);
        Le64(out, entries.size());
        Le64(out, entries.size());
        Le64(out, central.size());
        Le64(out, cd_offset);
        Append(out, Text("PK\x06\x07"));
        Le32(out, 0);
        Le64(out, record_at);
        Le32(out, 1);
    }
    // The end record is 22 bytes plus the comment. It carries the real counts and offsets even
    // when ZIP64 records stand before it, and tests cut or locate it by those 22 bytes.
    Append(out, Text("PK\x05\x06"));
    Le32(out, 0);
    Le16(out, uint16_t(entries.size()));
    Le16(out, uint16_t(entries.size()));
    Le32(out, uint32_t(central.size()));
    Le32(out, cd_offset);
    Le16(out, uint16_t(o.comment.size()));
    Append(out, Text(o.comment));
    return out;
}

// Each entry's data repeats its name, so a name appears in the archive's data as well as in its
// headers. A test that needs neutral content replaces it afterwards.
std::vector<ZipEntry> Named(std::initializer_list<const char*> names) {
    std::vector<ZipEntry> es;
    for (const char* n : names) es.push_back({n, Text(std::string("content of ") + n)});
    return es;
}

// The mimetype entry comes first and is stored, so its text begins at byte 30 + 8 = 38 and its
// compressed size is the field at byte 18. The header tests patch that field directly.
std::vector<ZipEntry> Mimetype(const std::string& type, std::initializer_list<const char*> more = {"content.xml"}) {
    std::vector<ZipEntry> es = {{"mimetype", Text(type)}};
    for (const char* n : more) es.push_back({n, Text("<xml/>")});
    return es;
}

// ---- hand-made RAR ----

// A RAR 4 archive of stored files, each header with its CRC, closed by the end-of-archive block.
Bytes Rar4(const std::vector<std::pair<std::string, Bytes>>& files, bool end_block = true) {
    Bytes out = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    // RAR 4 keeps only the low 16 bits of the CRC-32, and they cover everything after the CRC
    // field itself.
    auto block = [&](const Bytes& body) {  // body from the type byte on; the CRC covers it
        Le16(out, uint16_t(Crc32(body)));
        Append(out, body);
    };
    Bytes main = {0x73};
    Le16(main, 0);
    // The size in a header counts its CRC too: 2 + 1 + 2 + 2 and six reserved bytes make 13.
    Le16(main, 13);
    main.resize(main.size() + 6, 0);
    block(main);
    for (const auto& [name, data] : files) {
        Bytes h = {0x74};
        // This flag says that data follows the header, with its length in the next 32-bit field. A
        // walker must add that length to the header size to reach the next block.
        Le16(h, 0x8000);
        // 32 is the fixed part including the two CRC bytes, so a file called "a.txt" has a 37-byte
        // header.
        Le16(h, uint16_t(32 + name.size()));
        Le32(h, uint32_t(data.size()));  // packed
        Le32(h, uint32_t(data.size()));  // unpacked
        h.push_back(0);                  // host OS
        Le32(h, Crc32(data));
        Le32(h, 0x5A8C0000);  // time
        h.push_back(29);      // version needed
        h.push_back(0x30);    // stored
        Le16(h, uint16_t(name.size()));
        Le32(h, 0x20);  // attributes
        Append(h, Text(name));
        block(h);
        Append(out, data);
    }
    // These seven bytes depend on nothing in the archive, so they can be constant; Rar4EndingAt
    // subtracts the same seven.
    if (end_block) Append(out, {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00});
    return out;
}

// Seven bits per byte, lowest first, with the top bit set while more follow. 1,000 is 0x3E8: the
// low seven bits 0x68 become E8, the remaining 7 becomes 07. The do loop makes zero one byte
// rather than none.
Bytes Vint(uint64_t v) {
    Bytes b;
    do {
        uint8_t x = v & 0x7F;
        v >>= 7;
        b.push_back(uint8_t(x | (v ? 0x80 : 0)));
    } while (v);
    return b;
}

// A RAR 5 archive of one stored file: main header, file header, data, end-of-archive header. A
// declared size other than the data's makes the file header lie about its data area.
Bytes Rar5(const std::string& name, const Bytes& data, std::optional<uint64_t> declared = std::nullopt) {
    Bytes out = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
    auto block = [&](const Bytes& body) {  // body from the header type on
        // The size counts the body only, not itself or the CRC, while the CRC covers both size and
        // body. Whoever patches a header byte must therefore recompute the CRC over the size byte
        // as well.
        Bytes h = Vint(body.size());
        Append(h, body);
        Le32(out, Crc32(h));
        Append(out, h);
    };
    // Type, flags and archive flags are one byte each, so this header always fills bytes 8 to 15
    // of the archive and its type is byte 13. NearMissesYieldNothing patches and erases it by
    // those offsets.
    Bytes main = Vint(1);
    Append(main, Vint(0));
    Append(main, Vint(0));
    block(main);
    Bytes file = Vint(2);
    Append(file, Vint(2));  // a data area follows
    // The size a walker uses to step over the data. Only this one can be made to lie; the unpacked
    // size below stays the true one.
    Append(file, Vint(declared.value_or(data.size())));
    Append(file, Vint(4));  // data CRC present
    Append(file, Vint(data.size()));
    Append(file, Vint(0644));
    // The data CRC is a plain 32-bit field between the variable-length ones, so it is not written
    // through Vint.
    Le32(file, Crc32(data));
    Append(file, Vint(0));  // stored
    Append(file, Vint(1));  // Unix
    Append(file, Vint(name.size()));
    Append(file, Text(name));
    block(file);
    Append(out, data);
    // Also three body bytes, hence eight bytes in all, which is the amount a test cuts off to
    // remove the end header.
    Bytes end = Vint(5);
    Append(end, Vint(0));
    Append(end, Vint(0));
    block(end);
    return out;
}

// A RAR 4 archive whose end block begins `at` bytes from its start.
Bytes Rar4EndingAt(size_t at) {
    // Measures everything but the data with an empty file: 7 + 13 + 37 + 7 = 64 bytes, so the end
    // block would begin at 57. For 65,533 the data is 65,476 bytes long; the end block then lies
    // across byte 65,536 and the archive is 65,540 bytes. `at` must be at least 57, or the
    // subtraction wraps.
    Bytes probe = Rar4({{"f.bin", {}}});
    Bytes data(at - (probe.size() - 7), 0x5A);
    return Rar4({{"f.bin", data}});
}

// A 7z signature header saying where its next header lies, followed by that many bytes.
Bytes SevenZip(uint64_t next_offset, uint64_t next_size, uint8_t major = 0, size_t body = SIZE_MAX) {
    // The header is 32 bytes, and the next header's offset counts from its end. So 1,000 and 100
    // make an archive of 32 + 1,000 + 100 = 1,132 bytes. Both CRC fields are left zero.
    Bytes b = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, major, 4};
    Le32(b, 0);
    Le64(b, next_offset);
    Le64(b, next_size);
    Le32(b, 0);
    // SIZE_MAX means the body follows from the declared numbers. Tests with enormous declarations
    // must pass a body, or this builder itself would try to allocate them.
    size_t total = body != SIZE_MAX ? body : size_t(next_offset + next_size);
    Bytes rest = Random(total, 11);
    Append(b, rest);
    return b;
}

// The declared size is at byte 8 and the version at 24, minor number first, so 0x0103 is 3 at byte
// 24 and 1 at byte 25. Unlike in SevenZip, `body` is the whole length of the result, header
// included, so a cabinet can declare far more than it has.
Bytes Cab(uint32_t size, uint16_t version = 0x0103, size_t body = SIZE_MAX) {
    Bytes b = Text("MSCF");
    Le32(b, 0);
    Le32(b, size);
    Le32(b, 0);
    Le32(b, 44);
    Le32(b, 0);
    Le16(b, version);
    b.resize(body != SIZE_MAX ? body : size, 0x21);
    return b;
}

// ---- files made by the tools ----

struct ToolCase {
    const char* file;
    const char* ext;
};

// Plants every file among random sectors and zero slack, sweeps once, and checks each is found at
// its offset with its extension and the size rule applied to its length, and that nothing is
// found outside the planted files.
void ExpectCarved(const std::vector<std::pair<std::string, Bytes>>& files, const std::vector<std::string>& exts) {
    // One generator supplies both the layout and the filler, so a given list of files always lands
    // at the same offsets among the same bytes.
    std::mt19937 rng(99);
    Bytes disk;
    std::vector<size_t> at;
    auto random_sectors = [&](int n) {
        for (int i = 0; i < n * 512; ++i) disk.push_back(uint8_t(rng()));
    };
    for (const auto& [name, file] : files) {
        // Between 1 and 100 sectors of noise, then 0 to 2 zero sectors, so files are met after
        // both kinds of neighbour. Everything added is whole sectors, which keeps each start on a
        // sector boundary.
        random_sectors(1 + int(rng() % 100));
        disk.resize(disk.size() + 512 * (rng() % 3), 0);
        at.push_back(disk.size());
        Append(disk, file);
        disk.resize((disk.size() + 511) / 512 * 512 + 512, 0);
    }
    // Keeps the last file away from the end of the disk, so its end must be recognised from its
    // own structure.
    random_sectors(200);
    ArchiveSet set;
    std::vector<Found> found = SweepMemory(disk, set.index);
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& [name, file] = files[i];
        auto f = FindIn(found, int64_t(at[i]));
        // ASSERT leaves only this helper, so a missing file also ends the checks for those after
        // it and the search for false finds below.
        ASSERT_TRUE(f.has_value()) << name << " at " << at[i];
        EXPECT_EQ(f->ext, exts[i]) << name;
        EXPECT_EQ(f->size, int64_t(file.size())) << name << " of " << file.size() << " bytes";
        ASSERT_GE(uint64_t(f->size), file.size()) << name;
        EXPECT_TRUE(std::equal(file.begin(), file.end(), disk.begin() + int64_t(at[i]))) << name;
    }
    // Finds inside a planted file (an entry that happens to start a sector) are allowed; finds in
    // the random data are not.
    for (const Found& f : found) {
        // The range ends with the file's last byte: a find in the zero slack behind it counts as a
        // false one.
        bool inside = false;
        for (size_t i = 0; i < files.size(); ++i)
            inside = inside || (uint64_t(f.pos) >= at[i] && uint64_t(f.pos) < at[i] + files[i].second.size());
        EXPECT_TRUE(inside) << "a " << f.ext << " found at " << f.pos << " in random data";
    }
}

// The samples are made once for the whole suite and shared through the static members; the tests
// only read them. When something is missing, the suite setup just records it and each test skips
// itself in SetUp.
class ArchiveToolFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Checked before the folder is made, so an early return leaves s_dir empty and the
        // teardown has nothing to remove.
        for (const char* tool : {"zip", "7z", "gcab"})
            if (!HaveTool(tool)) {
                s_missing = tool;
                return;
            }
        // The process id keeps test runs that go on at the same time out of each other's folder.
        s_dir = fs::temp_directory_path() / ("kestrel_archives_" + std::to_string(getpid()));
        fs::create_directories(s_dir);
        std::string numbers;
        // 13,893 bytes of text that compresses well, next to r.bin, whose random bytes hardly
        // shrink; the archives thus hold both kinds of data.
        for (int i = 1; i <= 3000; ++i) numbers += std::to_string(i) + "\n";
        WriteFile(s_dir / "a.txt", Text("Hello archive world\nline two\n"));
        WriteFile(s_dir / "n.txt", Text(numbers));
        WriteFile(s_dir / "r.bin", Random(20000, 3));
        WriteFile(s_dir / "[Content_Types].xml", Text("<Types><Override PartName=\"/word/document.xml\"/></Types>"));
        WriteFile(s_dir / "_rels/.rels", Text("<Relationships/>"));
        WriteFile(s_dir / "word/document.xml", Text("<w:document/>"));
        const char* const cmds[] = {
            "zip -q -X plain.zip a.txt r.bin n.txt",
            "printf 'ten bytes!' | zip -q -X -z comment.zip a.txt",  // a 10-byte archive comment
            "zip -q -X - a.txt n.txt | cat > streamed.zip",          // data descriptors (bit 3)
            "cat n.txt | zip -q | cat > piped64.zip",                // ZIP64 entry with a ZIP64 descriptor
            "zip -q -X -fz forced64.zip a.txt n.txt",                // ZIP64 extras and end record
            "zip -q -X -D ooxml.docx '[Content_Types].xml' _rels/.rels word/document.xml",
            "7z a -tzip seven.zip a.txt n.txt r.bin",
            "7z a archive.7z a.txt r.bin n.txt",
            "7z a -mx0 stored.7z a.txt r.bin",
            "gcab -c plain.cab a.txt n.txt",
            "gcab -cz mszip.cab a.txt n.txt r.bin",
        };
        for (const char* c : cmds) {
            // The parentheses make the redirection cover a whole pipeline, and the cd applies only
            // to this one shell.
            std::string cmd = "cd '" + s_dir.string() + "' && ( " + c + " ) >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) {
                s_missing = c;
                return;
            }
        }
        // Set last, so it is true only when every command succeeded.
        s_ready = true;
    }
    static void TearDownTestSuite() {
        // With an error code the removal reports failure instead of throwing out of the teardown.
        std::error_code ec;
        if (!s_dir.empty()) fs::remove_all(s_dir, ec);
    }
    void SetUp() override {
        if (!s_ready)
            GTEST_SKIP() << "zip, 7z and gcab are needed to make the sample archives (failed: " << s_missing << ")";
    }
    static Bytes File(const char* name) { return ReadFile(s_dir / name); }

    static inline fs::path s_dir;
    static inline bool s_ready = false;
    static inline std::string s_missing;
};

// The names are outputs of the commands in SetUpTestSuite. A sample added there is not swept until
// it is listed here with its extension.
const ToolCase kToolCases[] = {
    {"plain.zip", "zip"},    {"comment.zip", "zip"}, {"streamed.zip", "zip"}, {"piped64.zip", "zip"},
    {"forced64.zip", "zip"}, {"ooxml.docx", "docx"}, {"seven.zip", "zip"},    {"archive.7z", "7z"},
    {"stored.7z", "7z"},     {"plain.cab", "cab"},   {"mszip.cab", "cab"},
};

TEST_F(ArchiveToolFiles, EveryArchiveIsCarvedAtItsSectorWithItsExtensionAndSize) {
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> exts;
    for (const ToolCase& c : kToolCases) {
        files.push_back({c.file, File(c.file)});
        ASSERT_FALSE(files.back().second.empty()) << c.file;
        exts.push_back(c.ext);
    }
    // RAR: no tool here writes it; 7z checks the hand-made archives' CRCs.
    Bytes rar_small = Rar4({{"a.txt", File("a.txt")}, {"r.bin", File("r.bin")}});
    Bytes rar_split = Rar4EndingAt(65533);  // the end block straddles two reader windows
    Bytes rar5 = Rar5("c.bin", File("r.bin"));
    for (const Bytes* rar : {&rar_small, &rar_split, &rar5}) {
        // The same name is reused for each archive; only the test by 7z needs a file, and the
        // bytes to be planted are kept in memory.
        WriteFile(s_dir / "hand.rar", *rar);
        // An independent reader has to accept the hand-made archives first, so a later failure to
        // carve them points at the checker and not at the builder.
        EXPECT_EQ(std::system(("7z t '" + (s_dir / "hand.rar").string() + "' >/dev/null 2>&1").c_str()), 0);
        files.push_back({"hand.rar", *rar});
        exts.push_back("rar");
    }
    ExpectCarved(files, exts);
}

TEST_F(ArchiveToolFiles, TheCommentCountsAndTheSizeIsTheArchiveLength) {
    Bytes zip = File("comment.zip");
    // 22 bytes of end record and the 10 of the comment; it also keeps the iterator arithmetic
    // below inside the vector.
    ASSERT_GE(zip.size(), 32u);
    EXPECT_EQ(std::string(zip.end() - 10, zip.end()), "ten bytes!");
    auto f = FindAlone(zip);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->size, int64_t(zip.size()));
}

// No sweep and no walk over the entries: the extension has to come from what the check window
// shows.
TEST_F(ArchiveToolFiles, OfficeFolderInTheFirstSectorNamesTheDocumentInTheHeaderCheck) {
    ArchiveSet set;
    EXPECT_EQ(HeadCheck(set.zip, File("ooxml.docx")), "docx");
}

// A ZIP cut anywhere before its end record is never carved at its start.
TEST_F(ArchiveToolFiles, TruncatedZipIsNotFound) {
    for (const char* name : {"plain.zip", "streamed.zip", "forced64.zip"}) {
        Bytes zip = File(name);
        ASSERT_GT(zip.size(), 100u);
        // About 40 cuts per archive whatever its size, and at least one byte apart so that the
        // loop advances.
        size_t step = std::max<size_t>(1, zip.size() / 40);
        // The first cut keeps the local header's signature, so the start still looks like a ZIP.
        // The bound keeps every cut in front of the 22-byte end record.
        for (size_t cut = 4; cut + 22 < zip.size(); cut += step) {
            Bytes part(zip.begin(), zip.begin() + int64_t(cut));
            EXPECT_FALSE(FindAlone(part).has_value()) << name << " cut at " << cut;
        }
    }
}

// An unreadable sector under the end record makes the walk fail, quietly.
TEST_F(ArchiveToolFiles, UnreadableSectorInsideAZipLosesItQuietly) {
    Bytes zip = File("plain.zip");
    // Puts the end record many sectors behind the first header, so the bad sector cannot hit the
    // header itself.
    ASSERT_GT(zip.size(), 4096u);
    EXPECT_TRUE(FindAlone(zip).has_value());
    // plain.zip has no comment, so its end record starts 22 bytes before the end. At 30,000 bytes
    // that is offset 29,978, sector 58 of the file and 61 of the disk. The preceding line shows
    // that the same archive is found when all sectors can be read.
    EXPECT_FALSE(FindAlone(zip, {uint64_t(kPlantAt / 512 + (zip.size() - 22) / 512)}).has_value());
}

// ---- office documents made by LibreOffice (slow: made once per run) ----

class OfficeFiles : public ::testing::Test {
protected:
    // Works like the setup of ArchiveToolFiles: any early return leaves s_ready false, and the
    // tests skip instead of failing.
    static void SetUpTestSuite() {
        if (!HaveTool("soffice")) return;
        s_dir = fs::temp_directory_path() / ("kestrel_office_" + std::to_string(getpid()));
        fs::create_directories(s_dir);
        WriteFile(s_dir / "doc.txt", Text("Kestrel sample document\nSecond line of text\n"));
        WriteFile(s_dir / "sheet.csv", Text("a,b,c\n1,2,3\n4,5,6\n"));
        // Writer cannot export slides: a flat presentation is the source of the pptx.
        WriteFile(
            s_dir / "slides.fodp",
            Text(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
                "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
                "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
                "<draw:page draw:name=\"one\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"10cm\" "
                "svg:height=\"3cm\"><draw:text-box><text:p>Kestrel slide</text:p></draw:text-box></draw:frame>"
                "</draw:page></office:presentation></office:body></office:document>\n"));
        // A private profile: another LibreOffice running on the machine must not take the job.
        std::string profile = "-env:UserInstallation=file://" + (s_dir / "profile").string();
        // The target format and the input it is converted from. The result is named after the
        // input, so sheet.csv becomes out/sheet.xlsx, and those are the names the test below
        // reads.
        const std::pair<const char*, const char*> jobs[] = {
            {"docx", "doc.txt"},  {"odt", "doc.txt"},      {"xlsx", "sheet.csv"},
            {"ods", "sheet.csv"}, {"pptx", "slides.fodp"},
        };
        for (auto [format, input] : jobs) {
            std::string cmd = "cd '" + s_dir.string() + "' && soffice " + profile + " --headless --convert-to " +
                              format + " " + input + " --outdir out >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) return;
        }
        s_ready = true;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!s_dir.empty()) fs::remove_all(s_dir, ec);
    }
    void SetUp() override {
        if (!s_ready) GTEST_SKIP() << "LibreOffice (soffice) is needed to make the sample documents";
    }
    static inline fs::path s_dir;
    static inline bool s_ready = false;
};

TEST_F(OfficeFiles, EveryDocumentIsCarvedWithItsKind) {
    const ToolCase cases[] = {
        {"doc.docx", "docx"}, {"doc.odt", "odt"}, {"sheet.xlsx", "xlsx"}, {"sheet.ods", "ods"}, {"slides.pptx", "pptx"},
    };
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> exts;
    for (const ToolCase& c : cases) {
        files.push_back({c.file, ReadFile(s_dir / "out" / c.file)});
        ASSERT_FALSE(files.back().second.empty()) << c.file;
        exts.push_back(c.ext);
    }
    ExpectCarved(files, exts);
}

// ---- hand-made archives ----

TEST(ArchiveCheckers, HandMadeArchivesGetTheirSizes) {
    // An ordinary entry follows the streamed one, so the walk has to step over the 8-byte
    // descriptor exactly to arrive at it.
    std::vector<ZipEntry> streamed64 = {{"big.bin", Random(3000, 5), true, true}, {"b.txt", Text("bee")}};
    ZipOptions comment;
    comment.comment = "0123456789";
    ZipOptions end64;
    end64.zip64_end = true;
    // The marker is part of the archive, so the expected size includes its four bytes. The offsets
    // inside still count from the byte after it.
    Bytes spanned = Text("PK00");
    Append(spanned, MakeZip(Named({"a.txt", "b.txt"})));
    struct Case {
        const char* name;
        Bytes file;
        const char* ext;
        int64_t size;
    };
    const Case cases[] = {
        {"RAR 4", Rar4({{"a.txt", Text("alpha")}}), "rar", int64_t(Rar4({{"a.txt", Text("alpha")}}).size())},
        {"RAR 4 ending across two windows", Rar4EndingAt(65533), "rar", int64_t(65540)},
        {"RAR 5", Rar5("a.txt", Text("alpha")), "rar", int64_t(Rar5("a.txt", Text("alpha")).size())},
        {"RAR 5 whose data runs over several windows", Rar5("b.bin", Random(300000, 6)), "rar",
         int64_t(Rar5("b.bin", Random(300000, 6)).size())},
        {"7z: next header at 1,000, 100 bytes long", SevenZip(1000, 100), "7z", 1132},
        {"cabinet of 3,000 bytes", Cab(3000), "cab", 3000},
        {"smallest cabinet", Cab(36), "cab", 36},
        {"ZIP with a 10-byte comment", MakeZip(Named({"a.txt"}), comment), "zip",
         int64_t(MakeZip(Named({"a.txt"}), comment).size())},
        {"ZIP64 end record and locator", MakeZip(Named({"a.txt"}), end64), "zip",
         int64_t(MakeZip(Named({"a.txt"}), end64).size())},
        {"streamed ZIP64 entry with an 8-byte descriptor", MakeZip(streamed64), "zip",
         int64_t(MakeZip(streamed64).size())},
        {"single-segment spanned ZIP", spanned, "zip", int64_t(spanned.size())},
    };
    for (const Case& c : cases) {
        auto found = FindAlone(c.file);
        ASSERT_TRUE(found.has_value()) << c.name;
        EXPECT_EQ(found->ext, c.ext) << c.name;
        EXPECT_EQ(found->size, c.size) << c.name;
    }
}

TEST(ArchiveCheckers, ZipContainerKindFromItsEntries) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        const char* ext;
    };
    // The first entry's content is replaced with text that names no office folder, so the workbook
    // has to be recognised by the entry name xl/workbook.xml.
    std::vector<ZipEntry> ooxml_xl = Named({"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml"});
    ooxml_xl[0].data = Text("<Types/>");
    // An unknown mimetype falls back to sxw rather than to zip, and OpenDocument types must match
    // to the last byte: "texts" is not "text". For containers without a mimetype the position of
    // an entry matters, as the pair of cases with xl/ as entry 1 and as entry 2 shows.
    const Case cases[] = {
        {"OpenRaster", Mimetype("image/openraster"), "ora"},
        {"StarOffice Calc", Mimetype("application/vnd.sun.xml.calc"), "sxc"},
        {"StarOffice Draw", Mimetype("application/vnd.sun.xml.draw"), "sxd"},
        {"StarOffice Writer", Mimetype("application/vnd.sun.xml.writer"), "sxw"},
        {"StarOffice Impress", Mimetype("application/vnd.sun.xml.impress"), "sxi"},
        {"OpenDocument text", Mimetype("application/vnd.oasis.opendocument.text"), "odt"},
        {"OpenDocument graphics", Mimetype("application/vnd.oasis.opendocument.graphics"), "odg"},
        {"OpenDocument spreadsheet", Mimetype("application/vnd.oasis.opendocument.spreadsheet"), "ods"},
        {"OpenDocument presentation", Mimetype("application/vnd.oasis.opendocument.presentation"), "odp"},
        {"Krita", Mimetype("application/x-krita"), "kra"},
        {"another mimetype", Mimetype("application/epub+zip"), "sxw"},
        {"text type with one byte more", Mimetype("application/vnd.oasis.opendocument.texts"), "sxw"},
        {"XMind", Named({"meta.xml", "content.xml"}), "xmind"},
        {"Renoise song", Named({"Song.xml"}), "xrns"},
        {"Sweet Home 3D", Named({"Home", "0", "1"}), "sh3d"},
        {"\"Home\" first, whatever follows", Named({"Home", "Home.xml"}), "sh3d"},
        {"KMZ", Named({"doc.kml", "files/a.png"}), "kmz"},
        {"Word document by its folder", Named({"[Content_Types].xml", "_rels/.rels", "word/document.xml"}), "docx"},
        {"workbook", ooxml_xl, "xlsx"},
        {"presentation", Named({"_rels/.rels", "docProps/app.xml", "ppt/presentation.xml"}), "pptx"},
        {"an office folder as entry 1 does not count", Named({"_rels/.rels", "xl/workbook.xml"}), "zip"},
        {"Pages", Named({"index.xml", "QuickLook/Thumbnail.jpg"}), "pages"},
        {"Java archive, any letter case", Named({"meta-inf/Manifest.mf", "a.class"}), "jar"},
        {"Firefox extension", Named({"install.rdf", "CHROME.manifest"}), "xpi"},
        {"SMART Notebook", Named({"imsmanifest.xml", "page0.svg"}), "notebook"},
        {"MindManager", Named({"Document.xml", "xsd/MindManagerApplication.xsd"}), "mmap"},
        {"plain ZIP", Named({"a.txt", "b.txt", "c.txt"}), "zip"},
    };
    for (const Case& c : cases) {
        auto found = FindAlone(MakeZip(c.entries));
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_EQ(found->ext, c.ext) << c.what;
        EXPECT_EQ(found->size, int64_t(MakeZip(c.entries).size())) << c.what;
    }
}

TEST(ArchiveCheckers, HeaderChecks) {
    // Takes the bytes by value, so each case patches its own copy. It overwrites and never
    // inserts: the case with the spanning marker has the right signatures at 0 and 4, but the
    // fields behind them do not move.
    auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes) b[at++] = v;
        return b;
    };
    std::vector<ZipEntry> ct = Named({"[Content_Types].xml", "_rels/.rels"});
    // No entry name here mentions an office folder; it stands only in the first entry's data,
    // which starts at byte 30 + 19 = 49 and so lies in the first sector.
    auto ooxml = [&](const char* folder) {
        std::vector<ZipEntry> es = ct;
        es[0].data = Text(std::string("<Override PartName=\"/") + folder + "x.xml\"/>");
        return MakeZip(es);
    };
    Bytes rar4 = Rar4({{"a", Text("a")}});
    Bytes seven = SevenZip(1000, 100);
    Bytes cab = Cab(3000);
    // The cases below hold pointers to its checkers, so it has to outlive them.
    ArchiveSet set;
    struct Case {
        CBaseType* checker;
        const char* what;
        Bytes head;
        std::optional<std::string> ext;
    };
    // The patched offsets are fields of the formats: 6 is the seventh signature byte of a RAR and
    // the major version of a 7z, 24 and 25 are the two version bytes of a cabinet. At 18 a ZIP has
    // the compressed size; 38 cuts the 39-byte mimetype by one, and the shortened text falls back
    // to sxw.
    const Case cases[] = {
        {&set.rar, "RAR 4", rar4, "rar"},
        {&set.rar, "RAR 5", Rar5("a", Text("a")), "rar"},
        {&set.rar, "RAR signature with 02", with(rar4, 6, {2}), std::nullopt},
        {&set.seven, "7z", seven, "7z"},
        {&set.seven, "7z major version 1", with(seven, 6, {1}), std::nullopt},
        {&set.seven, "7z without a next header", SevenZip(1000, 0, 0, 1000), std::nullopt},
        {&set.cab, "cabinet", cab, "cab"},
        {&set.cab, "cabinet version 1.2", with(cab, 24, {2}), std::nullopt},
        {&set.cab, "cabinet version 2.3", with(cab, 25, {2}), std::nullopt},
        {&set.cab, "cabinet of 35 bytes", Cab(35, 0x0103, 64), std::nullopt},
        {&set.zip, "local header", MakeZip(Named({"a.txt"})), "zip"},
        {&set.zip, "spanning marker", with(MakeZip(Named({"abcd"})), 0, {'P', 'K', '0', '0', 'P', 'K', 3, 4}), "zip"},
        {&set.zip, "spanning marker alone", with(MakeZip(Named({"abcd"})), 0, {'P', 'K', '0', '0', 'P', 'K', 5, 6}),
         std::nullopt},
        {&set.zip, "end of central directory", with(MakeZip(Named({"a.txt"})), 2, {5, 6}), std::nullopt},
        {&set.zip, "[Content_Types].xml, word/ in the sector", ooxml("word/"), "docx"},
        {&set.zip, "[Content_Types].xml, xl/ in the sector", ooxml("xl/"), "xlsx"},
        {&set.zip, "[Content_Types].xml, ppt/ in the sector", ooxml("ppt/"), "pptx"},
        {&set.zip, "[Content_Types].xml, no office folder", ooxml("misc/"), "zip"},
        {&set.zip, "mimetype entry one byte short",
         with(MakeZip(Mimetype("application/vnd.oasis.opendocument.text")), 18, {38}), "sxw"},
        {&set.zip, "Home", MakeZip(Named({"Home"})), "sh3d"},
    };
    for (const Case& c : cases) EXPECT_EQ(HeadCheck(*c.checker, c.head), c.ext) << c.what;
}

TEST(ArchiveCheckers, NearMissesYieldNothing) {
    std::vector<ZipEntry> streamed = {{"a.txt", Random(2000, 9), true}, {"b.txt", Text("bee")}};
    // Both variants spoil only the descriptor. The skewed one says 2,001 bytes where 2,000 lie
    // between the header and the descriptor, so a search that looks for the signature alone would
    // accept it.
    ZipOptions no_descriptor;
    no_descriptor.drop_descriptors = true;
    ZipOptions skewed;
    skewed.descriptor_skew = 1;
    Bytes unknown_record = MakeZip(Named({"a.txt", "b.txt"}));
    // Starting at 4 passes over the first entry's own signature and finds the second entry's.
    size_t second = Find(unknown_record, "PK\x03\x04", 4);
    unknown_record[second + 2] = 9;
    unknown_record[second + 3] = 9;
    Bytes no_end = MakeZip(Named({"a.txt"}));
    // Removes just the end record; the central directory before it stays complete.
    no_end.resize(no_end.size() - 22);
    // RAR 5: the archive of Rar5() is signature (8), main header (4 + 1 + 3), file header, data, end.
    const Bytes rar5 = Rar5("a.txt", Random(1000, 4));
    Bytes rar5_bad_crc = rar5;
    // Byte 8 is the first byte of the main header's CRC, right after the signature.
    rar5_bad_crc[8] ^= 1;
    Bytes rar5_no_end = rar5;
    rar5_no_end.resize(rar5.size() - 8);
    Bytes rar5_encrypted = rar5;
    rar5_encrypted[13] = 4;  // the main header's type: archive encryption
    {
        Bytes body = {4, 0, 0};  // type 4 with flags 0 and no more: its CRC made right
        Bytes h = {3};
        Append(h, body);
        // With a matching CRC the archive can be refused only for its header type. Had the old CRC
        // been kept, this case would merely repeat the one with the bad CRC.
        const uint32_t crc = Crc32(h);
        for (int i = 0; i < 4; ++i) rar5_encrypted[8 + i] = uint8_t(crc >> (8 * i));
    }
    Bytes rar5_huge_data = Rar5("a.txt", Random(1000, 4), uint64_t(1) << 40);
    Bytes rar5_no_main = rar5;
    // Bytes 8 to 15, which leaves the file header directly behind the signature with its own CRC
    // still right.
    rar5_no_main.erase(rar5_no_main.begin() + 8, rar5_no_main.begin() + 16);  // drop the main header
    struct Case {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        {"RAR 5 with a header CRC off by one", rar5_bad_crc},
        {"RAR 5 without its end-of-archive header", rar5_no_end},
        {"RAR 5 whose headers are encrypted", rar5_encrypted},
        {"RAR 5 whose data area runs past the area", rar5_huge_data},
        {"RAR 5 opening with a file header", rar5_no_main},
        {"RAR 4 without its end block", Rar4({{"a.txt", Random(3000, 4)}}, false)},
        {"streamed entry whose descriptor is missing", MakeZip(streamed, no_descriptor)},
        {"descriptor with another compressed size", MakeZip(streamed, skewed)},
        {"unknown record signature", unknown_record},
        {"no end of central directory", no_end},
        {"7z major version 1", SevenZip(1000, 100, 1)},
        {"cabinet version 1.4", Cab(3000, 0x0104)},
    };
    for (const Case& c : cases) EXPECT_FALSE(FindAlone(c.file).has_value()) << c.what;
}

// Declared sizes and lengths an attacker chose: nothing is found (or only the declared number is
// kept), and nothing is read or allocated by them.
TEST(ArchiveCheckers, HostileHeadersAreHarmless) {
    auto patch64 = [](Bytes b, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
        return b;
    };
    // A ZIP64 entry whose compressed size would wrap the walk's position back to its own header.
    Bytes wrap = MakeZip({{"a.txt", Text("abc"), false, true}});
    // 30 header bytes, 5 of name, 4 of extra id and length and 8 of uncompressed size lead to the
    // compressed size. The value is 2^64 - 16; the data starts at 55, so adding it in 64 bits
    // gives 39, a position before the data. A walk that accepted this would go backwards.
    wrap = patch64(wrap, 30 + 5 + 4 + 8, ~uint64_t(0) - 15);
    ZipOptions end64;
    end64.zip64_end = true;
    Bytes huge_end = MakeZip(Named({"a.txt"}), end64);
    // Counts back over the end record, the locator and the ZIP64 end record. The size field is
    // four bytes in, and at its maximum even adding the 12 bytes it leaves out would wrap.
    size_t record = huge_end.size() - 22 - 20 - 56;
    huge_end = patch64(huge_end, record + 4, ~uint64_t(0));
    Bytes long_name = MakeZip(Named({"a.txt"}));
    long_name[26] = long_name[27] = 0xFF;  // a 65,535-byte name running past the disk's end
    Bytes cut_central = MakeZip(Named({"a.txt"}));
    cut_central.resize(Find(cut_central, "PK\x01\x02") + 20);  // the disk's zeros follow half a central directory entry
    Bytes huge_mimetype = MakeZip(Mimetype("application/vnd.oasis.opendocument.text"));
    // The entry has no ZIP64 block, so this is a plain 32-bit size of 4 GiB less one byte on a
    // disk of a few kilobytes.
    huge_mimetype[18] = huge_mimetype[19] = huge_mimetype[20] = huge_mimetype[21] = 0xFF;
    struct Case {
        const char* what;
        Bytes file;
        std::optional<int64_t> size;
    };
    // 2,199,023,255,551 is 2^41 - 1. An offset 132 smaller, plus the 32-byte header and the
    // 100-byte next header, comes to exactly that, the largest size accepted here. The last two
    // cases expect the declared size although the disk is far smaller.
    const Case cases[] = {
        {"ZIP64 size wrapping the position", wrap, std::nullopt},
        {"ZIP64 end record of 2^64 - 1 bytes", huge_end, std::nullopt},
        {"name running past the end", long_name, std::nullopt},
        {"central directory entry cut short", cut_central, std::nullopt},
        {"mimetype entry of 4 GiB", huge_mimetype, std::nullopt},
        {"7z next header beyond 2^64", SevenZip(~uint64_t(0) - 10, 100, 0, 64), std::nullopt},
        {"7z next header of 2^64 - 1 bytes", SevenZip(5, ~uint64_t(0), 0, 64), std::nullopt},
        {"7z larger than 2 TiB", SevenZip(uint64_t(1) << 41, 100, 0, 64), std::nullopt},
        {"7z just within 2 TiB", SevenZip(2199023255551ull - 132, 100, 0, 64), int64_t(2199023255551ull)},
        {"cabinet of 4 GiB", Cab(0xFFFFFFFFu, 0x0103, 64), int64_t(0xFFFFFFFFu)},
    };
    for (const Case& c : cases) {
        auto found = FindAlone(c.file);
        // Presence is compared first, so a case fails both when something unexpected is found and
        // when an expected find is missing.
        EXPECT_EQ(found.has_value(), c.size.has_value()) << c.what;
        if (found && c.size) {
            EXPECT_EQ(found->size, *c.size) << c.what;
        }
    }
}

// Disks made of candidates: every sector starts a local header, and no walk ever ends. Each walk
// and each descriptor search stops at the disk's end; the sweep finishes and finds nothing.
TEST(ArchiveCheckers, EndlessEntryWalksEnd) {
    // 32-byte entries without data: 16 in each sector, each sector a candidate.
    Bytes chained;
    Bytes entry = MakeZip({{"ab", {}}});
    // 30 bytes of header and a two-byte name; the cut drops the central directory and the end
    // record that MakeZip added.
    entry.resize(32);
    while (chained.size() < 128 * 1024) Append(chained, entry);
    // Streamed entries whose descriptors never come: each search runs to the disk's end.
    Bytes searching;
    Bytes streamed = MakeZip({{"a.txt", {}, true}});
    streamed.resize(30 + 5);  // the local header alone, then data without any descriptor
    // The filler is a single repeated letter, so no descriptor signature can turn up in it by
    // chance.
    streamed.resize(512, 0x41);
    while (searching.size() < 256 * 1024) Append(searching, streamed);
    ArchiveSet set;
    // Shows that the first sector passes the header check, so the empty results below come from
    // the walks and not from candidates being refused early.
    EXPECT_EQ(HeadCheck(set.zip, chained), "zip");
    EXPECT_EQ(HeadCheck(set.zip, searching), "zip");
    EXPECT_TRUE(SweepMemory(chained, set.index).empty());
    EXPECT_TRUE(SweepMemory(searching, set.index).empty());
    // The same chain closed by an end record: every sector's walk runs through to it.
    Bytes closed(chained.begin(), chained.begin() + 64 * 1024);
    Append(closed, Text("PK\x05\x06"));
    // The other 18 bytes of the end record, all zero: no entries, no central directory, no
    // comment. The archives are still expected to be found, although the walk from sector 0 passes
    // 2,048 entries.
    closed.resize(closed.size() + 18, 0);
    std::vector<Found> found = SweepMemory(closed, set.index);
    // 64 KiB are 128 sectors, and each one starts an entry. The 22 bytes behind them start with an
    // end record, which is no candidate.
    ASSERT_EQ(found.size(), 128u);
    EXPECT_EQ(found[0], (Found{0, "zip", int64_t(closed.size())}));
    // The size runs from the candidate's own sector to the common end: 65,558 - 65,024 = 534 bytes
    // for the last one.
    EXPECT_EQ(found[127], (Found{127 * 512, "zip", int64_t(closed.size() - 127 * 512)}));
}

// Calls the mapping directly, without an archive. The Krita type is accepted with more text after
// it, unlike the OpenDocument text type above, and empty input gives the fallback.
TEST(ArchiveCheckers, MimetypeContentNamesThePackage) {
    auto ext = [](const std::string& s) {
        return CFileZip::ExtensionFromMimetype(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(ext("application/vnd.oasis.opendocument.spreadsheet"), "ods");
    EXPECT_EQ(ext("application/x-krita-whatever"), "kra");
    EXPECT_EQ(ext(""), "sxw");
    // A null pointer must give the fallback even though the length says there are ten bytes to
    // read.
    EXPECT_EQ(CFileZip::ExtensionFromMimetype(nullptr, 10), "sxw");
}

}  // namespace
