#include "win32/advapi/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "win32/kernel/internal.h"

namespace kvwin32 {

namespace {

// How long a connection waits for another process's write lock before it gives up.
constexpr int kBusyTimeoutMs = 30000;

// Turns on the write-ahead log. Two processes that switch a new file at the same time
// each hold a read lock and want the other's gone: SQLite answers one of them BUSY at once
// instead of calling the busy handler, so that one waits here, as long as any other lock.
int SwitchToWal(SqliteDb& db) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        const int rc = db.Exec("PRAGMA journal_mode=WAL");
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            return rc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

DWORD ErrorFromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_SCHEMA:
            return ERROR_BADDB;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_TIMEOUT;
        case SQLITE_IOERR:
            return ERROR_CANTWRITE;
        default:
            return ERROR_BADDB;
    }
}

std::unique_ptr<SqliteDb> SqliteDb::Open(const std::string& path, bool synchronousFull,
                                         DWORD& error, std::string& message) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                            SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW,
                        nullptr);
    if (rc != SQLITE_OK) {
        const int err = raw != nullptr ? sqlite3_system_errno(raw) : 0;
        error = err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ErrorFromSqlite(rc);
        message = "cannot open " + path + ": " +
                  (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        sqlite3_close(raw);
        return nullptr;
    }
    std::unique_ptr<SqliteDb> db(new SqliteDb(raw, path));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // Reading the journal mode is the first access to the file: a file that is not a
    // database fails here, before anything could be written to it.
    const int walRc = SwitchToWal(*db);
    const int syncRc = walRc == SQLITE_OK ? db->Exec(synchronousFull ? "PRAGMA synchronous=FULL"
                                                                     : "PRAGMA synchronous=NORMAL")
                                          : walRc;
    const int fkRc = syncRc == SQLITE_OK ? db->Exec("PRAGMA foreign_keys=ON") : syncRc;
    if (fkRc != SQLITE_OK) {
        error = ErrorFromSqlite(fkRc);
        message = path +
                  (error == ERROR_BADDB ? " is corrupt or not a database of this system: " : ": ") +
                  db->LastMessage();
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return db;
}

SqliteDb::~SqliteDb() {
    sqlite3_close(db_);
}

int SqliteDb::Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

Statement::Statement(const SqliteDb& db, const char* sql)
    : prepared_(sqlite3_prepare_v2(db.Handle(), sql, -1, &stmt_, nullptr)) {}

Statement& Statement::Bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::BindBlob(int index, const void* data, size_t size) {
    // A zero-length blob is still a blob, not NULL.
    sqlite3_bind_blob(stmt_, index, size == 0 ? "" : data, static_cast<int>(size),
                      SQLITE_TRANSIENT);
    return *this;
}

int Statement::Step() {
    return prepared_ != SQLITE_OK ? prepared_ : sqlite3_step(stmt_);
}

std::string Statement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text != nullptr
               ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
}

std::string Statement::Blob(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return data != nullptr
               ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
}

DWORD PrepareSchema(SqliteDb& db, int64_t version, const char* createSql,
                    const char* const* upgrades, const char* what, std::string& message) {
    const auto fail = [&](int rc) {
        message = db.Path() + ": " + db.LastMessage();
        return ErrorFromSqlite(rc);
    };
    {
        Statement current(db, "PRAGMA user_version");
        const int rc = current.Step();
        if (rc != SQLITE_ROW) {
            return fail(rc);
        }
        if (current.Int(0) == version) {
            return ERROR_SUCCESS;
        }
    }
    WriteTransaction transaction(db);
    if (transaction.BeginResult() != SQLITE_OK) {
        return fail(transaction.BeginResult());
    }
    int64_t found = 0;
    int64_t tableCount = 0;
    {
        // Finished before any change: a pending statement would keep DROP TABLE from running.
        Statement current(db, "PRAGMA user_version");
        Statement tables(db, "SELECT count(*) FROM sqlite_master");
        int rc = current.Step();
        if (rc != SQLITE_ROW || (rc = tables.Step()) != SQLITE_ROW) {
            return fail(rc);
        }
        found = current.Int(0);
        tableCount = tables.Int(0);
    }
    int rc = SQLITE_OK;
    if (found == version) {
        return ERROR_SUCCESS;  // another process created the tables meanwhile
    }
    if (upgrades != nullptr && found >= 1 && found < version) {
        // Step by step, all in the one transaction: a store is never left half upgraded.
        for (int64_t from = found; from < version; ++from) {
            if ((rc = db.Exec(upgrades[from - 1])) != SQLITE_OK) {
                return fail(rc);
            }
        }
        if ((rc = transaction.Commit()) != SQLITE_OK) {
            return fail(rc);
        }
        return ERROR_SUCCESS;
    }
    if (found != 0 || tableCount != 0) {
        message = db.Path() + " is not " + what + " of this system";
        return ERROR_BADDB;
    }
    if ((rc = db.Exec(createSql)) != SQLITE_OK || (rc = transaction.Commit()) != SQLITE_OK) {
        return fail(rc);
    }
    return ERROR_SUCCESS;
}

