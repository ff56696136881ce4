/*
 * Works out a file type from leading bytes and writes a copy of the file under a name with that
 * type's extension. DetectContentExtension walks a signature table and, for office types, asks the
 * compound-document checker for a narrower answer. CopyAsDetectedType takes such an extension,
 * lets ProbeOoxmlPackage override it from the package's entries, builds the new name and streams
 * the bytes across. Extensions travel both with and without a leading dot, so the comparisons
 * strip it through AfterLastDot and the dot is put back just before the name is built. No state is
 * kept between calls.
 */
#include "recovery/chk_rename.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "filetypes/checkers/doc_compound.h"
#include "filetypes/text/zip_package.h"
#include "recovery/output_path.h"

namespace kestrel {

namespace {

// Row order carries meaning: a row has to stand before any shorter row whose bytes begin it, or it
// can never be reached. Data starting 50 4B 03 04 14 00 06 00 stops at a ".docx" row, while 50 4B
// 03 04 14 00 00 00 fails both ".docx" rows and falls through to ".zip".
struct SignatureRow {
    // Written with its leading dot; the detector returns it as it stands, letter case included.
    const char* ext;
    // Needs an even number of digits, since Starts pairs them and would ignore a last odd one.
    const char* hex;  // upper-case hexadecimal of the leading bytes
};

// First match wins, in this order.
// clang-format off
constexpr SignatureRow kSignatures[] = {
    {".ppt", "006E1EF0"}, {".doc", "D0CF11E0A1B11AE1"}, {".doc", "0D444F43"}, {".doc", "CF11E0A1B11AE100"},
    {".doc", "DBA52D00"}, {".docx", "504B030414000600"}, {".docx", "504B03040A000000"}, {".pdf", "25504446"},
    {".rar", "526172211A070100"}, {".rar", "526172211A0700CF"}, {".tar", "7573746172"}, {".tar.bz2", "425A68"},
    {".7z", "377ABCAF271C"}, {".zip", "504B0304"}, {".img", "504943540008"}, {".img", "EB3C902A"},
    {".img", "53434D49"}, {".iso", "4344303031"}, {".dwg", "41433130"}, {".cab", "49536328"}, {".cab", "4D534346"},
    {".gz", "1F8B08"}, {".exe", "4D5A"}, {".rmvb", "2E524D4600000012"}, {".mkv", "1A45DFA393428288"},
    {".flv", "464C56"}, {".mov", "6D6F6F76"}, {".mov", "66726565"}, {".mov", "6D646174"}, {".mov", "77696465"},
    {".mov", "706E6F74"}, {".mov", "736B6970"}, {".mp3", "4944330300000000107454535345"},
    {".3gp", "0000001466747970"}, {".3gp", "0000002066747970"}, {".3gp5", "0000001866747970"},
    {".avi", "52494646"}, {".jpg", "FFD8FFE1000045786966"}, {".jpg", "FFD8FFE000004A46494600"},
    {".png", "89504E47"}, {".ico", "00000100"}, {".gif", "474946383761"}, {".gif", "474946383961"},
    {".bmp", "424D"}, {".CR2", "49492A0010000000"}, {".accdb", "000100005374616E6461726420414345204442"},
    {".arc", "41724301"}, {".arc", "1A02"}, {".arc", "1A03"}, {".arc", "1A04"}, {".arc", "1A08"}, {".arc", "1A09"},
    {".arj", "60EA"}, {".asf", "3026B2758E66CF11"}, {".au", "646E732E"}, {".aw", "8A0109000000E108"},
    {".bdr", "5854"}, {".ca", "B5A2B0B3B3B0A5B5"}, {".cap", "58435000"}, {".cfg", "5B666C7473696D2E"},
    {".chi", "49545346"}, {".class", "CAFEBABE"}, {".cp", "DCDC"}, {".cpt", "4350543746494C45"},
    {".cpt", "43505446494C45"}, {".cru", "43525553482076"}, {".crw", "49491A0000004845"},
    {".csh", "6375736800000002"}, {".ct", "56455253494F4E20"}, {".cur", "00000200"},
    {".dat", "436C69656E742055"}, {".dat", "43524547"}, {".dat", "72656766"},
    {".db", "53514C69746520666F726D6174203300"}, {".db", "FDFFFFFF"}, {".dbb", "6C33336C"}, {".dcx", "B168DE3A"},
    {".dsp", "23204D6963726F73"}, {".dsw", "64737766696C65"}, {".dvf", "4D535F564F494345"},
    {".em", "52657475726E2D50"}, {".em", "46726F6D"}, {".eps", "C5D0D3C6"}, {".eps", "252150532D41646F"},
    {".evt", "300000004C664C65"}, {".evtx", "456C6646696C6500"}, {".flac", "664C614300000022"},
    {".fm", "3C4D616B65724669"}, {".ttf", "00010000001201000004002044534947"}, {".hdr", "233F52414449414E"},
    {".hlp", "0000FFFFFFFF"}, {".hlp", "3F5F0300"}, {".hlp", "4C4E0200"}, {".hqx", "2854686973206669"},
    {".ifo", "445644"}, {".ivr", "2E524543"}, {".jar", "5F27A889"}, {".jar", "4A4152435300"}, {".jfif", "FFD8FFE0"},
    {".jnt", "4E422A00"}, {".jp2", "0000000C6A502020"}, {".lha", "2D6C68"},
    {".manifest", "3C3F786D6C2076657273696F6E3D"}, {".mar", "4D41723000"}, {".mdf", "010F0000"},
    {".mpg", "000001BA"}, {".mpg", "000001B3"}, {".nri", "0E4E65726F49534F"}, {".nvram", "4D52564E"},
    {".ogg", "4F67675300020000"}, {".pak", "5041434B"}, {".pat", "47504154"}, {".pch", "564350434830"},
    {".pdb", "4D6963726F736F667420432F432B2B20"}, {".pgd", "504750644D41494E"}, {".psd", "38425053000100"},
    {".psp", "7E424B00"}, {".pw", "E3828596"}, {".pw", "B04D4643"}, {".ra", "2E7261FD00"}, {".ram", "727473703A2F2F"},
    {".reg", "FFFE570069006E0064006F0077007300"}, {".rpm", "EDABEEDB"}, {".rtf", "7B5C72746631"},
    {".sdr", "534D415254445257"}, {".shd", "67490000"}, {".shd", "48490000"}, {".shd", "66490000"},
    {".shd", "68490000"}, {".sit", "5374756666497420"}, {".sit", "5349542100"},
    {".sln", "EFBBBF0D0A4D6963726F736F6674"}, {".csproj", "EFBBBF3C"}, {".swf", "465753"}, {".swf", "435753"},
    {".tif", "4D4D002A"}, {".tif", "49492A00"}, {".tif", "4D4D002B"}, {".vmdk", "23204469736B2044"},
    {".vmdk", "434F5744"}, {".blend", "424C454E444552"}, {".xm", "3C3F786D6C"},
    {".sq", "2D2D207068704D7941646D696E2053514C2044756D70"}, {".vdi", "3C3C3C204F726163"},
    {".acf", "22417070537461746522"}, {".vdf", "22696E7374616C6C736372697074220A"}, {".pak", "04000000"},
    {".sh", "23212F62696E2F"}, {".crx", "43723234"}, {".tbi", "0000000014000000"}, {".flt", "000101"},
    {".snm", "001E849000000000"}, {".enc", "005C41B1FF"}, {".so", "00BF"},
    {".mdf", "00FFFFFFFFFFFFFFFFFFFF0000020001"}, {".drw", "01FF02040302"},
    {".indd", "0606EDF5D81D46E5BD31EFE7FE74B71D"}, {".skf", "07534B46"},
    {".wallet", "0A166F72672E626974636F696E2E7072"}, {".vcf", "424547494E3A56434152440D0A"},
    {".rtd", "43232B44A4434DA5486472"}, {".dat", "496E6E6F20536574757020556E696E7374616C6C204C6F6720286229"},
    {".kgb", "4B47425F61726368202D"}, {".mar", "4D41523100"},
    {".sln", "4D6963726F736F66742056697375616C2053747564696F20536F6C7574696F6E2046696C65"},
    {".dat", "4E415654524146464943"}, {".nsf", "4E45534D1A01"}, {".otf", "4F54544F00"}, {".dmp", "5041474544553634"},
    {".dmp", "5041474544554D50"}, {".pax", "504158"}, {".dat", "504E4349554E444F"}, {".dat", "504D4F43434D4F43"},
    {".msg", "52006F006F007400200045006E00740072007900"}, {".dat", "52415A4154444231"}, {".zoo", "5A4F4F20"},
    {".dun", "5B50686F6E655D"}, {".caf", "63616666"}, {".dmg", "63647361656E6372"}, {".vhd", "636F6E6563746978"},
    {".dmg", "656E637263647361"}, {".xcf", "67696D702078636620"}, {".info", "6D756C74694269742E696E666F"},
    {".pdb", "737A657A"}, {".xar", "78617221"}, {".lgc", "7B0D0A6F20"}, {".pwi", "7B5C707769"},
    {".cin", "802A5FD7"}, {".tib", "B46E6844"}, {".tib", "CE24B9A220000000"}, {".wmf", "D7CDC69A"},
    {".dat", "F9BEB4D9"}, {".xz", "FD377A585A00"}, {".mof", "FFFE23006C0069006E00650020003100"},
};
// clang-format on

constexpr const char* kOfficeExtensions[] = {
    "doc",   "dot",    "wps",    "wpt",    "docqm",  "dotqm",   "wpsqm",  "wptqm",  "docx",   "docm",
    "dotm",  "docxqm", "docmqm", "dotmqm", "xls",    "et",      "ett",    "xlt",    "xlsqm",  "etqm",
    "ettqm", "xltqm",  "xlsx",   "xlsm",   "xltm",   "xltxm",   "xlsxqm", "xlsmqm", "xltmqm", "xltxmqm",
    "ppt",   "dpt",    "pot",    "dps",    "pps",    "pptqm",   "dptqm",  "potqm",  "dpsqm",  "ppsqm",
    "pptx",  "pptm",   "potm",   "potxm",  "ppsmqm", "ppsxmqm", "pptxqm", "pptmqm", "potmqm", "potxmqm"};

// Lower-case letters give -1, and Starts does not test for that, so a lower-case digit in the
// table would silently compare against a wrong byte.
int HexDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

// The row's bytes stand at the start of the data.
bool Starts(const uint8_t* bytes, size_t length, std::string_view hex) {
    // Two digits make one byte, so "504B0304" asks for four bytes.
    const size_t k = hex.size() / 2;
    // Data shorter than the signature cannot match; this also keeps the loop from reading past the
    // end of the caller's buffer.
    if (length < k) return false;
    // The first digit of a pair is the high half: "D0" becomes 13 << 4 | 0 = 208.
    for (size_t i = 0; i < k; ++i)
        if (bytes[i] != uint8_t(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]))) return false;
    return true;
}

