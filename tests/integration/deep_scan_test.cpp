// The deep scan end to end: carving images with real files planted at sector-aligned offsets among
// random and zero data, scanned and recovered with kestrel-cli.
//
// The files are made at test time by their own programs (ImageMagick, ffmpeg, LibreOffice, zip, 7z)
// or written as editors write texts; EMF and ICC, which no installed tool writes, are made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <random>
#include <tuple>

#include "tests/integration/cli_harness.h"

namespace {

using namespace kestrel_e2e;
using Bytes = std::vector<uint8_t>;

// The fixture builds a list of samples, PlantAll lays them into a disk image at recorded byte
// offsets, and the command-line program scans and recovers that image as a child process; its JSON
// records and output files are then compared with the planted bytes. Both tests share one folder,
// dir_, where tool output stays cached. The first test must call Pictures, Texts and ToolFiles in
// that order, since archives and office documents take files written by the earlier two as input.
// The second test puts pictures on a real FAT32 volume and checks that directory records and
// carved records meet at the same position.
constexpr const char* kConvert = "/usr/bin/convert";

// The copy from string to Bytes lets file contents be compared directly with Sample::bytes.
Bytes ReadBytes(const fs::path& p) {
    std::string s = ReadAll(p);
    return Bytes(s.begin(), s.end());
}

// Writes four bytes in place without growing or checking the buffer, so at + 4 must not pass its
// end. The value 132 becomes 84 00 00 00 by default and 00 00 00 84 with big set.
void Put32(Bytes& b, size_t at, uint32_t v, bool big = false) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(big ? v >> (24 - 8 * i) : v >> (8 * i));
}

// The smallest enhanced metafile: a 108-byte header record and the end-of-file record.
Bytes MinimalEmf() {
    // The sizes have to agree with each other: the 108-byte header plus the 20-byte closing record
    // give 128, which is both the buffer's length and the total stored at 48, and the count at 52
    // is 2 for these two records. Changing one record means changing all of them.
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
    // The closing record ends by repeating its own length, 20, in the file's last four bytes (124
    // to 127).
    Put32(b, 124, 20);
    return b;
}

