// The system event log: RegisterEventSourceA, ReportEventA and DeregisterEventSource write
// to eventlog.db (SQLite) in the platform root. The process that stores an entry forwards
// it to the journal with structured fields when the layer is built with libsystemd and a
// journal listens, to syslog otherwise: the service manager for everyone who writes through
// it, so every stored entry is forwarded once. Each entry records the uid of its writer and
// the share that pays for it; the store bounds each share (entries for all, bytes for every
// share but root's), the oldest of the same share going first, so one user's entries never
// push out root's or another user's, and keeps a reserve of free space for root's writes.
// Every entry is on the disk when ReportEventA returns. A process that may not open the
// store (see StoresBrokered) writes and reads it through the platform root's service
// manager, which records the uid and pid of the connection, not what the writer claims.
// Another machine's log is read the same way through its manager, over the ssh connection
// of remote_manager.h.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win32/advapi/eventlog_store.h"
#include "win32/advapi/manager_connection.h"
#include "win32/advapi/remote_manager.h"
#include "win32/advapi/sqlite_db.h"
#include "win32/advapi/store_broker_client.h"
#include "win32/eventlog.h"
#include "win32/kernel/handles.h"
#include "win32/kernel/internal.h"
#include "win32/kernel/unix_socket.h"

#if defined(KVETTO_HAVE_SYSTEMD)
// Without it every entry would carry CODE_FILE, CODE_LINE and CODE_FUNC of this file, the
// build tree's path among them: an entry names its source and event id instead.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#endif

namespace kvwin32 {

namespace {

constexpr int kDefaultMaxEntries = 10000;
// What one non-root uid may keep, in bytes, unless platform.ini says otherwise: at most
// this, and at most a sixteenth of the file system that holds the store.
constexpr uint64_t kDefaultShareBytes = 16ull << 20;
constexpr uint64_t kMinShareBytes = 1ull << 20;
// Free space that only the privileged writers may use: at most this, at most an eighth of
// the file system.
constexpr uint64_t kDefaultReserveBytes = 32ull << 20;
// What a row costs beyond its text: the fixed columns, the row's and the indexes' headers.
constexpr int64_t kRowOverhead = 64;
constexpr int64_t kSchemaVersion = 3;

class EventSource : public KernelObject {
  public:
    explicit EventSource(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }

  private:
    std::string name_;
};

// `share` is the uid whose share holds the entry: its writer's, or, for an entry the
// service manager writes because of a user (a host's state changes, complaints about a
// peer), that user's. `size` is what the entry costs that share; `pieces` how many strings
// it holds. The entries and bytes of each share are kept by triggers, so that an entry
// finds at once whether its share is full.
#define SHARES_SCHEMA                                                                       \
    "CREATE TABLE shares(uid INTEGER PRIMARY KEY, entries INTEGER NOT NULL,"                \
    " bytes INTEGER NOT NULL);"                                                             \
    "CREATE TRIGGER events_counted AFTER INSERT ON events BEGIN"                            \
    " INSERT INTO shares(uid, entries, bytes) VALUES(new.share, 1, new.size)"               \
    " ON CONFLICT(uid) DO UPDATE SET entries = entries + 1, bytes = bytes + new.size; END;" \
    "CREATE TRIGGER events_uncounted AFTER DELETE ON events BEGIN"                          \
    " UPDATE shares SET entries = entries - 1, bytes = bytes - old.size"                    \
    " WHERE uid = old.share; END;"                                                          \
    "CREATE INDEX events_by_share ON events(share, record);"                                \
    "CREATE INDEX events_by_source ON events(source COLLATE NOCASE, record);"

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
    " uid INTEGER NOT NULL DEFAULT 0,"
    " share INTEGER NOT NULL DEFAULT 0,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " pieces INTEGER NOT NULL DEFAULT 0);" SHARES_SCHEMA "PRAGMA user_version=3;";

// A store of the first version: its entries were all written by processes that could
// open it, which are taken as the owner's (uid 0 stands for them).
constexpr const char* kUpgradeFrom1 =
    "ALTER TABLE events ADD COLUMN uid INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX events_by_uid ON events(uid, record);"
    "CREATE TABLE writers(uid INTEGER PRIMARY KEY, entries INTEGER NOT NULL);"
    "PRAGMA user_version=2;";
// The second version counted entries per writer: each entry is now charged to its writer's
// share by its size. How many strings an older entry holds is not known (0): a read counts
// them when it has the entry.
constexpr const char* kUpgradeFrom2 =
    "DROP TRIGGER IF EXISTS events_counted;"
    "DROP TRIGGER IF EXISTS events_uncounted;"
    "DROP TABLE writers;"
    "DROP INDEX IF EXISTS events_by_uid;"
    "ALTER TABLE events ADD COLUMN share INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE events ADD COLUMN size INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE events ADD COLUMN pieces INTEGER NOT NULL DEFAULT 0;"
    "UPDATE events SET share = uid,"
    " size = length(source) + length(strings) + length(data) + 64;" SHARES_SCHEMA
    "INSERT INTO shares(uid, entries, bytes) SELECT share, count(*), sum(size) FROM events"
    " GROUP BY share;"
    "PRAGMA user_version=3;";
constexpr const char* kUpgrades[] = {kUpgradeFrom1, kUpgradeFrom2};

ProcessConnection MakeConnection(bool synchronousFull) {
    return ProcessConnection("eventlog.db", synchronousFull, kSchemaVersion, kCreateSchema,
                             kUpgrades, "an event log");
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

#if defined(KVETTO_HAVE_SYSTEMD)
// Where sd_journal_sendv sends its entries.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// Whether a journal takes entries now. sd_journal_sendv cannot say: where its socket is
// missing it does nothing and reports success (so as to be harmless where no journal runs),
// and the entry would reach neither the journal nor syslog. A datagram socket connects only
// to a name that a live socket is bound to: ENOENT without one, ECONNREFUSED for the name a
// journal that ended left behind.
bool JournalListens() {
    const int fd = ConnectUnix(kJournalSocket, SOCK_DGRAM);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}
#endif

// One stored entry to the journal, by the process that stored it, and so exactly once:
// the message and the source with their control characters escaped, the writer's uid
// before a non-root writer's text, its priority, the source as SYSLOG_IDENTIFIER, the event
// id and type, the writer's uid (KVETTO_UID) and the service it concerns
// (journalctl KVETTO_SERVICE=name). Syslog when no journal listens or it refuses the entry.
void Forward(const std::string& source, WORD type, DWORD eventId,
             const std::vector<std::string>& strings, std::string_view data, uid_t uid) {
    std::string text = uid != 0 ? "(uid " + std::to_string(uid) + ") " : "";
    for (size_t i = 0; i < strings.size(); ++i) {
        text += (i == 0 ? "" : " ") + EscapeControlCharacters(strings[i]);
    }
    const std::string shownSource = EscapeControlCharacters(source);
#if defined(KVETTO_HAVE_SYSTEMD)
    std::vector<std::string> fields = {
        "MESSAGE=" + text,
        "PRIORITY=" + std::to_string(SyslogPriority(type)),
        "SYSLOG_FACILITY=" + std::to_string(LOG_USER >> 3),
        "SYSLOG_IDENTIFIER=" + shownSource,
        "KVETTO_EVENT_SOURCE=" + shownSource,
        "KVETTO_EVENT_ID=" + std::to_string(eventId),
        "KVETTO_EVENT_TYPE=" + EventTypeName(type),
        "KVETTO_UID=" + std::to_string(uid),
    };
    if (const std::string_view service = ManagerEntryService(source, data); !service.empty()) {
        fields.push_back("KVETTO_SERVICE=" + EscapeControlCharacters(service));
    }
    std::vector<iovec> vector;
    for (std::string& field : fields) {
        vector.push_back(iovec{field.data(), field.size()});
    }
    if (JournalListens() && sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0) {
        return;
    }
#else
    (void)eventId;
    (void)data;
#endif
    ::syslog(LOG_USER | SyslogPriority(type), "%s: %s", shownSource.c_str(), text.c_str());
}

uint64_t SettingBytes(const char* key, uint64_t fallback) {
    char text[32] = {};
    GetPrivateProfileStringA("EventLog", key, "", text, sizeof text, PlatformIniPath().c_str());
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return text[0] != '\0' && *end == '\0' ? value : fallback;
}

// The process's store, opened at the first entry.
class Store {
  public:
    DWORD Append(const std::string& source, WORD type, WORD category, DWORD eventId,
                 const std::vector<std::string>& strings, std::string_view data, uid_t uid,
                 pid_t pid, uid_t share) {
        std::lock_guard lock(mutex_);
        DWORD error = ERROR_SUCCESS;
        std::string message;
        if (connection_.Path() != openedPath_) {
            // Read with the store: a test or a tool may point the platform root elsewhere.
            openedPath_ = connection_.Path();
            ReadSettings();
        }
        const std::string joined = JoinStrings(strings);
        const int64_t size =
            static_cast<int64_t>(source.size() + joined.size() + data.size()) + kRowOverhead;
        const bool privileged = share == 0 || share == owner_;
        if (!privileged && !RoomBeyondReserve(static_cast<uint64_t>(size))) {
            return ERROR_DISK_FULL;  // what is left belongs to root's writes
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
                         "strings, data, uid, share, size, pieces) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        insert.Bind(1, static_cast<int64_t>(std::time(nullptr)))
            .Bind(2, source)
            .Bind(3, type)
            .Bind(4, category)
            .Bind(5, static_cast<int64_t>(eventId))
            .Bind(6, static_cast<int64_t>(pid))
            .BindBlob(7, joined.data(), joined.size())
            .BindBlob(8, data.data(), data.size())
            .Bind(9, static_cast<int64_t>(uid))
            .Bind(10, static_cast<int64_t>(share))
            .Bind(11, size)
            .Bind(12, static_cast<int64_t>(strings.size()));
        if (const int rc = insert.Step(); rc != SQLITE_DONE) {
            return Fail(rc);
        }
        if (const int rc = Trim(share, privileged); rc != SQLITE_DONE) {
            return Fail(rc);
        }
        if (const int rc = transaction.Commit(); rc != SQLITE_OK) {
            return Fail(rc);
        }
        Forward(source, type, eventId, strings, data, uid);
        return ERROR_SUCCESS;
    }

  private:
    void ReadSettings() {
        maxEntries_ =
            std::max(1u, GetPrivateProfileIntA("EventLog", "MaxEntries", kDefaultMaxEntries,
                                               PlatformIniPath().c_str()));
        const std::string root = PlatformRoot();
        struct stat st {};
        owner_ = ::stat(root.c_str(), &st) == 0 ? st.st_uid : 0;
        struct statvfs fs {};
        const uint64_t disk = ::statvfs(root.c_str(), &fs) == 0
                                  ? static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize
                                  : 0;
        const uint64_t share =
            disk > 0 ? std::min(kDefaultShareBytes, disk / 16) : kDefaultShareBytes;
        shareBytes_ = std::max(kMinShareBytes, SettingBytes("MaxBytesPerUser", share));
        const uint64_t reserve =
            disk > 0 ? std::min(kDefaultReserveBytes, disk / 8) : kDefaultReserveBytes;
        reserveBytes_ = SettingBytes("ReserveBytes", reserve);
    }

    // Whether the file system keeps the reserve free after an entry of `size` bytes.
    bool RoomBeyondReserve(uint64_t size) const {
        struct statvfs fs {};
        if (::statvfs(PlatformRoot().c_str(), &fs) != 0) {
            return true;  // the store's own write reports a real failure
        }
        const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        return free >= reserveBytes_ && free - reserveBytes_ >= size;
    }

    // The oldest entries of `share` beyond its bounds make room for the new one: the count
    // for every share, the bytes for a non-privileged one. Only that share's entries go.
    int Trim(uid_t share, bool privileged) {
        Statement totals(*db_, "SELECT entries, bytes FROM shares WHERE uid = ?1");
        totals.Bind(1, static_cast<int64_t>(share));
        if (const int rc = totals.Step(); rc != SQLITE_ROW) {
            return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
        }
        int64_t entries = totals.Int(0) - maxEntries_;
        int64_t bytes = privileged ? 0 : totals.Int(1) - static_cast<int64_t>(shareBytes_);
        if (entries <= 0 && bytes <= 0) {
            return SQLITE_DONE;
        }
        // Walks the share's index from its oldest entry; the newest (just written) is never
        // reached, since one entry alone fits every bound.
        Statement oldest(*db_, "SELECT record, size FROM events WHERE share = ?1 ORDER BY record");
        oldest.Bind(1, static_cast<int64_t>(share));
        int64_t last = 0;
        int rc;
        while ((entries > 0 || bytes > 0) && (rc = oldest.Step()) == SQLITE_ROW) {
            last = oldest.Int(0);
            --entries;
            bytes -= oldest.Int(1);
        }
        if (last == 0) {
            return SQLITE_DONE;
        }
        Statement trim(*db_, "DELETE FROM events WHERE share = ?1 AND record <= ?2");
        trim.Bind(1, static_cast<int64_t>(share)).Bind(2, last);
        return trim.Step();
    }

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
    uint64_t shareBytes_ = kDefaultShareBytes;
    uint64_t reserveBytes_ = kDefaultReserveBytes;
    uid_t owner_ = 0;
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

std::string EscapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escapeByte = [&](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        switch (b) {
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (b < 0x20 || b == 0x7F) {
            escapeByte(b);
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            continue;
        }
        // A whole UTF-8 sequence passes, unless it is one of the C1 controls (U+0080 to
        // U+009F); of other bytes above 0x7F (8-bit text) only those that are C1 controls
        // themselves are escaped.
        const size_t length = b >= 0xF0 && b <= 0xF4   ? 4
                              : b >= 0xE0 && b <= 0xEF ? 3
                              : b >= 0xC2 && b <= 0xDF ? 2
                                                       : 0;
        bool sequence = length > 0 && i + length <= text.size();
        for (size_t k = 1; sequence && k < length; ++k) {
            sequence = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (sequence) {
            if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                escapeByte(b);
                escapeByte(static_cast<unsigned char>(text[i + 1]));
            } else {
                out.append(text.substr(i, length));
            }
            i += length - 1;
        } else if (b < 0xA0) {
            escapeByte(b);
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

bool EventEntryAllowed(const std::string& source, const std::vector<std::string>& strings,
                       size_t dataBytes) {
    size_t textBytes = 0;
    for (const std::string& s : strings) {
        if (s.size() > kMaxEventStringLength) {
            return false;
        }
        textBytes += s.size();
    }
    return kvstore::EventEntryFits(
        kvstore::EventEntryFootprint(source.size(), strings.size(), textBytes, dataBytes));
}

DWORD WriteEvent(const std::string& source, WORD type, WORD category, DWORD eventId,
                 const std::vector<std::string>& strings, std::string_view data) {
    if (StoresBrokered()) {
        DWORD error = ERROR_SUCCESS;
        const auto reply = CallStoreBroker(
            kvstore::EventReport{source, type, category, eventId, strings, std::string(data)},
            error);
        const auto refusal = reply ? kvscm::ReplyError(*reply) : std::nullopt;
        return reply ? refusal.value_or(ERROR_INVALID_DATA) : error;
    }
    return TheStore().Append(source, type, category, eventId, strings, data, ::geteuid(),
                             ::getpid(), ::geteuid());
}

DWORD AppendEventAs(uid_t uid, pid_t pid, uid_t share, const std::string& source, WORD type,
                    WORD category, DWORD eventId, const std::vector<std::string>& strings,
                    std::string_view data) {
    if (source.empty() || !EventEntryAllowed(source, strings, data.size())) {
        return ERROR_INVALID_PARAMETER;
    }
    return TheStore().Append(source, type, category, eventId, strings, data, uid, pid, share);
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
        const auto reply =
            message ? kvscm::UnpackReply<kvstore::EventReadReply>(*message) : std::nullopt;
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
        for (auto& record : reply->records) {
            records.push_back(std::move(record));
        }
        // `request.last` counts what is still wanted.
        if (!reply->more || reply->records.empty() ||
            (request.last != 0 && reply->records.size() >= request.last)) {
            break;
        }
        request.beforeRecord = records.back().recordNumber;
        if (request.last != 0) {
            request.last -= static_cast<uint32_t>(reply->records.size());
        }
    }
    std::reverse(records.begin(), records.end());
    return ERROR_SUCCESS;
}

// The connection of this thread's latest read of another machine's log. Following a log
// asks every few moments: one login serves them all, until a read of another host.
class RemoteBrokerLink : public ConnectionSource {
  public:
    explicit RemoteBrokerLink(std::string host) : host_(std::move(host)) {}
    std::unique_ptr<ManagerConnection> Take(bool fresh, bool& kept, DWORD& error) override {
        auto& link = Kept();
        kept = !fresh && link && link->Mine() && link->Where() == host_;
        if (kept) {
            return std::move(link);
        }
        link.reset();
        auto made = ConnectRemoteManager(host_, error);
        return made ? std::make_unique<ManagerConnection>(std::move(made)) : nullptr;
    }
    void Give(std::unique_ptr<ManagerConnection> connection) override {
        Kept() = std::move(connection);
    }
    static std::unique_ptr<ManagerConnection>& Kept() {
        thread_local std::unique_ptr<ManagerConnection> link;
        return link;
    }

  private:
    std::string host_;
};

// One request to the store broker of `host`'s manager over ssh.
std::optional<kvscm::Message> CallRemoteBroker(const std::string& host,
                                               const kvstore::StoreRequest& request, DWORD& error) {
    RemoteBrokerLink link(host);
    kvscm::Message reply;
    error =
        CallManager(link, kvstore::EncodeRequest(request), kvstore::IsRepeatable(request), reply);
    if (error == ERROR_INVALID_PARAMETER) {
        error = ERROR_NOT_ENOUGH_QUOTA;  // too large for one request
    }
    if (error != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return reply;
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
    RemoteBrokerLink::Kept().reset();  // a link made before a fork is left to the parent
}

namespace {

// One page of the local store, newest first: see ReadEventLogPage. The rows are walked by
// record number (the table's key, or the source's index), so a page costs what it returns
// plus the entries it skips, never the whole store. An entry is loaded only once it is
// known to fit: its lengths come first.
DWORD ReadLocalPage(const EventLogQuery& query, const EventPageBudget& budget,
                    std::vector<EventLogRecord>& records, bool& more, std::string& error) {
    records.clear();
    more = false;
    struct stat st {};
    if (::stat(EventLogPath().c_str(), &st) != 0) {
        return ERROR_SUCCESS;  // nothing was ever logged
    }
    // One connection per reading thread (the manager serves each client on a thread of its
    // own), kept for its next page: opening the store costs more than a page.
    thread_local ProcessConnection connection = MakeConnection(false);
    DWORD code = ERROR_SUCCESS;
    SqliteDb* db = connection.Get(code, error);
    if (db == nullptr) {
        return code;
    }
    const std::string sql =
        std::string(
            "SELECT record, length(source), length(strings), pieces, length(data) "
            "FROM events WHERE record > ?1 AND record < ?2") +
        (query.source.empty() ? "" : " AND source = ?4 COLLATE NOCASE") +
        " ORDER BY record DESC LIMIT ?3";
    Statement sizes(*db, sql.c_str());
    sizes.Bind(1, query.afterRecord)
        .Bind(2, query.beforeRecord > 0 ? query.beforeRecord : INT64_MAX)
        // One more than asked, to tell whether more remain.
        .Bind(3, query.last == 0 ? int64_t{-1} : static_cast<int64_t>(query.last) + 1);
    if (!query.source.empty()) {
        sizes.Bind(4, query.source);
    }
    Statement entry(*db,
                    "SELECT time, source, type, category, event_id, pid, strings, data, uid "
                    "FROM events WHERE record = ?1");
    size_t bytes = 0;
    size_t strings = 0;
    int rc;
    while ((rc = sizes.Step()) == SQLITE_ROW) {
        if (query.last != 0 && records.size() == query.last) {
            more = true;
            break;
        }
        const auto footprint = kvstore::EventEntryFootprint(
            static_cast<size_t>(sizes.Int(1)), static_cast<size_t>(sizes.Int(3)),
            static_cast<size_t>(sizes.Int(2)), static_cast<size_t>(sizes.Int(4)));
        if (!records.empty() && (bytes + footprint.bytes > budget.bytes ||
                                 strings + footprint.strings > budget.strings)) {
            more = true;
            break;
        }
        entry.Reset();
        entry.Bind(1, sizes.Int(0));
        if ((rc = entry.Step()) != SQLITE_ROW) {
            break;
        }
        EventLogRecord record;
        record.recordNumber = sizes.Int(0);
        record.timeWritten = entry.Int(0);
        record.source = entry.Text(1);
        record.eventType = static_cast<WORD>(entry.Int(2));
        record.category = static_cast<WORD>(entry.Int(3));
        record.eventId = static_cast<DWORD>(entry.Int(4));
        record.processId = static_cast<DWORD>(entry.Int(5));
        record.strings = SplitStrings(entry.Blob(6));
        record.data = entry.Blob(7);
        record.userId = static_cast<DWORD>(entry.Int(8));
        // An entry of an older store does not know its number of strings: counted now.
        bytes += footprint.bytes;
        strings += footprint.strings + (sizes.Int(3) == 0 ? record.strings.size() : 0);
        records.push_back(std::move(record));
        rc = SQLITE_DONE;
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        error = db->Path() + ": " + db->LastMessage();
        records.clear();
        return ErrorFromSqlite(rc);
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadEventLogPage(const EventLogQuery& query, const EventPageBudget& budget,
                       std::vector<EventLogRecord>& newestFirst, bool& more, std::string& error) {
    return ReadLocalPage(query, budget, newestFirst, more, error);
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
    bool more = false;
    const DWORD code =
        ReadLocalPage(query, EventPageBudget{SIZE_MAX, SIZE_MAX}, records, more, error);
    std::reverse(records.begin(), records.end());
    return code;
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
        if (text.size() > kvwin32::kMaxEventStringLength) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        strings.emplace_back(text);
    }
    // Refused at the call, as Windows refuses an entry that exceeds its record.
    if (!kvwin32::EventEntryAllowed(source->Name(), strings, lpRawData ? dwDataSize : 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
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
