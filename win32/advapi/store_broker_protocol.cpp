#include "win32/advapi/store_broker_protocol.h"

#include <algorithm>
#include <type_traits>

namespace kvstore {

namespace {

using kvscm::Message;
using kvscm::Op;

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr size_t kMaxPathDepth = 512;
// Binary data in strings of at most this many bytes before hex encoding.
constexpr size_t kChunk = 16 * 1024;

constexpr char kHexDigits[] = "0123456789abcdef";

std::string ToHex(std::string_view bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(kHexDigits[b >> 4]);
        hex.push_back(kHexDigits[b & 0xF]);
    }
    return hex;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool FromHex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

// Binary data as hex strings of at most kChunk bytes each; gives the number of strings.
uint32_t AppendBinary(std::vector<std::string>& strs, std::string_view data) {
    uint32_t chunks = 0;
    for (size_t at = 0; at < data.size(); at += kChunk) {
        strs.push_back(ToHex(data.substr(at, kChunk)));
        ++chunks;
    }
    return chunks;
}

bool TakeBinary(const std::vector<std::string>& strs, size_t first, size_t count,
                std::string& out) {
    if (first > strs.size() || count > strs.size() - first) {
        return false;
    }
    for (size_t i = first; i < first + count; ++i) {
        if (!FromHex(strs[i], out)) {
            return false;
        }
    }
    return true;
}

void PutI64(std::vector<uint32_t>& nums, int64_t value) {
    const auto bits = static_cast<uint64_t>(value);
    nums.push_back(static_cast<uint32_t>(bits));
    nums.push_back(static_cast<uint32_t>(bits >> 32));
}

int64_t GetI64(const std::vector<uint32_t>& nums, size_t at) {
    return static_cast<int64_t>(static_cast<uint64_t>(nums[at]) |
                                (static_cast<uint64_t>(nums[at + 1]) << 32));
}

bool ValidPath(const std::vector<std::string>& path) {
    return path.size() <= kMaxPathDepth &&
           std::all_of(path.begin(), path.end(), [](const std::string& name) {
               return !name.empty() && name.size() <= kMaxKeyName &&
                      name.find('\\') == std::string::npos;
           });
}

Message Make(StoreOp op, std::vector<uint32_t> nums, std::vector<std::string> strs) {
    return Message{static_cast<Op>(op), std::move(nums), std::move(strs)};
}

}  // namespace

bool IsStoreRequest(std::string_view payload) {
    if (payload.size() < 4) {
        return false;
    }
    uint32_t op = 0;
    for (int i = 0; i < 4; ++i) {
        op |= static_cast<uint32_t>(static_cast<unsigned char>(payload[i])) << (8 * i);
    }
    return op >= kFirstStoreOp && op <= kLastStoreOp;
}

Message EncodeRequest(const StoreRequest& request) {
    return std::visit(
        [](const auto& r) -> Message {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, RegOpenKey>) {
                return Make(StoreOp::kRegOpenKey, {}, r.path);
            } else if constexpr (std::is_same_v<T, RegQueryValue>) {
                std::vector<std::string> strs{r.name};
                strs.insert(strs.end(), r.path.begin(), r.path.end());
                return Make(StoreOp::kRegQueryValue, {}, std::move(strs));
            } else if constexpr (std::is_same_v<T, RegEnum>) {
                return Make(r.values ? StoreOp::kRegEnumValue : StoreOp::kRegEnumKey, {r.index},
                            r.path);
            } else if constexpr (std::is_same_v<T, EventReport>) {
                std::vector<std::string> strs{r.source};
                const uint32_t chunks = AppendBinary(strs, r.data);
                strs.insert(strs.end(), r.strings.begin(), r.strings.end());
                return Make(StoreOp::kEventReport, {r.type, r.category, r.eventId, chunks},
                            std::move(strs));
            } else {
                std::vector<uint32_t> nums;
                PutI64(nums, r.afterRecord);
                PutI64(nums, r.beforeRecord);
                nums.push_back(r.last);
                return Make(StoreOp::kEventRead, std::move(nums), {r.source});
            }
        },
        request);
}

std::optional<StoreRequest> DecodeStoreRequest(std::string_view payload) {
    auto message = kvscm::DecodePayload(payload);
    if (!message) {
        return std::nullopt;
    }
    const auto& nums = message->nums;
    auto& strs = message->strs;
    switch (static_cast<StoreOp>(message->op)) {
        case StoreOp::kRegOpenKey:
            if (!nums.empty() || !ValidPath(strs)) {
                return std::nullopt;
            }
            return RegOpenKey{std::move(strs)};
        case StoreOp::kRegQueryValue: {
            if (!nums.empty() || strs.empty() || strs[0].size() > kMaxValueName) {
                return std::nullopt;
            }
            RegQueryValue request{{strs.begin() + 1, strs.end()}, std::move(strs[0])};
            if (!ValidPath(request.path)) {
                return std::nullopt;
            }
            return request;
        }
        case StoreOp::kRegEnumKey:
        case StoreOp::kRegEnumValue:
            if (nums.size() != 1 || !ValidPath(strs)) {
                return std::nullopt;
            }
            return RegEnum{static_cast<StoreOp>(message->op) == StoreOp::kRegEnumValue,
                           std::move(strs), nums[0]};
        case StoreOp::kEventReport: {
            if (nums.size() != 4 || nums[0] > 0xFFFF || nums[1] > 0xFFFF || strs.empty() ||
                strs[0].empty()) {
                return std::nullopt;
            }
            EventReport report;
            report.source = strs[0];
            report.type = static_cast<WORD>(nums[0]);
            report.category = static_cast<WORD>(nums[1]);
            report.eventId = nums[2];
            if (!TakeBinary(strs, 1, nums[3], report.data)) {
                return std::nullopt;
            }
            report.strings.assign(strs.begin() + 1 + nums[3], strs.end());
            return report;
        }
        case StoreOp::kEventRead:
            if (nums.size() != 5 || strs.size() != 1) {
                return std::nullopt;
            }
            return EventRead{GetI64(nums, 0), GetI64(nums, 2), std::move(strs[0]), nums[4]};
        default:
            return std::nullopt;
    }
}