// A colour profile header with an empty tag table.
Bytes MinimalIcc() {
    // 128 header bytes plus a four-byte tag count that stays zero. ICC numbers are big-endian,
    // hence the flag on the length below, which must equal the buffer's size.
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

// One file to plant and the answer expected for it. The name is also the key under which Make
// caches the file.
struct Sample {
    std::string name;  // file name in the sample folder
    std::string ext;   // the extension the scan must give it
    Bytes bytes;
};

// How each planted file is followed, as on disks users bring: a fresh disk's zeroed slack, old data
// of a used disk, or the next file from the very next sector on (copied into an image or container).
enum class Layout { kZeros, kOldData, kBackToBack };
const char* LayoutName(Layout l) {
    return l == Layout::kZeros ? "followed by zeros" : l == Layout::kOldData ? "followed by old data" : "back to back";
}

// Nothing deletes the sample folder after the suite, so slow conversions run once and later runs
// reuse them. Only the path object is created and freed here.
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

    // Runs a tool in the sample folder once (its output is cached there); false when it failed.
    static bool Make(const std::string& out, const std::vector<std::string>& argv) {
        // The cache goes by file name alone: after a change to a recipe's arguments, the old
        // output must be deleted or the new recipe never runs.
        if (fs::exists(*dir_ / out)) return true;
        // env -C changes to the sample folder first, so recipes can use bare file names for input
        // and output, and it finds the tool through PATH.
        std::vector<std::string> full = {"/usr/bin/env", "-C", dir_->string()};
        full.insert(full.end(), argv.begin(), argv.end());
        RunResult r = RunProgram(full, {}, std::chrono::seconds(600));
        EXPECT_EQ(r.exit_code, 0) << out << ": " << Describe(r);
        // A zero exit code is not enough: the output must also exist under the exact name the
        // caller will read.
        return r.exit_code == 0 && fs::exists(*dir_ / out);
    }
    static bool Have(const char* tool) {
        // command -v is a shell builtin, so it needs a shell; it exits non-zero when the tool is
        // not on PATH. The name goes into the command unquoted, so pass plain tool names only.
        return RunProgram({"/bin/sh", "-c", std::string("command -v ") + tool}).exit_code == 0;
    }
    static void Write(const std::string& name, const std::string& text) {
        // Unlike Make's output, texts are rewritten on each call, so an edit to their content
        // takes effect at once.
        std::ofstream f(*dir_ / name, std::ios::binary | std::ios::trunc);
        f << text;
    }

    // Pictures by ImageMagick (empty when it is not installed).
    std::vector<Sample> Pictures() {
        std::vector<Sample> samples;
        // Returning before the handmade EMF and ICC are added keeps an empty list meaning just one
        // thing, that ImageMagick is absent; both tests skip on it.
        if (!fs::exists(kConvert)) return samples;
        struct Recipe {
            std::vector<std::string> args;
            std::string name, ext;
        };
        // The fixed seeds make the plasma pictures repeatable. Names matter beyond this list:
        // rose.png and plasma.png go into the archives, and the FAT32 test copies rose.png,
        // logo.jpg and rose.bmp.
        const std::vector<Recipe> recipes = {
            {{"rose:"}, "rose.png", "png"},
            {{"-size", "300x200", "-seed", "4", "plasma:"}, "plasma.png", "png"},
            {{"logo:"}, "logo.jpg", "jpg"},
            {{"-size", "320x240", "-seed", "5", "plasma:"}, "plasma.jpg", "jpg"},
            {{"-size", "320x240", "-seed", "6", "plasma:", "-interlace", "Plane"}, "progressive.jpg", "jpg"},
            {{"wizard:"}, "wizard.gif", "gif"},
            {{"rose:"}, "rose.bmp", "bmp"},
            {{"rose:", "-resize", "32x32!"}, "rose.ico", "ico"},
            {{"rose:", "-resize", "171x144!"}, "wide.ico", "ico"},
            {{"rose:"}, "rose.psd", "psd"},
            {{"rose:"}, "rose.tif", "tif"},
            {{"rose:"}, "rose.mng", "mng"},
            {{"rose:"}, "rose.jng", "jng"},
        };
        for (const Recipe& s : recipes) {
            std::vector<std::string> argv = {kConvert};
            argv.insert(argv.end(), s.args.begin(), s.args.end());
            argv.push_back(s.name);
            if (Make(s.name, argv)) samples.push_back({s.name, s.ext, ReadBytes(*dir_ / s.name)});
        }
        samples.push_back({"minimal.emf", "emf", MinimalEmf()});
        samples.push_back({"minimal.icc", "icc", MinimalIcc()});
        return samples;
    }

    // Texts as editors and programs write them, UTF-8 letters of several scripts included.
    std::vector<Sample> Texts() {
        // The literal is split before "ber" because a hex escape takes every hex digit that
        // follows: in one piece, \x9C would swallow the b and the e as well.
        const std::string words =
            "Caf\xC3\xA9 \xC3\x9C"
            "ber \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E volume sector";
        std::string lines;
        // The words take 39 bytes, so the 400 lines come to 19,890 bytes and the texts built from
        // them span several 4 KiB clusters.
        for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + ": " + words + "\n";
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<notes>\n";
        for (int i = 0; i < 300; ++i) xml += "  <note n=\"" + std::to_string(i) + "\">" + words + "</note>\n";
        xml += "</notes>\n";
        const std::vector<Sample> texts = {
            {"notes.xml", "xml", {}},
            {"page.html", "html", {}},
            {"script.py", "py", {}},
            {"letter.rtf", "rtf", {}},
        };
        Write("notes.xml", xml);
        Write("page.html", "<!DOCTYPE html>\n<html><body><pre>\n" + lines + "</pre></body></html>\n");
        Write("script.py", "#!/usr/bin/env python3\nimport sys\n# " + lines + "print('done')\n");
        Write("letter.rtf",
              "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 " + std::string(lines.size(), 'x') + "\\par }\r\n");
        std::vector<Sample> out;
        // Each sample is copied, since the list is const, and gets its bytes from disk, so what is
        // planted is what was really written.
        for (Sample s : texts) {
            s.bytes = ReadBytes(*dir_ / s.name);
            out.push_back(s);
        }
        return out;
    }

    // Archives, media and office documents by their own programs, where installed.
    std::vector<Sample> ToolFiles(std::vector<std::string>& missing) {
        std::vector<Sample> out;
        auto add = [&](const std::string& name, const std::string& ext) {
            if (fs::exists(*dir_ / name)) out.push_back({name, ext, ReadBytes(*dir_ / name)});
        };
        if (Have("zip") && Make("pics.zip", {"zip", "-q", "-X", "pics.zip", "rose.png", "notes.xml"}))
            add("pics.zip", "zip");
        if (Have("7z") && Make("pics.7z", {"7z", "a", "-bd", "-bso0", "pics.7z", "plasma.png", "notes.xml"}))
            add("pics.7z", "7z");
        if (Have("ffmpeg")) {
            // -nostdin keeps ffmpeg from reading the terminal of the test run.
            const std::vector<std::string> ff = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
            const std::vector<std::string> tone = {"-f", "lavfi", "-i",
                                                   "sine=frequency=440:sample_rate=22050:duration=2"};
            const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2"};
            struct Media {
                std::string name, ext;
                std::vector<std::string> args;
            };
            const std::vector<Media> media = {
                {"tone.mp3", "mp3", {"-b:a", "64k"}},
                {"tone.wav", "wav", {"-c:a", "pcm_s16le"}},
                {"clip.avi", "avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame", "-shortest"}},
                {"clip.mp4", "mp4", {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "-shortest"}},
                {"clip.mkv", "mkv", {"-c:v", "mpeg4", "-c:a", "libmp3lame", "-shortest"}},
                {"clip.flv", "flv", {"-c:v", "flv1", "-c:a", "libmp3lame", "-shortest"}},
                {"clip.wmv", "wmv", {"-c:v", "wmv2", "-c:a", "wmav2", "-shortest"}},
            };
            for (const Media& m : media) {
                std::vector<std::string> argv = ff;
                // ffmpeg applies options to the file named after them, so the order is fixed:
                // inputs first, then the codec options, then the output name. The two audio
                // formats get no video input.
                if (m.ext != "mp3" && m.ext != "wav") argv.insert(argv.end(), video.begin(), video.end());
                argv.insert(argv.end(), tone.begin(), tone.end());
                argv.insert(argv.end(), m.args.begin(), m.args.end());
                argv.push_back(m.name);
                if (Make(m.name, argv)) add(m.name, m.ext);
            }
        } else {
            missing.push_back("ffmpeg");
        }
        if (Have("soffice")) {
            // A profile of its own keeps the conversion apart from the user's settings and from a
            // LibreOffice that is already running.
            const std::string profile = "-env:UserInstallation=file://" + (*dir_ / "lo-profile").string();
            // HTML opens in LibreOffice's web writer, which names its own filters.
            const std::pair<const char*, const char*> formats[] = {{"pdf", "pdf:writer_web_pdf_Export"},
                                                                   {"doc", "doc:MS Word 97"},
                                                                   {"docx", "docx:MS Word 2007 XML"},
                                                                   {"odt", "odt:writerweb8_writer"}};
            for (const auto& [ext, filter] : formats) {
                // soffice takes the output name from the input's stem, page.html giving page.pdf,
                // so this name must stay "page." plus the extension for Make to find the result.
                const std::string name = std::string("page.") + ext;
                if (Make(name, {"soffice", profile, "--headless", "--convert-to", filter, "page.html"})) add(name, ext);
            }
        } else {
            missing.push_back("soffice");
        }
        return out;
    }

    static fs::path* dir_;
};
fs::path* DeepCarving::dir_ = nullptr;

