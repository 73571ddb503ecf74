// The wire format between the service manager daemon, its clients and the service hosts
// it launches.
//
// Framing: a frame is a 12-byte header (magic, version, payload length, all 32-bit
// little-endian) and a payload: the operation, a count of 32-bit numbers and the numbers, a
// count of strings and the strings (each a length and its bytes). `Message` is that
// payload before it has a meaning.
//
// Meaning: every request and reply, the store broker's (store_broker_protocol.h) included,
// has a typed structure. Its `Fields` lists the fields in wire order once, and that one
// list drives the encoder, the decoder and the shape check, so neither side reads a field
// by its position. The field kinds: a number (Num, Word for 16 bits), a 64-bit number
// (I64: two numbers), text (Str: no NUL inside), raw bytes (Bytes), the SERVICE_STATUS
// record, a counted list of texts (StrList) or of records (List), and the remaining texts
// (Rest, always last).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/win32.h"
#include "win32/include/kvwin32_api.h"

namespace kvscm {

// ---- Framing --------------------------------------------------------------------------------

constexpr uint32_t kMagic = 0x4D43534B;  // "KSCM"
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
// The largest payload of any frame, in either direction.
constexpr size_t kMaxPayload = 256 * 1024;
constexpr size_t kMaxNumbers = 16384;
constexpr size_t kMaxStrings = 16384;

// The line that `kvetto-scm --stdio` writes, followed by the decimal error code of its
// connection to the manager (0: connected, frames follow) and a newline, before it relays.
constexpr std::string_view kRelayGreeting = "kvetto-scm relay 1 ";

// The one limit on what a client may ask: the payload of a request. The daemon checks it
// when the frame's header arrives and answers ERROR_INVALID_PARAMETER to a longer request
// without looking at it. What the daemon forwards to a host (a start with its arguments,
// under the service's name instead of the client's handle) is a request's content plus at
// most kForwardOverhead bytes, so a forwarded frame always fits.
// The longest name of a registry key, and so of a service (whose registration is a key):
// 255 characters. Windows documents 256 for a service name, but its key could not hold it.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kForwardOverhead = 4 + kMaxKeyNameLength;
constexpr size_t kMaxRequestPayload = kMaxPayload - 1024;
static_assert(kMaxRequestPayload + kForwardOverhead <= kMaxPayload,
              "a request that passes the limit must still fit when forwarded to a host");

enum class Op : uint32_t {
    // Client to daemon; every request gets one kReply.
    kOpenManager = 1,
    kOpenService,
    kCreateService,
    kDeleteService,
    kQueryStatus,
    kControl,
    kStart,
    kClose,
    kEnumerate,
    kQueryConfig,
    kChangeConfig,
    kDisplayName,
    kEnumDependents,
    kKeyName,
    kQueryConfig2,
    kChangeConfig2,
    kShutdownManager,
    kQueryUsage,
    kQueryTable,
    kLastClientOp = kQueryTable,
    kReply = 100,

    // Host to daemon, over the channel of a launched host.
    kHostHello = 200,
    kHostStatus,
    kHostStarted,
    kHostControlDone,
    // Daemon to host.
    kHostStart = 300,
    kHostControl,

