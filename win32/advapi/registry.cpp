// The registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER in registry.db (SQLite, WAL) in
// the platform root. Keys form a tree of rows; key and value names keep the letter case
// they were created with and are found without regard to it. Every change is one
// transaction that takes the write lock first, so processes that write at the same time
// wait for each other and no write is lost.
//
// Threads: each call runs its statements on a connection of its own (ConnectionPool), so
// the threads of a process meet only in SQLite's locks, as processes do: a read sees the
// last committed change and never waits for a writer, and a writer waits (up to the busy
// timeout) only for another writer's transaction. No call holds a lock of the registry's
// while it writes to the event log or asks the manager.
//
// Access: the platform root's registry.db is private to root (or to the owner of a
// per-user root), who opens it directly. Any other process (see StoresBrokered) reads
// HKEY_LOCAL_MACHINE through the root's service manager, naming keys by their path, and
// gets ERROR_ACCESS_DENIED for any change there; its HKEY_CURRENT_USER lives in a
// registry.db of its own in the user's own root. A database that is damaged or not one of ours
// gives ERROR_BADDB (or the error of the failed open) to the caller and an entry naming
// the file in the system event log; the file is never rewritten.
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "win32/advapi/eventlog_store.h"
#include "win32/advapi/registry_edits.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/advapi/sqlite_db.h"
#include "win32/advapi/store_broker_client.h"
#include "win32/kernel/file_time.h"
#include "win32/kernel/handles.h"
#include "win32/kernel/internal.h"

namespace kvwin32 {

namespace {

constexpr int64_t kSchemaVersion = 1;
constexpr int64_t kMachineRootId = 1;
using kvscm::kMaxKeyNameLength;
constexpr size_t kMaxValueNameLength = 16383;
constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK |
                                0x00010000 /* DELETE */ | 0x00040000 /* WRITE_DAC */ |
                                0x00080000 /* WRITE_OWNER */;

constexpr const char* kCreateSchema =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " written INTEGER NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, folded));"
    "INSERT INTO keys(id, parent, name, folded, written)"
    " VALUES(1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', 0);"
    "PRAGMA user_version=1;";

// An open key. The row id is never reused, so a key deleted under an open handle is
// recognised as deleted. A key of HKEY_LOCAL_MACHINE opened through the manager is known
// by its path instead.
class KeyObject : public KernelObject {
  public:
    KeyObject(bool machine, int64_t id, REGSAM access) : machine(machine), id(id), access(access) {}
    KeyObject(std::vector<std::string> path, REGSAM access)
        : machine(true), id(0), access(access), brokered(true), path(std::move(path)) {}
    const bool machine;
    const int64_t id;
    const REGSAM access;
    const bool brokered = false;
    const std::vector<std::string> path;
};

// What a handle stands for: a predefined root (all access, subject to the machine check)
// or an opened key.
struct KeyRef {
    bool machine = false;
    bool root = false;
    int64_t id = 0;  // 0 for the current user's root before it exists
    REGSAM access = 0;
    bool brokered = false;          // a machine key read through the manager
    std::vector<std::string> path;  // of a brokered key, below HKEY_LOCAL_MACHINE
};

// Only a process that opens the platform root's registry itself may change the machine's keys.
bool MachineWritable() {
    return !StoresBrokered();
}

// One read of HKEY_LOCAL_MACHINE through the manager.
LSTATUS BrokeredRead(const kvstore::StoreRequest& request, kvstore::RegReply& reply) {
    DWORD error = ERROR_SUCCESS;
    const auto message = CallStoreBroker(request, error);
    if (!message) {
        return static_cast<LSTATUS>(error);
    }
    const auto decoded = kvscm::UnpackReply<kvstore::RegReply>(*message);
    if (!decoded) {
        return ERROR_INVALID_DATA;
    }
    reply = *decoded;
    return static_cast<LSTATUS>(reply.error);
}

std::string CurrentUserRootName() {
    return "HKEY_CURRENT_USER\\" + std::to_string(::geteuid());
}

int64_t Now() {
    return static_cast<int64_t>(::time(nullptr));
}

// Splits "a\b\c" into its names. A leading backslash, an empty name or a name longer
// than 255 characters is an error; one trailing backslash is allowed.
LSTATUS SplitPath(const char* subKey, std::vector<std::string>& names) {
    names.clear();
    if (subKey == nullptr || *subKey == '\0') {
        return ERROR_SUCCESS;
    }
    std::string_view rest(subKey);
    if (rest.front() == '\\') {
        return ERROR_BAD_PATHNAME;
    }
    if (rest.back() == '\\') {
        rest.remove_suffix(1);
    }
    while (true) {
        const size_t slash = rest.find('\\');
        const std::string_view name = rest.substr(0, slash);
        if (name.empty()) {
            return ERROR_BAD_PATHNAME;
        }
        if (name.size() > kMaxKeyNameLength) {
            return ERROR_INVALID_PARAMETER;
        }
        names.emplace_back(name);
        if (slash == std::string_view::npos) {
            return ERROR_SUCCESS;
        }
        rest.remove_prefix(slash + 1);
    }
}

// Copies a name into a caller's buffer of *size characters (NUL included); on success
// *size is the name's length without the NUL.
LSTATUS CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
    if (buffer == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (name.size() + 1 > *size) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Hands a value's data to the caller: size only without a buffer, ERROR_MORE_DATA with
// the size needed when the buffer is too small.
LSTATUS CopyData(const std::string& data, LPBYTE buffer, LPDWORD size) {
    if (size == nullptr) {
        return buffer == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    const DWORD available = *size;
    *size = static_cast<DWORD>(data.size());
    if (buffer == nullptr) {
        return ERROR_SUCCESS;
    }
    if (data.size() > available) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, data.data(), data.size());
    return ERROR_SUCCESS;
}

class Registry {
  public:
    LSTATUS Open(HKEY base, const char* subKey, REGSAM access, bool create, PHKEY result,
                 LPDWORD disposition);
    LSTATUS SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);
    LSTATUS QueryValue(HKEY key, const char* name, LPDWORD type, LPBYTE data, LPDWORD size);
    LSTATUS DeleteValue(HKEY key, const char* name);
    LSTATUS DeleteKey(HKEY base, const char* subKey);
    LSTATUS EnumKey(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPSTR className,
                    LPDWORD classSize, PFILETIME written);
    LSTATUS EnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize);
    LSTATUS Apply(HKEY base, const std::vector<RegistryEdit>& edits);
    LSTATUS ReadSubkeys(HKEY base, const std::string& path, std::vector<RegistrySubkey>& out);

