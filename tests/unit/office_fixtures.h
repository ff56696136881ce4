/*
 * Source text and XML built from the constants below are written to disk, converted by soffice,
 * exported again and then checked for presence. GetOfficeFixtures is the entry point: it picks the
 * folder, takes the lock and calls MakeOfficeFixtures unless a "done" file shows that the work is
 * finished. The outcome lands in an OfficeFixtures value, which REQUIRE_OFFICE_FIXTURES has to
 * look at before a test opens a path from it. The constants also feed the folder's key, so editing
 * one leads to a new folder.
 */
#pragma once
// Office documents written by LibreOffice (doc, docx, xls, xlsx, ppt, pptx) from small sources, with
// LibreOffice's own text and csv exports of them as the expected text. Making them takes soffice
// about a minute, so they are made once into a temp folder named after their sources and shared by
// every test process (a lock keeps concurrent processes from making them twice).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace kestrel::office_test {

namespace fs = std::filesystem;

// Written as plain text, so the ampersand and the angle brackets need no escaping here, unlike the
// slide and cell strings, which go into XML as they stand.
inline const char* const kLetterText =
    "Quarterly report: draft\n"
    "Second paragraph with more words & symbols <tag> here.\n"
    "Third line: caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n";
// Same words as the first line of kLetterText, but in a document of its own.
inline const char* const kDraftText = "Quarterly report: draft\n";

// The presentation's slides and their paragraphs.
inline const std::vector<std::vector<std::string>> kSlides = {
    {"Quarterly results slide", "First point here", "Second point: caf\xC3\xA9"},
    {"Closing slide text"},
    {"Third slide only in full mode"},
};

// The workbook's sheets: name and rows of cells (numbers as text, marked by a leading '#').
struct Sheet {
    // Becomes part of the csv name: sheet "First" of the workbook is expected as book-First.csv.
    std::string name;
    // Rows may differ in length. "#3.5" is the number 3.5, while "x" is a string.
    std::vector<std::vector<std::string>> rows;
};
inline std::vector<Sheet> Workbook() {
    // Prices are i / 4 with the remainder spelled out as a fraction: i = 6 gives 6 / 4 = 1 and
    // remainder 2, so "#1.5"; i = 8 gives "#2" with no fraction. Quarters are exact in binary
    // floating point, so no rounding creeps into the exported text.
    Sheet first{"First", {{"Name", "Count", "Price"}}};
    // Enough distinct strings to spill the shared-string table over into continuation records.
    for (int i = 1; i <= 400; ++i)
        first.rows.push_back({"item number " + std::to_string(i) + " of the list", "#" + std::to_string(i),
                              "#" + std::to_string(i / 4) +
                                  (i % 4 ? (i % 4 == 2   ? ".5"
                                            : i % 4 == 1 ? ".25"
                                                         : ".75")
                                         : "")});
    Sheet second{"Second", {{"second sheet", "caf\xC3\xA9", "#3.5"}, {"#7", "x"}}};
    Sheet third{"Third", {{"third sheet only in full mode"}}};
    return {first, second, third};
}

// Builds a flat OpenDocument presentation, one draw:page per slide. Paragraphs are inserted
// without XML escaping, so kSlides must not hold & or <.
inline std::string Fodp() {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
        "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>";
    int page = 0;
    for (const auto& slide : kSlides) {
        s += "<draw:page draw:name=\"page" + std::to_string(++page) + "\">";
        // Frames are 3 cm high and start 4 cm apart (2, 6, 10), so the paragraphs of a slide do
        // not overlap.
        int y = 2;
        for (size_t i = 0; i < slide.size(); ++i) {
            s += "<draw:frame svg:x=\"2cm\" svg:y=\"" + std::to_string(y) +
                 "cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>" + slide[i] +
                 "</text:p></draw:text-box></draw:frame>";
            y += 4;
        }
        s += "</draw:page>";
    }
    return s + "</office:presentation></office:body></office:document>\n";
}

// Builds the workbook as one flat OpenDocument spreadsheet. As in Fodp, names and cells go in
// unescaped.
inline std::string Fods() {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
        "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>";
    for (const Sheet& sheet : Workbook()) {
        s += "<table:table table:name=\"" + sheet.name + "\">";
        for (const auto& row : sheet.rows) {
            s += "<table:table-row>";
            for (const std::string& cell : row) {
                // The marker is cut off before writing: "#7" becomes a float cell with value 7 and
                // text 7. An empty cell would go out as an empty string.
                if (!cell.empty() && cell[0] == '#')
                    s += "<table:table-cell office:value-type=\"float\" office:value=\"" + cell.substr(1) +
                         "\"><text:p>" + cell.substr(1) + "</text:p></table:table-cell>";
                else
                    s += "<table:table-cell office:value-type=\"string\"><text:p>" + cell +
                         "</text:p></table:table-cell>";
            }
            s += "</table:table-row>";
        }
        s += "</table:table>";
    }
    return s + "</office:spreadsheet></office:body></office:document>\n";
}

