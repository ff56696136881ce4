// kestrel-cli's --types: which deep-scan checkers run, and how a bad list is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "tests/integration/cli_harness.h"

namespace {

using namespace kestrel_e2e;

// Both tests share this folder and leave it in place, so leftovers from an earlier run are met
// again; each test scans its own image name.
const fs::path kDir = fs::path(KESTREL_FIXTURE_DIR) / "cli-types";

// The log goes into kDir, so both tests create that folder before the first call.
RunResult RunCli(std::vector<std::string> args) {
    args.insert(args.begin(), KESTREL_CLI);
    return RunProgram(args, {"KESTREL_LOG=" + (kDir / "kestrel-cli.log").string()}, std::chrono::seconds(120));
}

using Found = std::set<std::pair<long long, std::string>>;  // (file_pos, extension)

// A 4 MiB image of zeros holding a PNG, a JPEG (on an odd sector) and a plain zip archive, each
// made by its real tool; empty text when it is ready, else why the test cannot run.
std::string MakeImage(const fs::path& image, Found& planted) {
    for (const char* tool : {"convert", "zip"})
        if (!HaveTool(tool)) return std::string(tool) + " is missing (scripts/install-deps.sh installs it)";
    fs::create_directories(kDir);
    const fs::path png = kDir / "rose.png", jpg = kDir / "rose.jpg", txt = kDir / "note.txt", zip = kDir / "note.zip";
    for (const fs::path& p : {png, jpg})
        if (RunProgram({"convert", "rose:", p.string()}).exit_code != 0) return "convert could not write " + p.string();
    std::ofstream(txt) << "a note kept in a plain zip archive\n";
    // zip adds to an archive that already exists, so an old one is removed to get exactly one
    // entry.
    fs::remove(zip);
    if (RunProgram({"zip", "-qj", zip.string(), txt.string()}).exit_code != 0)
        return "zip could not write " + zip.string();

    std::string img(4 << 20, '\0');
    // The offsets are bytes on sector boundaries: 0x10000 is sector 128, (1 << 20) + 3 * 512 =
    // 1050112 is sector 2051, and 2 << 20 is sector 4096. Each file must end before the next one's
    // offset, or the later copy overwrites its tail.
    const std::pair<fs::path, std::pair<long long, std::string>> files[] = {
        {png, {0x10000, "png"}}, {jpg, {(1 << 20) + 3 * 512, "jpg"}}, {zip, {2 << 20, "zip"}}};
    for (const auto& [path, where] : files) {
        std::string bytes = ReadAll(path);
        // Replacing as many bytes as are inserted keeps the image at 4 MiB, provided the file ends
        // inside it.
        img.replace(size_t(where.first), bytes.size(), bytes);
        planted.insert(where);
    }
    std::ofstream(image, std::ios::binary | std::ios::trunc).write(img.data(), std::streamsize(img.size()));
    return "";
}

// Folder records are dropped, and the set makes the comparison independent of the order in which
// files are listed.
Found FoundFiles(const RunResult& scan) {
    Found found;
    for (const JsonRecord& r : ParseJsonLines(scan.out, nullptr))
        if (r.Num("is_dir") == 0) found.insert({r.Num("file_pos"), r.Str("extension")});
    return found;
}

TEST(CliTypes, OnlyTheListedFamiliesAreFound) {
    const fs::path image = kDir / "types.img";
    Found planted;
    std::string skip = MakeImage(image, planted);
    if (!skip.empty()) GTEST_SKIP() << skip;
    // Expected results are filtered from what was planted, so moving a file in MakeImage needs no
    // change in the cases.
    auto only = [&](std::set<std::string> exts) {
        Found f;
        for (const auto& p : planted)
            if (exts.count(p.second)) f.insert(p);
        return f;
    };
    struct Case {
        std::vector<std::string> types;  // empty: no --types
        Found want;
    };
    const std::vector<Case> cases = {
        {{}, planted},
        {{"png"}, only({"png"})},
        {{"JPEG"}, only({"jpg"})},  // any case; jpeg names the jpg checker
        {{"images"}, only({"png", "jpg"})},
        {{"docx"}, only({"zip"})},  // the zip checker runs and names a plain archive zip
        {{".png, wav"}, only({"png"})},
        {{"wav,mp4"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types.empty() ? "no --types" : c.types[0]);
        std::vector<std::string> args = {"scan", image.string(), "--mode", "deep", "--json"};
        // The whole list is one argument, which is why only types[0] is passed: ".png, wav"
        // reaches the program with its dot, comma and space.
        if (!c.types.empty()) args.insert(args.end(), {"--types", c.types[0]});
        RunResult r = RunCli(args);
        // This also holds for "wav,mp4", where finding nothing is still a success.
        ASSERT_TRUE(r.Exited() && r.exit_code == 0) << Describe(r);
        EXPECT_EQ(FoundFiles(r), c.want);
    }

    // recover takes the same list: only the PNG is written.
    const fs::path out = kDir / "out";
    // Files from an earlier run would break the count of one below.
    fs::remove_all(out);
    RunResult r =
        RunCli({"recover", image.string(), "--mode", "deep", "--types", "png", "--out", out.string(), "--flat"});
    ASSERT_TRUE(r.Exited() && r.exit_code == 0) << Describe(r);
    std::map<std::string, fs::path> written = FilesBelow(out);
    // Asserted, not just expected, because the next line dereferences begin().
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.begin()->second.extension(), ".png");
}

TEST(CliTypes, BadListsAreRefusedInOneLine) {
    fs::create_directories(kDir);
    const fs::path image = kDir / "zeros.img";
    std::ofstream(image).close();
    // The empty file grows to 1 MiB that reads as zeros, so the image itself can be opened and
    // only the arguments are at fault.
    fs::resize_file(image, 1 << 20);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> needles;  // parts of the message
    };
    // The first case mixes a known name with two unknown ones, and the message must name both. The
    // last has a valid list and is refused for its mode alone.
    const std::vector<Case> cases = {
        {{"--mode", "deep", "--types", "png,nosuchext,foo"}, {"unknown extension", "nosuchext", "foo"}},
        {{"--mode", "deep", "--types", " , "}, {"at least one extension"}},
        {{"--mode", "quick", "--types", "png"}, {"--mode deep"}},
    };
    for (const Case& c : cases) {
        // Relies on the order of each case's args: the mode at index 1, the list at index 3.
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        std::vector<std::string> args = {"scan", image.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunCli(args);
        ASSERT_TRUE(r.Exited()) << Describe(r);
        EXPECT_EQ(r.exit_code, 1) << Describe(r);
        // rfind from position 0 can only match at the very start, so 0 means the message begins
        // with the prefix.
        EXPECT_EQ(r.err.rfind("kestrel-cli: ", 0), 0u) << r.err;
        // Exactly one newline means the message ends its line and no usage text follows.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const std::string& n : c.needles) EXPECT_NE(r.err.find(n), std::string::npos) << n << " in " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
