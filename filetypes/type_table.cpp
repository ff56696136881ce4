/*
 * Converts the type table between three forms, an in-memory map, the binary archive and
 * comma-separated text, and turns checker statistics into log text. Load goes from archive bytes
 * through ArchiveCursor to the shared table; Generate goes from text to the table, then to the
 * archive, then to a registry rebuild. The conversion and report functions work on their arguments
 * alone, while CTypeDataMan holds the shared state. Its mutex covers the table, not the path or
 * the checker list. File reading, parsing and writing happen outside the lock, which is held just
 * to copy, swap, edit or serialize the table.
 */
#include "filetypes/type_table.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/string.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format_utils.h"
#include "base/log.h"
#include "filetypes/base_type.h"
#include "filetypes/checker_registry.h"
#include "filetypes/file_type_man.h"

namespace kestrel {

// cereal writes a record's members in this order after its key; ReadTypeArchive reads the same.
template <class Archive>
void serialize(Archive& ar, TypeData& t) {
    ar(t.ext, t.category, t.checked, t.desc, t.reserved);
}

// The row's position is the category number, so rows must stay in TypeCategory order. The returned
// pointer refers to static storage and stays valid; 7 or -1 gives nullptr.
const CategoryRow* CategoryInfo(int32_t category) {
    static const CategoryRow kRows[kCategoryCount] = {
        {"文件类型", "all", "id_all"}, {"文档", "Document", "id_document"}, {"图片", "Picture", "id_picture"},
        {"视频", "Video", "id_video"}, {"音频", "Audio", "id_audio"},       {"压缩", "Compress", "id_compress"},
        {"其他", "Other", "id_other"},
    };
    return category >= 0 && category < kCategoryCount ? &kRows[category] : nullptr;
}

namespace {

// A checked reader over the archive bytes: every length is compared with what is left before a
// string is sized, so a damaged file cannot ask for a huge allocation.
class ArchiveCursor {
public:
    // Keeps a view, not a copy: the bytes must outlive the cursor.
    explicit ArchiveCursor(std::string_view bytes) : m_bytes(bytes) {}
    bool U64(uint64_t& v) { return Raw(&v, sizeof v); }
    bool I32(int32_t& v) { return Raw(&v, sizeof v); }
    bool Byte(uint8_t& v) { return Raw(&v, 1); }
    // A string is an 8-byte length followed by that many bytes. A failed read does not rewind past
    // the length, so the caller has to stop at the first false.
    bool Text(std::string& s) {
        uint64_t n = 0;
        // Comparing with the remainder avoids m_pos + n, which could wrap for a huge n. The
        // subtraction cannot wrap, because m_pos never passes the size.
        if (!U64(n) || n > m_bytes.size() - m_pos) return false;
        s.assign(m_bytes.substr(m_pos, size_t(n)));
        m_pos += size_t(n);
        return true;
    }

private:
    // Little-endian host assumed, as cereal's binary archive writes host order.
    bool Raw(void* out, size_t n) {
        if (n > m_bytes.size() - m_pos) return false;
        std::memcpy(out, m_bytes.data() + m_pos, n);
        m_pos += n;
        return true;
    }
    std::string_view m_bytes;
    size_t m_pos = 0;
};

// *opened tells an empty file from one that could not be opened; both return an empty string.
std::string ReadWholeFile(const std::string& path, bool* opened) {
    std::ifstream in(path, std::ios::binary);
    *opened = bool(in);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports a failure as false instead of throwing.
    return std::filesystem::is_regular_file(path, ec);
}

// Leading blanks, a sign and decimal digits, as the C library reads an integer; 0 otherwise.
int32_t ParseCategory(const std::string& field) {
    // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(field.c_str(), &end, 10);
    // long may be wider than 32 bits, hence the explicit range test. Trailing text is accepted:
    // "3x" gives 3, "x3" gives 0.
    if (end == field.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return 0;
    return int32_t(v);
}

}  // namespace

TypeTable ReadTypeArchive(std::string_view bytes, bool* complete) {
    TypeTable table;
    ArchiveCursor c(bytes);
    uint64_t n = 0;
    bool whole = c.U64(n);
    // The announced count is not trusted for any allocation; a huge n simply ends at the first
    // short read.
    for (uint64_t i = 0; whole && i < n; ++i) {
        std::string key;
        TypeData t;
        uint8_t checked = 0;
        // Must match the order in serialize, with the map key in front. A record cut short is
        // dropped whole, since it enters the table after its last field is read.
        if (!c.Text(key) || !c.Text(t.ext) || !c.I32(t.category) || !c.Byte(checked) || !c.Text(t.desc) ||
            !c.I32(t.reserved)) {
            whole = false;
            break;
        }
        t.checked = checked != 0;
        table[key] = std::move(t);
    }
    if (complete) *complete = whole;
    return table;
}

std::string WriteTypeArchive(const TypeTable& table) {
    std::ostringstream out(std::ios::binary);
    {
        // The inner scope destroys the archive before the stream is read, as cereal finishes its
        // output at destruction.
        cereal::BinaryOutputArchive ar(out);
        ar(table);
    }
    return out.str();
}

// Adds to the table without clearing it. "1,,doc,Word" yields the fields 1, doc and Word; fields
// after the third are ignored.
void ParseTypeText(std::string_view text, TypeTable& table) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        // Text mode: a line written with CR LF reads without its CR.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string> fields;
        size_t start = 0;
        // The bound includes line.size() so that a trailing comma ends cleanly: the last pass
        // finds no comma, and start becomes size + 1.
        while (start <= line.size()) {
            size_t comma = line.find(',', start);
            size_t stop = comma == std::string_view::npos ? line.size() : comma;
            if (stop > start) fields.emplace_back(line.substr(start, stop - start));
            start = stop + 1;
        }
        if (fields.size() < 3) continue;
        TypeData t;
        t.category = ParseCategory(fields[0]);
        t.ext = fields[1];
        t.desc = fields[2];
        // operator[] copies the key before the assignment moves t away. The new record has the
        // default checked = true, replacing any earlier selection for that extension.
        table[t.ext] = std::move(t);
    }
}