// The sample pointer refers into the vector given to PlantAll, which must outlive the plantings
// and must not grow meanwhile.
struct Planted {
    const Sample* sample;
    uint64_t offset;
};

// Plants every sample twice (once on a 4 KiB boundary, once on an odd sector) among 1 MiB stretches
// of random data and zeros, each followed as the layout says.
Bytes PlantAll(const std::vector<Sample>& samples, Layout layout, std::vector<Planted>& planted) {
    uint64_t total = 0;
    for (const Sample& s : samples) total += s.bytes.size();
    // Room for both rounds plus gaps, in whole MiB. With total = 5,000,000, the sum 35,165,824
    // rounds down to 33 MiB, and 4 more make 37 MiB.
    const uint64_t size = ((2 * total + (24ull << 20)) >> 20 << 20) + (4ull << 20);
    Bytes img(size, 0);
    // The fixed seed makes the image repeatable. Fills and gaps draw from the same generator, so
    // adding or resizing a sample moves what comes after it.
    std::mt19937_64 rng(2024);
    auto random_fill = [&](uint64_t from, uint64_t to) {
        for (uint64_t i = from; i < to; ++i) img[i] = uint8_t(rng());
    };
    // Even MiB become random and odd ones stay zero. As size is a whole number of MiB, the last
    // fill cannot run past the end.
    for (uint64_t mib = 0; mib < size >> 20; mib += 2) random_fill(mib << 20, (mib + 1) << 20);
    uint64_t at = 0x10000;
    for (int round = 0; round < 2; ++round) {
        for (const Sample& s : samples) {
            // The second round shifts by 1,536 bytes, off the 4 KiB grid but still on a sector.
            // Back to back takes no shift, as a gap would defeat that layout.
            const uint64_t offset = layout == Layout::kBackToBack || round == 0 ? at : at + 512 * 3;
            std::memcpy(&img[offset], s.bytes.data(), s.bytes.size());
            const uint64_t end = offset + s.bytes.size();
            planted.push_back({&s, offset});
            switch (layout) {
                case Layout::kZeros: {
                    // Rounds up to the cluster's end: a file ending at 70,000 gets zeros up to
                    // 73,728, and none when it already ends on a boundary. The next file starts 1
                    // to 64 clusters later.
                    const uint64_t slack_end = (end + 4095) / 4096 * 4096;
                    std::memset(&img[end], 0, slack_end - end);
                    at = slack_end + (rng() % 64 + 1) * 4096;
                    break;
                }
                case Layout::kOldData:
                    random_fill(end, end + 4096);
                    // Rounding down could land inside the old data just written, but the gap of at
                    // least one sector clears it: for an end of 70,000 the fill stops at 74,096
                    // and the next file starts at 74,240 or later.
                    at = (end + 4096) / 512 * 512 + (rng() % 64 + 1) * 512;
                    break;
                case Layout::kBackToBack:
                    // Only the rest of the last sector is filled, for an end of 70,000 the 144
                    // bytes up to 70,144, where the next file begins.
                    random_fill(end, (end + 511) / 512 * 512);
                    at = (end + 511) / 512 * 512;
                    break;
            }
            // Keeps the last 2 MiB free for the picture the test adds at the image's end. It is an
            // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
            // value.
            EXPECT_LT(at, size - (2 << 20));
        }
    }
    return img;
}

