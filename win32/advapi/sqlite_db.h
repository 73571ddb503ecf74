// The SQLite databases that the layer keeps in the platform root (registry, event log):
// opening with the shared settings, statements and write transactions, and the Windows
// error code for a SQLite result. Internal to the layer.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win32/win32.h"

namespace kvwin32 {

// The Windows error code that stands for a SQLite result code.
DWORD ErrorFromSqlite(int rc);

class SqliteDb {
  public:
    // Opens or creates the database file in WAL mode with a busy timeout, so that other
    // processes' writes are waited for instead of failing. `synchronousFull` makes every
    // commit reach the disk before it returns. A file that is not a database, or cannot be
    // opened, gives null with the Windows error code and a message naming the file; the
    // file itself is left as it is.
    static std::unique_ptr<SqliteDb> Open(const std::string& path, bool synchronousFull,
                                          DWORD& error, std::string& message);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    sqlite3* Handle() const { return db_; }
    const std::string& Path() const { return path_; }
    // Runs statements without parameters; gives the SQLite result.
    int Exec(const char* sql);
    // SQLite's text for the last failure on this connection.
    std::string LastMessage() const { return sqlite3_errmsg(db_); }

  private:
    SqliteDb(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    sqlite3* db_;
    std::string path_;
};

// A prepared statement; every value reaches SQL as a bound parameter.
class Statement {
  public:
    Statement(const SqliteDb& db, const char* sql);
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The result of preparing; SQLITE_OK when the statement can run.
    int PrepareResult() const { return prepared_; }
    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& BindBlob(int index, const void* data, size_t size);
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step();
    // Makes the statement ready to run again, with new parameters.
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string Text(int column) const;
    std::string Blob(int column) const;

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int prepared_;
};

// BEGIN IMMEDIATE: takes the write lock at once (waiting through the busy timeout), so a
// transaction never fails half-way because another process wrote in between. Rolled back
// unless committed.
class WriteTransaction {
  public:
    explicit WriteTransaction(SqliteDb& db) : db_(db), begun_(db.Exec("BEGIN IMMEDIATE")) {}
    ~WriteTransaction() {
        if (begun_ == SQLITE_OK && !committed_) {
            db_.Exec("ROLLBACK");
        }
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    int BeginResult() const { return begun_; }
    int Commit() {
        const int rc = db_.Exec("COMMIT");
        committed_ = rc == SQLITE_OK;
        return rc;
    }

  private:
    SqliteDb& db_;
    int begun_;
    bool committed_ = false;
};

// Gives a new, empty database its tables (`createSql`, which also sets the user_version
// to `version`); a database of an earlier version v (1 and up) is brought up to date by
// `upgrades` (when given: upgrades[v - 1] takes version v to v + 1, one entry for each version
// before `version`), in one transaction; a database of another shape or version is refused
// with ERROR_BADDB and left exactly as it is. `what` names the kind of store in the message.
DWORD PrepareSchema(SqliteDb& db, int64_t version, const char* createSql,
                    const char* const* upgrades, const char* what, std::string& message);

// Makes the database file at `path` and its -wal and -shm files private to their owner
// (mode 0600) before SQLite opens them: SQLite gives the -wal and -shm files it creates the
// mode of the database file, so nobody else can read the store or lock its shared memory.
// A symbolic link in place of one of the files is refused. ERROR_SUCCESS or the Windows
// code with a message naming the file.
DWORD PrepareStoreFiles(const std::string& path, std::string& message);

// Where a process connection keeps its file: the platform root, or the user's own root.
enum class StoreDirectory { kPlatformRoot, kUserStateRoot };

// A process's connection to one database in the platform root, opened on first use and
// again when the platform root changes. A child after fork opens its own: a SQLite
// connection must not cross a fork. Not thread-safe: one thread at a time may use it
// (the connection is opened without SQLite's own mutex).
class ProcessConnection {
  public:
    ProcessConnection(std::string fileName, bool synchronousFull, int64_t version,
                      const char* createSql, const char* const* upgrades, const char* what,
                      StoreDirectory directory = StoreDirectory::kPlatformRoot)
        : fileName_(std::move(fileName)),
          synchronousFull_(synchronousFull),
          version_(version),
          createSql_(createSql),
          upgrades_(upgrades),
          what_(what),
          directory_(directory) {}
    ~ProcessConnection();
    ProcessConnection(const ProcessConnection&) = delete;
    ProcessConnection& operator=(const ProcessConnection&) = delete;

    // The open connection, or null with the Windows error code and a message naming the
    // file.
    SqliteDb* Get(DWORD& error, std::string& message);
    // Forgets the connection, so that the next Get looks at the file anew.
    void Reset() { db_.reset(); }
    // The path of the file in its directory as it is named now.
    std::string Path() const;

  private:
    std::string fileName_;
    bool synchronousFull_;
    int64_t version_;
    const char* createSql_;
    const char* const* upgrades_;
    const char* what_;
    StoreDirectory directory_;
    std::unique_ptr<SqliteDb> db_;
    pid_t pid_ = 0;
};

// The connections of a process's threads to one database: a call borrows a connection of
// its own for as long as it runs its statements, so no thread waits for another's
// statements or transaction in this process; SQLite's locks order them as they order
// processes (WAL: readers see the last commit and never wait for a writer; a writer waits
// for another's transaction through the busy timeout). The pool's lock is held only to
// take or put back a connection, never while one is opened or used. Connections given
// back are kept for later calls, up to a few; the rest are closed.
class ConnectionPool {
  public:
    // `args` are those of every connection (ProcessConnection's).
    template <typename... Args>
    explicit ConnectionPool(Args... args)
        : make_([args...] { return std::make_unique<ProcessConnection>(args...); }) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // One connection for the holder's use alone, given back when the lease ends. Every
    // statement on it must be finished (finalised) before then.
    class Lease {
      public:
        Lease(ConnectionPool& pool, std::unique_ptr<ProcessConnection> connection)
            : pool_(pool), connection_(std::move(connection)) {}
        ~Lease() { GiveBack(); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ProcessConnection& operator*() const { return *connection_; }
        ProcessConnection* operator->() const { return connection_.get(); }
        // Ends the lease before the holder's end; the lease is empty afterwards.
        void GiveBack() {
            if (connection_) {
                pool_.GiveBack(std::move(connection_));
            }
        }

      private:
        ConnectionPool& pool_;
        std::unique_ptr<ProcessConnection> connection_;
    };

    Lease Borrow();

  private:
    // How many idle connections are kept open.
    static constexpr size_t kKeptIdle = 4;

    void GiveBack(std::unique_ptr<ProcessConnection> connection);

    std::function<std::unique_ptr<ProcessConnection>()> make_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ProcessConnection>> idle_;  // guarded by mutex_
};

}  // namespace kvwin32
