// Carved files named after their own text: through the recovery writer's readers on an image file,
// and through the deep scan's sweep of a carving image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>

#include "base/message_sink.h"
#include "filetypes/check_reader.h"
#include "filetypes/checker_registry.h"
#include "office_builders.h"
#include "office_fixtures.h"
#include "records/scan_state.h"
#include "recovery/recovery_writer.h"
#include "scan/deep/content_name.h"
#include "scan/deep/fs_deep.h"
#include "scan/scan_man.h"

namespace kestrel {
namespace {

using namespace office_test;
namespace fs = std::filesystem;

// Plants documents at known offsets and checks the file names made from their text.
// NameOverImageFile does this on a temporary image: it builds a record by hand for each case, puts
// a CountingReader around the RecoveryWriter and calls ContentName, checking both the name and
// whether anything was read. The deep-scan tests plant into memory instead, let FsDeep fill a
// store from a MemoryCheckSource and look names up by file position. They set the shared scan
// state before the sweep, so that values from an earlier test do not carry over.
constexpr int64_t kMiB = 1 << 20;

// The paragraph goes into the XML unescaped, so it must not hold '<' or '&'.
Bytes Docx(const std::string& paragraph) {
    return BuildZip({{"word/document.xml", Text("<w:document><w:body><w:p><w:r><w:t>" + paragraph +
                                                "</w:t></w:r></w:p></w:body></w:document>")}});
}

Bytes Utf16Text(const std::u16string& s) {
    Bytes b = {0xFF, 0xFE};
    Append(b, Utf16(s));
    return b;
}

// Counts the reads it passes on, so a test can tell that none happened.
class CountingReader : public ItemReader {
public:
    // Keeps only a reference, so the wrapped reader must outlive this object.
    explicit CountingReader(ItemReader& inner) : m_inner(inner) {}
    void ReadItemHeadInto(CFileItemData* r, uint8_t* buffer, size_t length) override {
        ++reads;
        m_inner.ReadItemHeadInto(r, buffer, length);
    }
    std::vector<uint8_t> ReadItemData(CFileItemData* r) override {
        ++reads;
        return m_inner.ReadItemData(r);
    }
    int reads = 0;

private:
    ItemReader& m_inner;
};

// With an empty expected name, the reads flag separates two outcomes: true means the content was
// read and gave no name, false means the record alone was enough to refuse.
struct Planted {
    const char* what;
    std::string ext;
    Bytes bytes;
    int64_t alloc;  // 0: the size rounded up to sectors
    std::string expected;
    bool reads;
};

// Writes each case's bytes into a sparse image file, one MiB apart, and names them through the
// controller's record readers.
void NameOverImageFile(const std::vector<Planted>& cases) {
    char tmpl[] = "/tmp/kestrel-content-name-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string image = tmpl;
    // As every case starts at (i + 1) MiB, the extra MiB leaves room for the last one. Twelve
    // cases make a 13 MiB image.
    ASSERT_EQ(ftruncate(fd, int64_t(cases.size() + 1) * kMiB), 0);
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_EQ(pwrite(fd, cases[i].bytes.data(), cases[i].bytes.size(), off_t((i + 1) * kMiB)),
                  ssize_t(cases[i].bytes.size()));
    close(fd);
    CScanMan man;
    ASSERT_TRUE(man.OpenScanDevice(image));
    RecoveryWriter device(man);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Planted& c = cases[i];
        SCOPED_TRACE(c.what);
        CFileItemData r;
        r.extension = c.ext;
        r.file_pos = int64_t(i + 1) * kMiB;
        r.file_size = int64_t(c.bytes.size());
        // A non-zero alloc replaces the rounded size and may claim more than the image holds. The
        // 120 MiB case does so, which works because that record must be refused without a read.
        r.file_alloc_ize = c.alloc ? c.alloc : (r.file_size + 511) / 512 * 512;
        // A new counter for each case, so reads made for earlier ones do not count.
        CountingReader reader(device);
        EXPECT_EQ(ContentName(r, reader), c.expected);
        EXPECT_EQ(reader.reads > 0, c.reads);
    }
    man.CloseScanDevice();
    unlink(image.c_str());
}

TEST(ContentName, NamesFromTextOverAnImageFile) {
    // A name is "_", at most 28 characters of text and the extension. Leading and trailing blanks
    // go, and each unfit character becomes one "_", so ": " gives two. In the second row the 28th
    // character is the "y" of "by", which ends the name there. The Excel row resolves shared
    // string 0 to "Name" and joins it with the next cell, 42.
    const std::vector<Planted> cases = {
        {"docx", "docx", Docx("Quarterly report: draft"), 0, "_Quarterly_report__draft.docx", true},
        {"txt first line longer than 28", "txt", Text("Kestrel names carved text by its first words\nsecond line\n"), 0,
         "_Kestrel_names_carved_text_by.txt", true},
        {"characters unfit for names", "txt", Text("  a/b\\c:d*e?f\"g<h>i|j'k\x7Fl \t\r\n"), 0,
         "_a_b_c_d_e_f_g_h_i_j_k_l.txt", true},
        {"UTF-16 text", "txt", Utf16Text(u"\u65E5\u672C\u8A9E: memo"), 0,
         "_\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E__memo.txt", true},
        {"Word binary", "doc", BuildWordDocument({{"Minutes of the meeting\r", true}}).bytes, 0,
         "_Minutes_of_the_meeting.doc", true},
        {"Excel package", "xlsx",
         BuildZip({{"xl/sharedStrings.xml", Text("<sst><si><t>Name</t></si></sst>")},
                   {"xl/worksheets/sheet1.xml",
                    Text("<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42</v></c></row>")}}),
         0, "_Name_42.xlsx", true},
        {"blank text", "txt", Text(" \t\r\n  \r\n"), 0, "", true},
        {"blank document", "docx", Docx("      "), 0, "", true},
        {"not a document after all", "docx", Text("PK\x03\x04 but nothing of a zip follows"), 0, "", true},
        {"120 MiB", "docx", Docx("Too big to read"), 120 * kMiB, "", false},
        {"jpg", "jpg", {0xFF, 0xD8, 0xFF, 0xE0, 'J', 'F', 'I', 'F'}, 0, "", false},
        {"mind map", "xmind", Docx("no text"), 0, "", true},
    };
    NameOverImageFile(cases);
    // A text file shorter than its sector, followed by other bytes: the name ends with the file.
    char tmpl[] = "/tmp/kestrel-content-tail-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string tail = "short note GARBAGE AFTER THE END";
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 0), ssize_t(tail.size()));
    close(fd);
    CScanMan man;
    ASSERT_TRUE(man.OpenScanDevice(tmpl));
    RecoveryWriter reader(man);
    CFileItemData r;
    r.extension = "txt";
    // Ten bytes are exactly "short note". The allocated size still covers the text behind it, so a
    // name taken from the whole sector would run on into "GARBAGE".
    r.file_size = 10;
    r.file_alloc_ize = 512;
    EXPECT_EQ(ContentName(r, reader), "_short_note.txt");
    man.CloseScanDevice();
    unlink(tmpl);
}