DWORD PrepareStoreFiles(const std::string& path, std::string& message) {
    // No descriptor of the files themselves is opened and closed here: closing one would
    // drop the locks that a SQLite connection of this process holds on the same file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // Made private under a name of its own, then linked into place unless another
        // process was first.
        std::string temp = path + ".XXXXXX";
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            message = "cannot create " + path + ": " + std::strerror(err);
            return ErrorFromErrno(err);
        }
        ::close(fd);
        const bool linked = ::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
        const int err = errno;
        ::unlink(temp.c_str());
        if (!linked) {
            message = "cannot create " + path + ": " + std::strerror(err);
            return ErrorFromErrno(err);
        }
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // SQLite gives the -wal and -shm it creates the database's mode; these are only
        // made private when an older version left them open to others.
        const std::string file = path + suffix;
        if (::lstat(file.c_str(), &st) != 0) {
            if (errno == ENOENT && *suffix != '\0') {
                continue;
            }
            const int err = errno;
            message = "cannot open " + file + ": " + std::strerror(err);
            return ErrorFromErrno(err);
        }
        if (!S_ISREG(st.st_mode)) {
            message = "cannot open " + file + ": it is " +
                      (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
            return ERROR_ACCESS_DENIED;
        }
        if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), st.st_mode & 0700) != 0) {
            const int err = errno;
            message = "cannot make " + file + " private: " + std::strerror(err);
            return ERROR_ACCESS_DENIED;
        }
    }
    return ERROR_SUCCESS;
}

ProcessConnection::~ProcessConnection() {
    if (pid_ != ::getpid()) {
        (void)db_.release();  // the parent's connection: never touched here
    }
}

std::string ProcessConnection::Path() const {
    return (directory_ == StoreDirectory::kPlatformRoot ? PlatformRoot() : UserStateRoot()) + "/" +
           fileName_;
}

SqliteDb* ProcessConnection::Get(DWORD& error, std::string& message) {
    const std::string path = Path();
    if (db_ && pid_ != ::getpid()) {
        (void)db_.release();  // the parent's connection: never touched here
    }
    if (db_ && db_->Path() != path) {
        db_.reset();
    }
    if (db_) {
        error = ERROR_SUCCESS;
        return db_.get();
    }
    pid_ = ::getpid();
    error = directory_ == StoreDirectory::kPlatformRoot ? EnsurePlatformRoot(message)
                                                        : EnsureUserStateRoot(message);
    if (error == ERROR_SUCCESS) {
        error = PrepareStoreFiles(path, message);
    }
    if (error != ERROR_SUCCESS) {
        return nullptr;
    }
    db_ = SqliteDb::Open(path, synchronousFull_, error, message);
    if (db_) {
        error = PrepareSchema(*db_, version_, createSql_, upgrades_, what_, message);
        if (error != ERROR_SUCCESS) {
            db_.reset();
        }
    }
    return db_.get();
}

ConnectionPool::Lease ConnectionPool::Borrow() {
    std::unique_ptr<ProcessConnection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!connection) {
        connection = make_();
    }
    return Lease(*this, std::move(connection));
}

void ConnectionPool::GiveBack(std::unique_ptr<ProcessConnection> connection) {
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kKeptIdle) {
            idle_.push_back(std::move(connection));
            return;
        }
    }
    connection.reset();  // closed outside the lock: closing may checkpoint the log
}

}  // namespace kvwin32
