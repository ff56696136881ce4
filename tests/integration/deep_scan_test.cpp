// The deep scan end to end: a carving image with picture files planted at sector-aligned offsets
// among random and zero data, scanned and recovered with kestrel-cli.
//
// The pictures are made at test time by ImageMagick (every format it writes that a checker reads);
// EMF and ICC, which it does not write, are made by hand. Each planted file is followed by zeros up to
// the next 4 KiB, as a file system leaves the slack of a cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <tuple>

#include "tests/integration/cli_harness.h"

namespace {

using namespace kestrel_e2e;
using Bytes = std::vector<uint8_t>;

constexpr const char* kConvert = "/usr/bin/convert";

Bytes ReadBytes(const fs::path& p) {
    std::string s = ReadAll(p);
    return Bytes(s.begin(), s.end());
}

void Put32(Bytes& b, size_t at, uint32_t v, bool big = false) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(big ? v >> (24 - 8 * i) : v >> (8 * i));
}

// The smallest enhanced metafile: a 108-byte header record and the end-of-file record.
Bytes MinimalEmf() {
    Bytes b(128, 0);
    Put32(b, 0, 1);
    Put32(b, 4, 108);
    std::memcpy(&b[40], " EMF", 4);
    Put32(b, 44, 0x10000);
    Put32(b, 48, 128);
    Put32(b, 52, 2);
    b[56] = 1;
    Put32(b, 108, 14);
    Put32(b, 112, 20);
    Put32(b, 120, 16);
    Put32(b, 124, 20);
    return b;
}

// A colour profile header with an empty tag table.
Bytes MinimalIcc() {
    Bytes b(132, 0);
    Put32(b, 0, 132, true);
    std::memcpy(&b[4], "lcms", 4);
    b[8] = 2;
    b[9] = 0x10;
    std::memcpy(&b[12], "mntr", 4);
    std::memcpy(&b[16], "RGB ", 4);
    std::memcpy(&b[20], "XYZ ", 4);
    std::memcpy(&b[36], "acsp", 4);
    return b;
}

struct Sample {
    std::string name;  // file name in the sample folder
    std::string ext;   // the extension the scan must give it
    Bytes bytes;
};

// The size the checkers settle for a file of length n, by how each format decides it.
int64_t RuleSize(const std::string& ext, uint64_t n) {
    auto round = [](uint64_t s) { return int64_t((s / 512 + 1) * 512); };
    if (ext == "png") return int64_t(n);       // the final check sets the exact length
    if (ext == "jpg" || ext == "gif") return round(n + 2);  // footer FF D9 / 00 3B, then the slack's zeros
    return round(n);
}

class DeepCarving : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::path(KESTREL_FIXTURE_DIR) / "deep-carving");
        fs::create_directories(*dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // ImageMagick's samples; empty when it is not installed.
    std::vector<Sample> MakeSamples() {
        std::vector<Sample> samples;
        if (!fs::exists(kConvert)) return samples;
        struct Recipe {
            std::vector<std::string> args;
            std::string name, ext;
        };
        const std::vector<Recipe> recipes = {
            {{"rose:"}, "rose.png", "png"},
            {{"-size", "300x200", "-seed", "4", "plasma:"}, "plasma.png", "png"},
            {{"logo:"}, "logo.jpg", "jpg"},
            {{"-size", "320x240", "-seed", "5", "plasma:"}, "plasma.jpg", "jpg"},
            {{"wizard:"}, "wizard.gif", "gif"},
            {{"rose:"}, "rose.bmp", "bmp"},
            {{"rose:", "-resize", "32x32!"}, "rose.ico", "ico"},
            {{"rose:"}, "rose.psd", "psd"},
            {{"rose:"}, "rose.tif", "tif"},
            {{"rose:"}, "rose.mng", "mng"},
            {{"rose:"}, "rose.jng", "jng"},
        };
        for (const Recipe& s : recipes) {
            fs::path out = *dir_ / s.name;
            if (!fs::exists(out)) {
                std::vector<std::string> argv = {kConvert};
                argv.insert(argv.end(), s.args.begin(), s.args.end());
                argv.push_back(out.string());
                RunResult r = RunProgram(argv, {}, std::chrono::seconds(120));
                EXPECT_EQ(r.exit_code, 0) << s.name << ": " << Describe(r);
            }
            samples.push_back({s.name, s.ext, ReadBytes(out)});
        }
        samples.push_back({"minimal.emf", "emf", MinimalEmf()});
        samples.push_back({"minimal.icc", "icc", MinimalIcc()});
        return samples;
    }

    static fs::path* dir_;
};
fs::path* DeepCarving::dir_ = nullptr;