    // Client to daemon: the stores' requests (store_broker_protocol.h), 400 to 499; every
    // request gets one kReply.
    kRegOpenKey = 400,
    kRegQueryValue,
    kRegEnumKey,
    kRegEnumValue,
    kEventReport,
    kEventRead,
};

// Only the framing and the field readers and writers below look inside: everything else
// packs and unpacks typed structures.
struct KVWIN32_CXX_API Message {
    Op op = Op::kReply;
    std::vector<uint32_t> nums;
    std::vector<std::string> strs;
};

// The whole frame of a message, header included.
KVWIN32_CXX_API std::string Encode(const Message& message);
// The length of the payload that Encode gives, without encoding.
KVWIN32_CXX_API size_t PayloadSize(const Message& message);

// The payload length a header announces; nullopt for a header that is not ours (wrong
// magic or version) or announces more than kMaxPayload.
KVWIN32_CXX_API std::optional<size_t> DecodeHeader(std::string_view header);

// A payload decoded; nullopt when it is truncated, has bytes left over, exceeds a limit
// or holds a NUL inside a string.
KVWIN32_CXX_API std::optional<Message> DecodePayload(std::string_view payload);

// Blocking frame I/O on a socket. WriteFrame refuses (false, nothing sent) a message whose
// payload exceeds kMaxPayload; when it fails, `sent` says whether any byte went out. ReadFrame
// gives nullopt at the end of the stream, on an error, or for a frame DecodeHeader refuses
// (`bad` then says so); its buffer grows with the bytes that arrive, never ahead of them to
// what a header announces.
KVWIN32_CXX_API bool WriteFrame(int fd, const Message& message, bool* sent = nullptr);
KVWIN32_CXX_API std::optional<std::string> ReadFrame(int fd, bool* bad = nullptr);

// The socket of the daemon in a platform root.
KVWIN32_CXX_API std::string SocketPath(const std::string& root);

// The environment variable that names the channel descriptor a launched host inherits.
constexpr const char* kChannelVariable = "KVETTO_SCM_CHANNEL";
// The variable that gives an own-process host the name of the service it runs: such a
// process has one service, whatever name its dispatch table gives it.
constexpr const char* kOwnServiceVariable = "KVETTO_SCM_OWN_SERVICE";

// ---- Fields -----------------------------------------------------------------------------------

// Writes fields into a message.
class FieldWriter {
  public:
    explicit FieldWriter(Message& out) : out_(out) {}
    void Num(uint32_t value) { out_.nums.push_back(value); }
    void Word(WORD value) { Num(value); }
    void I64(int64_t value) {
        const auto bits = static_cast<uint64_t>(value);
        Num(static_cast<uint32_t>(bits));
        Num(static_cast<uint32_t>(bits >> 32));
    }
    void Str(const std::string& value) { out_.strs.push_back(value); }
    void Bytes(const std::string& value) { out_.strs.push_back(value); }
    void StrList(const std::vector<std::string>& values, size_t /*max*/) {
        Num(static_cast<uint32_t>(values.size()));
        out_.strs.insert(out_.strs.end(), values.begin(), values.end());
    }
    void Status(const SERVICE_STATUS& s) {
        for (uint32_t v :
             {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
              s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint}) {
            Num(v);
        }
    }
    // The remaining strings: always the last string field.
    void Rest(const std::vector<std::string>& values, size_t /*max*/) {
        out_.strs.insert(out_.strs.end(), values.begin(), values.end());
    }
    // A list of records: its count, then each record's fields; always the last field.
    template <typename T>
    void List(const std::vector<T>& records) {
        Num(static_cast<uint32_t>(records.size()));
        for (const T& record : records) {
            T::Fields(record, *this);
        }
    }

  private:
    Message& out_;
};

// Reads fields out of a message in the same order; Done() says whether every field was
// there, each within its kind's bounds, and nothing was left over.
class FieldReader {
  public:
    explicit FieldReader(const Message& in) : in_(in) {}
    void Num(uint32_t& value) {
        if (num_ >= in_.nums.size()) {
            ok_ = false;
            return;
        }
        value = in_.nums[num_++];
    }
    void Word(WORD& value) {
        uint32_t n = 0;
        Num(n);
        ok_ = ok_ && n <= 0xFFFF;
        value = static_cast<WORD>(n);
    }
    void I64(int64_t& value) {
        uint32_t low = 0;
        uint32_t high = 0;
        Num(low);
        Num(high);
        value = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    }
    // Text is handed on as a C string: a NUL inside would cut it short there.
    void Str(std::string& value) {
        Bytes(value);
        ok_ = ok_ && value.find('\0') == std::string::npos;
    }
    void Bytes(std::string& value) {
        if (str_ >= in_.strs.size()) {
            ok_ = false;
            return;
        }
        value = in_.strs[str_++];
    }
    void StrList(std::vector<std::string>& values, size_t max) {
        uint32_t count = 0;
        Num(count);
        if (!ok_ || count > max || count > in_.strs.size() - str_) {
            ok_ = false;
            return;
        }
        values.resize(count);
        for (std::string& value : values) {
            Str(value);
        }
    }
    void Status(SERVICE_STATUS& s) {
        for (DWORD* v :
             {&s.dwServiceType, &s.dwCurrentState, &s.dwControlsAccepted, &s.dwWin32ExitCode,
              &s.dwServiceSpecificExitCode, &s.dwCheckPoint, &s.dwWaitHint}) {
            uint32_t n = 0;
            Num(n);
            *v = n;
        }
    }
    void Rest(std::vector<std::string>& values, size_t max) {
        if (in_.strs.size() - str_ > max) {
            ok_ = false;
            return;
        }
        values.resize(in_.strs.size() - str_);
        for (std::string& value : values) {
            Str(value);
        }
    }
    template <typename T>
    void List(std::vector<T>& records) {
        uint32_t count = 0;
        Num(count);
        // Each record takes at least one number: a count beyond what is left is a lie.
        if (!ok_ || count > in_.nums.size() - num_) {
            ok_ = false;
            return;
        }
        records.resize(count);
        for (T& record : records) {
            T::Fields(record, *this);
            if (!ok_) {
                return;
            }
        }
    }
    bool Ok() const { return ok_; }
    bool Done() const { return ok_ && num_ == in_.nums.size() && str_ == in_.strs.size(); }

