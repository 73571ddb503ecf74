/*
 * Reads a binary message table, which maps ranges of message ids to texts, and looks texts up by
 * id. Parse checks the whole table first: the block list, the order of the blocks, then the length
 * and flags of the entries. It records where each entry starts, because entries differ in length
 * and could otherwise be found only by walking the block. Find does no bounds checks on the bytes
 * of its own and relies on what Parse has established.
 */
#include "sctool/MessageTable.h"

#include <algorithm>
#include <utility>

namespace kvsc {

namespace {

constexpr size_t kBlockBytes = 12;       // lowest id, highest id, offset: three 32-bit words
constexpr size_t kEntryHeaderBytes = 4;  // length and flags: two 16-bit words
constexpr uint16_t kUnicodeEntry = 1;

// Reads little-endian whatever the host's byte order and needs no alignment. The caller must make
// sure that four bytes exist at `at`. Going through uint8_t keeps a byte such as 0x80 from being
// sign-extended over the others.
uint32_t Word32(const std::string& bytes, size_t at) {
    const auto byte = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i]));
    };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

uint16_t Word16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// Writes one code point in one to four bytes: U+20AC takes three, E2 82 AC. Surrogates are not
// caught here; Utf16ToUtf8 replaces them first.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16LE text of `count` units at `at`, up to its first NUL, as UTF-8.
std::string Utf16ToUtf8(const std::string& bytes, size_t at, size_t count) {
    constexpr uint32_t kReplacement = 0xFFFD;
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = Word16(bytes, at + 2 * i);
        if (unit == 0) {
            break;
        }
        // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and both units are consumed. One without its partner
        // falls through and becomes U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
            const uint32_t low = Word16(bytes, at + 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
    }
    return out;
}

}  // namespace

std::optional<MessageTable> MessageTable::Parse(std::string bytes, std::string& error) {
    const size_t size = bytes.size();
    if (size > kMaxBytes) {
        error = "larger than " + std::to_string(kMaxBytes / (1024 * 1024)) + " MiB";
        return std::nullopt;
    }
    if (size < 4) {
        error = "too short for a message table";
        return std::nullopt;
    }
    const uint32_t blockCount = Word32(bytes, 0);
    // Dividing the space that is left, rather than multiplying the count, cannot overflow. A table
    // of 40 bytes has room for (40 - 4) / 12 = 3 blocks.
    if (blockCount > (size - 4) / kBlockBytes) {
        error = "its " + std::to_string(blockCount) + " blocks run past the end";
        return std::nullopt;
    }
    const size_t entriesStart = 4 + blockCount * kBlockBytes;
    MessageTable table;
    std::vector<std::pair<Block, uint32_t>> blocks;  // with the offset of their entries
    for (uint32_t i = 0; i < blockCount; ++i) {
        const size_t at = 4 + i * kBlockBytes;
        // firstEntry stays 0 until the blocks are sorted and their entries are counted below.
        const Block block{Word32(bytes, at), Word32(bytes, at + 4), 0};
        const uint32_t offset = Word32(bytes, at + 8);
        if (block.low > block.high) {
            error = "block " + std::to_string(i) + " ends before it starts";
            return std::nullopt;
        }
        // Entries must start behind the block list and inside the data, which also keeps `size -
        // offset` below from wrapping.
        if (offset < entriesStart || offset >= size) {
            error = "the entries of block " + std::to_string(i) + " lie outside the file";
            return std::nullopt;
        }
        blocks.emplace_back(block, offset);
    }
    // Find searches by binary search, so the blocks must be in order of id, which the input need
    // not be.
    std::sort(blocks.begin(), blocks.end(),
              [](const auto& a, const auto& b) { return a.first.low < b.first.low; });
    // Once sorted, comparing neighbours is enough to find an overlap. Blocks 1 to 5 and 5 to 9
    // share message 5 and are refused.
    for (size_t i = 1; i < blocks.size(); ++i) {
        if (blocks[i].first.low <= blocks[i - 1].first.high) {
            error = "two blocks hold message " + std::to_string(blocks[i].first.low);
            return std::nullopt;
        }
    }
    for (auto& [block, offset] : blocks) {
        // Each entry takes at least its header, so a block cannot hold more ids than that.
        const uint64_t count = uint64_t{block.high} - block.low + 1;
        // Checked before the walk, so that a huge range fails at once: 100 bytes left can hold at
        // most 25 entries. The count has 64 bits because the range 0 to 0xFFFFFFFF has 2^32 ids.
        if (count > (size - offset) / kEntryHeaderBytes) {
            error = "the entries of messages " + std::to_string(block.low) + " to " +
                    std::to_string(block.high) + " run past the end";
            return std::nullopt;
        }
        block.firstEntry = table.entries_.size();
        size_t at = offset;
        for (uint64_t n = 0; n < count; ++n) {
            if (size - at < kEntryHeaderBytes) {
                error =
                    "the entry of message " + std::to_string(block.low + n) + " runs past the end";
                return std::nullopt;
            }
            const uint16_t length = Word16(bytes, at);
            const uint16_t flags = Word16(bytes, at + 2);
            // The length includes the header. A smaller value would make the text size in Find
            // wrap around, and a zero would keep `at` in place.
            if (length < kEntryHeaderBytes || length > size - at) {
                error = "the entry of message " + std::to_string(block.low + n) + " has length " +
                        std::to_string(length);
                return std::nullopt;
            }
            if (flags > kUnicodeEntry) {
                error = "the entry of message " + std::to_string(block.low + n) + " has flags " +
                        std::to_string(flags);
                return std::nullopt;
            }
            table.entries_.push_back(static_cast<uint32_t>(at));
            // Entries lie back to back in order of id: one at 40 with length 12 puts the next at
            // 52.
            at += length;
        }
        table.blocks_.push_back(block);
    }
    // The recorded positions are offsets, not pointers, so they still hold after the move.
    table.bytes_ = std::move(bytes);
    return table;
}

std::optional<std::string> MessageTable::Find(uint32_t id) const {
    // Finds the first block that starts above the id; the one before it is the only block that can
    // hold the id. With blocks 1 to 5 and 10 to 12, id 7 leads to the first and fails its upper
    // bound. An empty table gives nullopt as well.
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), id,
                                        [](uint32_t i, const Block& b) { return i < b.low; });
    if (after == blocks_.begin() || id > std::prev(after)->high) {
        return std::nullopt;
    }
    const Block& block = *std::prev(after);
    // With firstEntry 5 and a block from 100, message 102 is at entries_[7].
    const size_t at = entries_[block.firstEntry + (id - block.low)];
    const size_t textBytes = Word16(bytes_, at) - kEntryHeaderBytes;
    const size_t text = at + kEntryHeaderBytes;
    if (Word16(bytes_, at + 2) == kUnicodeEntry) {
        // Halving turns bytes into 16-bit units and drops an odd last byte.
        return Utf16ToUtf8(bytes_, text, textBytes / 2);
    }
    const size_t end = bytes_.find('\0', text);
    // The search for the NUL may run on into later entries or find none, so the end is capped at
    // this entry's own length. These bytes are returned as stored, without conversion to UTF-8.
    return bytes_.substr(text, std::min(end, text + textBytes) - text);
}

}  // namespace kvsc