  private:
    // One call's use of the database that holds a key: a connection of the call's own, and
    // the damage the call found, which is written to the event log only once the connection
    // is given back. The event log may be the manager's, so a call never waits for it while
    // it holds anything another registry call needs. Declared before the call's statements
    // and transaction, so that they end before the connection goes back.
    class Session {
      public:
        Session(Registry& registry, const KeyRef& ref)
            : registry_(registry), lease_(registry.PoolFor(ref).Borrow()) {}
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        // The open database, or null with the error (the first failure of a file is
        // reported).
        SqliteDb* Open(LSTATUS& error);
        SqliteDb& Db() const { return *db_; }
        // The Windows code of a failed statement; a damaged database is reported and its
        // connection closed.
        LSTATUS Fail(int rc);

      private:
        // Notes `text` for the event log, once per file and process.
        void Report(const std::string& path, std::string text);

        Registry& registry_;
        ConnectionPool::Lease lease_;
        SqliteDb* db_ = nullptr;
        bool damaged_ = false;
        std::string report_;
    };

    ConnectionPool& PoolFor(const KeyRef& ref) {
        return ref.machine || !StoresBrokered() ? machinePool_ : userPool_;
    }
    LSTATUS Resolve(HKEY handle, KeyRef& ref);
    // The id of a key's child, 0 when there is none, negative on a database error.
    int64_t Child(SqliteDb& db, int64_t parent, const std::string& name, int& rc);
    bool Exists(SqliteDb& db, int64_t id);
    // The current user's root key, created when `create` is set; 0 when it does not exist.
    int64_t UserRoot(SqliteDb& db, bool create, int& rc);
    // The key at `names` below `ref`: `id` is the key, or 0 when it is missing. With
    // `create` (inside a write transaction) the missing keys are made, the current user's
    // root among them, and `created` tells whether a key of `names` was new.
    LSTATUS Walk(Session& session, const KeyRef& ref, const std::vector<std::string>& names,
                 int64_t& id, bool create = false, bool* created = nullptr);
    LSTATUS Touch(Session& session, int64_t id);

