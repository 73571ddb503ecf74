// The wire format between the service manager daemon, its clients and the service hosts
// it launches. A frame is a 12-byte header (magic, version, payload length, all 32-bit
// little-endian) and a payload: the operation, a count of numbers and the numbers, a count
// of strings and the strings (each a length and its bytes, no NUL inside). Requests are
// checked against the shape their operation allows before anything looks at them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/win32_export.h"

namespace kvscm {

constexpr uint32_t kMagic = 0x4D43534B;  // "KSCM"
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxPayload = 256 * 1024;
constexpr size_t kMaxString = 32 * 1024;
constexpr size_t kMaxNumbers = 16384;
constexpr size_t kMaxStrings = 16384;

enum class Op : uint32_t {
    // Client to daemon; every request gets one kReply.
    kOpenManager = 1,  // nums: access
    kOpenService,      // nums: manager, access; strs: name
    kCreateService,    // nums: manager, access, type, start, error, wantTag, hasPassword;
                       // strs: name, display, path, group, account, dependencies...
    kDeleteService,    // nums: service
    kQueryStatus,      // nums: service
    kControl,          // nums: service, code
    kStart,            // nums: service; strs: arguments...
    kClose,            // nums: handle
    kEnumerate,        // nums: manager, type, state
    kQueryConfig,      // nums: service
    kChangeConfig,     // nums: service, type, start, error, wantTag, hasPassword, mask;
                       // strs: path, group, account, display, dependencies...
    kDisplayName,      // nums: manager; strs: name
    kLastClientOp = kDisplayName,
    kReply = 100,  // nums: error, ...; strs: ...

    // Host to daemon, over the channel of a launched host.
    kHostHello = 200,  // nums: pid; strs: the names of the service table...
    kHostStatus,       // nums: the seven fields of SERVICE_STATUS; strs: name
    kHostStarted,      // nums: error; strs: name (the start was taken, or refused)
    kHostControlDone,  // nums: sequence
    // Daemon to host.
    kHostStart = 300,  // strs: name, arguments...
    kHostControl,      // nums: code, sequence; strs: name
};

// kChangeConfig's mask: which of the strings carry a change.
enum ChangeMask : uint32_t {
    kChangePath = 1,
    kChangeGroup = 2,
    kChangeAccount = 4,
    kChangeDisplay = 8,
    kChangeDependencies = 16,
};

struct KVWIN32_CXX_API Message {
    Op op = Op::kReply;
    std::vector<uint32_t> nums;
    std::vector<std::string> strs;

    uint32_t Num(size_t i) const { return i < nums.size() ? nums[i] : 0; }
    const std::string& Str(size_t i) const;
};

// The whole frame of a message, header included.
KVWIN32_CXX_API std::string Encode(const Message& message);

// The payload length a header announces; nullopt for a header that is not ours (wrong
// magic or version) or announces more than kMaxPayload.
KVWIN32_CXX_API std::optional<size_t> DecodeHeader(std::string_view header);

// A payload decoded; nullopt when it is truncated, has bytes left over, exceeds a limit
// or holds a NUL inside a string.
KVWIN32_CXX_API std::optional<Message> DecodePayload(std::string_view payload);

// A payload decoded as a request from a client: also nullopt for an operation a client
// may not send, or for numbers and strings that do not fit the operation's shape.
KVWIN32_CXX_API std::optional<Message> DecodeRequest(std::string_view payload);

// The same for what a host may send over its channel.
KVWIN32_CXX_API std::optional<Message> DecodeHostMessage(std::string_view payload);

// Blocking frame I/O on a socket. ReadFrame gives nullopt at the end of the stream, on an
// error, or for a frame DecodeHeader refuses (`bad` then says so).
KVWIN32_CXX_API bool WriteFrame(int fd, const Message& message);
KVWIN32_CXX_API std::optional<std::string> ReadFrame(int fd, bool* bad = nullptr);

// The socket of the daemon in a platform root.
KVWIN32_CXX_API std::string SocketPath(const std::string& root);

// The environment variable that names the channel descriptor a launched host inherits.
constexpr const char* kChannelVariable = "KVETTO_SCM_CHANNEL";

}  // namespace kvscm