// Gives "docx" for both ".docx" and "docx", and "bz2" for ".tar.bz2"; a text ending in a dot gives
// "". This is what lets callers pass an extension in either form, or a whole file name.
std::string AfterLastDot(const std::string& text) {
    const size_t dot = text.rfind('.');
    return dot == std::string::npos ? text : text.substr(dot + 1);
}

// Copies all of in to out; false on any read or write failure.
bool CopyContents(int in, int out) {
    // One buffer of 1 MiB on the heap serves the whole copy, so memory use does not grow with the
    // file.
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        // A read interrupted by a signal has moved no data and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped; going straight to the next read would lose the tail of the buffer.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as a failure too, as retrying it could loop forever.
            if (w <= 0) return false;
            done += w;
        }
    }
}

}  // namespace

// Returns "" for null bytes or when no row matches. The result has a dot when it comes from the
// table, whereas the checker's replacement may come without one, so callers must accept both
// forms.
std::string DetectContentExtension(const uint8_t* bytes, size_t length) {
    if (!bytes) return "";
    std::string ext;
    for (const SignatureRow& row : kSignatures) {
        if (Starts(bytes, length, row.hex)) {
            ext = row.ext;
            break;
        }
    }
    // The signature alone names a container rather than one application's format, so the checker
    // gets the same bytes and its answer replaces the table's. An empty answer keeps the table's
    // extension.
    if (!ext.empty() && IsOfficeExtension(ext)) {
        std::string precise = CompoundDocumentType(bytes, length);
        if (!precise.empty()) ext = precise;
    }
    return ext;
}

