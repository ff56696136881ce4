// The image checkers: real files made by ImageMagick and hand-made files are found with their
// extension and size; the near-misses the formats' rules exclude are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "checker_sweep.h"
#include "filetypes/checkers/image_tiff.h"

using namespace kestrel;
using namespace kestrel::testing;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

int64_t Rounded(uint64_t s) { return int64_t((s / 512 + 1) * 512); }

// Puts `file` at sector 3 of a disk of random bytes, with zeros from its end to the next sector
// boundary and one zero sector after it (the slack a file system leaves).
Bytes PlantAlone(const Bytes& file, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    size_t padded = (file.size() + 511) / 512 * 512 + 512;
    Bytes disk(3 * 512 + padded + 8 * 512);
    for (auto& b : disk) b = uint8_t(rng());
    std::fill(disk.begin() + 3 * 512, disk.begin() + 3 * 512 + padded, 0);
    std::copy(file.begin(), file.end(), disk.begin() + 3 * 512);
    return disk;
}

// What the sweep finds at sector 3, or nothing.
std::optional<Found> FindAlone(const Bytes& file) {
    CheckerSet set;
    for (const Found& f : SweepMemory(PlantAlone(file), set.index))
        if (f.pos == 3 * 512) return f;
    return std::nullopt;
}

// Whether the header check of the checker for `ext` accepts the bytes, as the sweep offers them.
bool HeadAccepts(const char* ext, const Bytes& head) {
    CheckerSet set;
    Bytes window(kCheckWindowLength, 0);
    std::copy(head.begin(), head.begin() + std::min(head.size(), window.size()), window.begin());
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pData = window.data();
    p.m_dataLen = uint32_t(window.size());
    for (auto& c : set.owned)
        if (c->m_ext == ext) return TryCheckHead(*c, p);
    ADD_FAILURE() << "no checker for " << ext;
    return false;
}

Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---- hand-made files ----

void Be32At(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

Bytes PngChunk(const char* type, size_t len, uint8_t fill = 0) {
    Bytes c(12 + len, fill);
    Be32At(c, 0, uint32_t(len));
    std::memcpy(c.data() + 4, type, 4);
    std::memset(c.data() + 8 + len, 0, 4);
    return c;
}

Bytes Png(const std::vector<Bytes>& chunks, uint8_t first = 0x89, const char* sig = "PNG") {
    Bytes b = {first, uint8_t(sig[0]), uint8_t(sig[1]), uint8_t(sig[2]), 13, 10, 26, 10};
    for (const Bytes& c : chunks) b.insert(b.end(), c.begin(), c.end());
    return b;
}

// A PNG of exactly `total` bytes: IHDR, one filler chunk, IEND.
Bytes PngOfSize(size_t total) {
    return Png({PngChunk("IHDR", 13, 1), PngChunk("tEXt", total - 8 - 25 - 12 - 12, 0x41), PngChunk("IEND", 0)});
}

Bytes Bmp(uint32_t size, uint8_t info = 40, uint32_t data_off = 54) {
    Bytes b(std::max<uint32_t>(size, 64), 0x7F);
    std::memset(b.data(), 0, 54);
    b[0] = 'B';
    b[1] = 'M';
    PutLe32(b.data() + 2, size);
    PutLe32(b.data() + 10, data_off);
    b[14] = info;
    return b;
}

Bytes Ico(uint8_t w, uint8_t h, uint16_t bits = 32, uint32_t img = 1000) {
    Bytes b(22 + img, 0x33);
    std::memset(b.data(), 0, 22);
    b[2] = 1;
    b[4] = 1;
    b[6] = w;
    b[7] = h;
    b[10] = 1;
    PutLe16(b.data() + 12, bits);
    PutLe32(b.data() + 14, img);
    PutLe32(b.data() + 18, 22);
    return b;
}

// A GIF89a with a 256-entry global colour table; `first` is the byte at 781.
Bytes Gif(uint8_t first) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0xF7, 0, 0};
    b.resize(781, 0x55);
    b.push_back(first);
    b.resize(2000, 0x66);
    b.push_back(0x00);
    b.push_back(0x3B);
    return b;
}