  private:
    const Message& in_;
    size_t num_ = 0;
    size_t str_ = 0;
    bool ok_ = true;
};

template <typename T>
Message Pack(const T& value) {
    Message out;
    out.op = T::kOp;
    FieldWriter writer(out);
    T::Fields(value, writer);
    return out;
}

// The typed form of a message; nullopt for another operation, a message whose numbers and
// strings do not fit T's fields exactly, or values that T's own Valid() refuses (where T
// has one: the names a request may carry).
template <typename T>
std::optional<T> Unpack(const Message& message) {
    if (message.op != T::kOp) {
        return std::nullopt;
    }
    T value{};
    FieldReader reader(message);
    T::Fields(value, reader);
    if (!reader.Done()) {
        return std::nullopt;
    }
    if constexpr (requires { value.Valid(); }) {
        if (!value.Valid()) {
            return std::nullopt;
        }
    }
    return value;
}

// ---- Client requests ----------------------------------------------------------------------

constexpr size_t kMaxStartArguments = 1024;
constexpr size_t kMaxDependencies = 1024;

struct OpenManagerRequest {
    static constexpr Op kOp = Op::kOpenManager;
    uint32_t access = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.access);
    }
};

struct OpenServiceRequest {
    static constexpr Op kOp = Op::kOpenService;
    uint32_t manager = 0;
    uint32_t access = 0;
    std::string name;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.manager);
        f.Num(s.access);
        f.Str(s.name);
    }
};

struct CreateServiceRequest {
    static constexpr Op kOp = Op::kCreateService;
    uint32_t manager = 0;
    uint32_t access = 0;
    uint32_t type = 0;
    uint32_t start = 0;
    uint32_t errorControl = 0;
    uint32_t wantTag = 0;
    // Whether the caller gave a password. The password itself goes no further than the
    // client: the manager switches accounts by its own right and never needs it.
    uint32_t hasPassword = 0;
    std::string name;
    std::string displayName;
    std::string imagePath;
    std::string group;
    std::string account;
    std::vector<std::string> dependencies;  // services, and groups with a leading '+'
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.manager);
        f.Num(s.access);
        f.Num(s.type);
        f.Num(s.start);
        f.Num(s.errorControl);
        f.Num(s.wantTag);
        f.Num(s.hasPassword);
        f.Str(s.name);
        f.Str(s.displayName);
        f.Str(s.imagePath);
        f.Str(s.group);
        f.Str(s.account);
        f.Rest(s.dependencies, kMaxDependencies);
    }
};

