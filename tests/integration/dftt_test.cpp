// The Digital Forensics Tool Testing images with published answers, through kestrel-cli.
//
// #7 (NTFS undelete, Brian Carrier, 2004): Windows XP made and deleted these files, and index.html
// publishes their names, sizes and MD5 sums. kestrel-cli must list and recover them.
//
// Published cases a master-file-table decoder cannot reach, left out on purpose:
// - \mult1.dat:ADS (entry 32, attribute 128-6): an alternate data stream. A record carries one data
//   stream, the first $DATA of its entry (here the unnamed one, which is checked as mult1.dat).
// - the folder of \dir3\sing2.dat: entry 37, which named dir3, now holds res1.dat, so no record
//   remembers the name "dir3". sing2.dat itself (its name, size and bytes) is checked; only its folder
//   is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include "tests/integration/cli_harness.h"

namespace {

using namespace kestrel_e2e;

struct Published {
    std::string path;  // "\dir1\mult2.dat" as index.html writes it
    long long size = 0;
    std::string md5;  // empty for folders
    bool IsDir() const { return md5.empty(); }
    std::string Name() const {
        std::string p = IsDir() ? path.substr(0, path.size() - 1) : path;
        return p.substr(p.rfind('\\') + 1);
    }
    std::string Folder() const {  // "dir1\" below the volume root
        std::string p = IsDir() ? path.substr(0, path.size() - 1) : path;
        return p.substr(1, p.rfind('\\'));
    }
};

// The rows of the published table: number, MFT entry (NTFS images only), name, size, MD5 (or N/A), note.
std::vector<Published> ReadPublished(const fs::path& index_html) {
    std::string html = ReadAll(index_html);
    std::vector<Published> rows;
    std::regex row(
        R"(<td>\d+</td>(?:<td>[0-9-]+</td>)?<td><tt>([^<]+)</tt></td><td>(\d+)</td><td>(?:<tt>)?([0-9a-f]{32}|N/A)(?:</tt>)?</td>)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
        Published p;
        p.path = (*it)[1];
        p.size = std::stoll((*it)[2]);
        p.md5 = (*it)[3] == "N/A" ? "" : std::string((*it)[3]);
        rows.push_back(p);
    }
    return rows;
}

// The DFTT image `name` (its zip in tests/fixtures/dftt) unpacked below the fixtures; empty when the
// zip is not there. `image` is the image's path inside the zip, `size` its published length.
fs::path Unpacked(const std::string& name, const std::string& image, uintmax_t size, std::string* error) {
    const fs::path zip = fs::path(KESTREL_DFTT_DIR) / (name + ".zip");
    if (!fs::exists(zip)) return {};
    const fs::path dir = fs::path(KESTREL_FIXTURE_DIR) / "dftt";
    const fs::path path = dir / name / image;
    if (!fs::exists(path) || fs::file_size(path) != size || !fs::exists(dir / name / "index.html")) {
        fs::create_directories(dir);
        RunResult u = RunProgram({"unzip", "-o", "-q", zip.string(), "-d", dir.string()});
        if (u.exit_code != 0) *error = "unzip: " + Describe(u);
    }
    return path;
}

std::vector<JsonRecord> ScanJson(const fs::path& image, const std::vector<std::string>& options) {
    std::vector<std::string> argv{KESTREL_CLI, "scan", image.string(), "--json"};
    argv.insert(argv.end(), options.begin(), options.end());
    RunResult scan = RunProgram(argv, {"KESTREL_LOG=" + (image.parent_path() / "kestrel-cli.log").string(), "TZ=UTC"});
    EXPECT_TRUE(scan.Exited() && scan.exit_code == 0) << Describe(scan);
    std::vector<std::string> bad;
    std::vector<JsonRecord> records = ParseJsonLines(scan.out, &bad);
    EXPECT_TRUE(bad.empty()) << bad[0];
    return records;
}

TEST(Dftt, NtfsUndeleteImageListsAndRecoversThePublishedFiles) {
    std::string error;
    const fs::path image = Unpacked("7-undel-ntfs", "7-ntfs-undel.dd", 6160384, &error);
    if (image.empty()) GTEST_SKIP() << "DFTT image #7 not found";
    ASSERT_TRUE(error.empty()) << error;
    const fs::path dir = image.parent_path().parent_path();
    const fs::path index_html = image.parent_path() / "index.html";
    std::vector<Published> published = ReadPublished(index_html);
    ASSERT_EQ(published.size(), 11u) << "index.html no longer reads as expected";

    const std::vector<std::string> env = {"KESTREL_LOG=" + (dir / "kestrel-cli.log").string(), "TZ=UTC"};
    RunResult scan = RunProgram({KESTREL_CLI, "scan", image.string(), "--json"}, env);
    ASSERT_TRUE(scan.Exited() && scan.exit_code == 0) << Describe(scan);
    std::vector<std::string> bad;
    std::vector<JsonRecord> records = ParseJsonLines(scan.out, &bad);
    ASSERT_TRUE(bad.empty()) << bad[0];

    fs::path out = ScratchDir("dftt-7") / "out";
    RunResult rec = RunProgram({KESTREL_CLI, "recover", image.string(), "--out", out.string(), "--deleted"}, env);
    ASSERT_TRUE(rec.Exited() && rec.exit_code == 0) << Describe(rec);
    auto recovered = FilesBelow(out);

    std::string root;
    for (const auto& r : records)
        if (root.empty() && r.Str("file_path").size() >= 3) root = r.Str("file_path").substr(0, 3);
    ASSERT_FALSE(root.empty());

    int checked_files = 0;
    for (const Published& p : published) {
        SCOPED_TRACE(p.path);
        if (p.path.find(':') != std::string::npos) continue;     // alternate data stream, see above
        const bool folder_lost = p.path == "\\dir3\\sing2.dat";  // its folder's entry was reallocated
        std::string want_path = root + p.Folder();

        const JsonRecord* hit = nullptr;
        for (const auto& r : records)
            if (r.Str("file_name") == p.Name() && r.Num("is_dir") == (p.IsDir() ? 1 : 0) &&
                (folder_lost || r.Str("file_path") == want_path))
                hit = &r;
        ASSERT_NE(hit, nullptr) << p.Name() << " not listed" << (folder_lost ? "" : " in " + want_path);
        EXPECT_EQ(hit->Num("is_delete"), 1);
        // The leap day of the test (question 11): written on 29 February 2004, UTC.
        EXPECT_EQ(hit->Str("modify_time").substr(0, 10), "2004-02-29") << hit->Str("modify_time");
        if (p.IsDir()) continue;
        EXPECT_EQ(hit->Num("file_size"), p.size);

        // Recovered below its folder, which for the lost folder is whatever the program named it.
        fs::path file;
        if (!folder_lost) {
            std::string rel = p.path.substr(1);
            std::replace(rel.begin(), rel.end(), '\\', '/');
            if (recovered.count(rel)) file = recovered[rel];
        } else {
            for (const auto& [rel, path] : recovered)
                if (path.filename() == p.Name()) file = path;
        }
        ASSERT_FALSE(file.empty()) << p.Name() << " was not recovered where expected";
        EXPECT_EQ(Md5File(file), p.md5);
        ++checked_files;
    }
    EXPECT_EQ(checked_files, 8);
}

std::string AsciiLower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// fls's regular files of a volume (names only, lower-case): no volume labels, no virtual "$" entries.
std::multiset<std::string> SleuthKitFiles(const fs::path& image, const std::string& offset = "") {
    std::vector<std::string> argv{"fls", "-r", "-p"};
    if (!offset.empty()) argv.insert(argv.end(), {"-o", offset});
    argv.push_back(image.string());
    RunResult ls = RunProgram(argv, {"LC_ALL=C.UTF-8"});
    std::multiset<std::string> names;
    std::istringstream lines(ls.out);
    const std::regex entry(R"(^r/r (?:\* )?\d+:\t(.*)$)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, m, entry)) continue;
        std::string path = m[1];
        if (path.find("(Volume Label Entry)") != std::string::npos || path[0] == '$') continue;
        names.insert(AsciiLower(path.substr(path.rfind('/') + 1)));
    }
    return names;
}

// A deleted FAT entry lost its name's first character; the scan shows "_" there.
bool SameNameOrDeletedForm(const std::string& listed, const std::string& name) {
    return listed == name || (!name.empty() && listed == "_" + name.substr(1));
}

// #2 keyword search, #5 daylight saving, #6 undelete and #9 volume label are FAT12 and FAT16
// volumes: the quick scan lists every file The Sleuth Kit lists on them.
TEST(Dftt, FatImagesListEveryFileTheSleuthKitLists) {
    struct Image {
        const char* name;
        const char* image;
        uintmax_t size;
    } images[] = {
        {"2-kwsrch-fat", "fat-img-kw.dd", 15728640},
        {"5-fat-daylight", "daylight.dd", 1474560},
        {"6-undel-fat", "6-fat-undel.dd", 6160384},
        {"9-fat-label", "9-fat-label.dd", 10321920},
    };
    if (!HaveTool("fls")) GTEST_SKIP() << "fls is missing (sleuthkit)";
    int scanned = 0;
    for (const Image& i : images) {
        SCOPED_TRACE(i.name);
        std::string error;
        const fs::path image = Unpacked(i.name, i.image, i.size, &error);
        if (image.empty()) continue;
        ASSERT_TRUE(error.empty()) << error;
        std::multiset<std::string> ours;
        for (const JsonRecord& r : ScanJson(image, {}))
            if (r.Num("is_dir") == 0) ours.insert(AsciiLower(r.Str("file_name")));
        const std::multiset<std::string> theirs = SleuthKitFiles(image);
        std::printf("%s: kestrel lists %zu files, fls %zu\n", i.name, ours.size(), theirs.size());
        for (const std::string& name : theirs) EXPECT_TRUE(ours.count(name)) << name << " is not listed";
        ++scanned;
    }
    if (scanned == 0) GTEST_SKIP() << "no DFTT FAT image in " << KESTREL_DFTT_DIR;
}

// #6 (FAT undelete): six deleted files, three of them in pieces. Every name is listed in its folder
// (deleted names with "_" for their lost first character) with its size; the three files in one piece
// come back with the published MD5 sums, as often as icat gives them.
TEST(Dftt, FatUndeleteImageListsTheSixFilesAndRecoversTheWholeOnes) {
    std::string error;
    const fs::path image = Unpacked("6-undel-fat", "6-fat-undel.dd", 6160384, &error);
    if (image.empty()) GTEST_SKIP() << "DFTT image #6 not found";
    ASSERT_TRUE(error.empty()) << error;
    std::vector<Published> published = ReadPublished(image.parent_path() / "index.html");
    ASSERT_EQ(published.size(), 8u) << "index.html no longer reads as expected";
    const std::vector<JsonRecord> records = ScanJson(image, {});
    const fs::path out = ScratchDir("dftt-6") / "out";
    RunResult rec = RunProgram({KESTREL_CLI, "recover", image.string(), "--out", out.string(), "--deleted"},
                               {"KESTREL_LOG=" + (image.parent_path() / "kestrel-cli.log").string()});
    ASSERT_TRUE(rec.Exited() && rec.exit_code == 0) << Describe(rec);
    auto recovered = FilesBelow(out);
    const std::set<std::string> in_pieces = {"frag1.dat", "frag2.dat", "frag3.dat"};
    const std::regex fls_entry(R"(^r/r \* (\d+):\t(.*)$)");
    const std::string fls = HaveTool("fls") ? RunProgram({"fls", "-r", "-p", image.string()}).out : "";
    const fs::path icat_dir = ScratchDir("dftt-6-icat");
    int files = 0, ours_same = 0, tsk_same = 0;
    for (const Published& p : published) {
        if (p.IsDir()) continue;
        SCOPED_TRACE(p.path);
        ++files;
        const JsonRecord* hit = nullptr;
        for (const JsonRecord& r : records) {
            // Folders lose their first character too: "dir1\" is listed as "_ir1\".
            const std::string folder = r.Str("file_path").size() >= 3 ? r.Str("file_path").substr(3) : "";
            std::string want = p.Folder();
            if (!want.empty()) want = "_" + want.substr(1);
            if (r.Num("is_dir") == 0 && SameNameOrDeletedForm(r.Str("file_name"), p.Name()) &&
                (folder == want || folder == p.Folder()))
                hit = &r;
        }
        ASSERT_NE(hit, nullptr) << p.Name() << " not listed";
        EXPECT_EQ(hit->Num("file_size"), p.size);
        std::string rel = hit->Str("file_path").substr(3) + hit->Str("file_name");
        std::replace(rel.begin(), rel.end(), '\\', '/');
        const bool same = recovered.count(rel) && Md5File(recovered[rel]) == p.md5;
        if (!in_pieces.count(p.Name())) {
            EXPECT_TRUE(same) << rel;
        }
        ours_same += same;
        // The Sleuth Kit's answer for the same entry: the first fls line of that name.
        std::istringstream lines(fls);
        std::smatch m;
        for (std::string line; std::getline(lines, line);) {
            if (!std::regex_match(line, m, fls_entry)) continue;
            const std::string path = m[2];
            if (!SameNameOrDeletedForm(path.substr(path.rfind('/') + 1), p.Name())) continue;
            const fs::path cat = icat_dir / ("icat-" + std::string(m[1]));
            RunResult c = RunProgram({"sh", "-c", "icat \"$0\" \"$1\" > \"$2\"", image.string(), m[1], cat.string()});
            tsk_same += c.exit_code == 0 && Md5File(cat) == p.md5;
            break;
        }
    }
    std::printf("6-undel-fat: %d files; kestrel byte-identical %d, fls/icat byte-identical %d\n", files, ours_same,
                tsk_same);
    EXPECT_EQ(files, 6);
    EXPECT_GE(ours_same, tsk_same);
}

}  // namespace
