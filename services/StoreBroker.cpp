/*
 * Turns one encoded store request into one packed reply: ServeStoreRequest decodes the payload and
 * picks a handler by the request's type. The four registry handlers open the named key afresh
 * through ReadKey and fill a RegReply, with value data fetched by ReadData; no open key outlives
 * its request. Event reports pass the per-uid quota before they are appended, and event reads
 * return one page with a flag that tells the caller to ask on. The quota is the one state kept
 * here between requests, and its mutex guards it.
 */
#include "services/StoreBroker.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

#include "win32/advapi/store_broker_protocol.h"
#include "win32/kernel/file_time.h"
#include "win32/eventlog.h"
#include "win32/win32.h"

namespace kvscm {

namespace {

using kvstore::RegReply;

// Entries one unprivileged uid may write: a burst, then a steady rate. Beyond it a write
// is refused with ERROR_NOT_ENOUGH_QUOTA (the writer learns it; nothing is dropped
// silently).
constexpr double kEntryBurst = 200;
constexpr double kEntriesPerSecond = 100;
// The most entries one reply of a read holds.
constexpr uint32_t kReadBatch = 1000;

// A token bucket for each uid: a write costs one token, and time gives tokens back up to the
// burst. A uid seen for the first time starts with a full bucket, and uid 0 has none.
class EntryQuota {
  public:
    bool Take(uid_t uid) {
        if (uid == 0) {
            return true;
        }
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        auto [it, added] = buckets_.try_emplace(uid, Bucket{kEntryBurst, now});
        Bucket& bucket = it->second;
        if (!added) {
            // Tokens come back by elapsed time, so no timer is needed: an empty bucket holds 50
            // after half a second and is full again at 200 after two.
            const std::chrono::duration<double> elapsed = now - bucket.at;
            bucket.tokens =
                std::min(kEntryBurst, bucket.tokens + elapsed.count() * kEntriesPerSecond);
            bucket.at = now;
        }
        // Fractions count: a refusal at 0.4 tokens keeps the 0.4, and a write passes again 6 ms
        // later.
        if (bucket.tokens < 1) {
            return false;
        }
        bucket.tokens -= 1;
        return true;
    }

  private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex_;
    std::map<uid_t, Bucket> buckets_;
};

EntryQuota& Quota() {
    static EntryQuota* quota = new EntryQuota;  // lives as long as the manager
    return *quota;
}

std::string JoinPath(const std::vector<std::string>& path) {
    std::string joined;
    for (const std::string& name : path) {
        joined += joined.empty() ? "" : "\\";
        joined += name;
    }
    return joined;
}

// A key of HKEY_LOCAL_MACHINE opened for reading, closed when it goes.
class ReadKey {
  public:
    explicit ReadKey(const std::vector<std::string>& path)
        : error_(RegOpenKeyExA(HKEY_LOCAL_MACHINE, JoinPath(path).c_str(), 0, KEY_READ, &key_)) {}
    ~ReadKey() {
        if (error_ == ERROR_SUCCESS) {
            RegCloseKey(key_);
        }
    }
    ReadKey(const ReadKey&) = delete;
    ReadKey& operator=(const ReadKey&) = delete;
    LSTATUS Error() const { return error_; }
    HKEY Get() const { return key_; }

  private:
    // Must stay declared before error_: members are initialised in this order, and the open that
    // sets error_ also writes key_. The other way round, the nullptr here would wipe the opened
    // handle.
    HKEY key_ = nullptr;
    LSTATUS error_;
};

// Reads a value's data through `read`, which is called with a buffer (null to ask for the
// size) and its size; retried when the value grew in between.
template <typename Read>
DWORD ReadData(Read read, std::string& data) {
    // Size and data come from two calls, and the value may change in between: ERROR_MORE_DATA
    // starts over with a fresh size, four rounds at most, while another error ends the read at
    // once. The size limit is checked on each round.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        DWORD error = read(nullptr, &size);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (size > kvstore::kMaxBrokeredData) {
            return ERROR_NOT_ENOUGH_QUOTA;
        }
        data.assign(size, '\0');
        error = read(reinterpret_cast<BYTE*>(data.data()), &size);
        if (error == ERROR_SUCCESS) {
            // The value may have shrunk since its size was asked, so the data is cut to what the
            // second call wrote.
            data.resize(size);
            return ERROR_SUCCESS;
        }
        if (error != ERROR_MORE_DATA) {
            return error;
        }
    }
    return ERROR_MORE_DATA;
}

RegReply OpenKey(const kvstore::RegOpenKey& request) {
    RegReply reply;
    // The key closes again within this statement; the caller learns only whether it can be opened.
    reply.error = static_cast<DWORD>(ReadKey(request.path).Error());
    return reply;
}

