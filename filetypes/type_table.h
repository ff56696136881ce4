#pragma once
// The type table: which file types the program knows, their category, description and selection.
// It lives in data.zt beside the program (a cereal binary archive) and is regenerated from the
// editable text source Data/Type.txt. CTypeDataMan also owns the deep scan's checkers and reports
// their statistics for the log.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class CBaseType;

// One record of the table; ext is also its key.
struct TypeData {
    bool checked = true;
    int32_t category = 0;
    std::string ext;
    std::string desc;  // UTF-8
    int32_t reserved = 0;
    bool operator==(const TypeData&) const = default;
};

// Category numbers; row 0 stands for all types and is never a record's category.
enum TypeCategory : int32_t {
    kCategoryAll = 0,
    kCategoryDocument = 1,
    kCategoryPicture = 2,
    kCategoryVideo = 3,
    kCategoryAudio = 4,
    kCategoryCompress = 5,
    kCategoryOther = 6,
};
constexpr int32_t kCategoryCount = 7;
struct CategoryRow {
    const char* display;  // shown in the views
    const char* english;
    const char* identifier;  // the views' node identifier
};
// The category table; nullptr for a number outside it.
const CategoryRow* CategoryInfo(int32_t category);

// Byte-wise ordered, as the archive stores it.
using TypeTable = std::map<std::string, TypeData>;

// --- data.zt and Type.txt, free of the singleton so tests and tools can use them ---
// Reads a data.zt image. Records before a short read or an implausible length stay; *complete says
// whether the whole announced count was read.
TypeTable ReadTypeArchive(std::string_view bytes, bool* complete = nullptr);
std::string WriteTypeArchive(const TypeTable& table);
// Parses Type.txt text: comma-separated, empty fields dropped, category/ext/desc; later lines win.
void ParseTypeText(std::string_view text, TypeTable& table);
// The table as Type.txt lines (category,ext,desc), in key order.
std::string FormatTypeText(const TypeTable& table);

// One checker's statistics as the reports see them.
struct CheckerStat {
    std::string ext;
    bool enabled = true;
    int64_t head_ms = 0;
    int64_t data_ms = 0;
};
// "Deep scan File type: [Total:]%d [Check:]%d \n[Status:]" followed by "[ext:1|0] " per checker.
std::string DeepTypeSummaryText(const std::vector<CheckerStat>& stats);
// Head and data sections joined by a rule; empty when both totals are 0.
std::string TimingReportText(const std::vector<CheckerStat>& stats);
// "%02d:%02d:%02d.%03d" of a millisecond count.
std::string ClockText(int64_t ms);

class CTypeDataMan {
public:
    static CTypeDataMan& Instance();

    // Sets the path (program folder + "data.zt" when empty) and reads it, then creates the checkers
    // in registry order (once per process).
    void Load(const std::string& path = "");
    // Writes the whole table to data.zt; false when the file cannot be written.
    bool Save() const;
    // Clears the table, reads the text source into it (when it exists), saves, rebuilds the registry.
    // An empty path means program folder + "Data/Type.txt". False when data.zt could not be written.
    bool Generate(const std::string& text_path = "");

    // Copies of the table and single records, safe against a concurrent Generate.
    TypeTable Table() const;
    void SetTable(TypeTable table);
    void SetChecked(const std::string& ext, bool checked);
    const std::string& DataPath() const { return m_dataPath; }
    // Where Save writes (Load sets it too).
    void SetDataPath(const std::string& path) { m_dataPath = path; }

    // The deep scan's checkers in registry order (owned here, alive until exit).
    const std::vector<std::unique_ptr<CBaseType>>& Checkers() const { return m_checkers; }
    // Creates the checkers once (Load does it too; a scan started without Load still has them).
    void EnsureCheckers();
    std::vector<CheckerStat> CheckerStats() const;
    std::string DeepTypeSummary() const;
    // The timing text, or empty while timing is off (it is on from start-up).
    std::string TimingReport() const;
    bool m_bTiming = true;

private:
    CTypeDataMan();
    ~CTypeDataMan();

    mutable std::mutex m_mutex;
    std::once_flag m_checkersOnce;
    TypeTable m_table;
    std::string m_dataPath;
    std::vector<std::unique_ptr<CBaseType>> m_checkers;
};

}  // namespace kestrel
