// DFTT image #8 (JPEG search, Brian Carrier, 2004): an NTFS volume with JPEG pictures under their own
// and other names, deleted, inside archives, inside a Word file and in an alternate data stream.
// index.html publishes the MD5 of every file and of every embedded picture.
//
// What a sector-by-sector carver can see, and so what the deep scan must find and recover whole:
// the pictures that begin on a sector and lie in one piece - alloc\file1.jpg, alloc\file2.dat (a
// JPEG named .dat), del1\file6.jpg and del2\file7.hmm (both deleted). Out of its reach, as the
// image's notes allow: the pictures inside file8.zip and file9.boo (deflated), file10.tar.gz
// (compressed), file11.dat (the picture starts 1,572 bytes in, not on a sector) and file12.doc (inside
// the document's stream). misc\file13.dll:here, the stream holding a picture, is fragmented: its
// start is found as a picture of its own, but one extent cannot give its bytes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <regex>
#include <set>

#include "tests/integration/cli_harness.h"

namespace {

using namespace kestrel_e2e;

std::string Md5(const std::string& bytes, size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), n, digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += hex[digest[i] >> 4];
        s += hex[digest[i] & 15];
    }
    return s;
}

// MD5 of every prefix of a carved picture that ends with an end-of-image marker: the carved file is
// raised to whole sectors, the picture itself ends at one of these.
std::set<std::string> PictureDigests(const std::string& carved) {
    std::set<std::string> out;
    for (size_t i = 0; i + 1 < carved.size(); ++i)
        if (uint8_t(carved[i]) == 0xFF && uint8_t(carved[i + 1]) == 0xD9) out.insert(Md5(carved, i + 2));
    return out;
}

TEST(DfttJpeg, DeepScanFindsThePicturesACarverCanSee) {
    fs::path zip = fs::path(KESTREL_DFTT_DIR) / "8-jpeg-search.zip";
    if (!fs::exists(zip)) GTEST_SKIP() << "DFTT image #8 not found at " << zip;
    fs::path dir = fs::path(KESTREL_FIXTURE_DIR) / "dftt";
    fs::path image = dir / "8-jpeg-search" / "8-jpeg-search.dd";
    fs::path index_html = dir / "8-jpeg-search" / "index.html";
    if (!fs::exists(image) || fs::file_size(image) != 10289152 || !fs::exists(index_html)) {
        fs::create_directories(dir);
        RunResult u = RunProgram({"unzip", "-o", "-q", zip.string(), "-d", dir.string()});
        ASSERT_EQ(u.exit_code, 0) << "unzip: " << Describe(u);
    }
    // The published rows: a name in <tt> and the MD5 in the next cell.
    std::map<std::string, std::string> published;  // name -> md5
    std::string html = ReadAll(index_html);
    std::regex row(R"(<tt>([^<]+)</tt>[^<]*</td>\s*<td><tt>([0-9a-f]{32})\s*</tt>)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
        published[(*it)[1]] = (*it)[2];
    ASSERT_EQ(published.size(), 16u) << "index.html no longer reads as expected";

    const std::vector<std::string> env = {"KESTREL_LOG=" + (dir / "kestrel-cli-8.log").string(), "TZ=UTC"};
    RunResult scan = RunProgram({KESTREL_CLI, "scan", image.string(), "--mode", "deep", "--json"}, env);
    ASSERT_TRUE(scan.Exited() && scan.exit_code == 0) << Describe(scan);
    std::vector<std::string> bad;
    std::vector<JsonRecord> records = ParseJsonLines(scan.out, &bad);
    ASSERT_TRUE(bad.empty()) << bad[0];

    fs::path out = ScratchDir("dftt-8") / "out";
    RunResult rec = RunProgram(
        {KESTREL_CLI, "recover", image.string(), "--mode", "deep", "--out", out.string(), "--flat", "--match", "*.jpg"},
        env);
    ASSERT_TRUE(rec.Exited() && rec.exit_code == 0) << Describe(rec);

    // Which published pictures came back whole from a carved JPEG.
    std::map<std::string, std::string> found;  // md5 -> recovered file
    for (const auto& [rel, path] : FilesBelow(out))
        for (const std::string& d : PictureDigests(ReadAll(path))) found[d] = rel;
    std::string report;
    for (const auto& [name, md5] : published) report += name + (found.count(md5) ? ": found\n" : ": -\n");
    std::printf("DFTT #8, deep scan:\n%s", report.c_str());

    for (const char* name : {"alloc\\file1.jpg", "alloc\\file2.dat", "del1\\file6.jpg", "del2\\file7.hmm"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(published.count(name));
        EXPECT_TRUE(found.count(published[name])) << "not recovered whole";
    }
    // Carved pictures take the names the file records give their sectors: file1.jpg keeps its name.
    bool named = false;
    for (const auto& r : records) named |= r.Str("file_name") == "file1.jpg" && r.Str("extension") == "jpg";
    EXPECT_TRUE(named);
    // The fragmented stream's first cluster (6688, 512-byte clusters) starts a carved picture.
    bool stream_start = false;
    for (const auto& r : records) stream_start |= r.Num("file_pos") == 6688 * 512 && r.Str("extension") == "jpg";
    EXPECT_TRUE(stream_start);
}

}  // namespace
