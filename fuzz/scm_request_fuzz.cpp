// libFuzzer target: the decoding of what clients, hosts and the daemon send each other. Any
// input must either decode into a message of an allowed shape or be refused; nothing may
// crash, read out of bounds or allocate beyond the frame's own size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "win32/advapi/scm_protocol.h"

namespace {

// A decoded message encodes back to the very payload it came from.
void CheckRoundTrip(const kvscm::Message& message, std::string_view input) {
    const std::string frame = kvscm::Encode(message);
    if (std::string_view(frame).substr(kvscm::kHeaderSize) != input) {
        __builtin_trap();
    }
}

// A typed structure that unpacks packs back to the same message, which unpacks again.
template <typename T>
void CheckTyped(const kvscm::Message& message) {
    if (const auto typed = kvscm::Unpack<T>(message)) {
        const kvscm::Message again = kvscm::Pack(*typed);
        if (again.nums != message.nums || again.strs != message.strs || !kvscm::Unpack<T>(again)) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (size >= kvscm::kHeaderSize) {
        (void)kvscm::DecodeHeader(input.substr(0, kvscm::kHeaderSize));
    }
    if (const auto request = kvscm::DecodeRequest(input)) {
        CheckRoundTrip(*request, input);
        if (!kvscm::DecodeRequest(kvscm::Encode(*request).substr(kvscm::kHeaderSize))) {
            __builtin_trap();
        }
    }
    if (const auto message = kvscm::DecodeHostMessage(input)) {
        CheckRoundTrip(*message, input);
    }
    if (const auto message = kvscm::DecodeDaemonToHost(input)) {
        CheckRoundTrip(*message, input);
    }
    // What a client makes of a reply.
    if (const auto reply = kvscm::DecodePayload(input)) {
        CheckTyped<kvscm::EnumerateReply>(*reply);
        CheckTyped<kvscm::ConfigReply>(*reply);
        CheckTyped<kvscm::Config2Reply>(*reply);
        CheckTyped<kvscm::ControlReply>(*reply);
        CheckTyped<kvscm::StatusReply>(*reply);
        CheckTyped<kvscm::UsageReply>(*reply);
        CheckTyped<kvscm::TableReply>(*reply);
    }
    return 0;
}
