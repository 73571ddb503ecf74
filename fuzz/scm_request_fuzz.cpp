// libFuzzer target: the manager's decoding of what clients and hosts send. Any input must
// either decode into a message of an allowed shape or be refused; nothing may crash, read
// out of bounds or allocate beyond the frame's own size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "win32/advapi/scm_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (size >= kvscm::kHeaderSize) {
        (void)kvscm::DecodeHeader(input.substr(0, kvscm::kHeaderSize));
    }
    if (const auto request = kvscm::DecodeRequest(input)) {
        // A decoded request encodes back to the same payload.
        const std::string frame = kvscm::Encode(*request);
        if (std::string_view(frame).substr(kvscm::kHeaderSize) != input) {
            __builtin_trap();
        }
    }
    (void)kvscm::DecodeHostMessage(input);
    return 0;
}
