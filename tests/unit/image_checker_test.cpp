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

// A one-image icon: directory entry, then the image's bitmap header and pixels.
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
    PutLe32(b.data() + 22, 40);  // BITMAPINFOHEADER
    PutLe32(b.data() + 26, w);
    PutLe32(b.data() + 30, 2u * h);  // colour and mask rows
    PutLe16(b.data() + 34, 1);       // planes
    PutLe16(b.data() + 36, bits ? bits : 32);
    return b;
}

// A GIF89a with a 256-entry global colour table; `first` is the byte at 781: ',' an image, '!' a
// graphic control extension before the image, anything else as it is. The image's data is
// `blocks` full sub-blocks (their bytes include 0x3B and zeros, as LZW data does), then the trailer.
Bytes Gif(uint8_t first, int blocks = 6) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0xF7, 0, 0};
    b.resize(781, 0x55);
    if (first == '!') {
        for (uint8_t v : std::initializer_list<uint8_t>{0x21, 0xF9, 0x04, 0x01, 0x0A, 0x00, 0x00, 0x00}) b.push_back(v);
        first = ',';
    }
    b.push_back(first);
    if (first != ',') return b;
    for (uint8_t v : std::initializer_list<uint8_t>{0, 0, 0, 0, 16, 0, 16, 0, 0})
        b.push_back(v);  // position, size, packed
    b.push_back(8);      // LZW code size
    for (int k = 0; k < blocks; ++k) {
        b.push_back(255);
        for (int i = 0; i < 255; ++i) b.push_back(uint8_t(i % 3 == 0 ? 0x3B : i % 3 == 1 ? 0 : i));
    }
    b.push_back(0);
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
        if (big) {
            b[at] = uint8_t(v >> 8);
            b[at + 1] = uint8_t(v);
        } else
            PutLe16(b.data() + at, v);
    };
    auto u32 = [&](size_t at, uint32_t v) {
        if (big)
            Be32At(b, at, v);
        else
            PutLe32(b.data() + at, v);
    };
    b[0] = b[1] = big ? 'M' : 'I';
    u16(2, 42);
    u32(4, 16);
    if (cr2) {
        b[8] = 'C';
        b[9] = 'R';
        b[10] = 2;
    }
    struct E {
        uint16_t tag, type;
        uint32_t count, value;
    };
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
        if (es[i].type == 3) {
            u16(e + 8, uint16_t(es[i].value));
            u16(e + 10, 0);
        } else
            u32(e + 8, es[i].value);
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
            "rose: small.png",
            "-size 300x200 -seed 1 plasma: big.png",
            "rose: rose: -delay 10 anim.mng",
            "rose: small.jng",
            "rose: small.jpg",
            "-size 400x300 -seed 2 plasma: -quality 95 big.jpg",
            "rose: -colors 16 small.gif",
            "-size 200x150 -seed 3 plasma: big.gif",
            "rose: v5.bmp",
            "rose: BMP3:v3.bmp",
            "rose: -resize 32x32! one.ico",
            "rose: -compress none raw.psd",
            "rose: little.tif",
            "rose: -define tiff:endian=msb big-endian.tif",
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

struct RealCase {
    const char* file;
    const char* ext;
};
const RealCase kRealCases[] = {
    {"small.png", "png"}, {"big.png", "png"},   {"anim.mng", "mng"},   {"small.jng", "jng"},      {"small.jpg", "jpg"},
    {"big.jpg", "jpg"},   {"small.gif", "gif"}, {"big.gif", "gif"},    {"v5.bmp", "bmp"},         {"v3.bmp", "bmp"},
    {"one.ico", "ico"},   {"raw.psd", "psd"},   {"little.tif", "tif"}, {"big-endian.tif", "tif"}, {"strips.tif", "tif"},
};

