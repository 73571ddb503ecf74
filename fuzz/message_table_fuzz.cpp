// libFuzzer target: the message tables that event sources name in their registration, read
// by kvetto-sc and the services window of every user. Any input must either parse or be
// refused (with a reason); nothing may crash, read out of bounds or loop over ids the file
// cannot hold; and the ids at the edges of every block of a table that parsed give a text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sctool/MessageTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto table = kvsc::MessageTable::Parse(bytes, error);
    if (!table) {
        if (error.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    // The first and last id of each block, as the file names them, are there.
    const uint32_t blocks = size >= 4 ? uint32_t{data[0]} | uint32_t{data[1]} << 8 |
                                            uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24
                                      : 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        const size_t at = 4 + 12 * size_t{i};
        const auto word = [&](size_t o) {
            return uint32_t{data[at + o]} | uint32_t{data[at + o + 1]} << 8 |
                   uint32_t{data[at + o + 2]} << 16 | uint32_t{data[at + o + 3]} << 24;
        };
        const uint32_t low = word(0);
        const uint32_t high = word(4);
        if (!table->Find(low) || !table->Find(high)) {
            __builtin_trap();
        }
    }
    return 0;
}