Message ErrorReply(DWORD error) {
    return Message{Op::kReply, {error}, {}};
}

Message EncodeReply(const RegReply& reply) {
    Message message{Op::kReply, {reply.error, reply.type}, {reply.name}};
    PutI64(message.nums, reply.written);
    message.nums.push_back(AppendBinary(message.strs, reply.data));
    return message;
}

std::optional<RegReply> DecodeRegReply(const Message& message) {
    if (message.op != Op::kReply || message.nums.empty()) {
        return std::nullopt;
    }
    RegReply reply;
    reply.error = message.nums[0];
    if (message.nums.size() == 1) {
        return reply;  // a refusal
    }
    if (message.nums.size() != 5 || message.strs.empty()) {
        return std::nullopt;
    }
    reply.type = message.nums[1];
    reply.written = GetI64(message.nums, 2);
    reply.name = message.strs[0];
    if (message.strs.size() != 1 + message.nums[4] ||
        !TakeBinary(message.strs, 1, message.nums[4], reply.data)) {
        return std::nullopt;
    }
    return reply;
}

// Each entry: nums record (2), time (2), type, category, event id, pid, uid, data chunks,
// string count; strs source, data chunks..., strings...
Message EncodeReply(const EventReadReply& reply) {
    Message message{
        Op::kReply,
        {reply.error, reply.more ? 1u : 0u, static_cast<uint32_t>(reply.records.size())},
        {}};
    for (const auto& r : reply.records) {
        PutI64(message.nums, r.recordNumber);
        PutI64(message.nums, r.timeWritten);
        message.nums.insert(message.nums.end(),
                            {r.eventType, r.category, r.eventId, r.processId, r.userId});
        message.strs.push_back(r.source);
        message.nums.push_back(AppendBinary(message.strs, r.data));
        message.nums.push_back(static_cast<uint32_t>(r.strings.size()));
        message.strs.insert(message.strs.end(), r.strings.begin(), r.strings.end());
    }
    return message;
}

std::optional<EventReadReply> DecodeEventReadReply(const Message& message) {
    if (message.op != Op::kReply || message.nums.empty()) {
        return std::nullopt;
    }
    EventReadReply reply;
    reply.error = message.nums[0];
    if (message.nums.size() == 1) {
        return reply;
    }
    const auto& nums = message.nums;
    const auto& strs = message.strs;
    if (nums.size() < 3) {
        return std::nullopt;
    }
    reply.more = nums[1] != 0;
    const uint32_t count = nums[2];
    constexpr size_t kNumsPerRecord = 11;
    if ((nums.size() - 3) / kNumsPerRecord != count || (nums.size() - 3) % kNumsPerRecord != 0) {
        return std::nullopt;
    }
    size_t s = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t n = 3 + i * kNumsPerRecord;
        kvwin32::EventLogRecord r;
        r.recordNumber = GetI64(nums, n);
        r.timeWritten = GetI64(nums, n + 2);
        if (nums[n + 4] > 0xFFFF || nums[n + 5] > 0xFFFF || s >= strs.size()) {
            return std::nullopt;
        }
        r.eventType = static_cast<WORD>(nums[n + 4]);
        r.category = static_cast<WORD>(nums[n + 5]);
        r.eventId = nums[n + 6];
        r.processId = nums[n + 7];
        r.userId = nums[n + 8];
        r.source = strs[s++];
        const uint32_t chunks = nums[n + 9];
        const uint32_t strings = nums[n + 10];
        if (!TakeBinary(strs, s, chunks, r.data)) {
            return std::nullopt;
        }
        s += chunks;
        if (strings > strs.size() - s) {
            return std::nullopt;
        }
        r.strings.assign(strs.begin() + static_cast<std::ptrdiff_t>(s),
                         strs.begin() + static_cast<std::ptrdiff_t>(s + strings));
        s += strings;
        reply.records.push_back(std::move(r));
    }
    if (s != strs.size()) {
        return std::nullopt;
    }
    return reply;
}

EntryFootprint EventEntryFootprint(size_t sourceBytes, size_t stringCount, size_t stringBytes,
                                   size_t dataBytes) {
    constexpr size_t kNumsPerEntry = 11;
    const size_t chunks = (dataBytes + kChunk - 1) / kChunk;
    EntryFootprint footprint;
    footprint.bytes = 4 * kNumsPerEntry + (4 + sourceBytes) + 4 * chunks + 2 * dataBytes +
                      4 * stringCount + stringBytes;
    footprint.strings = 1 + chunks + stringCount;
    return footprint;
}

bool EventEntryFits(const EntryFootprint& footprint) {
    // The reply's own header, numbers and slack for a request's: well under this.
    constexpr size_t kReplyHeadroom = 1024;
    return footprint.bytes <= kvscm::kMaxPayload - kReplyHeadroom &&
           footprint.strings <= kvscm::kMaxStrings - 16;
}

size_t EncodedSize(const Message& message) {
    size_t size = kvscm::kHeaderSize + 12 + 4 * message.nums.size();
    for (const std::string& s : message.strs) {
        size += 4 + s.size();
    }
    return size;
}

}  // namespace kvstore