TEST_F(ImageMagickFiles, EachFileIsFoundWithItsExtensionAndSize) {
    for (const RealCase& c : kRealCases) {
        Bytes file = ReadFile(s_dir / c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        auto found = FindAlone(file);
        ASSERT_TRUE(found.has_value()) << c.file;
        EXPECT_EQ(found->ext, c.ext) << c.file;
        EXPECT_EQ(found->size, int64_t(file.size())) << c.file;
    }
}

// Every planted file at its sector among random data, as on a used disk: each is followed directly
// by old data, or by the next file at the next sector. All are found, with their true lengths.
TEST_F(ImageMagickFiles, CarvingUsedDiskYieldsEveryPlantedFileWithItsLength) {
    std::mt19937 rng(99);
    Bytes disk;
    std::vector<std::pair<const RealCase*, size_t>> planted;
    auto random_sectors = [&](int n) {
        for (int i = 0; i < n * 512; ++i) disk.push_back(uint8_t(rng()));
    };
    bool back_to_back = false;
    for (const RealCase& c : kRealCases) {
        if (!back_to_back) random_sectors(1 + int(rng() % 200));
        Bytes file = ReadFile(s_dir / c.file);
        planted.push_back({&c, disk.size()});
        disk.insert(disk.end(), file.begin(), file.end());
        while (disk.size() % 512) disk.push_back(uint8_t(rng()));  // old data in the slack
        back_to_back = !back_to_back;
    }
    random_sectors(300);
    CheckerSet set;
    std::vector<Found> found = SweepMemory(disk, set.index);
    for (auto [c, at] : planted) {
        size_t len = ReadFile(s_dir / c->file).size();
        Found want{int64_t(at), c->ext, int64_t(len)};
        EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << c->file << " at " << at;
    }
}

// ---- hand-made files and near-misses ----

TEST(ImageCheckers, HandMadeFilesGetTheirSizes) {
    struct Case {
        const char* name;
        Bytes file;
        const char* ext;
        int64_t size;
    };
    Bytes mng =
        Png({PngChunk("MHDR", 28), PngChunk("IHDR", 13), PngChunk("IEND", 0), PngChunk("MEND", 0)}, 0x8A, "MNG");
    Bytes psd_wide = Psd(3, 100, 100, 8, 70000);  // a section length field beyond the first window
    const Case cases[] = {
        {"PNG of 10,000 bytes", PngOfSize(10000), "png", 10000},
        {"BMP saying 10,000 bytes", Bmp(10000), "bmp", 10000},
        {"MNG ends at MEND, not IEND", mng, "mng", int64_t(mng.size())},
        {"GIF with a colour table", Gif(','), "gif", int64_t(Gif(',').size())},
        {"GIF with an extension block", Gif('!'), "gif", int64_t(Gif('!').size())},
        {"ICO", Ico(16, 16), "ico", int64_t(1022)},
        {"ICO of 171 x 144", Ico(171, 144), "ico", int64_t(1022)},
        {"PSD", Psd(3, 20, 30, 8), "psd", int64_t(Psd(3, 20, 30, 8).size())},
        {"PSD across windows", psd_wide, "psd", int64_t(psd_wide.size())},
        {"PSD of 16-bit channels", Psd(1, 10, 10, 16), "psd", int64_t(Psd(1, 10, 10, 16).size())},
        {"EMF", Emf(), "emf", int64_t(144)},
        {"ICC", Icc(3000), "icc", 3000},
        {"TIFF little-endian", Tiff(false, ""), "tif", int64_t(Tiff(false, "").size())},
        {"NEF", Tiff(true, "NIKON CORPORATION"), "nef", int64_t(Tiff(true, "NIKON CORPORATION").size())},
        {"PEF", Tiff(true, "PENTAX Corporation "), "pef", int64_t(Tiff(true, "PENTAX Corporation ").size())},
        {"PEF with blanks", Tiff(true, "PENTAX             "), "pef",
         int64_t(Tiff(true, "PENTAX             ").size())},
        {"DCR", Tiff(true, "Kodak"), "dcr", int64_t(Tiff(true, "Kodak").size())},
        {"CR2", Tiff(false, "Canon", false, true), "cr2", int64_t(Tiff(false, "Canon", false, true).size())},
        {"SR2", Tiff(false, "SONY"), "sr2", int64_t(Tiff(false, "SONY").size())},
        {"big-endian TIFF of another maker", Tiff(true, "Kodak Company"), "tif",
         int64_t(Tiff(true, "Kodak Company").size())},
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
    struct Case {
        const char* name;
        Bytes file;
    };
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

// ---- JPEG marker walk ----

void Segment(Bytes& b, uint8_t marker, const Bytes& payload) {
    b.insert(b.end(), {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)});
    b.insert(b.end(), payload.begin(), payload.end());
}

// Scan data of n bytes: 0xFF only as stuffing (FF 00) or in a restart marker, never alone.
void ScanData(Bytes& b, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) {
        uint8_t v = uint8_t(rng());
        if (v != 0xFF)
            b.push_back(v);
        else
            b.insert(b.end(), {0xFF, uint8_t(i % 2 ? 0x00 : 0xD0 + i % 8)});
    }
}

struct JpegParts {
    bool thumbnail = false;    // an EXIF thumbnail (its own end marker, then zeros) inside APP1
    bool progressive = false;  // a second scan after more tables
    size_t mpf_at = 0;         // != 0: an MPF index placing a second picture after this one
};

// A picture as cameras write them, but with made-up table and scan bytes.
Bytes Jpeg(const JpegParts& parts, size_t second_picture = 0) {
    Bytes b = {0xFF, 0xD8};
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    if (parts.thumbnail) {
        app1.insert(app1.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 1, 2});
        ScanData(app1, 300, 7);
        app1.insert(app1.end(), {0xFF, 0xD9, 0, 0, 0, 0});
    }
    Segment(b, 0xE1, app1);
    if (parts.mpf_at) {
        // "MPF", a little-endian TIFF header, one IFD with the MP entry table of two pictures.
        Bytes mpf = {'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0};
        auto le16 = [&](uint16_t v) { mpf.insert(mpf.end(), {uint8_t(v), uint8_t(v >> 8)}); };
        auto le32 = [&](uint32_t v) {
            for (int k = 0; k < 4; ++k) mpf.push_back(uint8_t(v >> (8 * k)));
        };
        le16(0xB002);
        le16(7);
        le32(32);
        le32(26);  // entry: tag, UNDEFINED, 32 bytes at 26
        le32(0);   // next IFD
        le32(0x20030000);
        le32(0);
        le32(0);
        le32(0);  // the first picture: this one
        le32(0x00020002);
        le32(uint32_t(second_picture));
        le32(uint32_t(parts.mpf_at));
        le32(0);
        Segment(b, 0xE2, mpf);
    }
    Segment(b, 0xDB, Bytes(65, 3));
    Segment(b, 0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0});
    Segment(b, 0xC4, Bytes(30, 1));
    Segment(b, 0xDA, {1, 1, 0, 0, 63, 0});
    ScanData(b, 5000, 1);
    if (parts.progressive) {
        Segment(b, 0xC4, Bytes(40, 2));
        Segment(b, 0xDA, {1, 1, 0, 1, 5, 0});
        ScanData(b, 7000, 2);
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// The sweep's find at sector 3 when `file` is followed directly by `after`, then old data.
std::optional<Found> FindFollowedBy(const Bytes& file, const Bytes& after) {
    CheckerSet set;
    for (const Found& f : SweepMemory(PlantOnUsedDisk(file, after), set.index))
        if (f.pos == 3 * 512) return f;
    return std::nullopt;
}

TEST(ImageCheckers, JpegEndsAtItsOwnEndOfImageWhateverFollows) {
    JpegParts thumb, progressive, both;
    thumb.thumbnail = true;
    progressive.progressive = true;
    both.thumbnail = both.progressive = true;
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"baseline", Jpeg({})},
        {"thumbnail's end marker and zeros inside APP1", Jpeg(thumb)},
        {"progressive, tables between the scans", Jpeg(progressive)},
        {"thumbnail and progressive", Jpeg(both)},
    };
    for (const Case& c : cases) {
        for (const Bytes& after : {Bytes{}, Bytes{0xFF, 0xD8, 0xFF, 0xE0}, Bytes{0, 0, 0, 0}}) {
            auto found = FindFollowedBy(c.file, after);
            ASSERT_TRUE(found.has_value()) << c.name;
            EXPECT_EQ(found->size, int64_t(c.file.size())) << c.name << ", followed by " << after.size() << " bytes";
        }
    }
}