// A request on one handle and nothing else: delete, query status, query config, close.
template <Op O>
struct HandleRequest {
    static constexpr Op kOp = O;
    uint32_t handle = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.handle);
    }
};
using DeleteServiceRequest = HandleRequest<Op::kDeleteService>;
using QueryStatusRequest = HandleRequest<Op::kQueryStatus>;
using QueryConfigRequest = HandleRequest<Op::kQueryConfig>;
using CloseRequest = HandleRequest<Op::kClose>;
// Stops every service (each gets its shutdown control first) and then the manager; only
// for a privileged peer with a manager handle of all rights.
using ShutdownManagerRequest = HandleRequest<Op::kShutdownManager>;
// What a running service's processes cost (kvwin32::QueryServiceUsage).
using QueryUsageRequest = HandleRequest<Op::kQueryUsage>;

// One page of the services table (kvwin32::QueryServiceTable): from the service after
// `after` on ("" is the beginning), in the order of the folded names, every service whose
// registration or status changed since generation `since` of the manager `instance`, what
// the running ones among the others cost, and the services removed since. A mark of
// another instance (0: none) or one older than the removals the manager keeps gets every
// service. Needs SC_MANAGER_ENUMERATE_SERVICE, as an enumeration does.
struct TableRequest {
    static constexpr Op kOp = Op::kQueryTable;
    uint32_t manager = 0;
    uint32_t instance = 0;
    int64_t since = 0;
    std::string after;  // the name of the last service of the page before
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.manager);
        f.Num(s.instance);
        f.I64(s.since);
        f.Str(s.after);
    }
};

struct ControlRequest {
    static constexpr Op kOp = Op::kControl;
    uint32_t service = 0;
    uint32_t code = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.service);
        f.Num(s.code);
    }
};

struct StartRequest {
    static constexpr Op kOp = Op::kStart;
    uint32_t service = 0;
    std::vector<std::string> arguments;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.service);
        f.Rest(s.arguments, kMaxStartArguments);
    }
};

// One page of EnumServicesStatusA/ExA: the matching services from `resume` on, as many as
// one reply frame holds. `resume` counts matching services in the order of their folded
// names; 0 is the beginning.
struct EnumerateRequest {
    static constexpr Op kOp = Op::kEnumerate;
    uint32_t manager = 0;
    uint32_t type = 0;
    uint32_t state = 0;
    uint32_t resume = 0;
    uint32_t byGroup = 0;  // only the services of `group` ("" for those in none)
    std::string group;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.manager);
        f.Num(s.type);
        f.Num(s.state);
        f.Num(s.resume);
        f.Num(s.byGroup);
        f.Str(s.group);
    }
};

// One page of EnumDependentServicesA: the services that depend on a service, directly or
// through others, those to stop first first; `resume` as for EnumerateRequest.
struct EnumDependentsRequest {
    static constexpr Op kOp = Op::kEnumDependents;
    uint32_t service = 0;
    uint32_t state = 0;
    uint32_t resume = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.service);
        f.Num(s.state);
        f.Num(s.resume);
    }
};

// Which of ChangeConfigRequest's strings carry a change.
enum ChangeMask : uint32_t {
    kChangePath = 1,
    kChangeGroup = 2,
    kChangeAccount = 4,
    kChangeDisplay = 8,
    kChangeDependencies = 16,
};

struct ChangeConfigRequest {
    static constexpr Op kOp = Op::kChangeConfig;
    uint32_t service = 0;
    uint32_t type = SERVICE_NO_CHANGE;
    uint32_t start = SERVICE_NO_CHANGE;
    uint32_t errorControl = SERVICE_NO_CHANGE;
    uint32_t wantTag = 0;
    uint32_t hasPassword = 0;  // as in CreateServiceRequest
    uint32_t mask = 0;         // ChangeMask
    std::string imagePath;
    std::string group;
    std::string account;
    std::string displayName;
    std::vector<std::string> dependencies;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.service);
        f.Num(s.type);
        f.Num(s.start);
        f.Num(s.errorControl);
        f.Num(s.wantTag);
        f.Num(s.hasPassword);
        f.Num(s.mask);
        f.Str(s.imagePath);
        f.Str(s.group);
        f.Str(s.account);
        f.Str(s.displayName);
        f.Rest(s.dependencies, kMaxDependencies);
    }
};

struct DisplayNameRequest {
    static constexpr Op kOp = Op::kDisplayName;
    uint32_t manager = 0;
    std::string name;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.manager);
        f.Str(s.name);
    }
};

