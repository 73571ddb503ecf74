// The requests through which a process that may not open the platform root's stores
// itself (see StoresBrokered) reads HKEY_LOCAL_MACHINE and writes and reads the event log:
// the system manager serves them on its socket with the caller's uid and pid taken from
// the connection. They travel in the manager's frames (scm_protocol.h) with operations of
// their own range, 400 and up, each a typed structure on the same schema and in the same
// shape table as the manager's own; every request gets one kReply, ErrorReply alone when
// it is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "win32/advapi/scm_protocol.h"
#include "win32/eventlog.h"
#include "win32/win32.h"

namespace kvstore {

constexpr uint32_t kFirstStoreOp = 400;
constexpr uint32_t kLastStoreOp = 499;

// The most value data a reply carries, and the most a read of the log gathers into one
// reply before it tells the caller to ask for the rest (an entry larger than that goes in
// a reply of its own).
constexpr size_t kMaxBrokeredData = 96 * 1024;
constexpr size_t kReadReplyBudget = 160 * 1024;

using kvscm::kMaxKeyNameLength;
constexpr size_t kMaxValueName = 16383;
constexpr size_t kMaxPathDepth = 512;

// What one entry takes in a read's reply (and in a report): bytes of the payload and
// strings of the frame.
struct EntryFootprint {
    size_t bytes = 0;
    size_t strings = 0;
};
KVWIN32_CXX_API EntryFootprint EventEntryFootprint(size_t sourceBytes, size_t stringCount,
                                                   size_t stringBytes, size_t dataBytes);
// Whether an entry of that footprint fits a reply by itself, with room for the reply's
// header: the bound on every entry, so that every read makes progress.
KVWIN32_CXX_API bool EventEntryFits(const EntryFootprint& footprint);

// True when a frame's payload names an operation of this range: the manager hands it to
// its store broker instead of its own request handler.
KVWIN32_CXX_API bool IsStoreRequest(std::string_view payload);

// A key of HKEY_LOCAL_MACHINE is named by its path: each name non-empty, at most
// kMaxKeyNameLength bytes, without '\'.
KVWIN32_CXX_API bool ValidPath(const std::vector<std::string>& path);

// ---- Requests -------------------------------------------------------------------------------
// kRepeatable: sending the request twice does no more than sending it once, so a client
// may send it again when the reply was lost.

struct RegOpenKey {
    static constexpr kvscm::Op kOp = kvscm::Op::kRegOpenKey;
    static constexpr bool kRepeatable = true;
    std::vector<std::string> path;
    bool Valid() const { return ValidPath(path); }
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Rest(s.path, kMaxPathDepth);
    }
};

struct RegQueryValue {
    static constexpr kvscm::Op kOp = kvscm::Op::kRegQueryValue;
    static constexpr bool kRepeatable = true;
    std::vector<std::string> path;
    std::string name;
    bool Valid() const { return name.size() <= kMaxValueName && ValidPath(path); }
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Str(s.name);
        f.Rest(s.path, kMaxPathDepth);
    }
};

// The subkey (kRegEnumKey) or the value (kRegEnumValue) at `index` of a key.
template <kvscm::Op O>
struct RegEnum {
    static constexpr kvscm::Op kOp = O;
    static constexpr bool kRepeatable = true;
    std::vector<std::string> path;
    uint32_t index = 0;
    bool Valid() const { return ValidPath(path); }
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.index);
        f.Rest(s.path, kMaxPathDepth);
    }
};
using RegEnumKey = RegEnum<kvscm::Op::kRegEnumKey>;
using RegEnumValue = RegEnum<kvscm::Op::kRegEnumValue>;

// An entry written twice would be two entries: never sent again.
struct EventReport {
    static constexpr kvscm::Op kOp = kvscm::Op::kEventReport;
    static constexpr bool kRepeatable = false;
    std::string source;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::string> strings;
    std::string data;
    bool Valid() const { return !source.empty(); }
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Word(s.type);
        f.Word(s.category);
        f.Num(s.eventId);
        f.Str(s.source);
        f.Bytes(s.data);
        f.Rest(s.strings, kvscm::kMaxStrings);
    }
};

struct EventRead {
    static constexpr kvscm::Op kOp = kvscm::Op::kEventRead;
    static constexpr bool kRepeatable = true;
    int64_t afterRecord = 0;   // only entries with a higher record number
    int64_t beforeRecord = 0;  // only entries with a lower one; 0: no bound
    std::string source;
    uint32_t last = 0;  // the newest `last` entries; 0: all
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.I64(s.afterRecord);
        f.I64(s.beforeRecord);
        f.Num(s.last);
        f.Str(s.source);
    }
};

using StoreRequest =
    std::variant<RegOpenKey, RegQueryValue, RegEnumKey, RegEnumValue, EventReport, EventRead>;

// ---- Replies --------------------------------------------------------------------------------

// The reply to a registry request: what the operation found.
struct RegReply {
    static constexpr kvscm::Op kOp = kvscm::Op::kReply;
    DWORD error = ERROR_SUCCESS;
    DWORD type = 0;       // kRegQueryValue, kRegEnumValue
    int64_t written = 0;  // kRegEnumKey: seconds since 1970
    std::string name;     // kRegEnumKey, kRegEnumValue
    std::string data;     // kRegQueryValue, kRegEnumValue
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.type);
        f.I64(s.written);
        f.Str(s.name);
        f.Bytes(s.data);
    }
};

// One entry of the log as a read's reply carries it.
struct EventEntry : kvwin32::EventLogRecord {
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.I64(s.recordNumber);
        f.I64(s.timeWritten);
        f.Word(s.eventType);
        f.Word(s.category);
        f.Num(s.eventId);
        f.Num(s.processId);
        f.Num(s.userId);
        f.Str(s.source);
        f.Bytes(s.data);
        f.StrList(s.strings, kvscm::kMaxStrings);
    }
};

// The reply to a read of the log: entries newest first; `more` when the reply was full
// before `last` entries were gathered.
struct EventReadReply {
    static constexpr kvscm::Op kOp = kvscm::Op::kReply;
    DWORD error = ERROR_SUCCESS;
    uint32_t more = 0;
    std::vector<EventEntry> records;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.more);
        f.List(s.records);
    }
};

// A store request as a frame's message, and back: DecodeStoreRequest takes a payload of the
// store range that the shape table accepts (nullopt otherwise); the values themselves are
// checked by whoever serves it.
KVWIN32_CXX_API kvscm::Message EncodeRequest(const StoreRequest& request);
KVWIN32_CXX_API std::optional<StoreRequest> DecodeStoreRequest(std::string_view payload);

// Whether a request may be sent again after its reply was lost (its kRepeatable).
KVWIN32_CXX_API bool IsRepeatable(const StoreRequest& request);

}  // namespace kvstore
