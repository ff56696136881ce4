// DFTT image #7 (NTFS undelete, Brian Carrier, 2004): Windows XP made and deleted these files, and
// index.html publishes their names, sizes and MD5 sums. kestrel-cli must list and recover them.
//
// Published cases a master-file-table decoder cannot reach, left out on purpose:
// - \mult1.dat:ADS (entry 32, attribute 128-6): an alternate data stream. A record carries one data
//   stream, the first $DATA of its entry (here the unnamed one, which is checked as mult1.dat).
// - the folder of \dir3\sing2.dat: entry 37, which named dir3, now holds res1.dat, so no record
//   remembers the name "dir3". sing2.dat itself (its name, size and bytes) is checked; only its folder
//   is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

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

// The rows of the published table: number, MFT entry, name, size, MD5 (or N/A), note.
std::vector<Published> ReadPublished(const fs::path& index_html) {
    std::string html = ReadAll(index_html);
    std::vector<Published> rows;
    std::regex row(
        R"(<td>\d+</td><td>[0-9-]+</td><td><tt>([^<]+)</tt></td><td>(\d+)</td><td>(?:<tt>)?([0-9a-f]{32}|N/A)(?:</tt>)?</td>)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
        Published p;
        p.path = (*it)[1];
        p.size = std::stoll((*it)[2]);
        p.md5 = (*it)[3] == "N/A" ? "" : std::string((*it)[3]);
        rows.push_back(p);
    }
    return rows;
}

TEST(Dftt, NtfsUndeleteImageListsAndRecoversThePublishedFiles) {
    fs::path zip = fs::path(KESTREL_SHARED_DIR) / "testdata/dftt/7-undel-ntfs.zip";
    if (!fs::exists(zip)) GTEST_SKIP() << "DFTT image #7 not found at " << zip;
    fs::path dir = fs::path(KESTREL_FIXTURE_DIR) / "dftt";
    fs::path image = dir / "7-undel-ntfs" / "7-ntfs-undel.dd";
    fs::path index_html = dir / "7-undel-ntfs" / "index.html";
    if (!fs::exists(image) || fs::file_size(image) != 6160384 || !fs::exists(index_html)) {
        fs::create_directories(dir);
        RunResult u = RunProgram({"unzip", "-o", "-q", zip.string(), "-d", dir.string()});
        ASSERT_EQ(u.exit_code, 0) << "unzip: " << Describe(u);
    }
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

}  // namespace