std::string FormatTypeText(const TypeTable& table) {
    std::string out;
    // The checked flag and reserved are not written, so a trip through text resets them to their
    // defaults.
    for (const auto& [key, t] : table) out += std::to_string(t.category) + "," + t.ext + "," + t.desc + "\n";
    return out;
}

// Hours are not wrapped into days, and negative counts read as 0. For example, 3723004 gives
// 01:02:03.004.
std::string ClockText(int64_t ms) {
    if (ms < 0) ms = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d.%03d", int(ms / 3600000), ":", int(ms / 60000 % 60), ":",
                  int(ms / 1000 % 60), int(ms % 1000));
    return buf;
}

std::string DeepTypeSummaryText(const std::vector<CheckerStat>& stats) {
    int enabled = int(std::count_if(stats.begin(), stats.end(), [](const CheckerStat& s) { return s.enabled; }));
    char buf[128];
    std::snprintf(buf, sizeof buf, "Deep scan File type: [Total:]%d [Check:]%d \n[Status:]", int(stats.size()),
                  enabled);
    std::string text = buf;
    for (const CheckerStat& s : stats) text += "[" + s.ext + ":" + (s.enabled ? "1" : "0") + "] ";
    return text;
}

namespace {

// The extension in a column of exactly five characters.
std::string FiveColumn(const std::string& ext) {
    // Counts bytes: "jpg" gains two blanks, "torrent" becomes "to...".
    if (ext.size() > 5) return ext.substr(0, 2) + "...";
    return ext + std::string(5 - ext.size(), ' ');
}

std::string TimingSection(const std::vector<CheckerStat>& stats, bool head) {
    struct Row {
        std::string ext;
        int64_t ms;
    };
    std::vector<Row> rows;
    int64_t total = 0;
    for (const CheckerStat& s : stats) {
        int64_t ms = head ? s.head_ms : s.data_ms;
        rows.push_back({s.ext, ms});
        total += ms;
    }
    // Also keeps the percentage below from dividing by zero.
    if (total == 0) return "";
    // Stable, so checkers with equal times keep their registry order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ms > b.ms; });
    char buf[256];
    std::snprintf(buf, sizeof buf, "[%s:]%lld ms (%s)\n", head ? "Check Head" : "Check Data", (long long)total,
                  ClockText(total).c_str());
    std::string text = buf;
    for (const Row& r : rows) {
        // With a total of 1000 ms, a row of 50 ms prints as 05.00%.
        std::snprintf(buf, sizeof buf, "[ %s |  %s  |  %05.2f%% ]\n", FiveColumn(r.ext).c_str(),
                      ClockText(r.ms).c_str(), double(r.ms) * 100.0 / double(total));
        text += buf;
    }
    return text;
}

}  // namespace

