// The system event log: RegisterEventSourceA, ReportEventA and DeregisterEventSource write
// to eventlog.db (SQLite) in the platform root and forward every entry to the journal with
// structured fields when the layer is built with libsystemd and a journal listens, to
// syslog otherwise. Each entry records the uid of its writer, and the store keeps the
// newest entries of each uid up to a bound ([EventLog] MaxEntries in platform.ini, default
// 10000), the oldest going first: one user's entries never push out root's or another
// user's. Every entry is on the disk when ReportEventA returns. A process that may not
// open the store (see StoresBrokered) writes and reads it through the platform root's
// service manager, which records the uid and pid of the connection, not what the writer
// claims. Another machine's log is read the same way through its manager, over the ssh
// connection of remote_manager.h.
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win32/advapi/eventlog_store.h"
#include "win32/advapi/remote_manager.h"
#include "win32/advapi/sqlite_db.h"
#include "win32/advapi/store_broker_client.h"
#include "win32/eventlog.h"
#include "win32/kernel/handles.h"
#include "win32/kernel/internal.h"

#if defined(KVETTO_HAVE_SYSTEMD)
#include <systemd/sd-journal.h>
#endif

namespace kvwin32 {

namespace {

constexpr int kDefaultMaxEntries = 10000;
// The longest string an entry takes, as on Windows.
constexpr size_t kMaxStringLength = 31839;
constexpr int64_t kSchemaVersion = 2;

class EventSource : public KernelObject {
  public:
    explicit EventSource(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }

