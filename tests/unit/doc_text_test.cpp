// Document text: LibreOffice's documents give the text LibreOffice exports of them, hand-made
// containers pin the details, and damaged or hostile containers end cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "base/text.h"
#include "filetypes/text/doc_text.h"
#include "filetypes/text/plain_text_decode.h"
#include "filetypes/text/zip_package.h"
#include "office_builders.h"
#include "office_fixtures.h"

namespace kestrel {
namespace {

using namespace office_test;

// Bytes are compared directly instead of through std::isspace, so the bytes of a multi-byte UTF-8
// character do not count as blanks and the locale plays no part.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whitespace runs become one blank; a byte-order mark and the ends are dropped.
std::string Squash(std::string s) {
    // With a start position of 0, rfind is a plain prefix test. A mark further inside the text
    // stays and would make a comparison fail.
    if (s.rfind("\xEF\xBB\xBF", 0) == 0) s.erase(0, 3);
    std::string out;
    for (char c : s) {
        if (IsWhite(c)) {
            // The test for an empty result drops leading blanks, and the last-character test folds
            // a run into one: "  a \r\n b " becomes "a b " here, and the loop below takes off the
            // final blank.
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A number in one spelling ("42.000000" and "42" alike); other words unchanged.
std::string Canonical(const std::string& word) {
    char* end = nullptr;
    double v = std::strtod(word.c_str(), &end);
    // The word counts as a number if strtod consumed it to its terminating zero, so "12abc" stays
    // as it is. An empty word would also leave end on a zero, hence the separate test.
    if (word.empty() || *end != 0) return word;
    char buf[64];
    // Ten significant digits drop trailing zeros: "1.500000" and "1.5" both give "1.5".
    // Differences beyond the tenth digit are not seen by the comparisons.
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// The non-empty lines of a text, each as its canonical words; `separators` also split words.
std::vector<std::vector<std::string>> Rows(const std::string& text, const std::string& separators = "") {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The mark is looked for on every line, not just the first, because callers join several
        // CSV files into one string and each may bring its own mark into the middle.
        if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        for (char& c : line)
            if (separators.find(c) != std::string::npos || c == '\r') c = ' ';
        std::istringstream words(line);
        std::vector<std::string> row;
        // Splitting at blanks makes empty cells vanish: with "," as separator, "a,,42.000000"
        // gives the two words "a" and "42". Rows are therefore compared by their words, not by
        // column position.
        for (std::string w; words >> w;) row.push_back(Canonical(w));
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

// The text is returned whatever the result, so a test can also check that a failed extraction left
// it empty. Callers that don't care about the result leave ok null.
std::string Extract(const Bytes& b, int kind, bool short_mode, bool* ok = nullptr) {
    std::string text;
    bool r = ExtractDocumentText(b.data(), b.size(), kind, text, short_mode);
    if (ok) *ok = r;
    return text;
}

std::string Extract(const std::string& path, bool short_mode, bool* ok = nullptr) {
    // The kind comes from what follows the last dot. In a path without a dot, npos + 1 wraps to 0
    // and the whole path is taken as the extension.
    return Extract(ReadFileBytes(path), DocumentKind(path.substr(path.rfind('.') + 1)), short_mode, ok);
}

// A count above the number of slides is harmless, as the loop stops at the shorter of the two.
// Paragraphs are joined by blanks, so the result can be compared only with text that went through
// Squash too.
std::string SlidesText(size_t count) {
    std::string s;
    for (size_t i = 0; i < count && i < kSlides.size(); ++i)
        for (const std::string& p : kSlides[i]) s += p + " ";
    return Squash(s);
}

TEST(DocumentKind, ExtensionsAndTheirBackupVariants) {
    // The table pins that upper case is accepted, that a "qm" ending gives the same kind as the
    // plain extension, and that 7 is the answer for unrecognised names. Near misses such as
    // "docxx" and "pptx.bak" must fall to 7 as well.
    const std::pair<const char*, int> cases[] = {
        {"doc", 0},   {"docqm", 0},   {"WPS", 0},   {"wptqm", 0},   {"ppt", 1},   {"dps", 1},
        {"ppsqm", 1}, {"xls", 2},     {"et", 2},    {"xltqm", 2},   {"docx", 3},  {"dotmqm", 3},
        {"pptx", 4},  {"ppsxmqm", 4}, {"xlsx", 5},  {"xltxmqm", 5}, {"xmind", 6}, {"pdf", 7},
        {"txt", 7},   {"", 7},        {"docxx", 7}, {"pptx.bak", 7}};
    for (const auto& [ext, kind] : cases) EXPECT_EQ(DocumentKind(ext), kind) << ext;
}

TEST(DocumentText, LibreOfficeDocumentsGiveTheTextLibreOfficeExports) {
    const OfficeFixtures& fx = GetOfficeFixtures();
    REQUIRE_OFFICE_FIXTURES(fx);
    struct Case {
        const char* file;
        std::string expected;
    };
    const Case words[] = {
        {"letter.doc", Squash(ReadFileText(fx.Path("doc/letter.txt")))},
        {"letter.docx", Squash(ReadFileText(fx.Path("docx/letter.txt")))},
        {"deck.ppt", SlidesText(kSlides.size())},
        {"deck.pptx", SlidesText(kSlides.size())},
    };
    for (const Case& c : words) {
        SCOPED_TRACE(c.file);
        bool ok = false;
        const std::string text = Extract(fx.Path(c.file), false, &ok);
        EXPECT_TRUE(ok);
        // Without this, an export that was read as empty would match an empty extraction and the
        // case would pass without testing anything.
        EXPECT_FALSE(c.expected.empty());
        EXPECT_EQ(Squash(text), c.expected);
    }
    // Sheets: row by row, cell by cell, numbers compared as numbers.
    for (const char* format : {"xls", "xlsx"}) {
        SCOPED_TRACE(format);
        std::string csv;
        for (const char* sheet : {"First", "Second", "Third"})
            csv += ReadFileText(fx.Path(std::string(format) + "/book-" + sheet + ".csv"));
        bool ok = false;
        const std::string text = Extract(fx.Path(std::string("book.") + format), false, &ok);
        EXPECT_TRUE(ok);
        // Only the CSV side is split at commas. The extracted text already separates cells by
        // blanks, so a comma inside it has to survive as a difference.
        EXPECT_EQ(Rows(text), Rows(csv, ","));
        // The fixed row count over the three sheets guards against both sides being empty or cut
        // short in the same way.
        EXPECT_EQ(Rows(csv, ",").size(), 404u);
    }
    // The backup variant of a Word document reads as the document.
    EXPECT_EQ(Extract(ReadFileBytes(fx.Path("letter.doc")), DocumentKind("docqm"), false),
              Extract(fx.Path("letter.doc"), false));
}

TEST(DocumentText, ShortModeLimitsHoldOnLibreOfficeDocuments) {
    const OfficeFixtures& fx = GetOfficeFixtures();
    REQUIRE_OFFICE_FIXTURES(fx);
    // Thirty characters, the beginning of the full text.
    for (const char* file : {"letter.doc", "letter.docx", "deck.ppt"}) {
        SCOPED_TRACE(file);
        const std::string full = Extract(fx.Path(file), false);
        bool ok = false;
        const std::string head = Extract(fx.Path(file), true, &ok);
        EXPECT_TRUE(ok);
        // The limit counts characters while the comparison below counts bytes, so a head with
        // non-ASCII letters may be longer than the limit in bytes. The .pptx deck is left out of
        // this loop because its short mode is bounded by slides, as checked further down.
        EXPECT_EQ(Utf8Length(head), kShortTextChars);
        EXPECT_EQ(full.compare(0, head.size(), head), 0);
    }
    // Excel binaries: the first sheet; packages: the first two sheets or slides.
    std::string first_sheet, two_sheets;
    for (const char* sheet : {"First", "Second"}) {
        std::string csv = ReadFileText(fx.Path(std::string("xls/book-") + sheet + ".csv"));
        // Only the first pass finds first_sheet empty, so it keeps one sheet while two_sheets
        // collects both.
        if (first_sheet.empty()) first_sheet = csv;
        two_sheets += csv;
    }
    EXPECT_EQ(Rows(Extract(fx.Path("book.xls"), true)), Rows(first_sheet, ","));
    // The expected rows come from the exports of the .xls book, so the first two sheets of both
    // books must hold the same cells for this to pass.
    EXPECT_EQ(Rows(Extract(fx.Path("book.xlsx"), true)), Rows(two_sheets, ","));
    EXPECT_EQ(Squash(Extract(fx.Path("deck.pptx"), true)), SlidesText(2));
}

TEST(DocumentText, WordBinaryPiecesCodePagesAndClean) {
    struct Case {
        const char* what;
        std::vector<WordPiece> pieces;
        // Length of the main text in characters, including its paragraph mark: 5 covers "Main\r"
        // and leaves "Footnote" out. The cases with -1 expect the text of all their pieces.
        int64_t ccp;
        // The sector size as a power of two: 9 gives 512 bytes, 12 gives 4096.
        uint16_t shift;
        std::string expected;
    };
    // The flag of a piece selects 8-bit (true) or UTF-16 storage, and one document may mix them.
    // Bytes 0x93 and 0x94 must come out as curly quotes, as in Windows-1252, and each \r as \r\n.
    // The last literal is split after \x07 because a following "b" would be read as another hex
    // digit of the escape.
    const Case cases[] = {
        {"one 8-bit piece", {{"Hello world\r", true}}, -1, 9, "Hello world\r\n"},
        {"4096-byte sectors", {{"Big sectors\r", true}}, -1, 12, "Big sectors\r\n"},
        {"Windows-1252 quotes and UTF-16",
         {{"\x93q\x94 ", true}, {"caf\xE9\r", false}},
         -1,
         9,
         "\xE2\x80\x9Cq\xE2\x80\x9D caf\xC3\xA9\r\n"},
        {"cut to the main text", {{"Main\rFootnote", true}}, 5, 9, "Main\r\n"},
        {"control characters dropped",
         {{"a\x07"
           "b\tc\x01\r",
           true}},
         -1,
         9,
         "abc\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
        EXPECT_EQ(Extract(BuildWordDocument(c.pieces, c.ccp, c.shift).bytes, kDocWordBinary, false, &ok), c.expected);
        EXPECT_TRUE(ok);
    }
    const std::string long_text(500, 'w');
    std::string head = Extract(BuildWordDocument({{long_text, false}}).bytes, kDocWordBinary, true);
    // Exactly the limit is expected, with no line end added after the cut.
    EXPECT_EQ(head, std::string(kShortTextChars, 'w'));
}

TEST(DocumentText, PowerPointTextOfSlidesOnly) {
    // This text atom sits in a container that is no slide, so its text must be missing from the
    // result although the atom itself is well formed.
    const Bytes doc = PptContainer(0x03E8, {PptContainer(0x0FF0, {PptAtom(0x0FA0, Utf16(u"outside any slide"))})});
    const Bytes slide1 = PptSlide(PptAtom(0x0FA0, Utf16(u"Hello slide")));
    // The second kind of text atom stores one byte per character, so 0xE9 alone has to become the
    // two UTF-8 bytes of "é".
    const Bytes slide2 = PptSlide(PptAtom(0x0FA8, Text("bytes caf\xE9")));
    Bytes stream;
    for (const Bytes* b : {&doc, &slide1, &slide2}) Append(stream, *b);
    const Bytes file = BuildCompound({{"PowerPoint Document", stream}}).bytes;
    EXPECT_EQ(Extract(file, kDocPowerPointBinary, false), "Hello slide\r\nbytes caf\xC3\xA9\r\n");
    // The short mode spends twice the limit in bytes, then cuts to the limit.
    Bytes long_stream;
    // 100 UTF-16 characters take 200 bytes. With a limit of thirty characters the short mode
    // spends 60 bytes, which hold exactly the thirty characters expected.
    Append(long_stream, PptSlide(PptAtom(0x0FA0, Utf16(std::u16string(100, u'p')))));
    EXPECT_EQ(Extract(BuildCompound({{"PowerPoint Document", long_stream}}).bytes, kDocPowerPointBinary, true),
              std::string(kShortTextChars, 'p'));
}

// A workbook: shared strings (a rich one, a UTF-16 one, one split by a continuation record), two
// sheets with shared-string, RK, multiple-RK and number cells.
Bytes Workbook(bool duplicate_sheet_list = false) {
    Bytes sst;
    Le32(sst, 4);
    Le32(sst, 4);
    // Writes one 8-bit string: character count, flags, the run count if bit 0x08 is set, the
    // characters, then the runs. A reader that doesn't skip the 4 bytes of the run would start the
    // next string at the wrong place and shift every later index.
    auto str8 = [&](const std::string& s, uint8_t flags = 0) {
        Le16(sst, uint32_t(s.size()));
        sst.push_back(flags);
        if (flags & 0x08) Le16(sst, 1);
        AppendText(sst, s);
        if (flags & 0x08) Le32(sst, 0x00010000);  // one formatting run, stepped over
    };
    str8("Name");
    str8("Rich", 0x08);
    Le16(sst, 2);
    // Flag bit 0x01 marks two bytes per character. The count before it is in characters, so 2 here
    // stands for 4 bytes of text.
    sst.push_back(1);
    Append(sst, Utf16(u"\u65E5\u672C"));
    Le16(sst, 16);
    sst.push_back(0);
    AppendText(sst, "continued");  // 9 of 16 characters here, the rest after the boundary
    // The continuation opens with a flags byte of its own, here switching to UTF-16. The string
    // thus changes width in the middle: 9 one-byte characters, then the 7 two-byte ones of "
    // string", 16 in all.
    Bytes cont = {0x01};
    Append(cont, Utf16(u" string"));

    // The low two bits of an RK value are flags: 2 means integer, 1 means divide by 100. 42
    // becomes 42 * 4 + 2 = 170. The number itself has to fit into the upper 30 bits.
    auto rk_int = [](int v) { return uint32_t(v) << 2 | 2; };
    Bytes sheet1 = XlsRecord(0x0809, Bytes(16, 0));
    Bytes c = XlsCell(0, 0);
    Le32(c, 0);
    Append(sheet1, XlsRecord(0x00FD, c));
    c = XlsCell(0, 1);
    Le32(c, rk_int(42));
    Append(sheet1, XlsRecord(0x027E, c));
    c = XlsCell(1, 0);
    Le32(c, 2);
    Append(sheet1, XlsRecord(0x00FD, c));
    c.clear();
    // A multiple-RK body is the row, the first column, pairs of format and value, and the last
    // column. Row 1 with columns 1 to 2 therefore needs exactly two pairs.
    Le16(c, 1);
    Le16(c, 1);
    Le16(c, 15);
    Le32(c, 0x3FF80000);  // 1.5 as the top of a double
    Le16(c, 15);
    Le32(c, 1234u << 2 | 3);  // 12.34: an integer in hundredths
    Le16(c, 2);
    Append(sheet1, XlsRecord(0x00BD, c));
    c = XlsCell(2, 0);
    Le32(c, 3);
    Append(sheet1, XlsRecord(0x00FD, c));
    c = XlsCell(2, 1);
    Le64(c, 0x3FB999999999999Aull);  // 0.1
    Append(sheet1, XlsRecord(0x0203, c));
    Append(sheet1, XlsRecord(0x000A, {}));
    Bytes sheet2 = XlsRecord(0x0809, Bytes(16, 0));
    c = XlsCell(0, 0);
    Le32(c, 1);
    Append(sheet2, XlsRecord(0x00FD, c));
    Append(sheet2, XlsRecord(0x000A, {}));

    Bytes globals = XlsRecord(0x0809, Bytes(16, 0));
    const size_t sheet_count = duplicate_sheet_list ? 5000 : 2;
    const size_t bound_at = globals.size();
    // The sheet entries are written with zero offsets first and patched below, because the sheets'
    // positions depend on the size of everything in this block, the entries included.
    for (size_t i = 0; i < sheet_count; ++i) Append(globals, XlsRecord(0x0085, Bytes(10, 0)));
    Append(globals, XlsRecord(0x00FC, sst));
    // The continuation has to follow the shared-string record directly, since the string cut at
    // the end of that record goes on here.
    Append(globals, XlsRecord(0x003C, cont));
    Append(globals, XlsRecord(0x000A, {}));
    const uint32_t at1 = uint32_t(globals.size()), at2 = uint32_t(at1 + sheet1.size());
    // Each entry takes 14 bytes, a 4-byte record header and 10 bytes of body, and the sheet's
    // stream offset is the first field of the body. In the duplicate variant all 5,000 entries
    // point at the first sheet, so the second one is in the stream but not listed.
    for (size_t i = 0; i < sheet_count; ++i)
        Put32(&globals[bound_at + i * 14 + 4], i == 1 && !duplicate_sheet_list ? at2 : at1);
    // The order must match the offsets computed above: sheet1 starts at at1 and sheet2 right
    // behind it at at2.
    Append(globals, sheet1);
    Append(globals, sheet2);
    return BuildCompound({{"Workbook", globals}}).bytes;
}

TEST(DocumentText, ExcelBinaryCellsRowsAndSheets) {
    const std::string first =
        "Name 42.000000 \r\n\xE6\x97\xA5\xE6\x9C\xAC 1.500000 12.340000 \r\ncontinued string 0.100000 \r\n";
    // Every cell is followed by a blank and every row by \r\n, and numbers have six decimals.
    // "Rich" is reached only through the second sheet, which the short mode leaves out.
    EXPECT_EQ(Extract(Workbook(), kDocExcelBinary, false), first + "Rich \r\n");
    EXPECT_EQ(Extract(Workbook(), kDocExcelBinary, true), first);
    // A sheet listed many times is read once.
    EXPECT_EQ(Extract(Workbook(true), kDocExcelBinary, false), first);
}

TEST(DocumentText, PackagesHandMade) {
    auto docx = [](const std::string& body) {
        // The package holds nothing but the document part, so the reader has to find it by its
        // name, without a content-type list or relationships.
        return BuildZip({{"word/document.xml", Text("<w:document><w:body>" + body + "</w:body></w:document>")}});
    };
    struct Case {
        const char* what;
        Bytes package;
        int kind;
        bool short_mode;
        std::string expected;
    };
    // Packages end paragraphs and rows with \n, not \r\n, and give numbers as written ("42"). Runs
    // are joined without a gap and the tab element adds nothing. In the rich-string case the
    // phonetic text "x" is left out, the two runs count as one entry so that index 1 is still
    // "Next", and index 9 and the cell without a value give no text.
    const Case cases[] = {
        {"three runs of one paragraph",
         docx("<w:p><w:r><w:t>Quar</w:t></w:r><w:r><w:t>terly </w:t></w:r><w:r><w:t>report</w:t></w:r></w:p>"),
         kDocWordPackage, false, "Quarterly report\n"},
        {"entities", docx("<w:p><w:r><w:t>&lt;tag&gt; &amp; &#233;</w:t></w:r></w:p>"), kDocWordPackage, false,
         "<tag> & \xC3\xA9\n"},
        {"runs with attributes and tabs",
         docx("<w:p><w:r><w:t xml:space=\"preserve\">a </w:t><w:tab/><w:t>b</w:t></w:r></w:p>"), kDocWordPackage, false,
         "a b\n"},
        {"short Word package", docx("<w:p><w:r><w:t>" + std::string(100, 'x') + "</w:t></w:r></w:p>"), kDocWordPackage,
         true, std::string(kShortTextChars, 'x')},
        {"shared string and number",
         BuildZip({{"xl/sharedStrings.xml", Text("<sst><si><t>Name</t></si></sst>")},
                   {"xl/worksheets/sheet1.xml", Text("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c "
                                                     "r=\"B1\"><v>42</v></c></row></sheetData>")}}),
         kDocExcelPackage, false, "Name 42 \n"},
        {"rich shared string keeps later indexes",
         BuildZip({{"xl/sharedStrings.xml",
                    Text("<sst><si><r><t>Bo</t></r><r><t "
                         "xml:space=\"preserve\">ld</t></r><rPh><t>x</t></rPh></si><si><t>Next</t></si></sst>")},
                   {"xl/worksheets/sheet1.xml",
                    Text("<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" "
                         "t=\"s\"><v>9</v></c><c r=\"D1\" s=\"2\"/></row>")}}),
         kDocExcelPackage, false, "Bold Next \n"},
        {"paragraphs of one shape",
         BuildZip({{"ppt/slides/slide1.xml",
                    Text("<p:sp><a:p><a:r><a:t>one</a:t></a:r></a:p><a:p><a:r><a:t>two</a:t></a:r></a:p></p:sp>")}}),
         kDocPowerPointPackage, false, "one\ntwo\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
        EXPECT_EQ(Extract(c.package, c.kind, c.short_mode, &ok), c.expected);
        EXPECT_TRUE(ok);
    }
}

TEST(DocumentText, MindMapGivesNoTextButItsThumbnail) {
    const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
    const Bytes xmind =
        BuildZip({{"content.json", Text("[{\"title\":\"map\"}]")}, {"Thumbnails/thumbnail.png", png, false}});
    // Starts as true so that the false expected below has to come from the extraction.
    bool ok = true;
    EXPECT_EQ(Extract(xmind, DocumentKind("xmind"), false, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(ExtractPackageThumbnail(xmind.data(), xmind.size()), png);
    // A ZIP local file header has a fixed part of 30 bytes, so 29 bytes cannot hold even one
    // entry.
    EXPECT_FALSE(ExtractPackageThumbnail(xmind.data(), 29).has_value());
    CZipFile zip;
    ASSERT_TRUE(zip.OpenMemory(xmind.data(), xmind.size()));
    // Entries are looked up with backslashes and in exact case, although the archive was built
    // with a forward slash. Callers must pass names in this form.
    EXPECT_TRUE(zip.HasEntry("Thumbnails\\thumbnail.png"));
    EXPECT_FALSE(zip.HasEntry("Thumbnails/thumbnail.png"));
    EXPECT_FALSE(zip.ExtractEntry("thumbnails\\thumbnail.png").has_value());
}

// Damaged and hostile containers: each ends with false (or the text gathered before the damage),
// never a crash, a hang or an allocation beyond the input's size.
TEST(DocumentText, HostileContainersEndCleanly) {
    // Builds a new document on each call, so the damage of one case does not carry over into the
    // next.
    auto word = [] { return BuildWordDocument({{"Some text here\r", true}}); };
    struct Case {
        const char* what;
        Bytes bytes;
        int kind;
        bool ok;
    };
    std::vector<Case> cases;
    {
        Compound c = word();
        // The third sector of the chain leads back to the first, so a reader that follows links
        // until an end mark would never stop.
        c.SetFat(c.starts[0] + 2, c.starts[0]);  // WordDocument's chain runs back to its start
        cases.push_back({"cyclic stream chain", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = word();
        Put32(c.bytes.data() + 44, 2);  // claims two allocation-table sectors, lists one
        cases.push_back({"table count mismatch", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = word();
        Put32(c.bytes.data() + 44, 0xFFFFFFF0);
        cases.push_back({"table count beyond the file", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = word();
        c.SetFat(c.dir_sector, c.dir_sector);  // the directory's sector links to itself
        cases.push_back({"cyclic directory chain", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = word();
        // Offsets 68, 72 and 76 of a directory entry hold its left, right and child links. The
        // walk goes root, 1Table, WordDocument and back to the root. Visiting each entry once
        // finds both streams, so this case expects success.
        Put32(c.Entry(1) + 68, 0);  // WordDocument's left link back to the root
        Put32(c.Entry(2) + 72, 1);  // 1Table's right link back to WordDocument
        Put32(c.Entry(0) + 76, 2);  // the root's child is 1Table: WordDocument only through the cycle
        cases.push_back({"cyclic directory tree", c.bytes, kDocWordBinary, true});
    }
    {
        Compound c = word();
        Put32(c.Entry(0) + 76, kNone);  // no stream is reachable
        cases.push_back({"streams out of reach", c.bytes, kDocWordBinary, false});
    }
    {
        // More tables than the header lists: the extra list's sectors link in a circle.
        Compound c = BuildWordDocument({{std::string(120000, 'w'), true}});
        const uint32_t circle = c.starts[0] + 10;
        // The header has room for 109 table sectors and one extra sector for 127 more, 236
        // together. Claiming 240 forces the reader to follow the extra sector's link, which leads
        // to itself.
        Put32(c.bytes.data() + 44, 240);
        Put32(c.bytes.data() + 68, circle);
        Put32(c.bytes.data() + 72, 0xFFFFFFFF);
        // All list slots name the real table sector, so no entry is invalid and the circle is what
        // has to end the reading.
        for (uint32_t i = 1; i < 109; ++i) Put32(c.bytes.data() + 76 + 4 * i, c.fat_sector);
        for (uint32_t i = 0; i < 127; ++i) Put32(c.Sector(circle) + 4 * i, c.fat_sector);
        Put32(c.Sector(circle) + 508, circle);
        cases.push_back({"cyclic extra table chain", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = BuildWordDocument({{"Some text here\r", true}}, -1, 12);
        // Offset 124 is the upper half of the 64-bit stream size: 0x100 there means 0x100 * 2^32 =
        // 2^40 bytes. The document uses 4096-byte sectors because the upper half counts only in
        // version 4.
        Put32(c.Entry(1) + 124, 0x100);  // a size of a terabyte (version 4 keeps the high half)
        cases.push_back({"huge stream size", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = word();
        // Shifting a 32-bit integer by 40 is undefined, so the value has to be rejected before a
        // sector size is computed from it.
        Put16(c.bytes.data() + 30, 40);
        cases.push_back({"sector shift 40", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = word();
        // 700 bytes keep the 512-byte header and 188 bytes of the first sector, so the sectors the
        // header points to are gone.
        c.bytes.resize(700);
        cases.push_back({"cut after the header", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = word();
        Put32(c.Sector(c.starts[1]) + 6, 0x7FFFFFF0);  // piece table longer than its stream
        cases.push_back({"huge piece table", c.bytes, kDocWordBinary, false});
    }
    {
        Compound c = word();
        Put32(c.Sector(c.starts[0]), 0);  // not a Word file information block
        cases.push_back({"wrong FIB", c.bytes, kDocWordBinary, false});
    }
    {
        // Containers nested 20,000 deep, each claiming the rest of the stream.
        const size_t depth = 20000;
        Bytes s;
        const Bytes atom = PptAtom(0x0FA0, Utf16(u"deep"));
        for (size_t i = 0; i < depth; ++i) {
            Le16(s, 0x0F);
            Le16(s, i == 0 ? 0x03EE : i == depth - 1 ? 0xF00D : 0x1000);
            // Each level claims the 8-byte headers of all levels below it plus the atom: the
            // outermost (20,000 - 1) * 8 + 16 = 160,008 bytes, the innermost the atom's 16. All
            // lengths are consistent, so success is expected. One call per level could exhaust the
            // stack.
            Le32(s, uint32_t((depth - 1 - i) * 8 + atom.size()));
        }
        Append(s, atom);
        cases.push_back(
            {"deeply nested records", BuildCompound({{"PowerPoint Document", s}}).bytes, kDocPowerPointBinary, true});
    }
    // 16 MiB of blanks compress to a tiny fraction of that, and the answer must be false.
    cases.push_back({"zip bomb", BuildZip({{"word/document.xml", Bytes(16u << 20, ' ')}}), kDocWordPackage, false});
    // The entry declares 0xF0000000 bytes, 3.75 GiB, for a few dozen. Reserving memory by the
    // declared size would break the rule stated above the test.
    cases.push_back({"huge declared entry size",
                     BuildZip({{"word/document.xml", Text("<w:p><w:t>x</w:t></w:p>"), true, 0xF0000000}}),
                     kDocWordPackage, false});
    {
        Bytes z = BuildZip({{"word/document.xml", Text("<w:p><w:t>x</w:t></w:p>")}});
        // Without an archive comment the end record is the last 22 bytes, and the directory's
        // offset stands at byte 16 of it, 6 bytes before the end of the file.
        Put32(z.data() + z.size() - 6, 0xFFFF0000);  // central directory far outside the file
        cases.push_back({"central directory outside", z, kDocWordPackage, false});
    }
    cases.push_back({"not a zip", Bytes(4096, 'Z'), kDocExcelPackage, false});
    cases.push_back({"no part", BuildZip({{"other.xml", Text("<a/>")}}), kDocPowerPointPackage, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as the opposite of the expected result, so a value left untouched fails the
        // check.
        bool ok = !c.ok;
        const std::string text = Extract(c.bytes, c.kind, false, &ok);
        EXPECT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(text, "");
        }
        EXPECT_TRUE(IsUtf8AllowingCutEnd(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // What the reachable cases still read.
    EXPECT_EQ(Extract(cases[4].bytes, kDocWordBinary, false), "Some text here\r\n");
}

TEST(DocumentText, RepeatedCellsAndSlidesStayBounded) {
    // One long shared string referenced by 20,000 cells: the text stops at a bound tied to the input.
    Bytes sst;
    Le32(sst, 1);
    Le32(sst, 1);
    Le16(sst, 8000);
    sst.push_back(0);
    AppendText(sst, std::string(8000, 's'));
    Bytes wb = XlsRecord(0x0809, Bytes(16, 0));
    const size_t bound_at = wb.size();
    Append(wb, XlsRecord(0x0085, Bytes(10, 0)));
    Append(wb, XlsRecord(0x00FC, sst));
    // Patched before the sheet is appended, when the size of the stream is exactly the offset at
    // which the sheet will start.
    Put32(&wb[bound_at + 4], uint32_t(wb.size()));
    Append(wb, XlsRecord(0x0809, Bytes(16, 0)));
    for (uint16_t row = 0; row < 20000; ++row) {
        Bytes c = XlsCell(row, 0);
        Le32(c, 0);
        Append(wb, XlsRecord(0x00FD, c));
    }
    const Bytes file = BuildCompound({{"Workbook", wb}}).bytes;
    bool ok = false;
    const std::string text = Extract(file, kDocExcelBinary, false, &ok);
    EXPECT_TRUE(ok);
    EXPECT_GT(text.size(), 1000000u);
    // Written out in full, 20,000 cells of 8,000 characters would be 160,000,000 bytes. The bound
    // is 1 MiB or 16 times the file, whichever is larger, and the extra 20,000 leaves room for the
    // string that crosses it.
    EXPECT_LE(text.size(), std::max<size_t>(1u << 20, 16 * file.size()) + 20000);

    // 20,000 numbered slides: every one is read, each found by name without walking the others.
    std::vector<ZipEntry> slides;
    for (int n = 1; n <= 20000; ++n)
        slides.push_back({"ppt/slides/slide" + std::to_string(n) + ".xml", Text("<a:p><a:t>s</a:t></a:p>"), false});
    const Bytes deck = BuildZip(slides);
    // Searching the entry list from its start for each slide would take about 200 million name
    // comparisons, while the result is just 20,000 short lines in slide order.
    EXPECT_EQ(Extract(deck, kDocPowerPointPackage, false), [] {
        std::string s;
        for (int n = 0; n < 20000; ++n) s += "s\n";
        return s;
    }());
}

// The head a carved file's name is made of: the short text's first characters, also when they lie
// past the first part of a package that is read, and when the sheet or slide is far longer.
TEST(DocumentText, HeadIsTheShortTextsBeginning) {
    const std::string markup(300000, ' ');  // more than one read of a part's beginning
    std::string cells, runs;
    for (int row = 1; row <= 20000; ++row)
        cells +=
            "<row><c t=\"s\"><v>" + std::to_string(row % 2) + "</v></c><c><v>" + std::to_string(row) + "</v></c></row>";
    for (int n = 0; n < 5000; ++n) runs += "<a:p><a:t>line " + std::to_string(n) + "</a:t></a:p>";
    struct Case {
        const char* what;
        Bytes bytes;
        int kind;
    };
    std::vector<Case> cases = {
        {"text after long markup",
         BuildZip({{"word/document.xml",
                    Text("<w:body>" + markup + "<w:p><w:t>Late first words of a letter</w:t></w:p></w:body>")}}),
         kDocWordPackage},
        {"long sheet",
         BuildZip({{"xl/sharedStrings.xml", Text("<sst><si><t>alpha</t></si><si><t>beta</t></si></sst>")},
                   {"xl/worksheets/sheet1.xml", Text("<sheetData>" + markup + cells + "</sheetData>")}}),
         kDocExcelPackage},
        {"empty first slide",
         BuildZip({{"ppt/slides/slide1.xml", Text("<p:sld>" + markup + "</p:sld>")},
                   {"ppt/slides/slide2.xml", Text("<p:sld>" + runs + "</p:sld>")}}),
         kDocPowerPointPackage},
        {"short text", BuildZip({{"word/document.xml", Text("<w:p><w:t>Hi</w:t></w:p>")}}), kDocWordPackage},
        {"Excel binary", Workbook(), kDocExcelBinary},
    };
    const OfficeFixtures& fx = GetOfficeFixtures();
    // The hand-made cases run in any event, and the LibreOffice files join them only when the
    // fixtures are ready.
    if (fx.ready)
        for (const char* f :
             {"letter.doc", "deck.ppt", "book.xls", "letter.docx", "draft.docx", "book.xlsx", "deck.pptx"})
            cases.push_back(
                {f, ReadFileBytes(fx.Path(f)), DocumentKind(std::string(f).substr(std::string(f).rfind('.') + 1))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string whole, head;
        ASSERT_TRUE(ExtractDocumentText(c.bytes.data(), c.bytes.size(), c.kind, whole, true));
        ASSERT_TRUE(ExtractDocumentHead(c.bytes.data(), c.bytes.size(), c.kind, 28, head));
        // Keeps the comparison below from passing on two empty texts.
        EXPECT_FALSE(Utf8Prefix(whole, 28).empty());
        // Both sides are cut to 28 characters because the head may hold more than was asked for,
        // and a short document such as "Hi" holds less.
        EXPECT_EQ(Utf8Prefix(head, 28), Utf8Prefix(whole, 28));
        EXPECT_LE(head.size(), whole.size());
    }
}

// Random damage to real and hand-made documents: every answer is false with no text, or valid UTF-8.
TEST(DocumentText, RandomDamageNeverBreaksTheReaders) {
    std::vector<std::pair<Bytes, int>> seeds = {
        {BuildWordDocument({{"Damaged text\r", true}, {"more\r", false}}).bytes, kDocWordBinary},
        {Workbook(), kDocExcelBinary},
        {BuildZip({{"word/document.xml", Text("<w:p><w:t>zip</w:t></w:p>")}}), kDocWordPackage},
    };
    const OfficeFixtures& fx = GetOfficeFixtures();
    if (fx.ready)
        for (const char* f : {"letter.doc", "deck.ppt", "book.xls", "letter.docx", "book.xlsx", "deck.pptx"})
            seeds.push_back(
                {ReadFileBytes(fx.Path(f)), DocumentKind(std::string(f).substr(std::string(f).rfind('.') + 1))});
    // The fixed seed makes a failure repeatable. The generator's sequence is set by the C++
    // standard and the values are taken with %, not with a library distribution, whose results may
    // differ between implementations.
    std::mt19937 rng(20240611);
    for (const auto& [seed, kind] : seeds) {
        for (int round = 0; round < 150; ++round) {
            Bytes b = seed;
            const int flips = 1 + int(rng() % 16);
            for (int k = 0; k < flips; ++k) {
                const size_t at = rng() % b.size();
                // About a third of the hits write 0xFF, which makes very large lengths, counts and
                // offsets more likely than evenly random bytes would.
                b[at] = rng() % 3 == 0 ? 0xFF : uint8_t(rng());
            }
            // Every tenth round also cuts the document, to anything from nothing at all to one
            // byte less than its size.
            if (round % 10 == 0) b.resize(rng() % b.size());
            std::string text;
            const bool ok = ExtractDocumentText(b.data(), b.size(), kind, text, round % 2 == 0);
            if (!ok) {
                EXPECT_EQ(text, "");
            }
            EXPECT_TRUE(IsUtf8AllowingCutEnd(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        }
    }
}

TEST(PlainTextDecode, ByMarkAndContent) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string expected;
    };
    // A zero ends the text, as a byte or as a 16-bit unit, so the "x" and "c" behind it are lost.
    // The bytes E9 80 could also begin a three-byte UTF-8 character, but with no complete one
    // before them they read as "é€" in the 8-bit code page. In the cut case a whole character
    // comes first, and the unfinished one is dropped.
    const Case cases[] = {
        {"UTF-16LE", {0xFF, 0xFE, 'H', 0, 'i', 0, 0x2C, 0x67, 0, 0, 'x', 0}, "Hi\xE6\x9C\xAC"},
        {"UTF-16BE", {0xFE, 0xFF, 0, 'H', 0x67, 0x2C}, "H\xE6\x9C\xAC"},
        {"UTF-8 mark", {0xEF, 0xBB, 0xBF, 'o', 'k'}, "ok"},
        {"UTF-8 without mark", Text("caf\xC3\xA9"), "caf\xC3\xA9"},
        {"UTF-8 cut inside a character", Text("ab\xE6\x97\xA5\xE6\x97"), "ab\xE6\x97\xA5"},
        {"8-bit code page", {'c', 'a', 'f', 0xE9, 0x80}, "caf\xC3\xA9\xE2\x82\xAC"},
        {"ASCII to the first zero", {'a', 'b', 0, 'c'}, "ab"},
        {"one byte", {'z'}, "z"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodePlainText(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

}  // namespace
}  // namespace kestrel