    ConnectionPool machinePool_{"registry.db", false,   kSchemaVersion,
                                kCreateSchema, nullptr, "a registry database"};
    // The current user's keys, when the platform root's registry is not this process's.
    ConnectionPool userPool_{"registry.db",
                             false,
                             kSchemaVersion,
                             kCreateSchema,
                             nullptr,
                             "a registry database",
                             StoreDirectory::kUserStateRoot};
    std::mutex reportedMutex_;
    std::set<std::string> reported_;  // files reported to the event log; guarded by reportedMutex_
};

Registry::Session::~Session() {
    // The call's statements are finished by now.
    if (damaged_) {
        lease_->Reset();
    }
    if (!report_.empty()) {
        lease_.GiveBack();
        WriteEvent("Registry", EVENTLOG_ERROR_TYPE, 0, ERROR_BADDB, {report_}, {});
    }
}

SqliteDb* Registry::Session::Open(LSTATUS& error) {
    DWORD code = ERROR_SUCCESS;
    std::string message;
    db_ = lease_->Get(code, message);
    error = static_cast<LSTATUS>(code);
    if (db_ == nullptr) {
        Report(lease_->Path(), "The registry database cannot be used: " + message);
    }
    return db_;
}

LSTATUS Registry::Session::Fail(int rc) {
    const DWORD error = ErrorFromSqlite(rc);
    if (error == ERROR_BADDB) {
        const std::string path = lease_->Path();
        Report(path, "The registry database " + path + " is damaged: " + sqlite3_errstr(rc));
        damaged_ = true;  // closed once the call's statements are finished
    }
    return static_cast<LSTATUS>(error);
}

void Registry::Session::Report(const std::string& path, std::string text) {
    std::lock_guard lock(registry_.reportedMutex_);
    if (registry_.reported_.insert(path).second) {
        report_ = std::move(text);
    }
}

LSTATUS Registry::Resolve(HKEY handle, KeyRef& ref) {
    if (handle == HKEY_LOCAL_MACHINE || handle == HKEY_CURRENT_USER) {
        ref.machine = handle == HKEY_LOCAL_MACHINE;
        ref.root = true;
        ref.id = ref.machine ? kMachineRootId : 0;
        ref.access = KEY_ALL_ACCESS;
        ref.brokered = ref.machine && StoresBrokered();
        return ERROR_SUCCESS;
    }
    const auto key = LookupHandleAs<KeyObject>(handle);
    if (!key) {
        return ERROR_INVALID_HANDLE;
    }
    ref.machine = key->machine;
    ref.id = key->id;
    ref.access = key->access;
    ref.brokered = key->brokered;
    ref.path = key->path;
    return ERROR_SUCCESS;
}

int64_t Registry::Child(SqliteDb& db, int64_t parent, const std::string& name, int& rc) {
    Statement select(db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    select.Bind(1, parent).Bind(2, FoldName(name));
    rc = select.Step();
    if (rc == SQLITE_ROW) {
        return select.Int(0);
    }
    return rc == SQLITE_DONE ? 0 : -1;
}

bool Registry::Exists(SqliteDb& db, int64_t id) {
    Statement select(db, "SELECT 1 FROM keys WHERE id = ?1");
    select.Bind(1, id);
    return select.Step() == SQLITE_ROW;
}

int64_t Registry::UserRoot(SqliteDb& db, bool create, int& rc) {
    const std::string name = CurrentUserRootName();
    int64_t id = Child(db, 0, name, rc);
    if (id != 0 || !create) {
        return id;
    }
    Statement insert(db, "INSERT INTO keys(parent, name, folded, written) VALUES(0, ?1, ?2, ?3)");
    insert.Bind(1, name).Bind(2, FoldName(name)).Bind(3, Now());
    rc = insert.Step();
    return rc == SQLITE_DONE ? sqlite3_last_insert_rowid(db.Handle()) : -1;
}

LSTATUS Registry::Walk(Session& session, const KeyRef& ref, const std::vector<std::string>& names,
                       int64_t& id, bool create, bool* created) {
    SqliteDb& db = session.Db();
    int rc = SQLITE_OK;
    id = ref.root && !ref.machine ? UserRoot(db, create, rc) : ref.id;
    if (id < 0) {
        return session.Fail(rc);
    }
    if (!ref.root && !Exists(db, id)) {
        return ERROR_KEY_DELETED;
    }
    for (const std::string& name : names) {
        if (id == 0) {
            return ERROR_SUCCESS;
        }
        int64_t child = Child(db, id, name, rc);
        if (child < 0) {
            return session.Fail(rc);
        }
        if (child == 0 && create) {
            Statement insert(db,
                             "INSERT INTO keys(parent, name, folded, written) "
                             "VALUES(?1, ?2, ?3, ?4)");
            insert.Bind(1, id).Bind(2, name).Bind(3, FoldName(name)).Bind(4, Now());
            if ((rc = insert.Step()) != SQLITE_DONE) {
                return session.Fail(rc);
            }
            child = sqlite3_last_insert_rowid(db.Handle());
            if (created != nullptr) {
                *created = true;
            }
        }
        id = child;
    }
    return ERROR_SUCCESS;
}

LSTATUS Registry::Touch(Session& session, int64_t id) {
    SqliteDb& db = session.Db();
    Statement update(db, "UPDATE keys SET written = ?1 WHERE id = ?2");
    update.Bind(1, Now()).Bind(2, id);
    const int rc = update.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : session.Fail(rc);
}

LSTATUS Registry::Open(HKEY base, const char* subKey, REGSAM access, bool create, PHKEY result,
                       LPDWORD disposition) {
    std::vector<std::string> names;
    KeyRef ref;
    LSTATUS status = Resolve(base, ref);
    if (status == ERROR_SUCCESS) {
        status = SplitPath(subKey, names);
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if ((access & kWriteAccess) != 0 && ref.machine && !MachineWritable()) {
        return ERROR_ACCESS_DENIED;
    }
    if (ref.brokered) {
        std::vector<std::string> path = ref.path;
        path.insert(path.end(), names.begin(), names.end());
        kvstore::RegReply reply;
        status = BrokeredRead(kvstore::RegOpenKey{path}, reply);
        if (status != ERROR_SUCCESS) {
            return create && status == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : status;
        }
        *result =
            static_cast<HKEY>(RegisterHandle(std::make_shared<KeyObject>(std::move(path), access)));
        if (disposition != nullptr) {
            *disposition = REG_OPENED_EXISTING_KEY;
        }
        return ERROR_SUCCESS;
    }
    Session session(*this, ref);
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    int64_t id = 0;
    if ((status = Walk(session, ref, names, id)) != ERROR_SUCCESS) {
        return status;
    }
    DWORD how = REG_OPENED_EXISTING_KEY;
    if (id == 0 && !create) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (id == 0) {
        if (ref.machine && !MachineWritable()) {
            return ERROR_ACCESS_DENIED;
        }
        WriteTransaction transaction(*db);
        if (transaction.BeginResult() != SQLITE_OK) {
            return session.Fail(transaction.BeginResult());
        }
        bool created = false;
        if ((status = Walk(session, ref, names, id, true, &created)) != ERROR_SUCCESS) {
            return status;
        }
        if (created) {
            how = REG_CREATED_NEW_KEY;
        }
        if (const int rc = transaction.Commit(); rc != SQLITE_OK) {
            return session.Fail(rc);
        }
    }
    *result =
        static_cast<HKEY>(RegisterHandle(std::make_shared<KeyObject>(ref.machine, id, access)));
    if (disposition != nullptr) {
        *disposition = how;
    }
    return ERROR_SUCCESS;
}

LSTATUS Registry::SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) {
    KeyRef ref;
    if (const LSTATUS status = Resolve(key, ref); status != ERROR_SUCCESS) {
        return status;
    }
    const std::string valueName = name != nullptr ? name : "";
    if ((data == nullptr && size > 0) || valueName.size() > kMaxValueNameLength ||
        (type == REG_DWORD && size != sizeof(DWORD)) ||
        (type == REG_QWORD && size != sizeof(uint64_t))) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((ref.access & KEY_SET_VALUE) == 0 || (ref.machine && !MachineWritable())) {
        return ERROR_ACCESS_DENIED;
    }
    Session session(*this, ref);
    LSTATUS status = ERROR_SUCCESS;
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    WriteTransaction transaction(*db);
    if (transaction.BeginResult() != SQLITE_OK) {
        return session.Fail(transaction.BeginResult());
    }
    int64_t id = 0;
    if ((status = Walk(session, ref, {}, id, true)) != ERROR_SUCCESS) {
        return status;
    }
    int rc = SQLITE_OK;
    // An existing value keeps its name's letter case and its place in the enumeration.
    Statement upsert(*db,
                     "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, "
                     "data = excluded.data");
    upsert.Bind(1, id).Bind(2, valueName).Bind(3, FoldName(valueName)).Bind(4, type);
    upsert.BindBlob(5, data, size);
    if ((rc = upsert.Step()) != SQLITE_DONE) {
        return session.Fail(rc);
    }
    if ((status = Touch(session, id)) != ERROR_SUCCESS) {
        return status;
    }
    return (rc = transaction.Commit()) == SQLITE_OK ? ERROR_SUCCESS : session.Fail(rc);
}

LSTATUS Registry::QueryValue(HKEY key, const char* name, LPDWORD type, LPBYTE data, LPDWORD size) {
    KeyRef ref;
    if (const LSTATUS status = Resolve(key, ref); status != ERROR_SUCCESS) {
        return status;
    }
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((ref.access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (ref.brokered) {
        kvstore::RegReply reply;
        const LSTATUS status =
            BrokeredRead(kvstore::RegQueryValue{ref.path, name != nullptr ? name : ""}, reply);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        if (type != nullptr) {
            *type = reply.type;
        }
        return CopyData(reply.data, data, size);
    }
    Session session(*this, ref);
    LSTATUS status = ERROR_SUCCESS;
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    int64_t id = 0;
    if ((status = Walk(session, ref, {}, id)) != ERROR_SUCCESS || id == 0) {
        return id == 0 && status == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : status;
    }
    Statement select(*db, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
    select.Bind(1, id).Bind(2, FoldName(name != nullptr ? name : ""));
    const int rc = select.Step();
    if (rc == SQLITE_DONE) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW) {
        return session.Fail(rc);
    }
    if (type != nullptr) {
        *type = static_cast<DWORD>(select.Int(0));
    }
    return CopyData(select.Blob(1), data, size);
}

LSTATUS Registry::DeleteValue(HKEY key, const char* name) {
    KeyRef ref;
    if (const LSTATUS status = Resolve(key, ref); status != ERROR_SUCCESS) {
        return status;
    }
    if ((ref.access & KEY_SET_VALUE) == 0 || (ref.machine && !MachineWritable())) {
        return ERROR_ACCESS_DENIED;
    }
    Session session(*this, ref);
    LSTATUS status = ERROR_SUCCESS;
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    WriteTransaction transaction(*db);
    if (transaction.BeginResult() != SQLITE_OK) {
        return session.Fail(transaction.BeginResult());
    }
    int64_t id = 0;
    if ((status = Walk(session, ref, {}, id)) != ERROR_SUCCESS || id == 0) {
        return id == 0 && status == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : status;
    }
    Statement remove(*db, "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    remove.Bind(1, id).Bind(2, FoldName(name != nullptr ? name : ""));
    int rc = remove.Step();
    if (rc != SQLITE_DONE) {
        return session.Fail(rc);
    }
    if (sqlite3_changes(db->Handle()) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    if ((status = Touch(session, id)) != ERROR_SUCCESS) {
        return status;
    }
    return (rc = transaction.Commit()) == SQLITE_OK ? ERROR_SUCCESS : session.Fail(rc);
}

LSTATUS Registry::DeleteKey(HKEY base, const char* subKey) {
    KeyRef ref;
    std::vector<std::string> names;
    LSTATUS status = Resolve(base, ref);
    if (status == ERROR_SUCCESS) {
        status = subKey == nullptr ? ERROR_INVALID_PARAMETER : SplitPath(subKey, names);
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if ((ref.root && names.empty()) || (ref.machine && !MachineWritable())) {
        return ERROR_ACCESS_DENIED;
    }
    Session session(*this, ref);
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    WriteTransaction transaction(*db);
    if (transaction.BeginResult() != SQLITE_OK) {
        return session.Fail(transaction.BeginResult());
    }
    int64_t id = 0;
    if ((status = Walk(session, ref, names, id)) != ERROR_SUCCESS || id == 0) {
        return id == 0 && status == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : status;
    }
    // As on Windows, only a key without subkeys can be deleted.
    Statement children(*db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    children.Bind(1, id);
    int rc = children.Step();
    if (rc == SQLITE_ROW) {
        return ERROR_ACCESS_DENIED;
    }
    Statement remove(*db, "DELETE FROM keys WHERE id = ?1");
    remove.Bind(1, id);
    if (rc != SQLITE_DONE || (rc = remove.Step()) != SQLITE_DONE) {
        return session.Fail(rc);
    }
    return (rc = transaction.Commit()) == SQLITE_OK ? ERROR_SUCCESS : session.Fail(rc);
}

LSTATUS Registry::EnumKey(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPSTR className,
                          LPDWORD classSize, PFILETIME written) {
    KeyRef ref;
    if (const LSTATUS status = Resolve(key, ref); status != ERROR_SUCCESS) {
        return status;
    }
    if (name == nullptr || nameSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((ref.access & KEY_ENUMERATE_SUB_KEYS) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (ref.brokered) {
        kvstore::RegReply reply;
        LSTATUS status = BrokeredRead(kvstore::RegEnumKey{ref.path, index}, reply);
        if (status == ERROR_SUCCESS) {
            status = CopyName(reply.name, name, nameSize);
        }
        if (status == ERROR_SUCCESS && className != nullptr && classSize != nullptr &&
            *classSize > 0) {
            className[0] = '\0';
            *classSize = 0;
        }
        if (status == ERROR_SUCCESS && written != nullptr) {
            *written = FileTimeFromUnix(reply.written);
        }
        return status;
    }
    Session session(*this, ref);
    LSTATUS status = ERROR_SUCCESS;
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    int64_t id = 0;
    if ((status = Walk(session, ref, {}, id)) != ERROR_SUCCESS || id == 0) {
        return id == 0 && status == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : status;
    }
    Statement select(*db,
                     "SELECT name, written FROM keys WHERE parent = ?1 ORDER BY folded "
                     "LIMIT 1 OFFSET ?2");
    select.Bind(1, id).Bind(2, static_cast<int64_t>(index));
    const int rc = select.Step();
    if (rc == SQLITE_DONE) {
        return ERROR_NO_MORE_ITEMS;
    }
    if (rc != SQLITE_ROW) {
        return session.Fail(rc);
    }
    if ((status = CopyName(select.Text(0), name, nameSize)) != ERROR_SUCCESS) {
        return status;
    }
    if (className != nullptr && classSize != nullptr && *classSize > 0) {
        className[0] = '\0';  // keys have no class here
        *classSize = 0;
    }
    if (written != nullptr) {
        *written = FileTimeFromUnix(select.Int(1));
    }
    return ERROR_SUCCESS;
}

LSTATUS Registry::EnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD type,
                            LPBYTE data, LPDWORD dataSize) {
    KeyRef ref;
    if (const LSTATUS status = Resolve(key, ref); status != ERROR_SUCCESS) {
        return status;
    }
    if (name == nullptr || nameSize == nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((ref.access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (ref.brokered) {
        kvstore::RegReply reply;
        LSTATUS status = BrokeredRead(kvstore::RegEnumValue{ref.path, index}, reply);
        if (status == ERROR_SUCCESS) {
            status = CopyName(reply.name, name, nameSize);
        }
        if (status == ERROR_SUCCESS && type != nullptr) {
            *type = reply.type;
        }
        return status == ERROR_SUCCESS ? CopyData(reply.data, data, dataSize) : status;
    }
    Session session(*this, ref);
    LSTATUS status = ERROR_SUCCESS;
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    int64_t id = 0;
    if ((status = Walk(session, ref, {}, id)) != ERROR_SUCCESS || id == 0) {
        return id == 0 && status == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : status;
    }
    Statement select(*db,
                     "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id "
                     "LIMIT 1 OFFSET ?2");
    select.Bind(1, id).Bind(2, static_cast<int64_t>(index));
    const int rc = select.Step();
    if (rc == SQLITE_DONE) {
        return ERROR_NO_MORE_ITEMS;
    }
    if (rc != SQLITE_ROW) {
        return session.Fail(rc);
    }
    if ((status = CopyName(select.Text(0), name, nameSize)) != ERROR_SUCCESS) {
        return status;
    }
    if (type != nullptr) {
        *type = static_cast<DWORD>(select.Int(1));
    }
    return CopyData(select.Blob(2), data, dataSize);
}

LSTATUS Registry::Apply(HKEY base, const std::vector<RegistryEdit>& edits) {
    KeyRef ref;
    LSTATUS status = Resolve(base, ref);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::vector<std::vector<std::string>> paths(edits.size());
    for (size_t i = 0; i < edits.size(); ++i) {
        const RegistryEdit& edit = edits[i];
        if ((status = SplitPath(edit.path.c_str(), paths[i])) != ERROR_SUCCESS) {
            return status;
        }
        if (edit.name.size() > kMaxValueNameLength ||
            (edit.kind == RegistryEdit::Kind::kSetValue &&
             ((edit.type == REG_DWORD && edit.data.size() != sizeof(DWORD)) ||
              (edit.type == REG_QWORD && edit.data.size() != sizeof(uint64_t)))) ||
            (edit.kind == RegistryEdit::Kind::kDeleteTree && ref.root && paths[i].empty())) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    if ((ref.access & kWriteAccess) == 0 || (ref.machine && !MachineWritable())) {
        return ERROR_ACCESS_DENIED;
    }
    Session session(*this, ref);
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    WriteTransaction transaction(*db);
    if (transaction.BeginResult() != SQLITE_OK) {
        return session.Fail(transaction.BeginResult());
    }
    int rc = SQLITE_OK;
    // Keys found or made so far, by their folded path (forgotten after a deletion), and the
    // keys whose values changed (their time is set once, at the end).
    std::map<std::string, int64_t> found;
    std::set<int64_t> touched;
    std::optional<Statement> upsert;  // prepared once for all the values
    for (size_t i = 0; i < edits.size(); ++i) {
        const RegistryEdit& edit = edits[i];
        const bool create = edit.kind == RegistryEdit::Kind::kCreateKey ||
                            edit.kind == RegistryEdit::Kind::kSetValue;
        std::string path;
        for (const std::string& name : paths[i]) {
            path += FoldName(name) + "\\";
        }
        int64_t id = 0;
        const auto known = found.find(path);
        if (known != found.end()) {
            id = known->second;
        } else {
            if ((status = Walk(session, ref, paths[i], id, create)) != ERROR_SUCCESS) {
                return status;
            }
            if (id != 0) {
                found[path] = id;
            }
        }
        switch (edit.kind) {
            case RegistryEdit::Kind::kCreateKey:
                break;
            case RegistryEdit::Kind::kSetValue: {
                if (upsert) {
                    upsert->Reset();
                } else {
                    upsert.emplace(*db,
                                   "INSERT INTO vals(key, name, folded, type, data) "
                                   "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(key, folded) "
                                   "DO UPDATE SET type = excluded.type, data = excluded.data");
                }
                upsert->Bind(1, id).Bind(2, edit.name).Bind(3, FoldName(edit.name));
                upsert->Bind(4, static_cast<int64_t>(edit.type));
                upsert->BindBlob(5, edit.data.data(), edit.data.size());
                if ((rc = upsert->Step()) != SQLITE_DONE) {
                    return session.Fail(rc);
                }
                touched.insert(id);
                break;
            }
            case RegistryEdit::Kind::kDeleteValue: {
                if (id == 0) {
                    break;
                }
                Statement remove(*db, "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
                remove.Bind(1, id).Bind(2, FoldName(edit.name));
                if ((rc = remove.Step()) != SQLITE_DONE) {
                    return session.Fail(rc);
                }
                if (sqlite3_changes(db->Handle()) > 0) {
                    touched.insert(id);
                }
                break;
            }
            case RegistryEdit::Kind::kDeleteTree: {
                if (id == 0) {
                    break;
                }
                // Values go with their keys (ON DELETE CASCADE).
                Statement remove(*db,
                                 "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
                                 "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
                                 "DELETE FROM keys WHERE id IN tree");
                remove.Bind(1, id);
                if ((rc = remove.Step()) != SQLITE_DONE) {
                    return session.Fail(rc);
                }
                found.clear();
                break;
            }
        }
    }
    for (const int64_t id : touched) {
        if ((status = Touch(session, id)) != ERROR_SUCCESS) {
            return status;
        }
    }
    return (rc = transaction.Commit()) == SQLITE_OK ? ERROR_SUCCESS : session.Fail(rc);
}

LSTATUS Registry::ReadSubkeys(HKEY base, const std::string& path,
                              std::vector<RegistrySubkey>& out) {
    out.clear();
    KeyRef ref;
    std::vector<std::string> names;
    LSTATUS status = Resolve(base, ref);
    if (status == ERROR_SUCCESS) {
        status = SplitPath(path.c_str(), names);
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if ((ref.access & (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)) !=
        (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)) {
        return ERROR_ACCESS_DENIED;
    }
    Session session(*this, ref);
    SqliteDb* db = session.Open(status);
    if (db == nullptr) {
        return status;
    }
    int64_t id = 0;
    if ((status = Walk(session, ref, names, id)) != ERROR_SUCCESS || id == 0) {
        return status;
    }
    Statement select(
        *db,
        "SELECT keys.id, keys.name, vals.name, vals.type, vals.data, vals.id FROM keys "
        "LEFT JOIN vals ON vals.key = keys.id WHERE keys.parent = ?1 "
        "ORDER BY keys.folded, vals.id");
    select.Bind(1, id);
    int64_t current = 0;
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        if (out.empty() || select.Int(0) != current) {
            current = select.Int(0);
            out.push_back(RegistrySubkey{select.Text(1), {}});
        }
        if (select.Int(5) != 0) {  // a key without values has one row with NULLs
            out.back().values.push_back(
                RegistryValue{select.Text(2), static_cast<DWORD>(select.Int(3)), select.Blob(4)});
        }
    }
    if (rc != SQLITE_DONE) {
        out.clear();
        return session.Fail(rc);
    }
    return ERROR_SUCCESS;
}

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // lives past static destructors
    return *registry;
}

}  // namespace

}  // namespace kvwin32

using kvwin32::TheRegistry;

LSTATUS kvwin32::RegApplyEdits(HKEY base, const std::vector<RegistryEdit>& edits) {
    return TheRegistry().Apply(base, edits);
}

LSTATUS kvwin32::RegReadSubkeys(HKEY base, const std::string& path,
                                std::vector<RegistrySubkey>& subkeys) {
    return TheRegistry().ReadSubkeys(base, path, subkeys);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    (void)lpClass;               // keys have no class here
    (void)lpSecurityAttributes;  // access follows the platform root, not descriptors
    if (Reserved != 0 || lpSubKey == nullptr || phkResult == nullptr ||
        (dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return TheRegistry().Open(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    (void)ulOptions;
    return TheRegistry().Open(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER) {
        return ERROR_SUCCESS;
    }
    if (!kvwin32::LookupHandleAs<kvwin32::KeyObject>(hKey) || !kvwin32::ReleaseHandle(hKey)) {
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return TheRegistry().QueryValue(hKey, lpValueName, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (Reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return TheRegistry().SetValue(hKey, lpValueName, dwType, lpData, cbData);
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return TheRegistry().DeleteValue(hKey, lpValueName);
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    return TheRegistry().DeleteKey(hKey, lpSubKey);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime) {
    if (lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return TheRegistry().EnumKey(hKey, dwIndex, lpName, lpcchName, lpClass, lpcchClass,
                                 lpftLastWriteTime);
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return TheRegistry().EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData,
                                   lpcbData);
}