// Three outcomes: tool_missing means skip, ready means the files can be used, and neither of them
// means that making the files failed.
struct OfficeFixtures {
    bool ready = false;
    bool tool_missing = false;
    std::string problem;  // why they are not ready
    // Has no slash at the end; Path adds it. Stays empty when soffice is missing.
    std::string dir;
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Keeps zero bytes, since the string is built from a range and not from a C string.
inline std::string ReadFileText(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

inline bool WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return bool(f);
}

// Order matters: sources, documents, copies, exports, the check, and "done" last. A run that stops
// earlier leaves no "done" file, so the next caller starts over and overwrites what is there.
inline bool MakeOfficeFixtures(const std::string& dir, std::string& problem) {
    // A profile of its own keeps the conversion apart from a LibreOffice that the user has open,
    // which would otherwise hold the default profile.
    const std::string profile = "-env:UserInstallation=file://" + dir + "/profile";
    // Changes into dir first, so inputs and the output folder may be relative to it. The quotes
    // are needed because filter names hold blanks and parentheses.
    auto run = [&](const std::string& format, const std::string& out, const std::vector<std::string>& inputs) {
        std::string cmd = "cd '" + dir + "' && timeout 900 soffice '" + profile + "' --headless --convert-to '" +
                          format + "' --outdir '" + out + "'";
        for (const std::string& in : inputs) cmd += " '" + in + "'";
        cmd += " >>soffice.log 2>&1";
        // Also nonzero when timeout ends soffice after 900 seconds.
        if (std::system(cmd.c_str()) != 0) {
            problem = "soffice failed: " + cmd;
            return false;
        }
        return true;
    };
    if (!WriteFileText(dir + "/letter.txt", kLetterText) || !WriteFileText(dir + "/draft.txt", kDraftText) ||
        !WriteFileText(dir + "/deck.fodp", Fodp()) || !WriteFileText(dir + "/book.fods", Fods())) {
        problem = "cannot write the sources into " + dir;
        return false;
    }
    if (!run("docx", dir, {"letter.txt", "draft.txt"}) || !run("doc", dir, {"letter.txt"}) ||
        !run("xls", dir, {"book.fods"}) || !run("xlsx", dir, {"book.fods"}) || !run("ppt", dir, {"deck.fodp"}) ||
        !run("pptx", dir, {"deck.fodp"}))
        return false;
    // The exports of each document go to a folder of their own: they share the source's base name.
    fs::create_directories(dir + "/doc");
    fs::create_directories(dir + "/docx");
    fs::create_directories(dir + "/xls");
    fs::create_directories(dir + "/xlsx");
    std::error_code ec;
    // The copy gives each export an input in its own folder. Errors go to ec instead of being
    // thrown; a copy that is missing shows up below as a failed or absent export.
    fs::copy_file(dir + "/letter.doc", dir + "/doc/letter.doc", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(dir + "/letter.docx", dir + "/docx/letter.docx", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(dir + "/book.xls", dir + "/xls/book.xls", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(dir + "/book.xlsx", dir + "/xlsx/book.xlsx", fs::copy_options::overwrite_existing, ec);
    // Every sheet to its own csv file (book-First.csv, ...), UTF-8.
    const std::string csv = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1";
    // The expected text is taken from the converted document, not from the source, so whatever a
    // format changes on the way is part of the expectation.
    if (!run("txt:Text (encoded):UTF8", "doc", {"doc/letter.doc"}) ||
        !run("txt:Text (encoded):UTF8", "docx", {"docx/letter.docx"}) || !run(csv, "xls", {"xls/book.xls"}) ||
        !run(csv, "xlsx", {"xlsx/book.xlsx"}))
        return false;
    // A zero exit status is not taken as proof that soffice wrote something, so each expected file
    // is looked up by name.
    for (const char* f : {"letter.doc", "letter.docx", "draft.docx", "book.xls", "book.xlsx", "deck.ppt", "deck.pptx",
                          "doc/letter.txt", "docx/letter.txt", "xls/book-First.csv", "xls/book-Second.csv",
                          "xls/book-Third.csv", "xlsx/book-First.csv", "xlsx/book-Second.csv", "xlsx/book-Third.csv"}) {
        if (!fs::exists(dir + "/" + f)) {
            problem = "soffice did not write " + dir + "/" + f;
            return false;
        }
    }
    return WriteFileText(dir + "/done", "ok");
}

// The static is initialized once, even with several threads, so a failure is remembered too and
// not retried within the process.
inline const OfficeFixtures& GetOfficeFixtures() {
    static const OfficeFixtures fixtures = [] {
        OfficeFixtures fx;
        if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
            fx.tool_missing = true;
            fx.problem = "LibreOffice (soffice) is needed to write the office test documents";
            return fx;
        }
        // The key covers the source texts but not the conversion commands; changing those calls
        // for a new prefix in place of "v1", or old folders are reused.
        const size_t key = std::hash<std::string>()(std::string("v1") + kLetterText + kDraftText + Fodp() + Fods());
        fx.dir =
            (fs::temp_directory_path() / ("kestrel-office-" + std::to_string(getuid()) + "-" + std::to_string(key)))
                .string();
        std::error_code ec;
        // A failure here is not reported at once: writing the sources into the folder then fails
        // and fills in the problem.
        fs::create_directories(fx.dir, ec);
        // The lock file lies beside the folder, not in it. O_CLOEXEC keeps the descriptor out of
        // the shells started by std::system, so a lingering soffice process cannot hold the lock.
        const int lock = ::open((fx.dir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        // Checked under the lock: a process that waited for another one finds "done" and makes
        // nothing.
        fx.ready = fs::exists(fx.dir + "/done") || MakeOfficeFixtures(fx.dir, fx.problem);
        // Closing the descriptor releases the lock.
        if (lock >= 0) ::close(lock);
        return fx;
    }();
    return fixtures;
}

}  // namespace kestrel::office_test

// Skips when LibreOffice is missing; fails when it is there but did not make the documents.
#define REQUIRE_OFFICE_FIXTURES(fx)                          \
    do {                                                     \
        if ((fx).tool_missing) GTEST_SKIP() << (fx).problem; \
        ASSERT_TRUE((fx).ready) << (fx).problem;             \
    } while (0)