TEST(ImageCheckers, JpegMultiPictureFileTakesInItsSecondPicture) {
    const Bytes second = Jpeg({});
    JpegParts parts;
    parts.mpf_at = 1;  // sized first, then placed right after the first picture's end
    const size_t first_len = Jpeg(parts, second.size()).size();
    const size_t mpf_base = 2 + 4 + 6 + 4 + 4;  // SOI, APP1 (Exif), APP2 header, "MPF\0"
    parts.mpf_at = first_len - mpf_base;
    Bytes file = Jpeg(parts, second.size());
    ASSERT_EQ(file.size(), first_len);
    file.insert(file.end(), second.begin(), second.end());
    auto found = FindFollowedBy(file, {});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size, int64_t(file.size()));

    // An index pointing at bytes that are no picture leaves the first picture alone.
    Bytes lying = Jpeg(parts, second.size());
    lying.insert(lying.end(), 4000, 0x42);
    found = FindFollowedBy(lying, {});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size, int64_t(first_len));
}

TEST(ImageCheckers, BrokenJpegKeepsItsScanDataOrIsNoFile) {
    JpegParts progressive;
    progressive.progressive = true;
    const Bytes whole = Jpeg(progressive);
    const Bytes reserved = {0x11, 0x22, 0xFF, 0x02};  // old data with a marker no picture holds
    // Cut in the second scan's data: the picture keeps what was read up to the broken marker.
    Bytes cut(whole.begin(), whole.begin() + ptrdiff_t(whole.size() - 3000));
    auto found = FindFollowedBy(cut, reserved);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size, int64_t(cut.size() + 2));
    // Cut in its tables, before any scan: nothing to show, no file.
    Bytes head(whole.begin(), whole.begin() + 40);
    EXPECT_FALSE(FindFollowedBy(head, reserved).has_value());
}

