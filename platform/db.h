// SQLite helpers both programs use: the open-once registry, an owner of prepared statements and
// a bound execution of a statement that returns no rows.
#pragma once
#include <sqlite3.h>

#include <functional>
#include <initializer_list>

// Failed writes of the calling thread, however a module reached SQLite (bound helper, raw step,
// exec, savepoint release): every statement that could not change its file (disk full, I/O
// error, read-only, locked, corrupt) is counted. A command that changes stored state opens one
// before its writes and answers true only when ok() still holds after them.
class db_write_check {
public:
    db_write_check();
    bool ok() const;

private:
    unsigned long start_;
};

// Whether the file takes a write now (room for its journal, writable, not locked): page 1 is
// changed to what it holds and rolled back. A command whose writes come after its bus frames asks
// first, so that a full disk leaves the gear and the model as they were. SQLITE_OK or the code.
int db_write_probe(sqlite3* db);

// Opens the database (path through plat_path) once into *handle and registers it for closing.
// 0 when *handle holds an open connection, -1 for a missing argument or an open failure (printed
// on the console with tag).
int db_open_once(sqlite3** handle, const char* path, const char* tag);
// Start-up batch: from db_startup_begin() to db_startup_commit(), every connection db_open_once
// hands out runs in one open transaction, so the schema, upgrade and load statements of a start
// cost one sync per database instead of one per statement, and a start cut short leaves each
// file as it was. Savepoints nest inside it; a plain "begin" fails while it is open.
void db_startup_begin();
// Commits the start-up transactions (failures printed); db_open_once opens no more of them.
void db_startup_commit();
// How many connections db_open_once has opened so far: a cache of what a file holds is good
// while this stays the same (a file closed and opened again may have been replaced).
unsigned long db_open_generation();
// Closes every registered connection and clears its handle; also run at exit.
void db_close_all();
// Closes every registered connection on the file at path (a root path) and clears its handle, so
// the file can be removed without anything still writing into it; the number closed.
int db_close_file(const char* path);

// Owner of a prepared statement: finalized when it goes out of scope.
struct sql_stmt {
    sqlite3_stmt* s = nullptr;
    sql_stmt() = default;
    // Prepares sql on db; s stays null when db is null or the statement does not prepare.
    sql_stmt(sqlite3* db, const char* sql);
    ~sql_stmt();
    sql_stmt(const sql_stmt&) = delete;
    sql_stmt& operator=(const sql_stmt&) = delete;
    explicit operator bool() const { return s != nullptr; }
};

// One value to bind: an integer, a real or a text (a null text binds NULL).
struct sql_arg {
    enum kind_e { INT, REAL, TEXT } kind;
    long long i = 0;
    double d = 0;
    const char* t = nullptr;
    sql_arg(int v) : kind(INT), i(v) {}
    sql_arg(unsigned v) : kind(INT), i(v) {}
    sql_arg(long v) : kind(INT), i(v) {}
    sql_arg(unsigned long v) : kind(INT), i(static_cast<long long>(v)) {}
    sql_arg(long long v) : kind(INT), i(v) {}
    sql_arg(double v) : kind(REAL), d(v) {}
    sql_arg(const char* v) : kind(TEXT), t(v) {}
};

// Prepares sql into st and binds args from the first parameter on; the SQLite result code
// (SQLITE_MISUSE for a null db).
int sql_prepare(sqlite3* db, const char* sql, std::initializer_list<sql_arg> args, sql_stmt& st);

// Runs a bound statement that returns no rows; SQLITE_OK, or the failing code, printed as
// "[name][line]sqlite3_exec failed:code". before_step (may be empty) sees the bound statement.
int exec_bound(sqlite3* db, const char* name, int line, const char* sql, std::initializer_list<sql_arg> args,
               const std::function<void(sqlite3_stmt*)>& before_step = {});

// Column readers of a stepped statement. Numbers are read as decimal text, so that a file
// written by another tool loads the same; a NULL or non-numeric cell gives 0, a non-finite real
// 0. A text is copied with its bound (at most size - 1 characters, always terminated; NULL
// gives "").
long long sql_column_int(sqlite3_stmt* s, int col);
double sql_column_real(sqlite3_stmt* s, int col);
void sql_column_text(sqlite3_stmt* s, int col, char* out, size_t size);
// Whether the table (a constant name of the caller's schema) has the column, by
// "pragma table_info"; false also when the pragma cannot run.
bool sql_has_column(sqlite3* db, const char* table, const char* column);