Bytes Psd(uint16_t channels, uint32_t h, uint32_t w, uint16_t depth, uint32_t resources = 28) {
    Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    b.resize(26, 0);
    b[12] = uint8_t(channels >> 8);
    b[13] = uint8_t(channels);
    Be32At(b, 14, h);
    Be32At(b, 18, w);
    b[22] = uint8_t(depth >> 8);
    b[23] = uint8_t(depth);
    b[25] = 3;
    auto section = [&](uint32_t len, uint8_t fill) {
        size_t at = b.size();
        b.resize(at + 4 + len, fill);
        Be32At(b, at, len);
    };
    section(0, 0);
    section(resources, 0x42);
    section(12, 0);
    b.resize(b.size() + 2, 0);  // raw image data
    b.resize(b.size() + uint64_t(channels) * h * w * depth / 8, 0x99);
    return b;
}

Bytes Emf(std::vector<std::pair<uint32_t, uint32_t>> records = {{0x0A, 16}, {14, 20}}) {
    Bytes b(108, 0);
    PutLe32(b.data(), 1);
    PutLe32(b.data() + 4, 108);
    std::memcpy(b.data() + 40, " EMF", 4);
    PutLe32(b.data() + 44, 0x10000);
    uint32_t total = 108;
    for (auto& r : records) total += r.second;
    PutLe32(b.data() + 48, total);
    PutLe32(b.data() + 52, uint32_t(records.size() + 1));
    for (auto& r : records) {
        size_t at = b.size();
        b.resize(at + std::max<uint32_t>(r.second, 8), 0);
        PutLe32(b.data() + at, r.first);
        PutLe32(b.data() + at + 4, r.second);
    }
    return b;
}

Bytes Icc(uint32_t size) {
    Bytes b(size, 0);
    Be32At(b, 0, size);
    std::memcpy(b.data() + 4, "lcms", 4);
    b[8] = 2;
    b[9] = 0x10;
    std::memcpy(b.data() + 12, "mntrRGB XYZ ", 12);
    std::memcpy(b.data() + 36, "acsp", 4);
    for (size_t i = 132; i < size; ++i) b[i] = uint8_t(i);
    return b;
}

// A one-strip TIFF in either byte order with an optional Make text, DNG tag or CR2 marker.
Bytes Tiff(bool big, const std::string& make, bool dng = false, bool cr2 = false, uint32_t strip = 3000) {
    Bytes b(16, 0);
    auto u16 = [&](size_t at, uint16_t v) {
        if (big) { b[at] = uint8_t(v >> 8); b[at + 1] = uint8_t(v); } else PutLe16(b.data() + at, v);
    };
    auto u32 = [&](size_t at, uint32_t v) {
        if (big) Be32At(b, at, v); else PutLe32(b.data() + at, v);
    };
    b[0] = b[1] = big ? 'M' : 'I';
    u16(2, 42);
    u32(4, 16);
    if (cr2) { b[8] = 'C'; b[9] = 'R'; b[10] = 2; }
    struct E { uint16_t tag, type; uint32_t count, value; };
    std::vector<E> es = {{256, 3, 1, 10}, {257, 3, 1, 10}};
    uint32_t n = uint32_t(2 + (make.empty() ? 0 : 1) + 2 + (dng ? 1 : 0));
    uint32_t text_at = 16 + 2 + 12 * n + 4;
    uint32_t text_len = uint32_t(make.size() + 1);
    uint32_t strip_at = (text_at + std::max<uint32_t>(text_len, 4) + 1) & ~1u;
    if (!make.empty()) es.push_back({271, 2, text_len, text_len <= 4 ? 0 : text_at});
    es.push_back({273, 4, 1, strip_at});
    es.push_back({279, 4, 1, strip});
    if (dng) es.push_back({50706, 1, 4, 0x01040000});
    b.resize(strip_at + strip, 0x5C);
    u16(16, uint16_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        size_t e = 18 + 12 * i;
        u16(e, es[i].tag);
        u16(e + 2, es[i].type);
        u32(e + 4, es[i].count);
        if (es[i].type == 3) { u16(e + 8, uint16_t(es[i].value)); u16(e + 10, 0); }
        else u32(e + 8, es[i].value);
    }
    u32(18 + 12 * n, 0);
    if (!make.empty()) std::memcpy(b.data() + text_at, make.c_str(), text_len);
    return b;
}

// ---- real files ----

class ImageMagickFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::system("convert -version >/dev/null 2>&1") != 0) return;
        s_dir = fs::temp_directory_path() / ("kestrel_images_" + std::to_string(getpid()));
        fs::create_directories(s_dir);
        const char* const cmds[] = {
            "rose: small.png", "-size 300x200 -seed 1 plasma: big.png", "rose: rose: -delay 10 anim.mng",
            "rose: small.jng", "rose: small.jpg", "-size 400x300 -seed 2 plasma: -quality 95 big.jpg",
            "rose: -colors 16 small.gif", "-size 200x150 -seed 3 plasma: big.gif", "rose: v5.bmp",
            "rose: BMP3:v3.bmp", "rose: -resize 32x32! one.ico", "rose: -compress none raw.psd",
            "rose: little.tif", "rose: -define tiff:endian=msb big-endian.tif",
            "-size 300x200 -seed 1 plasma: -define tiff:rows-per-strip=8 strips.tif",
        };
        for (const char* c : cmds) {
            std::string cmd = "cd '" + s_dir.string() + "' && convert " + c + " 2>/dev/null";
            if (std::system(cmd.c_str()) != 0) return;
        }
        s_ready = true;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!s_dir.empty()) fs::remove_all(s_dir, ec);
    }
    void SetUp() override {
        if (!s_ready) GTEST_SKIP() << "ImageMagick's convert is needed to make the sample images";
    }
    static inline fs::path s_dir;
    static inline bool s_ready = false;
};

enum SizeKind { kExact, kRule, kRuleAfterFooter };

struct RealCase { const char* file; const char* ext; SizeKind kind; };
const RealCase kRealCases[] = {
    {"small.png", "png", kExact}, {"big.png", "png", kExact}, {"anim.mng", "mng", kRule},
    {"small.jng", "jng", kRule}, {"small.jpg", "jpg", kRuleAfterFooter}, {"big.jpg", "jpg", kRuleAfterFooter},
    {"small.gif", "gif", kRuleAfterFooter}, {"big.gif", "gif", kRuleAfterFooter}, {"v5.bmp", "bmp", kRule},
    {"v3.bmp", "bmp", kRule}, {"one.ico", "ico", kRule}, {"raw.psd", "psd", kRule},
    {"little.tif", "tif", kRule}, {"big-endian.tif", "tif", kRule}, {"strips.tif", "tif", kRule},
};

int64_t Expected(SizeKind kind, size_t len) {
    switch (kind) {
        case kExact: return int64_t(len);
        case kRule: return Rounded(len);
        case kRuleAfterFooter: return Rounded(len + 2);  // the footer takes two zero bytes of slack
    }
    return 0;
}