// The service whose display name is `displayName`.
struct KeyNameRequest {
    static constexpr Op kOp = Op::kKeyName;
    uint32_t manager = 0;
    std::string displayName;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.manager);
        f.Str(s.displayName);
    }
};

// The settings of ChangeServiceConfig2A and QueryServiceConfig2A: a description and what
// the manager does when the service fails.
constexpr size_t kMaxFailureActions = 64;
constexpr size_t kMaxDescriptionLength = 8192;
// How long the manager's shutdown waits for a service that takes the preshutdown control
// to stop, unless its registration says otherwise: Windows' default since build 15063.
constexpr uint32_t kDefaultPreshutdownTimeoutMs = 10000;
// A service's own variables (its Environment value).
constexpr size_t kMaxEnvironmentEntries = 256;
constexpr size_t kMaxEnvironmentEntryLength = 4096;

struct FailureAction {
    uint32_t type = SC_ACTION_NONE;
    uint32_t delayMs = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.type);
        f.Num(s.delayMs);
    }
};

// One level of ChangeServiceConfig2A. For SERVICE_CONFIG_DESCRIPTION, `hasValue` says
// whether a description was given (none: no change); for SERVICE_CONFIG_FAILURE_ACTIONS,
// whether actions were given (none: no change; an empty list removes them), with
// `resetPeriod`; for SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, `nonCrash` is the flag, for
// SERVICE_CONFIG_DELAYED_AUTO_START_INFO `delayed` (as the caller gave it: only 0 and 1 are
// flags) and for SERVICE_CONFIG_PRESHUTDOWN_INFO `preshutdownMs`.
struct ChangeConfig2Request {
    static constexpr Op kOp = Op::kChangeConfig2;
    uint32_t service = 0;
    uint32_t level = 0;
    uint32_t hasValue = 0;
    uint32_t resetPeriod = 0;
    uint32_t nonCrash = 0;
    uint32_t delayed = 0;
    std::string description;
    std::vector<FailureAction> actions;
    uint32_t preshutdownMs = 0;
    std::vector<std::string> environment;  // KV_SERVICE_CONFIG_ENVIRONMENT
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.service);
        f.Num(s.level);
        f.Num(s.hasValue);
        f.Num(s.resetPeriod);
        f.Num(s.nonCrash);
        f.Num(s.delayed);
        f.Num(s.preshutdownMs);
        f.Str(s.description);
        f.List(s.actions);
        f.Rest(s.environment, kMaxEnvironmentEntries);
    }
};

struct QueryConfig2Request {
    static constexpr Op kOp = Op::kQueryConfig2;
    uint32_t service = 0;
    uint32_t level = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.service);
        f.Num(s.level);
    }
};

// ---- Replies --------------------------------------------------------------------------------
// Every reply begins with a Windows error code. A reply with an error other than
// ERROR_SUCCESS carries nothing else (ErrorReply), except ControlReply, which brings the
// service's status with the refusals that concern its state.

struct ErrorReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
    }
};

// The error of any reply, the field every reply begins with; nullopt for a message that is
// no reply.
KVWIN32_CXX_API std::optional<uint32_t> ReplyError(const Message& reply);

// A reply as the caller sends it: the whole of T when it grants the request, ErrorReply
// alone when it refuses.
template <typename T>
Message PackReply(const T& reply) {
    return reply.error == ERROR_SUCCESS ? Pack(reply) : Pack(ErrorReply{reply.error});
}

// A reply of PackReply's kind read back: T with its error, ERROR_SUCCESS or the refusal;
// nullopt for a message that is neither.
template <typename T>
std::optional<T> UnpackReply(const Message& message) {
    const auto error = ReplyError(message);
    if (error && *error != ERROR_SUCCESS) {
        if (!Unpack<ErrorReply>(message)) {
            return std::nullopt;
        }
        T refused{};
        refused.error = *error;
        return refused;
    }
    return Unpack<T>(message);
}

struct HandleReply {  // OpenManager, OpenService
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t handle = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.handle);
    }
};

struct CreateServiceReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t handle = 0;
    uint32_t tag = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.handle);
        f.Num(s.tag);
    }
};

