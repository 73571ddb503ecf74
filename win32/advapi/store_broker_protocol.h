// The requests through which a process that may not open the platform root's stores
// itself (see StoresBrokered) reads HKEY_LOCAL_MACHINE and writes and reads the event log:
// the system manager serves them on its socket with the caller's uid and pid taken from
// the connection. They travel in the manager's frames (scm_protocol.h) with operations of
// their own range, 400 and up; every request gets one kReply. Binary data (value data, an
// entry's raw data) travels as hexadecimal strings, since a string of the frame holds no
// NUL.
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

enum class StoreOp : uint32_t {
    kRegOpenKey = 400,  // strs: the key's path below HKLM
    kRegQueryValue,     // strs: value name, path...
    kRegEnumKey,        // nums: index; strs: path...
    kRegEnumValue,      // nums: index; strs: path...
    kEventReport,       // nums: type, category, event id, data chunks; strs: source, data
                        // chunks..., strings...
    kEventRead,         // nums: after (lo, hi), before (lo, hi), last; strs: source
};

constexpr uint32_t kFirstStoreOp = 400;
constexpr uint32_t kLastStoreOp = 499;

// The most value data a reply carries, and the most a read of the log gathers into one
// reply before it tells the caller to ask for the rest (an entry larger than that goes in
// a reply of its own).
constexpr size_t kMaxBrokeredData = 96 * 1024;
constexpr size_t kReadReplyBudget = 160 * 1024;

// What one entry takes in a read's reply (and in a report): bytes of the payload and
// strings of the frame. Raw data travels as hexadecimal, so it counts twice.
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
// its store broker instead of its own request decoder.
KVWIN32_CXX_API bool IsStoreRequest(std::string_view payload);

// A key of HKEY_LOCAL_MACHINE named by its path (each name non-empty, without '\').
struct RegOpenKey {
    std::vector<std::string> path;
};
struct RegQueryValue {
    std::vector<std::string> path;
    std::string name;
};
struct RegEnum {
    bool values = false;  // kRegEnumValue, else kRegEnumKey
    std::vector<std::string> path;
    uint32_t index = 0;
};
struct EventReport {
    std::string source;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::string> strings;
    std::string data;
};
struct EventRead {
    int64_t afterRecord = 0;   // only entries with a higher record number
    int64_t beforeRecord = 0;  // only entries with a lower one; 0: no bound
    std::string source;
    uint32_t last = 0;  // the newest `last` entries; 0: all
};

using StoreRequest = std::variant<RegOpenKey, RegQueryValue, RegEnum, EventReport, EventRead>;

// The reply to a registry request: what the operation found.
struct RegReply {
    DWORD error = ERROR_SUCCESS;
    DWORD type = 0;       // kRegQueryValue, kRegEnumValue
    int64_t written = 0;  // kRegEnumKey: seconds since 1970
    std::string name;     // kRegEnumKey, kRegEnumValue
    std::string data;     // kRegQueryValue, kRegEnumValue
};

// The reply to a read of the log: entries newest first; `more` when the reply was full
// before `last` entries were gathered.
struct EventReadReply {
    DWORD error = ERROR_SUCCESS;
    bool more = false;
    std::vector<kvwin32::EventLogRecord> records;
};

// A store request as a frame's message, and back. Decoding checks the shape and the names
// (nullopt when they do not fit); the values themselves are checked by whoever serves it.
KVWIN32_CXX_API kvscm::Message EncodeRequest(const StoreRequest& request);
KVWIN32_CXX_API std::optional<StoreRequest> DecodeStoreRequest(std::string_view payload);

KVWIN32_CXX_API kvscm::Message EncodeReply(const RegReply& reply);
KVWIN32_CXX_API std::optional<RegReply> DecodeRegReply(const kvscm::Message& message);
KVWIN32_CXX_API kvscm::Message EncodeReply(const EventReadReply& reply);
KVWIN32_CXX_API std::optional<EventReadReply> DecodeEventReadReply(const kvscm::Message& message);
// A reply that carries only an error code (kEventReport, and any refusal).
KVWIN32_CXX_API kvscm::Message ErrorReply(DWORD error);

// The bytes of an encoded entry, to tell whether it fits a frame.
KVWIN32_CXX_API size_t EncodedSize(const kvscm::Message& message);

}  // namespace kvstore