TEST_F(ImageMagickFiles, EachFileIsFoundWithItsExtensionAndSize) {
    for (const RealCase& c : kRealCases) {
        Bytes file = ReadFile(s_dir / c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        auto found = FindAlone(file);
        ASSERT_TRUE(found.has_value()) << c.file;
        EXPECT_EQ(found->ext, c.ext) << c.file;
        EXPECT_EQ(found->size, Expected(c.kind, file.size())) << c.file << " of " << file.size() << " bytes";
    }
}

// Every planted file at its sector among random and zero data, all in one sweep.
TEST_F(ImageMagickFiles, CarvingImageYieldsEveryPlantedFile) {
    std::mt19937 rng(99);
    Bytes disk;
    std::vector<std::pair<const RealCase*, size_t>> planted;
    auto random_sectors = [&](int n) {
        for (int i = 0; i < n * 512; ++i) disk.push_back(uint8_t(rng()));
    };
    for (const RealCase& c : kRealCases) {
        random_sectors(1 + int(rng() % 200));
        disk.resize(disk.size() + 512 * (rng() % 3), 0);
        Bytes file = ReadFile(s_dir / c.file);
        planted.push_back({&c, disk.size()});
        disk.insert(disk.end(), file.begin(), file.end());
        disk.resize((disk.size() + 511) / 512 * 512 + 512, 0);
    }
    random_sectors(300);
    CheckerSet set;
    std::vector<Found> found = SweepMemory(disk, set.index);
    for (auto [c, at] : planted) {
        size_t len = ReadFile(s_dir / c->file).size();
        Found want{int64_t(at), c->ext, Expected(c->kind, len)};
        EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << c->file << " at " << at;
    }
}

// ---- hand-made files and near-misses ----

TEST(ImageCheckers, HandMadeFilesGetTheirSizes) {
    struct Case { const char* name; Bytes file; const char* ext; int64_t size; };
    Bytes mng = Png({PngChunk("MHDR", 28), PngChunk("IHDR", 13), PngChunk("IEND", 0), PngChunk("MEND", 0)},
                    0x8A, "MNG");
    Bytes psd_wide = Psd(3, 100, 100, 8, 70000);  // a section length field beyond the first window
    const Case cases[] = {
        {"PNG of 10,000 bytes", PngOfSize(10000), "png", 10000},
        {"BMP saying 10,000 bytes", Bmp(10000), "bmp", 10240},
        {"MNG ends at MEND, not IEND", mng, "mng", Rounded(mng.size())},
        {"GIF with a colour table", Gif(','), "gif", Rounded(2004)},
        {"ICO", Ico(16, 16), "ico", Rounded(1022)},
        {"PSD", Psd(3, 20, 30, 8), "psd", Rounded(Psd(3, 20, 30, 8).size())},
        {"PSD across windows", psd_wide, "psd", Rounded(psd_wide.size())},
        {"PSD of 16-bit channels", Psd(1, 10, 10, 16), "psd", Rounded(Psd(1, 10, 10, 16).size())},
        {"EMF", Emf(), "emf", Rounded(144)},
        {"ICC", Icc(3000), "icc", 3072},
        {"TIFF little-endian", Tiff(false, ""), "tif", Rounded(Tiff(false, "").size())},
        {"NEF", Tiff(true, "NIKON CORPORATION"), "nef", Rounded(Tiff(true, "NIKON CORPORATION").size())},
        {"PEF", Tiff(true, "PENTAX Corporation "), "pef", Rounded(Tiff(true, "PENTAX Corporation ").size())},
        {"PEF with blanks", Tiff(true, "PENTAX             "), "pef",
         Rounded(Tiff(true, "PENTAX             ").size())},
        {"DCR", Tiff(true, "Kodak"), "dcr", Rounded(Tiff(true, "Kodak").size())},
        {"CR2", Tiff(false, "Canon", false, true), "cr2", Rounded(Tiff(false, "Canon", false, true).size())},
        {"SR2", Tiff(false, "SONY"), "sr2", Rounded(Tiff(false, "SONY").size())},
        {"big-endian TIFF of another maker", Tiff(true, "Kodak Company"), "tif",
         Rounded(Tiff(true, "Kodak Company").size())},
    };
    for (const Case& c : cases) {
        auto found = FindAlone(c.file);
        ASSERT_TRUE(found.has_value()) << c.name;
        EXPECT_EQ(found->ext, c.ext) << c.name;
        EXPECT_EQ(found->size, c.size) << c.name;
    }
}

TEST(ImageCheckers, RefusedFilesLeaveNothing) {
    Bytes digit = Png({PngChunk("IHDR", 13), PngChunk("tEX1", 40), PngChunk("IEND", 0)});
    Bytes huge_strip = Tiff(false, "", false, false, 0);
    PutLe32(huge_strip.data() + 18 + 12 * 3 + 8, 0x80000000u);  // byte count of the strip (entry 279)
    struct Case { const char* name; Bytes file; };
    const Case cases[] = {
        {"PNG chunk type with a digit", digit},
        {"ARW (Make \"SONY \") is never kept", Tiff(false, "SONY DSC")},
        {"DNG is never kept", Tiff(false, "Canon", true)},
        {"EMF record of 6 bytes", Emf({{0x0A, 6}, {14, 20}})},
        {"EMF record of 18 bytes", Emf({{0x0A, 18}, {14, 20}})},
        {"TIFF whose strip ends beyond 1 GiB", huge_strip},
    };
    for (const Case& c : cases) EXPECT_FALSE(FindAlone(c.file).has_value()) << c.name;
}

TEST(ImageCheckers, JpegEndsAtTheFirstEndMarkerFollowedByTwoZeros) {
    Bytes j = {0xFF, 0xD8, 0xFF, 0xE0};
    j.resize(3000, 0x20);
    j[1000] = 0xFF;  // an end marker followed by data, not by two zeros
    j[1001] = 0xD9;
    j[2998] = 0xFF;
    j[2999] = 0xD9;
    auto found = FindAlone(j);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size, Rounded(3002));
}