TEST(ContentName, LibreOfficeDocumentsAreNamedByTheirFirstWords) {
    const OfficeFixtures& fx = GetOfficeFixtures();
    REQUIRE_OFFICE_FIXTURES(fx);
    // The doc, ppt and xls names are cut at 28 characters, which falls inside a later paragraph or
    // cell: "Quarterly_report__draft__Sec" has exactly that length. The draft's title is shorter
    // and ends by itself.
    NameOverImageFile({
        {"docx", "docx", ReadFileBytes(fx.Path("draft.docx")), 0, "_Quarterly_report__draft.docx", true},
        {"doc", "doc", ReadFileBytes(fx.Path("letter.doc")), 0, "_Quarterly_report__draft__Sec.doc", true},
        {"ppt", "ppt", ReadFileBytes(fx.Path("deck.ppt")), 0, "_Quarterly_results_slide__Fir.ppt", true},
        {"xls", "xls", ReadFileBytes(fx.Path("book.xls")), 0, "_Name_Count_Price___item_numb.xls", true},
    });
}

// A checker for the test: a signature at the sector start and a size set by the test.
class SizedChecker : public CBaseType {
public:
    SizedChecker(const std::string& ext, std::vector<uint8_t> signature) {
        m_ext = ext;
        m_maxSize = 64 << 20;
        m_sig = std::move(signature);
        m_signatures.push_back({0, m_sig});
    }
    // The parameter gets a pointer to m_sig, not a copy, so the checker must stay alive and
    // unchanged while the sweep uses it. The size is set only after the signature matches. As
    // m_size starts at 0, a test has to fill it in before scanning.
    bool CheckHead(CCheckParameter& p) override {
        p.m_pHead = m_sig.data();
        p.m_headLen = uint32_t(m_sig.size());
        return MatchSignature(p) && SetFileSize(p, m_size);
    }
    uint32_t m_size = 0;
    std::vector<uint8_t> m_sig;
};