struct StatusReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    SERVICE_STATUS status{};
    uint32_t pid = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Status(s.status);
        f.Num(s.pid);
    }
};

struct ControlReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t hasStatus = 0;
    SERVICE_STATUS status{};
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.hasStatus);
        f.Status(s.status);
    }
};

struct EnumEntry {
    SERVICE_STATUS status{};
    uint32_t pid = 0;
    uint32_t flags = 0;
    std::string name;
    std::string displayName;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Status(s.status);
        f.Num(s.pid);
        f.Num(s.flags);
        f.Str(s.name);
        f.Str(s.displayName);
    }
};

// One page of an enumeration. `next` is the resume point after it, 0 when it was the last
// page; `remaining` and `remainingText` count the entries after this page and the bytes of
// their names and display names with a NUL each, so that a client can say how large a
// buffer the rest needs without fetching it.
struct EnumerateReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t next = 0;
    uint32_t remaining = 0;
    uint32_t remainingText = 0;
    std::vector<EnumEntry> entries;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.next);
        f.Num(s.remaining);
        f.Num(s.remainingText);
        f.List(s.entries);
    }
};

// Fills a reply page within what one frame carries and DecodePayload takes: kMaxPayload
// bytes, kMaxNumbers numbers and kMaxStrings strings. A payload is 12 bytes, 4 a number,
// and 4 and its bytes a string; a part is counted by its numbers, its strings and their
// bytes.
class PageBudget {
  public:
    // A page whose own fields (and the counts of its lists) are these.
    PageBudget(size_t numbers, size_t strings, size_t text) { Take(numbers, strings, text); }
    // Adds a part when the page still holds it; false, with nothing taken, when it does not.
    bool Take(size_t numbers, size_t strings, size_t text) {
        const size_t n = numbers_ + numbers;
        const size_t s = strings_ + strings;
        const size_t bytes = bytes_ + 4 * numbers + 4 * strings + text;
        if (n > kMaxNumbers || s > kMaxStrings || bytes > kMaxPayload) {
            return false;
        }
        numbers_ = n;
        strings_ = s;
        bytes_ = bytes;
        return true;
    }

  private:
    size_t numbers_ = 0;
    size_t strings_ = 0;
    size_t bytes_ = 12;
};

struct ConfigReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t type = 0;
    uint32_t start = 0;
    uint32_t errorControl = 0;
    uint32_t tag = 0;
    std::string imagePath;
    std::string group;
    std::string account;
    std::string displayName;
    std::vector<std::string> dependencies;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.type);
        f.Num(s.start);
        f.Num(s.errorControl);
        f.Num(s.tag);
        f.Str(s.imagePath);
        f.Str(s.group);
        f.Str(s.account);
        f.Str(s.displayName);
        f.Rest(s.dependencies, kMaxDependencies);
    }
};

struct ChangeConfigReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t tag = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.tag);
    }
};

struct DisplayNameReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    std::string displayName;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Str(s.displayName);
    }
};

struct KeyNameReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    std::string name;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Str(s.name);
    }
};

struct UsageReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t processes = 0;
    uint32_t memoryKiB = 0;
    int64_t cpuMs = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.processes);
        f.Num(s.memoryKiB);
        f.I64(s.cpuMs);
    }
};

// Which parts of a TableRow the caller may see: the registration's needs the right to
// query the configuration, the usage that to query the status (and a running service).
enum TableRowParts : uint32_t {
    kRowConfig = 1,
    kRowUsage = 2,
};

// A line of the services table: what EnumServicesStatusExA gives of a service, with the
// start type, delayed flag and account of its registration and what it costs.
struct TableRow {
    SERVICE_STATUS status{};
    uint32_t pid = 0;
    uint32_t parts = 0;  // TableRowParts
    uint32_t startType = 0;
    uint32_t delayed = 0;
    uint32_t processes = 0;
    uint32_t memoryKiB = 0;
    int64_t cpuMs = 0;
    std::string name;
    std::string displayName;
    std::string account;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Status(s.status);
        f.Num(s.pid);
        f.Num(s.parts);
        f.Num(s.startType);
        f.Num(s.delayed);
        f.Num(s.processes);
        f.Num(s.memoryKiB);
        f.I64(s.cpuMs);
        f.Str(s.name);
        f.Str(s.displayName);
        f.Str(s.account);
    }
};