struct Planted {
    const Sample* sample;
    uint64_t offset;
};

TEST_F(DeepCarving, PlantedPicturesAreFoundSizedAndRecovered) {
    std::vector<Sample> samples = MakeSamples();
    if (samples.empty()) GTEST_SKIP() << kConvert << " (ImageMagick) is not installed";
    for (const Sample& s : samples) ASSERT_FALSE(s.bytes.empty()) << s.name;

    // 40 MiB: 1 MiB stretches of random data and of zeros; each sample planted twice, once on a
    // 4 KiB boundary and once on an odd sector, and one file ends on the image's last sector.
    const uint64_t kSize = 40ull << 20;
    Bytes img(kSize, 0);
    std::mt19937_64 rng(2024);
    for (uint64_t mib = 0; mib < kSize >> 20; mib += 2)
        for (uint64_t i = mib << 20; i < ((mib + 1) << 20); i += 8) {
            uint64_t v = rng();
            std::memcpy(&img[i], &v, 8);
        }
    std::vector<Planted> planted;
    uint64_t at = 0x10000;
    auto plant = [&](const Sample& s, uint64_t offset) {
        std::memcpy(&img[offset], s.bytes.data(), s.bytes.size());
        uint64_t end = (offset + s.bytes.size() + 4095) / 4096 * 4096;
        std::memset(&img[offset + s.bytes.size()], 0, end - offset - s.bytes.size());
        planted.push_back({&s, offset});
        return end;
    };
    for (int round = 0; round < 2; ++round) {
        for (const Sample& s : samples) {
            uint64_t offset = round == 0 ? at : at + 512 * 3;
            at = plant(s, offset) + (uint64_t(rng() % 64) + 1) * 512 * 8;
            ASSERT_LT(at, kSize - (2 << 20));
        }
    }
    const Sample& last = samples.front();  // a small PNG whose slack runs to the image's end
    plant(last, (kSize - last.bytes.size() - 600) / 512 * 512);

    fs::path image = *dir_ / "carving.img";
    {
        std::ofstream f(image, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    }
    const std::vector<std::string> env = {"KESTREL_LOG=" + (*dir_ / "kestrel-cli.log").string()};
    RunResult scan = RunProgram({KESTREL_CLI, "scan", image.string(), "--mode", "deep", "--json"}, env);
    ASSERT_TRUE(scan.Exited() && scan.exit_code == 0) << Describe(scan);
    std::vector<std::string> bad;
    std::vector<JsonRecord> records = ParseJsonLines(scan.out, &bad);
    ASSERT_TRUE(bad.empty()) << bad[0];

    fs::path out = *dir_ / "out";
    fs::remove_all(out);
    RunResult rec = RunProgram({KESTREL_CLI, "recover", image.string(), "--mode", "deep", "--out", out.string(), "--flat"}, env);
    ASSERT_TRUE(rec.Exited() && rec.exit_code == 0) << Describe(rec);

    for (const Planted& p : planted) {
        SCOPED_TRACE(p.sample->name + " at " + std::to_string(p.offset));
        const JsonRecord* hit = nullptr;
        for (const auto& r : records)
            if (r.Num("file_pos") == (long long)p.offset && r.Num("is_dir") == 0) hit = &r;
        ASSERT_NE(hit, nullptr) << "not found";
        EXPECT_EQ(hit->Str("extension"), p.sample->ext);
        const uint64_t n = p.sample->bytes.size();
        // TIFF's size is its directory walk's estimate: at least the file, never checked exactly.
        if (p.sample->ext == "tif" || p.sample->ext == "psd")
            EXPECT_GE(hit->Num("file_size"), (long long)n);
        else
            EXPECT_EQ(hit->Num("file_size"), RuleSize(p.sample->ext, n));
        Bytes got = ReadBytes(out / hit->Str("file_name"));
        ASSERT_GE(got.size(), n) << hit->Str("file_name");
        EXPECT_EQ(std::memcmp(got.data(), p.sample->bytes.data(), n), 0) << hit->Str("file_name");
    }
}

// On a FAT32 volume the sweep also reads the directory clusters it passes: files keep their names
// (deleted ones too) beside the pictures carved from the same clusters.
TEST_F(DeepCarving, Fat32DirectoriesNameTheFilesOfAVolume) {
    std::vector<Sample> samples = MakeSamples();
    if (samples.empty()) GTEST_SKIP() << kConvert << " (ImageMagick) is not installed";
    for (const char* tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/bin/mdel", "/usr/bin/mmd"})
        if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
    fs::path image = *dir_ / "fat32.img";
    fs::remove(image);
    auto run = [](std::vector<std::string> argv) {
        RunResult r = RunProgram(argv, {"MTOOLS_SKIP_CHECK=1"}, std::chrono::seconds(120));
        EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << Describe(r);
    };
    run({"/usr/sbin/mkfs.fat", "-F", "32", "-C", image.string(), "65536"});
    const std::string img = image.string();
    run({"/usr/bin/mmd", "-i", img, "::/photos"});
    run({"/usr/bin/mcopy", "-i", img, (*dir_ / "rose.png").string(), "::/photos/rose.png"});
    run({"/usr/bin/mcopy", "-i", img, (*dir_ / "logo.jpg").string(), "::/photos/logo.jpg"});
    run({"/usr/bin/mcopy", "-i", img, (*dir_ / "rose.bmp").string(), "::/top.bmp"});
    run({"/usr/bin/mdel", "-i", img, "::/photos/logo.jpg"});

    RunResult scan = RunProgram({KESTREL_CLI, "scan", img, "--mode", "deep", "--json"},
                                {"KESTREL_LOG=" + (*dir_ / "kestrel-cli.log").string()});
    ASSERT_TRUE(scan.Exited() && scan.exit_code == 0) << Describe(scan);
    std::vector<std::string> bad;
    std::vector<JsonRecord> records = ParseJsonLines(scan.out, &bad);
    ASSERT_TRUE(bad.empty()) << bad[0];
    for (const auto& [name, ext, deleted] : {std::tuple{"rose.png", "png", 0}, {"logo.jpg", "jpg", 1}, {"top.bmp", "bmp", 0}}) {
        SCOPED_TRACE(name);
        const JsonRecord* named = nullptr;
        for (const auto& r : records) {
            std::string n = r.Str("file_name");
            std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            // A short name without a long one comes in capitals; a deleted entry lost its first letter.
            if (n.size() > 1 && n.substr(1) == std::string(name).substr(1)) named = &r;
        }
        ASSERT_NE(named, nullptr) << "no directory entry read";
        EXPECT_EQ(named->Num("is_delete"), deleted);
        bool carved = false;
        for (const auto& r : records)
            carved |= r.Num("file_pos") == named->Num("file_pos") && r.Str("extension") == ext && &r != named;
        EXPECT_TRUE(carved) << "no picture carved at the file's first cluster";
    }
}

}  // namespace
