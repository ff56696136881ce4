// Recovered CHK files get a second copy named after the type their content shows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/message_sink.h"
#include "filetypes/checkers/doc_compound.h"
#include "office_builders.h"
#include "office_fixtures.h"
#include "recovery/chk_rename.h"
#include "recovery/recovery_state.h"
#include "recovery/recovery_writer.h"
#include "scan/scan_man.h"

namespace kestrel {
namespace {

using namespace office_test;
namespace fs = std::filesystem;

// Checks how a file's type is told from its leading bytes, its name or the entries of a zip
// package, then what the recovery writer leaves on disk for CHK files. The plain tests call the
// detectors directly. The fixture's tests first call MakeImage, which plants the bytes, stores one
// record per file in m_scan and opens the image. They then recover through Writer(), built from
// m_scan and m_options, and inspect the result through Folder() and Names().
constexpr int64_t kMiB = 1 << 20;

// Twenty bytes: the PNG signature, a chunk length of 13, the type IHDR and its first field. It is
// no complete picture, so a result for it rests on the leading bytes alone.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1};
const Bytes kPdf = Text("%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n");

Bytes HandMadeDocx() { return BuildZip({{"word/document.xml", Text("<w:p><w:t>chk</w:t></w:p>")}}); }

// The same package with the general-purpose flags Word writes (the ".docx" signature row).
Bytes WordFlaggedDocx() {
    Bytes b = HandMadeDocx();
    // A local file header opens with a four-byte signature and a two-byte version, which puts the
    // flags at byte 6. Nothing else in the package changes.
    Put16(b.data() + 6, 0x0006);
    return b;
}

TEST(ChkRename, DetectContentExtensionByLeadingBytes) {
    const Bytes compound = BuildWordDocument({{"text\r", true}}).bytes;
    struct Case {
        const char* what;
        Bytes bytes;
        std::string expected;
    };
    // The two zip rows hold the same package and differ only in the flags word, which alone
    // decides between ".zip" and ".docx". The signature rows expect a leading dot, while the
    // compound row expects the document checker's answer as it comes, without one.
    const Case cases[] = {
        {"png", kPng, ".png"},
        {"pdf", kPdf, ".pdf"},
        {"zip", HandMadeDocx(), ".zip"},
        {"Word's zip flags", WordFlaggedDocx(), ".docx"},
        {"gif", Text("GIF89a...."), ".gif"},
        {"bzip2", Text("BZh91AY&SY"), ".tar.bz2"},
        {"longest row needs all its bytes", Text("ID3\x03"), ""},
        {"nothing known", Text("hello world"), ""},
        {"too short for any row", Bytes{0x42}, ""},
        {"compound file: the document checker's type", compound,
         CompoundDocumentType(compound.data(), compound.size())},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectContentExtension(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
    // Without this, the compound row would also pass if both functions returned an empty string.
    EXPECT_FALSE(CompoundDocumentType(compound.data(), compound.size()).empty());
    // The length of 100 is a lie here: a null pointer must give an empty answer before any byte is
    // read.
    EXPECT_EQ(DetectContentExtension(nullptr, 100), "");
}

// What follows the last dot decides, so "a.b.pptmqm" passes and "docx.zip" does not. A text
// without a dot is taken as the extension itself, and case matters: "DOC" is refused.
TEST(ChkRename, OfficeExtensions) {
    for (const char* yes : {"doc", ".docx", "FILE.xlsx", "a.b.pptmqm", "et", "ppsxmqm"})
        EXPECT_TRUE(IsOfficeExtension(yes)) << yes;
    for (const char* no : {"", ".pdf", "DOC", "docx.zip", "ppsxm", "x.ppsm"}) EXPECT_FALSE(IsOfficeExtension(no)) << no;
}

class ChkRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
        // pointer to the literal.
        char tmpl[] = "/tmp/kestrel-chk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_out = m_root + "/out/";
        SetLogPath(m_root + "/log.txt");
        GetRecoveryState().ResetRun();
    }
    void TearDown() override {
        // m_scan is destroyed only after TearDown, so the device is closed by hand before the
        // folder holding its image is removed.
        m_scan.CloseScanDevice();
        fs::remove_all(m_root);
    }
    // One file per MiB of the image, each a CHK record.
    void MakeImage(const std::vector<std::pair<std::string, Bytes>>& files) {
        const std::string image = m_root + "/image.bin";
        const int fd = ::open(image.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        // One MiB more than there are files: the first MiB stays empty and file 0 starts at 1 MiB.
        // The gaps are holes that read as zeros.
        ASSERT_EQ(ftruncate(fd, int64_t(files.size() + 1) * kMiB), 0);
        for (size_t i = 0; i < files.size(); ++i) {
            const Bytes& b = files[i].second;
            ASSERT_EQ(pwrite(fd, b.data(), b.size(), off_t((i + 1) * kMiB)), ssize_t(b.size()));
            auto* r = new CFileItemData;
            // The first file gets index 100, the number CopyNeverReplacesAFile passes to
            // RecoverItem.
            r->index_ = int32_t(100 + i);
            r->parent_index = ROOT_INDEX;
            r->file_name = files[i].first;
            // With the volume root "X:\" set below, this path comes out as "found.000/" under the
            // output folder, which is what Folder() returns.
            r->file_path = "X:\\found.000\\";
            r->file_pos = int64_t(i + 1) * kMiB;
            r->file_size = int64_t(b.size());
            // Rounds up to whole sectors: the 20 bytes of kPng give (20 + 511) / 512 * 512 = 512.
            r->file_alloc_ize = (r->file_size + 511) / 512 * 512;
            r->is_checked = 1;
            m_scan.Store().Put(r->index_, r);
        }
        ::close(fd);
        ASSERT_TRUE(m_scan.OpenScanDevice(image));
        m_scan.SetVolumeRoot("X:\\");
        m_options.pause_after_record = false;
    }
    std::string Folder() const { return m_out + "found.000/"; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        // Throws if recovery never created the folder. The iteration order is unspecified, hence
        // the sort before returning.
        for (const auto& e : fs::directory_iterator(Folder())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    RecoveryWriter Writer() { return RecoveryWriter(m_scan, m_options); }

    CScanMan m_scan;
    RecoveryOptions m_options;
    RecordingSink m_sink;
    std::string m_root, m_out;
};

TEST_F(ChkRecovery, EachChkFileAlsoGetsItsDetectedType) {
    const Bytes compound = BuildWordDocument({{"chk text\r", true}}).bytes;
    const std::string compound_ext = CompoundDocumentType(compound.data(), compound.size());
    const Bytes xlsx = BuildZip({{"xl/workbook.xml", Text("<workbook/>")}, {"xl/sharedStrings.xml", Text("<sst/>")}});
    MakeImage({{"FILE0001.CHK", kPng},
               {"FILE0002.CHK", HandMadeDocx()},
               {"FILE0003.CHK", kPdf},
               {"FILE0004.CHK", Text("nothing anyone knows")},
               {"FILE0005.CHK", compound},
               {"file0006.chk", WordFlaggedDocx()},
               {"FILE0007.CHK", xlsx},
               {"plain.txt", kPdf}});
    Writer().RecoverCheckedItems(m_out, &m_sink);
    // FILE0002 starts like any zip, so its ".docx" must come from the package's entries. FILE0004
    // has no known type and gets no copy. The lower-case ".chk" counts as well, while plain.txt
    // gets no copy although it holds a PDF.
    const std::vector<std::string> expected_names = [&] {
        std::vector<std::string> v = {"FILE0001.CHK",  "FILE0001.png",  "FILE0002.CHK",
                                      "FILE0002.docx", "FILE0003.CHK",  "FILE0003.pdf",
                                      "FILE0004.CHK",  "FILE0005.CHK",  "FILE0005." + compound_ext,
                                      "FILE0007.CHK",  "FILE0007.xlsx", "file0006.chk",
                                      "file0006.docx", "plain.txt"};
        std::sort(v.begin(), v.end());
        return v;
    }();
    EXPECT_EQ(Names(), expected_names);
    // Each copy holds the CHK file's bytes.
    for (const auto& [chk, copy] : std::vector<std::pair<std::string, std::string>>{
             {"FILE0001.CHK", "FILE0001.png"}, {"FILE0002.CHK", "FILE0002.docx"}, {"FILE0003.CHK", "FILE0003.pdf"}}) {
        EXPECT_EQ(ReadFileBytes(Folder() + copy), ReadFileBytes(Folder() + chk)) << copy;
        // Two unreadable or empty files would compare equal above.
        EXPECT_FALSE(ReadFileBytes(Folder() + copy).empty());
    }
    // Ties the copy to the planted bytes, since the loop compares only recovered files with each
    // other.
    EXPECT_EQ(ReadFileBytes(Folder() + "FILE0001.png"), kPng);
}

TEST_F(ChkRecovery, CopyNeverReplacesAFile) {
    MakeImage({{"FILE0001.CHK", kPng}});
    fs::create_directories(Folder());
    // Takes the name the copy would get, so the writer has to put a counter before the extension:
    // "FILE0001(1).png".
    ASSERT_TRUE(WriteFileText(Folder() + "FILE0001.png", "already here"));
    Writer().RecoverItem(100, m_out, &m_sink);
    EXPECT_EQ(ReadFileText(Folder() + "FILE0001.png"), "already here");
    EXPECT_EQ(ReadFileBytes(Folder() + "FILE0001(1).png"), kPng);
}

TEST_F(ChkRecovery, LibreOfficeDocumentsInChkFiles) {
    const OfficeFixtures& fx = GetOfficeFixtures();
    REQUIRE_OFFICE_FIXTURES(fx);
    const Bytes doc = ReadFileBytes(fx.Path("letter.doc"));
    MakeImage({{"FILE0001.CHK", ReadFileBytes(fx.Path("letter.docx"))},
               {"FILE0002.CHK", ReadFileBytes(fx.Path("book.xlsx"))},
               {"FILE0003.CHK", ReadFileBytes(fx.Path("deck.pptx"))},
               {"FILE0004.CHK", doc}});
    Writer().RecoverCheckedItems(m_out, &m_sink);
    for (const char* name : {"FILE0001.docx", "FILE0002.xlsx", "FILE0003.pptx"})
        EXPECT_TRUE(fs::exists(Folder() + name)) << name;
    EXPECT_TRUE(fs::exists(Folder() + "FILE0004." + CompoundDocumentType(doc.data(), doc.size())));
}

TEST(ChkRename, ProbeOoxmlPackage) {
    char tmpl[] = "/tmp/kestrel-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        Bytes bytes;
        std::string expected;
    };
    // One typical part is enough to name the package, and the answer has no leading dot. A zip
    // without such a part, a file that is no zip and an empty file all give an empty string.
    const Case cases[] = {
        {HandMadeDocx(), "docx"},
        {BuildZip({{"xl/sharedStrings.xml", Text("<sst/>")}}), "xlsx"},
        {BuildZip({{"ppt/slideMasters/slideMaster1.xml", Text("<m/>")}}), "pptx"},
        {BuildZip({{"xl/workbook.xml", Text("<w/>")}}), "xlsx"},
        {BuildZip({{"readme.txt", Text("just a zip")}}), ""},
        {kPdf, ""},
        {Bytes(), ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The names p0, p1 and so on carry no extension, so only the content can decide.
        const std::string path = dir + "/p" + std::to_string(n++);
        ASSERT_TRUE(WriteFileText(path, std::string(c.bytes.begin(), c.bytes.end())));
        EXPECT_EQ(ProbeOoxmlPackage(path), c.expected) << path;
    }
    EXPECT_EQ(ProbeOoxmlPackage(dir + "/missing"), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrel
