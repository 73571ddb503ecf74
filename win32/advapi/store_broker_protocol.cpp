/*
 * Packs typed store requests into the manager's messages and unpacks received payloads into the
 * same variant, so that sender and server share one set of structures. Decoding checks the
 * operation number before it parses the rest, then lets that number choose the type. Apart from
 * this, it works out what a log entry takes up in a frame and whether that fits one reply.
 */
#include "win32/advapi/store_broker_protocol.h"

#include <algorithm>

namespace kvstore {

namespace {

using kvscm::Message;
using kvscm::Op;

template <typename T>
std::optional<StoreRequest> As(const Message& message) {
    auto typed = kvscm::Unpack<T>(message);
    return typed ? std::optional<StoreRequest>(std::move(*typed)) : std::nullopt;
}

// The numbers and strings of an entry without its variable parts, from its Fields.
const Message& EmptyEntry() {
    // Built once, by the same Fields that writes real entries, so a field added there enters the
    // footprint without a change here.
    static const Message empty = [] {
        Message message;
        kvscm::FieldWriter writer(message);
        const EventEntry entry{};
        EventEntry::Fields(entry, writer);
        return message;
    }();
    return empty;
}

}  // namespace

bool IsStoreRequest(std::string_view payload) {
    if (payload.size() < 4) {
        return false;
    }
    uint32_t op = 0;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 90 01 00 00 gives 0x190 = 400, the first store operation. Without the
        // unsigned char cast, a byte such as 0x90 could sign-extend and set the higher bits.
        op |= static_cast<uint32_t>(static_cast<unsigned char>(payload[i])) << (8 * i);
    }
    return op >= kFirstStoreOp && op <= kLastStoreOp;
}

bool ValidPath(const std::vector<std::string>& path) {
    // An empty path passes, as there is no name to refuse.
    return path.size() <= kMaxPathDepth &&
           std::all_of(path.begin(), path.end(), [](const std::string& name) {
               return !name.empty() && name.size() <= kMaxKeyNameLength &&
                      name.find('\\') == std::string::npos;
           });
}

Message EncodeRequest(const StoreRequest& request) {
    return std::visit([](const auto& r) { return kvscm::Pack(r); }, request);
}

std::optional<StoreRequest> DecodeStoreRequest(std::string_view payload) {
    if (!IsStoreRequest(payload)) {
        return std::nullopt;
    }
    const auto message = kvscm::DecodeRequest(payload);
    if (!message) {
        return std::nullopt;
    }
    switch (message->op) {
        case Op::kRegOpenKey:
            return As<RegOpenKey>(*message);
        case Op::kRegQueryValue:
            return As<RegQueryValue>(*message);
        case Op::kRegEnumKey:
            return As<RegEnumKey>(*message);
        case Op::kRegEnumValue:
            return As<RegEnumValue>(*message);
        case Op::kEventReport:
            return As<EventReport>(*message);
        case Op::kEventRead:
            return As<EventRead>(*message);
        // A number within the range but without a structure here ends as nullopt too.
        default:
            return std::nullopt;
    }
}

bool IsRepeatable(const StoreRequest& request) {
    // decltype(r) is a const reference, which has no members to name, hence the decay.
    return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kRepeatable; },
                      request);
}

EntryFootprint EventEntryFootprint(size_t sourceBytes, size_t stringCount, size_t stringBytes,
                                   size_t dataBytes) {
    const Message& empty = EmptyEntry();
    EntryFootprint footprint;
    footprint.strings = empty.strs.size() + stringCount;
    // Four bytes for each number and each string, plus the contents: source 3, data 5 and two
    // strings of 10 in all add 4 * 2 + 18 = 26 to an empty entry.
    footprint.bytes =
        4 * empty.nums.size() + 4 * footprint.strings + sourceBytes + dataBytes + stringBytes;
    return footprint;
}

bool EventEntryFits(const EntryFootprint& footprint) {
    // The reply's own header, numbers and slack for a request's: well under this.
    constexpr size_t kReplyHeadroom = 1024;
    return footprint.bytes <= kvscm::kMaxPayload - kReplyHeadroom &&
           footprint.strings <= kvscm::kMaxStrings - 16;
}

}  // namespace kvstore