// Each format's real files, planted three ways: every file is found at its offset with its
// extension, its exact length and its bytes, and recovered byte for byte.
TEST_F(DeepCarving, EveryFormatIsFoundWithItsLengthWhateverFollowsIt) {
    std::vector<Sample> samples = Pictures();
    if (samples.empty()) GTEST_SKIP() << kConvert << " (ImageMagick) is not installed";
    for (Sample& s : Texts()) samples.push_back(std::move(s));
    std::vector<std::string> missing;
    for (Sample& s : ToolFiles(missing)) samples.push_back(std::move(s));
    for (const std::string& m : missing)
        std::cerr << "deep carving: " << m << " is missing, its formats are left out\n";
    // An empty sample would leave nothing at its offset to find. From here on the vector must not
    // change, because the plantings point into it.
    for (const Sample& s : samples) ASSERT_FALSE(s.bytes.empty()) << s.name;

    for (Layout layout : {Layout::kZeros, Layout::kOldData, Layout::kBackToBack}) {
        SCOPED_TRACE(LayoutName(layout));
        std::vector<Planted> planted;
        Bytes img = PlantAll(samples, layout, planted);
        if (layout == Layout::kZeros) {
            // A small PNG whose slack runs to the image's end: the last window is carved too.
            const Sample& last = samples.front();
            // Leaves 600 to 1,111 zero bytes behind the picture. For 7,000 bytes, 7,600 rounds up
            // to 15 sectors, so it starts 7,680 bytes before the end and 680 zeros follow.
            const uint64_t offset = (img.size() - last.bytes.size() - 600) / 512 * 512;
            std::memcpy(&img[offset], last.bytes.data(), last.bytes.size());
            std::memset(&img[offset + last.bytes.size()], 0, img.size() - offset - last.bytes.size());
            planted.push_back({&last, offset});
        }
        fs::path image = *dir_ / "carving.img";
        {
            // The inner block closes the stream, so all data is written out before the scan opens
            // the image.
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
        // Without this, files recovered from the previous layout could pass for results of this
        // one.
        fs::remove_all(out);
        // Recovery is a separate run that scans anew. The check below looks up its files by the
        // names in the first run's records, so both runs must name them alike.
        RunResult rec = RunProgram(
            {KESTREL_CLI, "recover", image.string(), "--mode", "deep", "--out", out.string(), "--flat"}, env);
        ASSERT_TRUE(rec.Exited() && rec.exit_code == 0) << Describe(rec);

        for (const Planted& p : planted) {
            SCOPED_TRACE(p.sample->name + " at " + std::to_string(p.offset));
            const JsonRecord* hit = nullptr;
            for (const auto& r : records)
                if (r.Num("file_pos") == (long long)p.offset && r.Num("is_dir") == 0) hit = &r;
            // A missing file ends the whole test, including the layouts still to come, since hit
            // is dereferenced next.
            ASSERT_NE(hit, nullptr) << "not found";
            EXPECT_EQ(hit->Str("extension"), p.sample->ext);
            EXPECT_EQ(hit->Num("file_size"), (long long)p.sample->bytes.size());
            EXPECT_TRUE(ReadBytes(out / hit->Str("file_name")) == p.sample->bytes) << hit->Str("file_name");
        }
    }
}

// On a FAT32 volume the sweep also reads the directory clusters it passes: files keep their names
// (deleted ones too) beside the pictures carved from the same clusters.
TEST_F(DeepCarving, Fat32DirectoriesNameTheFilesOfAVolume) {
    // The call is needed for its side effect too: it puts the pictures copied below into the
    // sample folder.
    std::vector<Sample> samples = Pictures();
    if (samples.empty()) GTEST_SKIP() << kConvert << " (ImageMagick) is not installed";
    for (const char* tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/bin/mdel", "/usr/bin/mmd"})
        if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
    fs::path image = *dir_ / "fat32.img";
    // mkfs.fat -C creates the image itself and refuses a file that already exists.
    fs::remove(image);
    auto run = [](std::vector<std::string> argv) {
        // The variable turns off mtools' sanity checks of the volume's geometry.
        RunResult r = RunProgram(argv, {"MTOOLS_SKIP_CHECK=1"}, std::chrono::seconds(120));
        EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << Describe(r);
    };
    // The size counts blocks of 1,024 bytes, so 65536 makes a 64 MiB volume.
    run({"/usr/sbin/mkfs.fat", "-F", "32", "-C", image.string(), "65536"});
    const std::string img = image.string();
    run({"/usr/bin/mmd", "-i", img, "::/photos"});
    run({"/usr/bin/mcopy", "-i", img, (*dir_ / "rose.png").string(), "::/photos/rose.png"});
    run({"/usr/bin/mcopy", "-i", img, (*dir_ / "logo.jpg").string(), "::/photos/logo.jpg"});
    run({"/usr/bin/mcopy", "-i", img, (*dir_ / "rose.bmp").string(), "::/top.bmp"});
    // Deletion comes last: it marks the entry and frees the clusters but leaves the picture's
    // bytes, and a later copy could overwrite them.
    run({"/usr/bin/mdel", "-i", img, "::/photos/logo.jpg"});

    RunResult scan = RunProgram({KESTREL_CLI, "scan", img, "--mode", "deep", "--json"},
                                {"KESTREL_LOG=" + (*dir_ / "kestrel-cli.log").string()});
    ASSERT_TRUE(scan.Exited() && scan.exit_code == 0) << Describe(scan);
    std::vector<std::string> bad;
    std::vector<JsonRecord> records = ParseJsonLines(scan.out, &bad);
    ASSERT_TRUE(bad.empty()) << bad[0];
    for (const auto& [name, ext, deleted] :
         {std::tuple{"rose.png", "png", 0}, {"logo.jpg", "jpg", 1}, {"top.bmp", "bmp", 0}}) {
        SCOPED_TRACE(name);
        const JsonRecord* named = nullptr;
        for (const auto& r : records) {
            // Names are compared in lower case from the second character on: "ROSE.PNG" and
            // "rose.png" both give "ose.png", and "_ogo.jpg" still matches logo.jpg. The length
            // check comes first because substr(1) throws on an empty name.
            std::string n = r.Str("file_name");
            std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            // A short name without a long one comes in capitals; a deleted entry lost its first letter.
            if (n.size() > 1 && n.substr(1) == std::string(name).substr(1)) named = &r;
        }
        ASSERT_NE(named, nullptr) << "no directory entry read";
        EXPECT_EQ(named->Num("is_delete"), deleted);
        // The carved picture must be a second record at the same position; comparing addresses
        // keeps the directory's record from vouching for itself.
        bool carved = false;
        for (const auto& r : records)
            carved |= r.Num("file_pos") == named->Num("file_pos") && r.Str("extension") == ext && &r != named;
        EXPECT_TRUE(carved) << "no picture carved at the file's first cluster";
    }
}

}  // namespace