// What a running service that did not change costs now.
struct TableUsage {
    uint32_t processes = 0;
    uint32_t memoryKiB = 0;
    int64_t cpuMs = 0;
    std::string name;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.processes);
        f.Num(s.memoryKiB);
        f.I64(s.cpuMs);
        f.Str(s.name);
    }
};

// One page of the services table. `instance` and `generation` are the mark to ask with
// next time; `full` says that `rows` holds every service of the page's range (the mark was
// of no use). `next` is the name to ask the next page after, "" on the last page.
struct TableReply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t instance = 0;
    int64_t generation = 0;
    uint32_t full = 0;
    std::string next;
    std::vector<TableRow> rows;
    std::vector<TableUsage> usage;
    std::vector<std::string> removed;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.instance);
        f.I64(s.generation);
        f.Num(s.full);
        f.Str(s.next);
        f.List(s.rows);
        f.List(s.usage);
        f.StrList(s.removed, kMaxStrings);
    }
};

// Every setting of ChangeServiceConfig2A; the client lays out the level asked for.
struct Config2Reply {
    static constexpr Op kOp = Op::kReply;
    uint32_t error = ERROR_SUCCESS;
    uint32_t resetPeriod = 0;
    uint32_t nonCrash = 0;
    uint32_t delayed = 0;
    std::string description;
    std::vector<FailureAction> actions;
    uint32_t preshutdownMs = kDefaultPreshutdownTimeoutMs;
    std::vector<std::string> environment;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Num(s.resetPeriod);
        f.Num(s.nonCrash);
        f.Num(s.delayed);
        f.Num(s.preshutdownMs);
        f.Str(s.description);
        f.List(s.actions);
        f.Rest(s.environment, kMaxEnvironmentEntries);
    }
};

// ---- The host channel --------------------------------------------------------------------

struct HostHello {  // the dispatcher has started: its pid and its service table
    static constexpr Op kOp = Op::kHostHello;
    uint32_t pid = 0;
    std::vector<std::string> names;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.pid);
        f.Rest(s.names, 1024);
    }
};

struct HostStatus {  // SetServiceStatus
    static constexpr Op kOp = Op::kHostStatus;
    SERVICE_STATUS status{};
    std::string name;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Status(s.status);
        f.Str(s.name);
    }
};

struct HostStarted {  // the start was taken, or refused with `error`
    static constexpr Op kOp = Op::kHostStarted;
    uint32_t error = ERROR_SUCCESS;
    std::string name;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.error);
        f.Str(s.name);
    }
};

struct HostControlDone {  // the handler of control `sequence` has returned
    static constexpr Op kOp = Op::kHostControlDone;
    uint32_t sequence = 0;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.sequence);
    }
};

struct HostStart {
    static constexpr Op kOp = Op::kHostStart;
    std::string name;
    std::vector<std::string> arguments;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Str(s.name);
        f.Rest(s.arguments, kMaxStartArguments);
    }
};

struct HostControl {
    static constexpr Op kOp = Op::kHostControl;
    uint32_t code = 0;
    uint32_t sequence = 0;
    std::string name;
    template <typename S, typename F>
    static void Fields(S& s, F& f) {
        f.Num(s.code);
        f.Num(s.sequence);
        f.Str(s.name);
    }
};

// ---- Shapes ---------------------------------------------------------------------------------

// A payload decoded as a request from a client (the manager's or the stores'): nullopt for
// an operation a client may not send, or for a message that does not unpack as its
// operation's structure.
KVWIN32_CXX_API std::optional<Message> DecodeRequest(std::string_view payload);

// The same for what a host may send over its channel, and for what the daemon sends a host.
KVWIN32_CXX_API std::optional<Message> DecodeHostMessage(std::string_view payload);
KVWIN32_CXX_API std::optional<Message> DecodeDaemonToHost(std::string_view payload);

}  // namespace kvscm