TEST(ImageCheckers, GifEndsAtItsTrailerWhateverFollows) {
    for (uint8_t first : {uint8_t(','), uint8_t('!')}) {
        const Bytes gif = Gif(first);
        for (const Bytes& after : {Bytes{}, Bytes{0x00, 0x3B, 0x00, 0x00}, Bytes{'G', 'I', 'F', '8', '9', 'a'}}) {
            auto found = FindFollowedBy(gif, after);
            ASSERT_TRUE(found.has_value()) << first;
            EXPECT_EQ(found->size, int64_t(gif.size())) << first;
        }
        // Without its trailer, broken right after the image: the image is kept.
        Bytes cut(gif.begin(), gif.end() - 1);
        auto found = FindFollowedBy(cut, {0x99});
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->size, int64_t(cut.size()));
    }
    // Broken before any image: no file.
    EXPECT_FALSE(FindFollowedBy(Gif(0x99), {0x99}).has_value());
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
    struct Case {
        const char* ext;
        const char* what;
        Bytes head;
        bool accepted;
    };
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
        {"ico", "width 16, height 32", Ico(16, 32), true},
        {"ico", "image neither a bitmap nor a PNG", with(ico, 22, {0x33}), false},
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
    struct Case {
        Bytes file;
        const char* ext;
    };
    const Case cases[] = {
        {Tiff(true, "NIKON CORPORATION"), "nef"},
        {Tiff(true, "PENTAX Corporation "), "pef"},
        {Tiff(true, "Kodak"), "dcr"},
        {Tiff(true, "Kodak Co"), "tif"},
        {Tiff(false, "Canon", false, true), "cr2"},
        {Tiff(false, "Canon", true), "dng"},
        {Tiff(false, "SONY"), "sr2"},
        {Tiff(false, "SONY DSC"), "arw"},
        {Tiff(false, "NIKON CORPORATION"), "tif"},
        {Tiff(true, "SONY"), "tif"},
        {Tiff(false, ""), "tif"},
    };
    for (const Case& c : cases) EXPECT_EQ(CFileTiff::ClassifyHeader(ByteView(c.file.data(), c.file.size())), c.ext);
    // A Make text without 20 bytes after it inside the examined bytes is not used.
    Bytes nef = Tiff(true, "NIKON CORPORATION", false, false, 0);  // the text ends the file
    EXPECT_EQ(CFileTiff::ClassifyHeader(ByteView(nef.data(), nef.size())), "tif");
}

}  // namespace

namespace {

// Bytes flipped at random in the walked formats: the walks neither crash nor hang (the suite runs
// under the sanitizers too), and a walked size never reaches past the bytes that are there.
TEST(ImageCheckers, MutatedWalksStayInsideWhatWasRead) {
    JpegParts both;
    both.thumbnail = both.progressive = true;
    JpegParts mpf;
    mpf.mpf_at = 20000;
    const std::vector<Bytes> seeds = {Jpeg(both), Jpeg(mpf, 7000), Gif(','), Gif('!'), Ico(171, 144)};
    std::mt19937 rng(777);
    CheckerSet set;
    for (int round = 0; round < 300; ++round) {
        Bytes file = seeds[size_t(round) % seeds.size()];
        const int flips = 1 + int(rng() % 6);
        for (int i = 0; i < flips; ++i) {
            const size_t at = rng() % std::min<size_t>(file.size(), rng() % 2 ? 400 : file.size());
            file[at] = rng() % 3 == 0 ? 0xFF : uint8_t(rng());
        }
        if (rng() % 4 == 0) file.resize(file.size() / 2);  // cut in the middle
        const Bytes disk = PlantOnUsedDisk(file, {}, uint32_t(round));
        for (const Found& f : SweepMemory(disk, set.index)) {
            EXPECT_GT(f.size, 0) << round;
            if (f.ext == "jpg" || f.ext == "gif") {
                EXPECT_LE(f.size, int64_t(disk.size()) - f.pos) << round;
            }
        }
    }
}

}  // namespace
