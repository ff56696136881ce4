// What the preview shows, decided without a window: the page or the way of loading, text decoding,
// the hexadecimal dump, the title and the file information.
#include "preview/preview_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {
namespace {

// Passes the length along, so zero bytes inside the string reach the decoder.
std::string Decode(const std::string& s) {
    return DecodePreviewText(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(PreviewContentTest, PlanByCategorySizeAndKind) {
    struct Case {
        PreviewFacts facts;
        PreviewSource source;
        PreviewPage page;
    };
    // The limit itself is already too large, and one byte less still loads. Further down, either
    // of the two sizes reaching the limit is enough: docx with (big, 1000) and pdf with (4096,
    // big) are both refused. Media files have the higher kPreviewMediaLimit, so an mp4 of 2 GiB is
    // still recovered; int64_t(2) is there because 2 << 30 does not fit an int.
    const int64_t big = kPreviewSizeLimit, under = kPreviewSizeLimit - 1;
    const Case cases[] = {
        // A 40 MiB picture: the too-large page, nothing is read.
        {{"jpg", 2, false, 40 << 20, 40 << 20, true}, PreviewSource::kNone, kPreviewTooLarge},
        {{"JPG", 2, false, under, under, true}, PreviewSource::kLoadData, kPreviewLoading},
        {{"psd", 2, false, 1000, 1000, true}, PreviewSource::kNone, kPreviewUnsupported},
        {{"txt", 1, true, 1000, 1000, true}, PreviewSource::kLoadData, kPreviewLoading},
        // Text is held in memory too: a huge log is not loaded whole.
        {{"log", 0, true, big, big, true}, PreviewSource::kNone, kPreviewTooLarge},
        {{"docx", 1, false, 1 << 20, 1 << 20, true}, PreviewSource::kLoadData, kPreviewLoading},
        {{"xmind", 1, false, 5000, 5000, true}, PreviewSource::kLoadData, kPreviewLoading},
        {{"docx", 1, false, big, 1000, true}, PreviewSource::kNone, kPreviewTooLarge},
        {{"pdf", 1, false, 5000, 5000, true}, PreviewSource::kRecoverToFile, kPreviewLoading},
        {{"pdf", 1, false, 5000, 0, true}, PreviewSource::kNone, kPreviewCannot},
        {{"pdf", 1, false, 5000, 5000, false}, PreviewSource::kNone, kPreviewCannot},
        {{"pdf", 1, false, 4096, big, true}, PreviewSource::kNone, kPreviewTooLarge},
        {{"mp4", 3, false, int64_t(2) << 30, 1, true}, PreviewSource::kRecoverToFile, kPreviewLoading},
        {{"mp4", 3, false, kPreviewMediaLimit, 1, true}, PreviewSource::kNone, kPreviewTooLarge},
        {{"mp3", 4, false, 5000, 5000, false}, PreviewSource::kNone, kPreviewCannot},
        {{"zip", 5, false, 5000, 5000, true}, PreviewSource::kNone, kPreviewUnsupported},
    };
    for (const Case& c : cases) {
        // Several rows share an extension, so the size is added to tell them apart in a failure.
        SCOPED_TRACE(c.facts.extension + " " + std::to_string(c.facts.alloc_size));
        // Source and page belong together: the rows that load or recover something start on the
        // loading page, and those with kNone go straight to a final page.
        const PreviewPlan plan = PlanPreview(c.facts);
        EXPECT_EQ(plan.source, c.source);
        EXPECT_EQ(plan.page, c.page);
    }
}

TEST(PreviewContentTest, TextDecodingByMarkAndContents) {
    // The locale decides how bytes are read that have no mark and are not UTF-8, so it must be set
    // before decoding.
    setenv("LANG", "zh_CN.UTF-8", 1);
    struct Case {
        std::string bytes, text;
    };
    // Strings with zero bytes are given an explicit length, since a bare literal would end at the
    // first zero. The surrogate pair is D83D DE00: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, which
    // is F0 9F 98 80 in UTF-8.
    const Case cases[] = {
        {std::string("\xFF\xFE"
                     "h\0i\0\0\0x\0",
                     10),
         "hi"},                                                            // UTF-16LE, ends at the zero character
        {std::string("\xFE\xFF\0h\0i", 6), "hi"},                          // UTF-16BE
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"\xEF\xBB\xBFplain", "plain"},                                    // UTF-8 mark
        {"caf\xC3\xA9", "caf\xC3\xA9"},                                    // UTF-8 without a mark
        {std::string("ab\0cd", 5), "ab"},                                  // 8-bit text ends at the zero byte
        {"\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},                  // GBK "你好"
        {"ok\xFF", "ok\xEF\xBF\xBD"},                                      // a byte no code page decodes
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.text);
    // A Western locale's own 8-bit code page.
    setenv("LANG", "de_DE.ISO-8859-1", 1);
    // E9 would open a three-byte UTF-8 sequence, but nothing follows it, so the locale's code page
    // applies and gives U+00E9.
    EXPECT_EQ(Decode("caf\xE9"), "caf\xC3\xA9");
    // The environment belongs to the whole process; later tests run without LANG.
    unsetenv("LANG");
}

TEST(PreviewContentTest, HexDumpOf512BytesHas32Lines) {
    std::vector<uint8_t> data(600);
    // Wraps after 255, so byte 256 is 00 again.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    const HexDump d = MakeHexDump(data.data(), data.size());
    // Of the 600 bytes the first 512 are shown: 32 lines of 16, the last one at offset 496 =
    // 0x1F0.
    EXPECT_EQ(std::count(d.offsets.begin(), d.offsets.end(), '\n'), 32);
    EXPECT_EQ(d.offsets.substr(0, 10), "00000000 \n");
    EXPECT_EQ(d.offsets.substr(d.offsets.size() - 10), "000001F0 \n");
    EXPECT_EQ(std::count(d.hex.begin(), d.hex.end(), '\n'), 32);
    // One line: 16 bytes, a second blank after the 8th and after the 16th.
    EXPECT_EQ(d.hex.substr(0, d.hex.find('\n')), "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F  ");
    // A line of characters is 16 plus the newline, so the third starts at 2 * 17 = 34. It shows
    // bytes 20 to 2F, which are printable, while the control codes of the first line appear as
    // dots.
    const size_t line3 = 2 * (d.chars.find('\n') + 1);
    EXPECT_EQ(d.chars.substr(line3, 17), " !\"#$%&'()*+,-./\n");
    EXPECT_EQ(d.chars.substr(0, 16), std::string(16, '.'));
    const HexDump shorter = MakeHexDump(data.data(), 20);
    EXPECT_EQ(shorter.offsets, "00000000 \n00000010 \n");
    // The last, partial line has its 4 bytes with no padding and no newline, so the last newline
    // found is the one ending the first line.
    EXPECT_EQ(shorter.hex.substr(shorter.hex.rfind('\n') + 1), "10 11 12 13 ");
    EXPECT_EQ(MakeHexDump(nullptr, 0).hex, "");
}

TEST(PreviewContentTest, TitleCutsLongNamesByCharacters) {
    // 25 letters are cut to 20 plus dots; a name of exactly 20, as below, stays whole.
    EXPECT_EQ(PreviewTitle("abcdefghijklmnopqrstuvwxy", 1024), "abcdefghijklmnopqrst... 【1.00 KB】");
    EXPECT_EQ(PreviewTitle("short.txt", 5), "short.txt 【5 B】");
    EXPECT_EQ(PreviewTitle("exactly-twenty-chars", 5), "exactly-twenty-chars 【5 B】");
    std::string chinese;
    // Each character takes 3 bytes. A cut at 20 bytes would split the seventh one, so the limit
    // must count characters.
    for (int i = 0; i < 21; ++i) chinese += "文";
    std::string cut;
    for (int i = 0; i < 20; ++i) cut += "文";
    EXPECT_EQ(PreviewTitle(chinese, 0), cut + "... 【0 B】");
}

TEST(PreviewContentTest, FileInfoEscapesWhatTheDiskSays) {
    CFileItemData r;
    // The information is marked up with <b>, so a name holding tags must come out as text.
    r.file_name = "<img src=x>&.txt";
    r.file_path = "D:\\docs\\";
    // 1536 / 1024 = 1.5, shown with two decimals, while the allocated size below is printed as
    // plain bytes.
    r.file_size = 1536;
    r.file_alloc_ize = 4096;
    r.index_ = 42;
    r.parent_index = 5;
    r.file_pos = 8192;
    const std::string info = PreviewFileInfo(r);
    EXPECT_NE(info.find("<b>文件名称：</b> &lt;img src=x&gt;&amp;.txt\n"), std::string::npos) << info;
    EXPECT_NE(info.find("<b>文件大小：</b> 1.50 KB\n"), std::string::npos);
    EXPECT_NE(info.find("<b>文件索引：</b> 42\n<b>父类索引：</b> 5\n<b>分配大小：</b> 4096\n"), std::string::npos);
    EXPECT_NE(info.find("<b>数据流大小：</b> 0\n"), std::string::npos);
    // With this negative index the line is left out instead of showing the number.
    r.index_ = -3;
    EXPECT_EQ(PreviewFileInfo(r).find("文件索引"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
