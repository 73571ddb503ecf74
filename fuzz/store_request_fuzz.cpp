// libFuzzer target: the decoding of the store requests that any local user may send to the
// manager (registry reads, event log entries and reads), and of their replies. Any input
// must either decode or be refused; nothing may crash, read out of bounds or allocate
// beyond the frame's own size, and what decodes encodes into something that decodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "win32/advapi/store_broker_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)kvstore::IsStoreRequest(input);
    if (const auto request = kvstore::DecodeStoreRequest(input)) {
        const std::string frame = kvscm::Encode(kvstore::EncodeRequest(*request));
        if (!kvstore::DecodeStoreRequest(std::string_view(frame).substr(kvscm::kHeaderSize))) {
            __builtin_trap();
        }
    }
    if (const auto message = kvscm::DecodePayload(input)) {
        (void)kvstore::DecodeRegReply(*message);
        (void)kvstore::DecodeEventReadReply(*message);
    }
    return 0;
}
