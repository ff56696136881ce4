#pragma once
// A thin helper over one SQLite connection to an encrypted result file (SQLite3 Multiple Ciphers,
// legacy AES-128 CBC: the wxSQLite3 page format, every page encrypted, the first included).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrel {

class CSQLiteHelp {
public:
    // Called for each row; false stops the query.
    using RowHandler = std::function<bool(sqlite3_stmt* row)>;

    CSQLiteHelp() = default;
    virtual ~CSQLiteHelp();
    CSQLiteHelp(const CSQLiteHelp&) = delete;
    CSQLiteHelp& operator=(const CSQLiteHelp&) = delete;

    // Opens (creating when missing) and keys the database with the cipher and `password`, then runs
    // "PRAGMA cipher_migrate". legacy_page_size is the page size assumed for page 1, whose header is
    // encrypted too (0: SQLite's default, 4096). read_only opens an existing file without ever writing
    // to it (a file picked for import is not ours to change). False, closed, on any failure.
    bool Open(const std::string& path, const std::string& password, int legacy_page_size = 0, bool read_only = false);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }

    // Settings for reading a file that nobody vouches for: no side effects from its schema, bounded
    // text sizes, and a watchdog that `cancel` can trip to end a long statement.
    void HardenForUntrustedFile(std::function<bool()> cancel);

    // Whether a table (not a view) of that name exists.
    bool TableExists(std::string_view name);
    // Prepares sql and calls handler per row; false when preparing or stepping failed or the handler
    // stopped. The statement is finalised in every case.
    bool Query(std::string_view sql, const RowHandler& handler);
    // Runs statements without rows; false (with SQLite's message in LastError) on failure.
    bool Exec(const char* sql);
    std::string LastError() const;

    sqlite3* Handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
    std::function<bool()> m_cancel;
};

// One prepared statement; values are bound, never pasted into the SQL text.
class SqlStatement {
public:
    SqlStatement(sqlite3* db, std::string_view sql);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    // Parameters count from 1. A bound text is not copied: it must stay alive until Run.
    bool BindText(int i, std::string_view text);
    bool BindInt64(int i, int64_t value);
    // Steps until the statement yields no more rows; true when it ended without error. Resets it and
    // clears the bindings for the next use.
    bool Run();
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace kestrel