RegReply QueryValue(const kvstore::RegQueryValue& request) {
    RegReply reply;
    const ReadKey key(request.path);
    if ((reply.error = static_cast<DWORD>(key.Error())) != ERROR_SUCCESS) {
        return reply;
    }
    reply.error = ReadData(
        [&](BYTE* buffer, DWORD* size) {
            return static_cast<DWORD>(RegQueryValueExA(key.Get(), request.name.c_str(), nullptr,
                                                       &reply.type, buffer, size));
        },
        reply.data);
    return reply;
}

RegReply EnumerateKey(const kvstore::RegEnumKey& request) {
    RegReply reply;
    const ReadKey key(request.path);
    if ((reply.error = static_cast<DWORD>(key.Error())) != ERROR_SUCCESS) {
        return reply;
    }
    // Room for the longest key name the registry allows, 255 characters, and its end.
    char name[256];
    DWORD length = sizeof name;
    FILETIME written{};
    reply.error = static_cast<DWORD>(RegEnumKeyExA(key.Get(), request.index, name, &length, nullptr,
                                                   nullptr, nullptr, &written));
    if (reply.error == ERROR_SUCCESS) {
        reply.name.assign(name, length);
        reply.written = kvwin32::UnixSecondsFromFileTime(written);
    }
    return reply;
}

RegReply EnumerateValue(const kvstore::RegEnumValue& request) {
    RegReply reply;
    const ReadKey key(request.path);
    if ((reply.error = static_cast<DWORD>(key.Error())) != ERROR_SUCCESS) {
        return reply;
    }
    std::vector<char> name(16384);
    reply.error = ReadData(
        [&](BYTE* buffer, DWORD* size) {
            // Set on each call, as RegEnumValueA overwrites it with the length of the name it
            // returned.
            DWORD length = static_cast<DWORD>(name.size());
            return static_cast<DWORD>(RegEnumValueA(key.Get(), request.index, name.data(), &length,
                                                    nullptr, &reply.type, buffer, size));
        },
        reply.data);
    if (reply.error == ERROR_SUCCESS) {
        reply.name = name.data();
    }
    return reply;
}

Message Report(const kvstore::EventReport& report, uid_t uid, pid_t pid) {
    // The token is spent before the append, so a write that then fails still counts.
    if (!Quota().Take(uid)) {
        return Pack(ErrorReply{ERROR_NOT_ENOUGH_QUOTA});
    }
    return Pack(ErrorReply{kvwin32::AppendEventAs(uid, pid, uid, report.source, report.type,
                                                  report.category, report.eventId, report.strings,
                                                  report.data)});
}

// One reply of a read: newest first, as many entries as the reply's budget holds (at
// least one, whatever its size). The store is walked by record number and no entry is
// loaded that does not go into the reply, so a read costs the manager one reply.
Message Read(const kvstore::EventRead& request) {
    kvwin32::EventLogQuery query;
    query.afterRecord = request.afterRecord;
    query.beforeRecord = request.beforeRecord;
    query.source = request.source;
    query.last = request.last == 0 ? kReadBatch : std::min(request.last, kReadBatch);
    std::string error;
    std::vector<kvwin32::EventLogRecord> records;
    bool more = false;
    kvstore::EventReadReply reply;
    reply.error = kvwin32::ReadEventLogPage(
        query, kvwin32::EventPageBudget{kvstore::kReadReplyBudget, kvscm::kMaxStrings / 2}, records,
        more, error);
    // Asks the caller to go on only while it still wants entries: with last 5000 and a full batch
    // of 1000, more is 1 if the store has further ones; with last 20 and 20 found it is 0.
    reply.more = more && (request.last == 0 || request.last > records.size()) ? 1 : 0;
    reply.records.reserve(records.size());
    for (kvwin32::EventLogRecord& record : records) {
        reply.records.push_back(kvstore::EventEntry{std::move(record)});
    }
    return PackReply(reply);
}

}  // namespace

Message ServeStoreRequest(std::string_view payload, uid_t uid, pid_t pid) {
    const auto request = kvstore::DecodeStoreRequest(payload);
    if (!request) {
        return Pack(ErrorReply{ERROR_INVALID_PARAMETER});
    }
    return std::visit(
        [&](const auto& r) -> Message {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, kvstore::RegOpenKey>) {
                return PackReply(OpenKey(r));
            } else if constexpr (std::is_same_v<T, kvstore::RegQueryValue>) {
                return PackReply(QueryValue(r));
            } else if constexpr (std::is_same_v<T, kvstore::RegEnumKey>) {
                return PackReply(EnumerateKey(r));
            } else if constexpr (std::is_same_v<T, kvstore::RegEnumValue>) {
                return PackReply(EnumerateValue(r));
            } else if constexpr (std::is_same_v<T, kvstore::EventReport>) {
                return Report(r, uid, pid);
            } else {
                // What is left is EventRead; a new request type would land here and not compile
                // until it gets a branch of its own.
                return Read(r);
            }
        },
        *request);
}

}  // namespace kvscm