TEST(ContentName, DeepScanNamesCarvedFilesBeforeFilingThem) {
    GetScanState().scan_mode = 2;
    GetScanState().sector_position = 0;
    GetScanState().progress = 0;
    GetScanState().found_count = 0;
    const Bytes docx = Docx("Quarterly report: draft");
    Bytes img(2 * kMiB, 0);
    // All three offsets are multiples of 512, because the checkers look for their signature at a
    // sector's start.
    std::memcpy(&img[0x10000], docx.data(), docx.size());
    const Bytes jpg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
    std::memcpy(&img[0x40000], jpg.data(), jpg.size());
    const std::string text = "Notes from the carving image\nline two";
    std::memcpy(&img[0x80000], text.data(), text.size());

    SizedChecker zip("docx", {'P', 'K', 3, 4});
    zip.m_size = uint32_t(docx.size());
    SizedChecker jpeg("jpg", {0xFF, 0xD8, 0xFF});
    // Any size that ends before the text at 0x80000 will do: this one covers 0x40000 to 0x41000.
    jpeg.m_size = 4096;
    SizedChecker txt("txt", {'N', 'o', 't', 'e', 's'});
    txt.m_size = uint32_t(text.size());

    FileItemMap store;
    RecordingSink sink;
    FsDeep deep(&store, &sink);
    deep.SetTarget(FS_UNKNOWN, img.size());
    deep.SetCheckers({&zip, &jpeg, &txt});
    // The span refers to img without copying it, so img must stay in place until the sweep is
    // over.
    MemoryCheckSource source(std::span<const uint8_t>(img.data(), img.size()));
    deep.ScanSource(&source, 0, nullptr);
    std::map<int64_t, std::string> names;
    for (const auto& [k, r] : store)
        if (!r->is_dir) names[r->file_pos] = r->file_name;
    // Stops the test if a file was not found. The lookups below use operator[], which would
    // quietly add an empty name for an absent position.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0x10000], "_Quarterly_report__draft.docx");
    // A picture gives no text, so it keeps its numbered name: "F", seven digits and the extension.
    EXPECT_TRUE(std::regex_match(names[0x40000], std::regex("F[0-9]{7}\\.jpg"))) << names[0x40000];
    EXPECT_EQ(names[0x80000], "_Notes_from_the_carving_image.txt");
    store.Clear();
}

// The same with the program's own checkers, once the zip and compound-file checkers are built.
TEST(ContentName, DeepScanWithTheRegisteredCheckers) {
    bool zip = false, doc = false;
    for (const CheckerRegistryEntry& e : CheckerRegistry()) {
        // An entry counts only if it can also create its checker. A class that is merely listed
        // leaves the flag false, and the test is skipped.
        zip |= std::string(e.class_name) == "CFileZip" && e.create;
        doc |= std::string(e.class_name) == "CFileDoc" && e.create;
    }
    if (!zip || !doc) GTEST_SKIP() << "the zip and compound-file checkers are not registered yet";
    const OfficeFixtures& fx = GetOfficeFixtures();
    REQUIRE_OFFICE_FIXTURES(fx);
    GetScanState().scan_mode = 2;
    GetScanState().sector_position = 0;
    GetScanState().progress = 0;
    const Bytes docx = ReadFileBytes(fx.Path("draft.docx"));
    const Bytes doc_bytes = ReadFileBytes(fx.Path("letter.doc"));
    Bytes img(2 * kMiB, 0);
    // The docx has 0x70000 bytes, 448 KiB, before the doc begins. A larger fixture would be partly
    // overwritten by the next copy.
    std::memcpy(&img[0x10000], docx.data(), docx.size());
    std::memcpy(&img[0x80000], doc_bytes.data(), doc_bytes.size());

    // Owns the checkers, while FsDeep is given plain pointers to them, so this vector has to
    // outlive the scan.
    std::vector<std::unique_ptr<CBaseType>> owned = CreateCheckers();
    std::vector<CBaseType*> checkers;
    for (auto& c : owned) checkers.push_back(c.get());
    FileItemMap store;
    RecordingSink sink;
    FsDeep deep(&store, &sink);
    deep.SetTarget(FS_UNKNOWN, img.size());
    deep.SetCheckers(checkers);
    MemoryCheckSource source(std::span<const uint8_t>(img.data(), img.size()));
    deep.ScanSource(&source, 0, nullptr);
    std::map<int64_t, std::string> names;
    // Other registered checkers take part in this sweep too, so the number of files is not
    // checked, only the names at the two planted positions.
    for (const auto& [k, r] : store)
        if (!r->is_dir) names[r->file_pos] = r->file_name;
    EXPECT_EQ(names[0x10000], "_Quarterly_report__draft.docx");
    EXPECT_EQ(names[0x80000], "_Quarterly_report__draft__Sec.doc");
    store.Clear();
}

}  // namespace
}  // namespace kestrel