  private:
    std::string name_;
};

// The number of entries of each writer, kept by triggers, so that an entry finds at once
// whether its writer is over its share.
#define WRITERS_SCHEMA                                                         \
    "CREATE TABLE writers(uid INTEGER PRIMARY KEY, entries INTEGER NOT NULL);" \
    "CREATE TRIGGER events_counted AFTER INSERT ON events BEGIN"               \
    " INSERT INTO writers(uid, entries) VALUES(new.uid, 1)"                    \
    " ON CONFLICT(uid) DO UPDATE SET entries = entries + 1; END;"              \
    "CREATE TRIGGER events_uncounted AFTER DELETE ON events BEGIN"             \
    " UPDATE writers SET entries = entries - 1 WHERE uid = old.uid; END;"

constexpr const char* kCreateSchema =
    "CREATE TABLE events("
    " record INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " pid INTEGER NOT NULL,"
    " strings BLOB NOT NULL,"
    " data BLOB NOT NULL,"
    " uid INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX events_by_uid ON events(uid, record);" WRITERS_SCHEMA "PRAGMA user_version=2;";

// A store of the first version: its entries were all written by processes that could
// open it, which are taken as the owner's (uid 0 stands for them).
constexpr const char* kUpgradeSchema =
    "ALTER TABLE events ADD COLUMN uid INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX events_by_uid ON events(uid, record);" WRITERS_SCHEMA
    "INSERT INTO writers(uid, entries) SELECT uid, count(*) FROM events GROUP BY uid;"
    "PRAGMA user_version=2;";

ProcessConnection MakeConnection(bool synchronousFull) {
    return ProcessConnection("eventlog.db", synchronousFull, kSchemaVersion, kCreateSchema,
                             kUpgradeSchema, "an event log");
}

// Strings are kept one after the other, each ended by a NUL.
std::string JoinStrings(const std::vector<std::string>& strings) {
    std::string joined;
    for (const std::string& s : strings) {
        joined += s;
        joined += '\0';
    }
    return joined;
}

std::vector<std::string> SplitStrings(std::string_view joined) {
    std::vector<std::string> strings;
    while (!joined.empty()) {
        const size_t nul = joined.find('\0');
        strings.emplace_back(joined.substr(0, nul));
        joined.remove_prefix(nul == std::string_view::npos ? joined.size() : nul + 1);
    }
    return strings;
}

std::string FormatCode(DWORD code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message = "error " + std::to_string(code) + ": " + text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
}

int SyslogPriority(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return LOG_ERR;
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_AUDIT_FAILURE:
            return LOG_WARNING;
        case EVENTLOG_AUDIT_SUCCESS:
            return LOG_NOTICE;
        default:
            return LOG_INFO;
    }
}

// The process's store, opened at the first entry.
class Store {
  public:
    DWORD Append(const std::string& source, WORD type, WORD category, DWORD eventId,
                 const std::vector<std::string>& strings, std::string_view data, uid_t uid,
                 pid_t pid) {
        std::lock_guard lock(mutex_);
        DWORD error = ERROR_SUCCESS;
        std::string message;
        if (connection_.Path() != openedPath_) {
            // Read with the store: a test or a tool may point the platform root elsewhere.
            openedPath_ = connection_.Path();
            maxEntries_ =
                std::max(1u, GetPrivateProfileIntA("EventLog", "MaxEntries", kDefaultMaxEntries,
                                                   PlatformIniPath().c_str()));
        }
        SqliteDb* db = connection_.Get(error, message);
        if (db == nullptr) {
            return error;
        }
        db_ = db;
        WriteTransaction transaction(*db_);
        if (transaction.BeginResult() != SQLITE_OK) {
            return Fail(transaction.BeginResult());
        }
        Statement insert(*db_,
                         "INSERT INTO events(time, source, type, category, event_id, pid, "
                         "strings, data, uid) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        const std::string joined = JoinStrings(strings);
        insert.Bind(1, static_cast<int64_t>(std::time(nullptr)))
            .Bind(2, source)
            .Bind(3, type)
            .Bind(4, category)
            .Bind(5, static_cast<int64_t>(eventId))
            .Bind(6, static_cast<int64_t>(pid))
            .BindBlob(7, joined.data(), joined.size())
            .BindBlob(8, data.data(), data.size())
            .Bind(9, static_cast<int64_t>(uid));
        if (const int rc = insert.Step(); rc != SQLITE_DONE) {
            return Fail(rc);
        }
        // The oldest entries of the same writer beyond the bound make room for the new one.
        Statement count(*db_, "SELECT entries FROM writers WHERE uid = ?1");
        count.Bind(1, static_cast<int64_t>(uid));
        if (const int rc = count.Step(); rc != SQLITE_ROW) {
            return Fail(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
        }
        if (const int64_t excess = count.Int(0) - maxEntries_; excess > 0) {
            Statement trim(*db_,
                           "DELETE FROM events WHERE record IN (SELECT record FROM events "
                           "WHERE uid = ?1 ORDER BY record LIMIT ?2)");
            trim.Bind(1, static_cast<int64_t>(uid)).Bind(2, excess);
            if (const int rc = trim.Step(); rc != SQLITE_DONE) {
                return Fail(rc);
            }
        }
        if (const int rc = transaction.Commit(); rc != SQLITE_OK) {
            return Fail(rc);
        }
        return ERROR_SUCCESS;
    }

  private:
    DWORD Fail(int rc) {
        const DWORD error = ErrorFromSqlite(rc);
        if (error == ERROR_BADDB) {
            connection_.Reset();  // looked at anew at the next entry
        }
        return error;
    }

    std::mutex mutex_;
    ProcessConnection connection_ = MakeConnection(true);
    SqliteDb* db_ = nullptr;  // the connection of the current entry
    std::string openedPath_;
    int64_t maxEntries_ = kDefaultMaxEntries;
};

Store& TheStore() {
    static Store* store = new Store;  // lives until the process ends, past static destructors
    return *store;
}

}  // namespace

std::string EventLogPath() {
    return PlatformRoot() + "/eventlog.db";
}

std::string EventTypeName(WORD eventType) {
    switch (eventType) {
        case EVENTLOG_SUCCESS:
            return "Success";
        case EVENTLOG_ERROR_TYPE:
            return "Error";
        case EVENTLOG_WARNING_TYPE:
            return "Warning";
        case EVENTLOG_INFORMATION_TYPE:
            return "Information";
        case EVENTLOG_AUDIT_SUCCESS:
            return "Audit Success";
        case EVENTLOG_AUDIT_FAILURE:
            return "Audit Failure";
        default:
            return std::to_string(eventType);
    }
}

namespace {

// The source whose entries name a service in their data: the service manager's.
constexpr std::string_view kServiceManagerSource = "Service Control Manager";

// One entry to the journal: the message, its priority, the source as SYSLOG_IDENTIFIER,
// the event id and type, and the service it concerns (journalctl KVETTO_SERVICE=name).
// Syslog when there is no journal.
void Forward(const std::string& source, WORD type, DWORD eventId, const std::string& text,
             std::string_view data) {
#if defined(KVETTO_HAVE_SYSTEMD)
    std::vector<std::string> fields = {
        "MESSAGE=" + text,
        "PRIORITY=" + std::to_string(SyslogPriority(type)),
        "SYSLOG_FACILITY=" + std::to_string(LOG_USER >> 3),
        "SYSLOG_IDENTIFIER=" + source,
        "KVETTO_EVENT_SOURCE=" + source,
        "KVETTO_EVENT_ID=" + std::to_string(eventId),
        "KVETTO_EVENT_TYPE=" + EventTypeName(type),
    };
    if (source == kServiceManagerSource && !data.empty() &&
        data.find('\0') == std::string_view::npos) {
        fields.push_back("KVETTO_SERVICE=" + std::string(data));
    }
    std::vector<iovec> vector;
    for (std::string& field : fields) {
        vector.push_back(iovec{field.data(), field.size()});
    }
    if (sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0) {
        return;
    }
#else
    (void)eventId;
    (void)data;
#endif
    ::syslog(LOG_USER | SyslogPriority(type), "%s: %s", source.c_str(), text.c_str());
}

}  // namespace

DWORD WriteEvent(const std::string& source, WORD type, WORD category, DWORD eventId,
                 const std::vector<std::string>& strings, std::string_view data) {
    std::string text;
    for (const std::string& s : strings) {
        text += text.empty() ? "" : " ";
        text += s;
    }
    Forward(source, type, eventId, text, data);
    if (StoresBrokered()) {
        DWORD error = ERROR_SUCCESS;
        const auto reply = CallStoreBroker(
            kvstore::EventReport{source, type, category, eventId, strings, std::string(data)},
            error);
        return reply ? reply->nums[0] : error;
    }
    return TheStore().Append(source, type, category, eventId, strings, data, ::geteuid(),
                             ::getpid());
}

DWORD AppendEventAs(uid_t uid, pid_t pid, const std::string& source, WORD type, WORD category,
                    DWORD eventId, const std::vector<std::string>& strings, std::string_view data) {
    if (source.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    for (const std::string& s : strings) {
        if (s.size() > kMaxStringLength) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    return TheStore().Append(source, type, category, eventId, strings, data, uid, pid);
}

namespace {

using BrokerCall =
    std::function<std::optional<kvscm::Message>(const kvstore::StoreRequest&, DWORD&)>;

// Reads the log through a manager's store broker (`call` reaches it), one reply at a time,
// newest first. `where` names the log in messages.
DWORD ReadBrokered(const EventLogQuery& query, const BrokerCall& call, const std::string& where,
                   std::vector<EventLogRecord>& records, std::string& error) {
    kvstore::EventRead request{query.afterRecord, query.beforeRecord, query.source,
                               static_cast<uint32_t>(std::min<size_t>(query.last, UINT32_MAX))};
    for (;;) {
        DWORD code = ERROR_SUCCESS;
        const auto message = call(request, code);
        const auto reply = message ? kvstore::DecodeEventReadReply(*message) : std::nullopt;
        if (message && !reply) {
            code = ERROR_INVALID_DATA;
        }
        if (reply && reply->error != ERROR_SUCCESS) {
            code = reply->error;
        }
        if (code != ERROR_SUCCESS) {
            error = "the event log of " + where +
                    " cannot be read through its service manager: " + FormatCode(code);
            records.clear();
            return code;
        }
        for (const auto& record : reply->records) {
            records.push_back(record);
        }
        if (!reply->more || reply->records.empty() ||
            (request.last != 0 && records.size() >= request.last)) {
            break;
        }
        request.beforeRecord = reply->records.back().recordNumber;
        if (request.last != 0) {
            request.last -= static_cast<uint32_t>(reply->records.size());
        }
    }
    std::reverse(records.begin(), records.end());
    return ERROR_SUCCESS;
}

// The connection of this thread's latest read of another machine's log. Following a log
// asks every few moments: one login serves them all. The manager over there closes a
// connection that stays idle, and a connection made before a fork belongs to the parent.
struct KeptLink {
    std::unique_ptr<RemoteLink> link;
    pid_t pid = 0;
};

KeptLink& ThisThreadsLink() {
    thread_local KeptLink kept;
    return kept;
}

// One request to the store broker of `host`'s manager over ssh: the kept connection when
// it is that host's, else a new one. A kept connection that was closed in the meantime is
// made again once; reads repeat nothing when asked twice.
std::optional<kvscm::Message> CallRemoteBroker(const std::string& host,
                                               const kvstore::StoreRequest& request, DWORD& error) {
    const kvscm::Message message = kvstore::EncodeRequest(request);
    if (kvstore::EncodedSize(message) > kvscm::kHeaderSize + kvscm::kMaxPayload) {
        error = ERROR_NOT_ENOUGH_QUOTA;  // too large for one request
        return std::nullopt;
    }
    KeptLink& kept = ThisThreadsLink();
    for (;;) {
        const bool fresh = !kept.link || kept.pid != ::getpid() || kept.link->Host() != host;
        if (fresh) {
            if (kept.link && kept.pid != ::getpid()) {
                (void)kept.link.release();  // the parent's ssh: never ended from here
            }
            kept.link.reset();
            kept.link = ConnectRemoteManager(host, error);
            if (!kept.link) {
                return std::nullopt;
            }
            kept.pid = ::getpid();
        }
        if (kvscm::WriteFrame(kept.link->Fd(), message)) {
            if (const auto payload = kvscm::ReadFrame(kept.link->Fd())) {
                auto reply = kvscm::DecodePayload(*payload);
                if (reply && reply->op == kvscm::Op::kReply && !reply->nums.empty()) {
                    return reply;
                }
                kept.link.reset();
                error = ERROR_INVALID_DATA;
                return std::nullopt;
            }
        }
        if (fresh) {
            kept.link->ReportLost();
            kept.link.reset();
            error = RPC_S_SERVER_UNAVAILABLE;
            return std::nullopt;
        }
        kept.link.reset();
    }
}

DWORD ReadRemote(const EventLogQuery& query, const std::string& host,
                 std::vector<EventLogRecord>& records, std::string& error) {
    bool unreached = false;
    const DWORD code = ReadBrokered(
        query,
        [&](const kvstore::StoreRequest& request, DWORD& failure) {
            auto reply = CallRemoteBroker(host, request, failure);
            unreached = !reply;
            return reply;
        },
        "\\\\" + host, records, error);
    // Why the connection failed is ssh's to say; a refusal of the broker is its own.
    if (unreached && !LastRemoteManagerDiagnostic().empty()) {
        error += " (" + LastRemoteManagerDiagnostic() + ")";
    }
    return code;
}

}  // namespace

void CloseRemoteEventLog() {
    KeptLink& kept = ThisThreadsLink();
    if (kept.link && kept.pid != ::getpid()) {
        (void)kept.link.release();  // the parent's ssh: never ended from here
    }
    kept.link.reset();
}

DWORD ReadEventLog(const EventLogQuery& query, std::vector<EventLogRecord>& records,
                   std::string& error) {
    records.clear();
    bool local = true;
    std::string host;
    if (ParseMachineName(query.machine.c_str(), local, host) != ERROR_SUCCESS) {
        error = "'" + query.machine + "' is not the name of a machine";
        return ERROR_INVALID_NAME;
    }
    if (!local) {
        return ReadRemote(query, host, records, error);
    }
    if (StoresBrokered()) {
        return ReadBrokered(query, CallStoreBroker, PlatformRoot(), records, error);
    }
    struct stat st {};
    if (::stat(EventLogPath().c_str(), &st) != 0) {
        return ERROR_SUCCESS;  // nothing was ever logged
    }
    ProcessConnection connection = MakeConnection(false);
    DWORD code = ERROR_SUCCESS;
    SqliteDb* db = connection.Get(code, error);
    if (db == nullptr) {
        return code;
    }
    Statement select(*db,
                     "SELECT record, time, source, type, category, event_id, pid, strings, data, "
                     "uid FROM events WHERE record > ?1 AND (?4 = 0 OR record < ?4) AND "
                     "(?2 = '' OR source = ?2 COLLATE NOCASE) ORDER BY record DESC LIMIT ?3");
    select.Bind(1, query.afterRecord)
        .Bind(2, query.source)
        .Bind(3, query.last == 0 ? int64_t{-1} : static_cast<int64_t>(query.last))
        .Bind(4, query.beforeRecord);
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        EventLogRecord record;
        record.recordNumber = select.Int(0);
        record.timeWritten = select.Int(1);
        record.source = select.Text(2);
        record.eventType = static_cast<WORD>(select.Int(3));
        record.category = static_cast<WORD>(select.Int(4));
        record.eventId = static_cast<DWORD>(select.Int(5));
        record.processId = static_cast<DWORD>(select.Int(6));
        record.strings = SplitStrings(select.Blob(7));
        record.data = select.Blob(8);
        record.userId = static_cast<DWORD>(select.Int(9));
        records.push_back(std::move(record));
    }
    if (rc != SQLITE_DONE) {
        error = db->Path() + ": " + db->LastMessage();
        records.clear();
        return ErrorFromSqlite(rc);
    }
    std::reverse(records.begin(), records.end());
    return ERROR_SUCCESS;
}

}  // namespace kvwin32

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
    if (lpUNCServerName != nullptr && *lpUNCServerName != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED);  // only the local machine's log exists here
        return nullptr;
    }
    if (lpSourceName == nullptr || *lpSourceName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return kvwin32::RegisterHandle(std::make_shared<kvwin32::EventSource>(lpSourceName));
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
    if (!kvwin32::LookupHandleAs<kvwin32::EventSource>(hEventLog) ||
        !kvwin32::ReleaseHandle(hEventLog)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                         PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings,
                         LPVOID lpRawData) {
    (void)lpUserSid;  // the account of an entry is not recorded here
    const auto source = kvwin32::LookupHandleAs<kvwin32::EventSource>(hEventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((wNumStrings > 0 && lpStrings == nullptr) || (dwDataSize > 0 && lpRawData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> strings;
    for (WORD i = 0; i < wNumStrings; ++i) {
        const char* s = lpStrings[i] != nullptr ? lpStrings[i] : "";
        const std::string_view text(s);
        if (text.size() > kvwin32::kMaxStringLength) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        strings.emplace_back(text);
    }
    const DWORD error = kvwin32::WriteEvent(
        source->Name(), wType, wCategory, dwEventID, strings,
        std::string_view(static_cast<const char*>(lpRawData), lpRawData ? dwDataSize : 0));
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
