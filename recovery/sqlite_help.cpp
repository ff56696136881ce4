/*
 * Opens an encrypted SQLite file, keys it, and runs statements on it. Open must succeed before the
 * rest has a connection to work on; without one the calls return false or do nothing.
 * HardenForUntrustedFile acts on the current connection, so it has to follow each Open. Query and
 * TableExists put their SQL through a SqlStatement, whose destructor finalises it on every return
 * path, while Exec hands its text straight to SQLite.
 */
#include "recovery/sqlite_help.h"

#include <sqlite3.h>

#include <climits>
#include <cstdio>

namespace kestrel {
namespace {
constexpr const char* kCipherName = "aes128cbc";
// A result file's longest text is a child list: a directory with a few million entries.
constexpr int kUntrustedMaxLength = 256 * 1024 * 1024;
// The watchdog runs every this many virtual-machine steps.
constexpr int kProgressSteps = 100000;
}  // namespace

CSQLiteHelp::~CSQLiteHelp() { Close(); }

void CSQLiteHelp::Close() {
    // The v2 close accepts a connection that still has unfinalised statements: SQLite then frees
    // it when the last of them is finalised.
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_cancel = nullptr;
}

bool CSQLiteHelp::Open(const std::string& path, const std::string& password, int legacy_page_size, bool read_only) {
    Close();
    if (password.size() > size_t(INT_MAX)) return false;
    // The engine's paths are UTF-8 already. One connection is used by one thread at a time.
    int mode = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &m_db, mode | SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a connection even when opening fails, and it must still be closed,
    // so the failure path goes through Close too.
    if (rc != SQLITE_OK || !m_db) {
        Close();
        return false;
    }
    // The cipher is chosen for this connection before the key, so the key is derived the legacy way.
    if (sqlite3mc_config(m_db, "cipher", sqlite3mc_cipher_index(kCipherName)) < 0 ||
        sqlite3mc_config_cipher(m_db, kCipherName, "legacy", 1) != 1 ||
        sqlite3mc_config_cipher(m_db, kCipherName, "legacy_page_size", legacy_page_size) != legacy_page_size ||
        sqlite3_key(m_db, password.data(), int(password.size())) != SQLITE_OK) {
        Close();
        return false;
    }
    char* error = nullptr;
    if (sqlite3_exec(m_db, "PRAGMA cipher_migrate", nullptr, nullptr, &error) != SQLITE_OK) {
        std::printf("sqlite3_exec() failed [%s] \r\n", error ? error : "");
        sqlite3_free(error);
        Close();
        return false;
    }
    return true;
}

void CSQLiteHelp::HardenForUntrustedFile(std::function<bool()> cancel) {
    if (!m_db) return;
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // A string, blob or row above 268,435,456 bytes makes the statement fail instead of taking the
    // memory.
    sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, kUntrustedMaxLength);
    sqlite3_exec(m_db, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);
    m_cancel = std::move(cancel);
    if (m_cancel) {
        // SQLite takes a plain function pointer, so the lambda captures nothing and gets this
        // object as its argument. Returning 1 interrupts the running statement, and Query or Run
        // then returns false.
        sqlite3_progress_handler(
            m_db, kProgressSteps, [](void* self) { return static_cast<CSQLiteHelp*>(self)->m_cancel() ? 1 : 0; }, this);
    }
}

bool CSQLiteHelp::TableExists(std::string_view name) {
    if (!m_db) return false;
    SqlStatement st(m_db, "SELECT * FROM sqlite_master WHERE type='table' AND name=?");
    // A failed lookup gives the same false as a missing table.
    if (!st.ok() || !st.BindText(1, name)) return false;
    return sqlite3_step(st.get()) == SQLITE_ROW;
}

bool CSQLiteHelp::Query(std::string_view sql, const RowHandler& handler) {
    if (!m_db) return false;
    SqlStatement st(m_db, sql);
    if (!st.ok()) return false;
    for (;;) {
        int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return false;
        // The row's column pointers hold only until the next step, so a handler must copy what it
        // keeps. An empty handler just steps through the rows.
        if (handler && !handler(st.get())) return false;
    }
}

bool CSQLiteHelp::Exec(const char* sql) {
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string CSQLiteHelp::LastError() const { return m_db ? sqlite3_errmsg(m_db) : "not open"; }

SqlStatement::SqlStatement(sqlite3* db, std::string_view sql) {
    // Only the first statement in sql is prepared. Empty text or a bare comment succeeds but
    // yields no statement, so ok() is false then as well.
    if (!db || sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &m_stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
}

SqlStatement::~SqlStatement() { sqlite3_finalize(m_stmt); }

bool SqlStatement::BindText(int i, std::string_view text) {
    return m_stmt && text.size() <= size_t(INT_MAX) &&
           sqlite3_bind_text(m_stmt, i, text.data(), int(text.size()), SQLITE_STATIC) == SQLITE_OK;
}

bool SqlStatement::BindInt64(int i, int64_t value) {
    return m_stmt && sqlite3_bind_int64(m_stmt, i, value) == SQLITE_OK;
}

bool SqlStatement::Run() {
    if (!m_stmt) return false;
    int rc;
    while ((rc = sqlite3_step(m_stmt)) == SQLITE_ROW) {
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset. Clearing
    // them also drops the pointers to the caller's text; rc was taken before, so the result
    // stands.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    return rc == SQLITE_DONE;
}

}  // namespace kestrel