// The comparison is exact and the list is lower case, so "DOCX" is not recognised; callers have to
// lower the text first.
bool IsOfficeExtension(const std::string& text) {
    const std::string ext = AfterLastDot(text);
    for (const char* office : kOfficeExtensions)
        if (ext == office) return true;
    return false;
}

// The order of the questions decides the answer: the first part found wins, with the
// word-processing part asked for first. A file that cannot be opened as a zip gives "", which the
// caller takes as "keep the extension you have".
std::string ProbeOoxmlPackage(const std::string& path) {
    CZipFile zip;
    if (!zip.OpenPath(path)) return "";
    if (zip.HasEntry("word\\document.xml")) return "docx";
    if (zip.HasEntry("xl\\sharedStrings.xml")) return "xlsx";
    if (zip.HasEntry("ppt\\slideMasters\\slideMaster1.xml")) return "pptx";
    // Packages without those parts: a workbook of numbers alone, a presentation with other masters.
    if (zip.HasEntry("xl\\workbook.xml")) return "xlsx";
    if (zip.HasEntry("ppt\\presentation.xml")) return "pptx";
    return "";
}

// For "/a/FILE0001.CHK" and "png" the folder is "/a/", the name is cut to "FILE0001" and the copy
// is asked for as "FILE0001.png". The source is opened for reading only and stays unchanged.
void CopyAsDetectedType(const std::string& path, const std::string& ext_in) {
    if (path.empty() || ext_in.empty()) return;
    std::string ext = ext_in;
    // A zip package may be an office document whatever its first bytes said.
    if (IsOfficeExtension(ext) || AfterLastDot(ext) == "zip") {
        // Corrects a first guess made from bytes that the suites share: a workbook whose leading
        // bytes matched a ".docx" row comes in as ".docx" and leaves here as "xlsx". The package
        // is read from the path, so the file must be completely written before this call.
        std::string probed = ProbeOoxmlPackage(path);
        if (!probed.empty()) ext = probed;
    }
    // ext cannot be empty here, as the argument was checked and a probe result is taken only when
    // it has text, so ext[0] exists.
    if (ext[0] != '.') ext = "." + ext;
    // The folder is split off before the dot is searched, so a dot in a folder name, as in
    // "/a.b/FILE0001", is not mistaken for the start of an extension. The folder keeps its slash;
    // a bare file name uses ".".
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // Only the last extension is dropped; a name without a dot keeps its full text and gains the
    // new extension.
    if (dot != std::string::npos) name.resize(dot);
    name += ext;

    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the copy
    // is not made from a link's target.
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return;
    std::string created;
    int err = 0;
    // A free name next to the file; an existing file is never replaced.
    const int out = CreateOutputFile(folder, {}, name, &created, &err);
    // If no output could be created there is nothing to remove, and control goes on to close the
    // input.
    if (out >= 0) {
        const bool ok = CopyContents(in, out);
        ::close(out);
        // A partial copy is removed by the path CreateOutputFile reported, since the name made
        // unique may differ from the one asked for.
        if (!ok) ::unlink(created.c_str());
    }
    ::close(in);
}

}  // namespace kestrel