std::string TimingReportText(const std::vector<CheckerStat>& stats) {
    std::string head = TimingSection(stats, true);
    std::string data = TimingSection(stats, false);
    if (head.empty() && data.empty()) return "";
    return head + "--------------------------------\n" + data;
}

CTypeDataMan& CTypeDataMan::Instance() {
    static CTypeDataMan instance;
    return instance;
}

// Defined here because the header just forward-declares CBaseType, and destroying its unique_ptrs
// needs the complete type.
CTypeDataMan::CTypeDataMan() = default;
CTypeDataMan::~CTypeDataMan() = default;

// Replaces the table even when reading fails, leaving it empty. The checkers are created in either
// case.
void CTypeDataMan::Load(const std::string& path) {
    m_dataPath = path.empty() ? GetProgramFolder() + "data.zt" : path;
    bool opened = false;
    std::string bytes;
    if (!m_dataPath.empty() && !FileExists(m_dataPath))
        LogMessage("", "[E]", "Can not open type file!", kLogError);
    else
        bytes = ReadWholeFile(m_dataPath, &opened);
    TypeTable table = opened ? ReadTypeArchive(bytes) : TypeTable();
    bool empty = table.empty();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_table = std::move(table);
    }
    if (empty) LogMessage("", "[E]", "Load type data error!", kLogError);
    EnsureCheckers();
}

void CTypeDataMan::EnsureCheckers() {
    // Concurrent first callers wait until the list is filled; later calls leave it untouched, so
    // pointers to the checkers stay valid.
    std::call_once(m_checkersOnce, [this] { m_checkers = CreateCheckers(); });
}

bool CTypeDataMan::Save() const {
    std::string bytes;
    {
        // Serializing under the lock gives a consistent snapshot; the disk write then holds up no
        // other thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes = WriteTypeArchive(m_table);
    }
    std::ofstream out(m_dataPath, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// A missing text file leaves an empty table, which is still saved. The table must be set before
// Save, which serializes m_table, and before Rebuild, which runs even when saving failed.
bool CTypeDataMan::Generate(const std::string& text_path) {
    std::string path = text_path.empty() ? GetProgramFolder() + "Data/Type.txt" : text_path;
    TypeTable table;
    bool opened = false;
    if (FileExists(path)) {
        std::string text = ReadWholeFile(path, &opened);
        ParseTypeText(text, table);
    }
    SetTable(std::move(table));
    if (m_dataPath.empty()) m_dataPath = GetProgramFolder() + "data.zt";
    const bool saved = Save();
    CFileTypeMan::Instance().Rebuild();
    return saved;
}

TypeTable CTypeDataMan::Table() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table;
}

void CTypeDataMan::SetTable(TypeTable table) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_table = std::move(table);
}

void CTypeDataMan::SetChecked(const std::string& ext, bool checked) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // find rather than operator[], so an unknown extension adds no record. The change stays in
    // memory until Save.
    auto it = m_table.find(ext);
    if (it != m_table.end()) it->second.checked = checked;
}

std::vector<CheckerStat> CTypeDataMan::CheckerStats() const {
    std::vector<CheckerStat> stats;
    for (const auto& c : m_checkers) {
        // Empty slots are skipped, so the result can be shorter than Checkers().
        if (!c) continue;
        stats.push_back({c->m_ext, c->m_bEnable, c->m_headTime, c->m_dataTime});
    }
    return stats;
}

std::string CTypeDataMan::DeepTypeSummary() const { return DeepTypeSummaryText(CheckerStats()); }

std::string CTypeDataMan::TimingReport() const { return m_bTiming ? TimingReportText(CheckerStats()) : ""; }

}  // namespace kestrel
