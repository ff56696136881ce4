// The type table (data.zt, Type.txt, reports) and the file-type registry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format_utils.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"
#include "records/scan_state.h"
#include "scan/fs_base.h"

using namespace kestrel;

namespace {

// A missing file reads as an empty string, so the test of the shipped text first asserts that it
// got something.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The repository: three levels above this file (tests/unit/...).
std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string(); }

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Written with an explicit length, so zero bytes survive; the empty archive below consists of
    // nothing else.
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string TempDir(const char* name) {
    // The process id keeps test runs going on at the same time apart, and the name separates tests
    // within one run.
    std::string dir = (std::filesystem::temp_directory_path() /
                       ("kestrel-types-" + std::string(name) + "-" + std::to_string(::getpid())))
                          .string();
    // Clears what an aborted run with the same process id may have left behind.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

TEST(TypeText, FieldsSplitAtCommasWithEmptyFieldsDropped) {
    struct Case {
        const char* line;
        bool gives_record;
        int32_t category;
        const char* desc;
    };
    // Empty fields vanish before the fields are counted: ",2,jpg,,JPEG 图片,ignored" leaves four, of
    // which the first three are used. Two fields are too few for a record, but a category that
    // isn't a number still gives one, with category 0.
    const Case cases[] = {
        {"2,jpg,JPEG 图片", true, 2, "JPEG 图片"},
        {"2,,jpg,JPEG 图片", true, 2, "JPEG 图片"},
        {",2,jpg,,JPEG 图片,ignored", true, 2, "JPEG 图片"},
        {"x,jpg,JPEG 图片\r", true, 0, "JPEG 图片"},  // category that does not parse; CR of a CR LF line
        {"jpg,JPEG 图片", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new table for each line, so that "jpg" from an earlier case can't be counted.
        TypeTable t;
        ParseTypeText(c.line, t);
        ASSERT_EQ(t.count("jpg"), c.gives_record ? 1u : 0u);
        if (!c.gives_record) continue;
        EXPECT_EQ(t["jpg"].category, c.category);
        EXPECT_EQ(t["jpg"].desc, c.desc);
        EXPECT_TRUE(t["jpg"].checked);
    }
    TypeTable later;
    // The extension is the key, so the second line for "doc" replaces the first.
    ParseTypeText("1,doc,first\n2,doc,second\n", later);
    EXPECT_EQ(later["doc"].desc, "second");
}

TEST(TypeArchive, CerealLayoutFieldByField) {
    TypeTable t;
    // The values differ from the usual ones (unchecked, reserved 7), so a field that is skipped or
    // swapped shows up in the bytes.
    t["gif"] = TypeData{false, 2, "gif", "GIF", 7};
    std::string bytes = WriteTypeArchive(t);
    // n, key, ext, category, checked, desc, reserved: little-endian 64-bit lengths.
    std::string expected;
    // The value is copied in the machine's own byte order, which matches the archive on
    // little-endian machines.
    auto u64 = [&](uint64_t v) { expected.append(reinterpret_cast<const char*>(&v), 8); };
    auto i32 = [&](int32_t v) { expected.append(reinterpret_cast<const char*>(&v), 4); };
    u64(1);
    // The extension is written twice, first as the key of the map and then as a field of the
    // record. With the count, the single record takes 50 bytes: 8 + 11 + 11 + 4 + 1 + 11 + 4.
    u64(3);
    expected += "gif";
    u64(3);
    expected += "gif";
    i32(2);
    expected += '\0';
    u64(3);
    expected += "GIF";
    i32(7);
    EXPECT_EQ(bytes, expected);
    bool complete = false;
    EXPECT_EQ(ReadTypeArchive(bytes, &complete), t);
    EXPECT_TRUE(complete);
}

TEST(TypeArchive, DamagedArchiveKeepsTheRecordsBeforeTheDamage) {
    TypeTable t;
    ParseTypeText("2,bmp,Bitmap\n2,gif,GIF\n2,png,PNG\n", t);
    std::string bytes = WriteTypeArchive(t);
    // Cut inside the third record: two survive.
    bool complete = true;
    // Six bytes take away the 4 of the reserved field and the last two letters of "PNG", so the
    // third record breaks off inside its description.
    TypeTable cut = ReadTypeArchive(std::string_view(bytes).substr(0, bytes.size() - 6), &complete);
    EXPECT_FALSE(complete);
    EXPECT_EQ(cut.size(), 2u);
    EXPECT_TRUE(cut.count("bmp") && cut.count("gif"));
    // A length field far beyond the file ends the load instead of asking for the memory.
    std::string huge = bytes;
    uint64_t big = uint64_t(1) << 62;
    // Offset 8 is just behind the record count and holds the length of the first key. The damage
    // therefore comes before any complete record, and the table stays empty.
    std::memcpy(&huge[8], &big, 8);
    EXPECT_TRUE(ReadTypeArchive(huge, &complete).empty());
    EXPECT_FALSE(complete);
    EXPECT_TRUE(ReadTypeArchive("", &complete).empty());
}

// data.zt and Type.txt say the same: the shipped text through the archive and back.
TEST(TypeArchive, ShippedTypeTextRoundTrip) {
    std::string text = ReadFile(SourceDir() + "/Data/Type.txt");
    ASSERT_FALSE(text.empty());
    TypeTable from_text;
    ParseTypeText(text, from_text);
    // Guards the comparisons below: if parsing dropped nearly everything, two almost empty tables
    // would still be equal.
    EXPECT_GT(from_text.size(), 100u);
    TypeTable loaded = ReadTypeArchive(WriteTypeArchive(from_text));
    EXPECT_EQ(loaded, from_text);
    TypeTable again;
    // The table also has to survive being written as text and parsed again, not only the binary
    // archive.
    ParseTypeText(FormatTypeText(loaded), again);
    EXPECT_EQ(again, from_text);
    // The shipped data.zt is the archive of the shipped text.
    std::string shipped = ReadFile(SourceDir() + "/Data/data.zt");
    EXPECT_EQ(ReadTypeArchive(shipped), from_text);
    for (const char* ext : {"jpg", "png", "gif", "bmp", "ico", "psd", "emf", "icc", "tif", "mng", "jng", "pef", "nef",
                            "dcr", "cr2", "sr2", "arw", "dng", "pdf", "doc", "zip", "mp3", "avi", "mov", "txt"}) {
        EXPECT_TRUE(from_text.count(ext)) << ext;
    }
}

TEST(TypeDataMan, MissingOrEmptyDataFileLoadsAnEmptyTableAndGenerateRebuilds) {
    std::string dir = TempDir("man");
    CTypeDataMan& m = CTypeDataMan::Instance();
    m.Load(dir + "/data.zt");
    EXPECT_TRUE(m.Table().empty());
    // Eight zero bytes are a valid archive with a record count of 0.
    WriteFile(dir + "/empty.zt", std::string(8, '\0'));
    m.Load(dir + "/empty.zt");
    EXPECT_TRUE(m.Table().empty());

    WriteFile(dir + "/Type.txt", "2,JPG,JPEG\n6,~tmp,temp\n1,pdf,PDF\n");
    // Load also settles where Generate writes. Generate is given only the text file, and the
    // archive is then found at the path loaded last, so data.zt must be loaded again after
    // empty.zt.
    m.Load(dir + "/data.zt");
    CFileTypeMan::Instance().Initialise(dir + "/File");
    // The registry is filled in the background; Generate changes the table and must not run before
    // that is finished.
    CFileTypeMan::Instance().WaitUntilBuilt();
    m.Generate(dir + "/Type.txt");
    // The table keeps all three lines, "~tmp" included; it is the registry that leaves out the
    // invalid extension.
    EXPECT_EQ(m.Table().size(), 3u);
    EXPECT_EQ(ReadTypeArchive(ReadFile(dir + "/data.zt")), m.Table());
    // Entries are keyed lower case; "~tmp" is not a valid extension.
    CFileTypeMan& types = CFileTypeMan::Instance();
    ASSERT_TRUE(types.Lookup("jpg"));
    // Lookup ignores case, so "JPG" finds the entry stored as "jpg".
    EXPECT_EQ(types.Lookup("JPG")->category, 2);
    EXPECT_FALSE(types.Lookup("~tmp"));
    std::filesystem::remove_all(dir);
}

TEST(TypeReports, DeepTypeSummaryAndTimingReport) {
    // The third value is the time in milliseconds. "mkvideo" took none, and "jpg" is unchecked but
    // still has a time to report.
    std::vector<CheckerStat> stats = {{"riff", true, 12, 0}, {"jpg", false, 36, 0}, {"mkvideo", true, 0, 0}};
    EXPECT_EQ(DeepTypeSummaryText(stats),
              "Deep scan File type: [Total:]3 [Check:]2 \n[Status:][riff:1] [jpg:0] [mkvideo:1] ");
    // Rows are sorted by time, longest first, and the shares refer to the sum: 36 of 48 ms is 75
    // %, 12 of 48 is 25 %. "mkvideo" is too long for the five-character column and is shortened to
    // "mk...".
    EXPECT_EQ(TimingReportText(stats),
              "[Check Head:]48 ms (00:00:00.048)\n"
              "[ jpg   |  00:00:00.036  |  75.00% ]\n"
              "[ riff  |  00:00:00.012  |  25.00% ]\n"
              "[ mk... |  00:00:00.000  |  00.00% ]\n"
              "--------------------------------\n");
    // With a total time of 0 there is nothing to take shares of, and the report is empty.
    EXPECT_EQ(TimingReportText({{"jpg", true, 0, 0}}), "");
    // 3723004 ms is 3600000 + 120000 + 3000 + 4, that is 1 hour, 2 minutes, 3 seconds and 4 ms.
    EXPECT_EQ(ClockText(3723004), "01:02:03.004");
}

TEST(FileTypeMan, ExtensionValidityAndPlainText) {
    EXPECT_TRUE(IsValidTypeExtension("jpg"));
    // 20 characters are the longest extension allowed.
    EXPECT_TRUE(IsValidTypeExtension(std::string(20, 'a')));
    EXPECT_FALSE(IsValidTypeExtension(std::string(21, 'a')));
    EXPECT_FALSE(IsValidTypeExtension("a~b"));
    EXPECT_FALSE(IsValidTypeExtension("a b"));
    EXPECT_FALSE(IsValidTypeExtension(""));
    EXPECT_TRUE(CFileTypeMan::IsPlainText("cshtml"));
    EXPECT_FALSE(CFileTypeMan::IsPlainText("jpg"));
    // Unlike Lookup, this comparison is exact, so callers have to pass the extension in lower
    // case.
    EXPECT_FALSE(CFileTypeMan::IsPlainText("TXT"));
}

TEST(FileTypeMan, IndexFoundFilesByDisplayExtension) {
    std::string dir = TempDir("index");
    WriteFile(dir + "/Type.txt", "2,jpg,JPEG\n1,doc,Word\n1,docx,Word\n6,tmp,Temp\n");
    CTypeDataMan& m = CTypeDataMan::Instance();
    m.Load(dir + "/data.zt");
    CFileTypeMan& types = CFileTypeMan::Instance();
    types.Initialise(dir + "/File");
    types.WaitUntilBuilt();  // the table must not change under the background fill
    m.Generate(dir + "/Type.txt");
    // An unchecked type declines its files.
    m.SetChecked("tmp", false);
    // The registry takes the ticks from the table when it is built; the change made through
    // SetChecked reaches Lookup only after this call.
    types.Rebuild();
    ASSERT_FALSE(types.Lookup("tmp")->checked);

    struct Case {
        const char* name;
        bool wps_backup;
        bool accepted;
        const char* key;
    };
    // A WPS backup is filed under the extension in front of ".wps", here "docx". A declined file
    // still gets its extension, and "xyz" shows that an unregistered type is added when its first
    // file is found.
    const Case cases[] = {
        {"a.JPG", false, true, "jpg"},      {"report.docx.wps", true, true, "docx"}, {"x.tmp", false, false, "tmp"},
        {"README", false, true, "Unknown"}, {"movie.xyz", false, true, "xyz"},
    };
    int32_t index = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFileItemData r;
        r.file_name = c.name;
        r.index_ = ++index;
        r.is_backup_item = c.wps_backup;
        r.is_wps_backup = c.wps_backup;
        EXPECT_EQ(types.IndexFoundFile(&r), c.accepted);
        EXPECT_EQ(r.extension, c.key);
        // Files without an extension carry the key "Unknown" in the record but are looked up under
        // the empty string.
        auto info = types.Lookup(c.key == std::string("Unknown") ? "" : c.key);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->count(), c.accepted ? 1u : 0u);
    }
    EXPECT_EQ(types.Lookup("xyz")->category, kCategoryOther);
    EXPECT_EQ(types.TreeLabel("id_picture"), "图片");
    EXPECT_EQ(types.TreeLabel("jpg"), "jpg (1)");
    EXPECT_EQ(types.TreeLabel("nothing"), "");
    EXPECT_TRUE(types.CategoryState(kCategoryPicture));
    // The trailing space of the label is ignored, and a category has its own picture, while "jpg"
    // gets the general file.png.
    EXPECT_EQ(types.IconForTreeNode("图片 "), dir + "/File/图片.png");
    EXPECT_EQ(types.IconForTreeNode("jpg"), dir + "/File/file.png");
    // The six types are jpg, doc, docx, tmp, xyz and Unknown, and all but tmp are ticked. Other
    // holds tmp, xyz and Unknown, hence 3 and 2. The picture type counts in the totals but has no
    // bracket of its own.
    EXPECT_EQ(types.SelectionSummary(),
              "Select File Type: [Total:]6 [Check:]5 [Doc,2,2] [Video,0,0] [Audio,0,0] [Compress,0,0] [Other,3,2] ");

    // Through the store: a file of an unchecked type is filed but not counted.
    {
        GetScanState().scan_mode = SCAN_DEEP;
        FileItemMap store;
        // The indexer links the store to the registry and has to be set before the record is
        // added, or the unticked type would not be noticed.
        store.SetIndexer(types.Indexer());
        FsBase base(&store, nullptr);
        auto r = std::make_unique<CFileItemData>();
        r->file_name = "y.tmp";
        r->file_size = 10;
        r->index_ = 900;
        r->parent_index = ROOT_INDEX;
        const uint32_t before = GetScanState().found_count.load();
        // Adding succeeds although the type is unticked; only the count of found files stays as it
        // was.
        EXPECT_TRUE(base.AddOwnedItem(std::move(r)));
        EXPECT_EQ(GetScanState().found_count.load(), before);
        EXPECT_TRUE(store.Contains(900));
    }

    // With this switch off, a file whose extension is not registered is declined instead of adding
    // a type.
    types.m_bAddUnknown = false;
    CFileItemData other;
    other.file_name = "b.qqq";
    EXPECT_FALSE(types.IndexFoundFile(&other));
    // The registry is shared by the tests in this process, so the switch goes back on.
    types.m_bAddUnknown = true;

    types.SelectAll();
    // SelectAll ticks the types in the registry; this call carries the ticks back to the table,
    // where "tmp" was still off.
    types.SyncToTable();
    EXPECT_TRUE(m.Table().at("tmp").checked);
    types.ClearFoundFiles();
    // Clearing drops the files but keeps the types: "jpg" is still found, with a count of 0.
    EXPECT_EQ(types.Lookup("jpg")->count(), 0u);
    std::filesystem::remove_all(dir);
}
