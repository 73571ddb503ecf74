// libFuzzer target: the decoding of the store requests that any local user may send to the
// manager (registry reads, event log entries and reads), and of their replies. Any input
// must either decode or be refused; nothing may crash, read out of bounds or allocate
// beyond the frame's own size; and what decodes encodes back to the very payload it came
// from, which decodes again to the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "win32/advapi/store_broker_protocol.h"

namespace {

std::string Payload(const kvscm::Message& message) {
    return kvscm::Encode(message).substr(kvscm::kHeaderSize);
}

// A reply that unpacks as T packs back to the same message.
template <typename T>
void CheckReply(const kvscm::Message& message) {
    if (const auto typed = kvscm::UnpackReply<T>(message)) {
        const kvscm::Message again = kvscm::PackReply(*typed);
        if (again.nums != message.nums || again.strs != message.strs) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto request = kvstore::DecodeStoreRequest(input)) {
        const std::string payload = Payload(kvstore::EncodeRequest(*request));
        const auto again = kvstore::DecodeStoreRequest(payload);
        if (payload != input || !again || again->index() != request->index() ||
            Payload(kvstore::EncodeRequest(*again)) != payload) {
            __builtin_trap();
        }
    }
    if (const auto message = kvscm::DecodePayload(input)) {
        CheckReply<kvstore::RegReply>(*message);
        CheckReply<kvstore::EventReadReply>(*message);
    }
    return 0;
}