TEST(ImageCheckers, HeaderNearMissesAreRefused) {
    auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes) b[at++] = v;
        return b;
    };
    Bytes png = PngOfSize(1000);
    Bytes bmp = Bmp(10000);
    Bytes ico = Ico(16, 16);
    Bytes psd = Psd(3, 20, 30, 8);
    Bytes emf = Emf();
    Bytes icc = Icc(3000);
    Bytes tif = Tiff(false, "");
    struct Case { const char* ext; const char* what; Bytes head; bool accepted; };
    const Case cases[] = {
        {"png", "valid", png, true},
        {"png", "first chunk type with a digit", with(png, 12, {'I', 'H', 'D', '2'}), false},
        {"png", "wrong signature byte", with(png, 4, {0x0A}), false},
        {"jpg", "valid", {0xFF, 0xD8, 0xFF, 0xE1}, true},
        {"jpg", "FF D8 without a marker", {0xFF, 0xD8, 0x00, 0xE1}, false},
        {"gif", "first block ','", Gif(','), true},
        {"gif", "first block '!'", Gif('!'), true},
        {"gif", "first block neither", Gif(0x3B), false},
        {"gif", "version 88a", with(Gif(','), 4, {'8'}), false},
        {"bmp", "valid", bmp, true},
        {"bmp", "reserved not zero", with(bmp, 6, {1}), false},
        {"bmp", "info header size 41", with(bmp, 14, {41}), false},
        {"bmp", "info header size 124", with(bmp, 14, {124}), true},
        {"bmp", "info header size above 255", with(bmp, 15, {1}), false},
        {"bmp", "file size 64", with(bmp, 2, {64, 0, 0, 0}), false},
        {"bmp", "data offset at the file size", with(bmp, 10, {0x10, 0x27, 0, 0}), false},
        {"ico", "valid", ico, true},
        {"ico", "width 16, height 32", Ico(16, 32), false},
        {"ico", "no image", with(ico, 4, {0, 0}), false},
        {"ico", "reserved 5", with(ico, 9, {5}), false},
        {"ico", "reserved 255", with(ico, 9, {255}), true},
        {"ico", "two planes", with(ico, 10, {2}), false},
        {"ico", "bit count 3", Ico(16, 16, 3), false},
        {"ico", "data inside the directory", with(ico, 18, {21}), false},
        {"ico", "empty image", with(ico, 14, {0, 0, 0, 0}), false},
        {"psd", "valid", psd, true},
        {"psd", "no channel", Psd(0, 20, 30, 8), false},
        {"psd", "57 channels", Psd(57, 2, 3, 8), false},
        {"psd", "height 30,001", with(psd, 14, {0, 0, 0x75, 0x31}), false},
        {"psd", "width 0", with(psd, 18, {0, 0, 0, 0}), false},
        {"psd", "depth 12", with(psd, 22, {0, 12}), false},
        {"psd", "depth 1", with(psd, 22, {0, 1}), true},
        {"psd", "version 2", with(psd, 5, {2}), false},
        {"emf", "valid", emf, true},
        {"emf", "first record not a header", with(emf, 0, {2}), false},
        {"emf", "total size 87", with(emf, 48, {87, 0, 0, 0}), false},
        {"emf", "reserved not zero", with(emf, 58, {1}), false},
        {"emf", "header size 48", with(emf, 4, {48}), false},
        {"emf", "header size 54", with(emf, 4, {54}), false},
        {"icc", "valid", icc, true},
        {"icc", "size 127", with(icc, 0, {0, 0, 0, 127}), false},
        {"icc", "byte 10 set", with(icc, 10, {1}), false},
        {"icc", "reserved byte 127 set", with(icc, 127, {1}), false},
        {"tif", "valid", tif, true},
        {"tif", "first directory at 7", with(tif, 4, {7, 0, 0, 0}), false},
        {"tif", "mixed byte order", with(tif, 0, {'M', 'I'}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(HeadAccepts(c.ext, c.head), c.accepted) << c.ext << ": " << c.what;
}

TEST(ImageCheckers, TiffExtensionFromTheHeader) {
    struct Case { Bytes file; const char* ext; };
    const Case cases[] = {
        {Tiff(true, "NIKON CORPORATION"), "nef"}, {Tiff(true, "PENTAX Corporation "), "pef"},
        {Tiff(true, "Kodak"), "dcr"}, {Tiff(true, "Kodak Co"), "tif"}, {Tiff(false, "Canon", false, true), "cr2"},
        {Tiff(false, "Canon", true), "dng"}, {Tiff(false, "SONY"), "sr2"}, {Tiff(false, "SONY DSC"), "arw"},
        {Tiff(false, "NIKON CORPORATION"), "tif"}, {Tiff(true, "SONY"), "tif"}, {Tiff(false, ""), "tif"},
    };
    for (const Case& c : cases) EXPECT_EQ(CFileTiff::ClassifyHeader(ByteView(c.file.data(), c.file.size())), c.ext);
    // A Make text without 20 bytes after it inside the examined bytes is not used.
    Bytes nef = Tiff(true, "NIKON CORPORATION", false, false, 0);  // the text ends the file
    EXPECT_EQ(CFileTiff::ClassifyHeader(ByteView(nef.data(), nef.size())), "tif");
}

}  // namespace
