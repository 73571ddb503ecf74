// A message table as the message compiler writes it beside its header, one file per
// language (MSG00409.bin): the data of a message-table resource. A block count, then blocks
// of {lowest id, highest id, offset of their entries}, then for each id of a block an entry
// of {length, flags (0: 8-bit text, 1: UTF-16LE), text padded to the length}; little endian.
// The file comes from wherever an event source's registration points, so it is outside
// input: every offset and length is checked before it is used, and a table that is not
// whole and consistent is refused as a whole. Plain C++ without the layer, so that the
// fuzzer builds it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvsc {

class MessageTable {
  public:
    // The largest file taken for a table (a real one is a few KiB).
    static constexpr size_t kMaxBytes = 16 * 1024 * 1024;

    // The table that `bytes` hold, or nullopt with what is wrong in `error`: shorter than its
    // block count, larger than kMaxBytes, a block whose lowest id is above its highest, blocks
    // whose ids overlap, entries that start inside the blocks or run past the end, an entry
    // shorter than its own header, or flags other than 0 and 1.
    static std::optional<MessageTable> Parse(std::string bytes, std::string& error);

    // The text of message `id` as the table holds it up to its first NUL (a UTF-16 text as
    // UTF-8, a broken surrogate as U+FFFD), or nullopt when no block holds the id.
    std::optional<std::string> Find(uint32_t id) const;

    // How many messages the table holds.
    size_t Size() const { return entries_.size(); }

  private:
    struct Block {
        uint32_t low;
        uint32_t high;
        size_t firstEntry;  // index into entries_
    };

    std::string bytes_;
    std::vector<Block> blocks_;      // sorted by id
    std::vector<uint32_t> entries_;  // the offset of each entry, block after block
};

}  // namespace kvsc
