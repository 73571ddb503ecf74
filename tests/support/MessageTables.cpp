/*
 * Builds binary message tables in memory, or reads one from a file when a macro names it at build
 * time. Entries are sorted by id and grouped into blocks, then written little-endian as a head of
 * block records followed by a body of entries, whose UTF-8 text becomes UTF-16LE where asked.
 * Without the file, TestMessageTable feeds fixed messages to the same builder.
 */
#include "tests/support/MessageTables.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kvtest {

namespace {

void Put32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(value >> (8 * i) & 0xFF);
    }
}

void Put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8 & 0xFF);
}

// UTF-8 text (the tests' own, well-formed) as UTF-16LE.
std::string Utf16(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes follow, and the mask drops its length bits: 0xE2
        // gives extra 2 and mask 0x0F, leaving 2.
        const int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
        uint32_t c = extra == 0 ? byte : byte & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += static_cast<size_t>(extra) + 1;
        if (c >= 0x10000) {
            // Code points past 16 bits need a surrogate pair: U+1F600 leaves 0xF600, which gives
            // 0xD83D and 0xDE00.
            Put16(out, 0xD800 + ((c - 0x10000) >> 10));
            Put16(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            Put16(out, c);
        }
    }
    return out;
}

}  // namespace

std::string BuildMessageTable(const std::vector<TableEntry>& entries) {
    std::map<uint32_t, const TableEntry*> byId;
    for (const TableEntry& e : entries) {
        // A repeated id keeps its last entry.
        byId[e.id] = &e;
    }
    std::vector<std::vector<const TableEntry*>> blocks;
    uint32_t last = 0;
    for (const auto& [id, entry] : byId) {
        if (blocks.empty() || id != last + 1) {
            blocks.emplace_back();
        }
        blocks.back().push_back(entry);
        last = id;
    }
    std::string head;
    std::string body;
    Put32(head, static_cast<uint32_t>(blocks.size()));
    // Block offsets count from the start of the table: three blocks put the first entry at 4 + 36
    // = 40.
    const size_t bodyStart = 4 + 12 * blocks.size();
    for (const auto& block : blocks) {
        Put32(head, block.front()->id);
        Put32(head, block.back()->id);
        Put32(head, static_cast<uint32_t>(bodyStart + body.size()));
        for (const TableEntry* e : block) {
            std::string text = e->unicode ? Utf16(e->text) + std::string(2, '\0') : e->text + '\0';
            // The padding comes after the terminator: "A\n" in UTF-16 takes 4 + 2 bytes, padded to
            // 8, and the length field below says 12 because it includes the entry's 4-byte header.
            text.resize((text.size() + 3) / 4 * 4, '\0');
            Put16(body, static_cast<uint32_t>(4 + text.size()));
            Put16(body, e->unicode ? 1 : 0);
            body += text;
        }
    }
    return head + body;
}

bool TestMessageTableFromCompiler() {
#if defined(KVETTO_TEST_MESSAGE_TABLE)
    return true;
#else
    return false;
#endif
}

std::string TestMessageTable() {
#if defined(KVETTO_TEST_MESSAGE_TABLE)
    std::ifstream in(KVETTO_TEST_MESSAGE_TABLE, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + std::string(KVETTO_TEST_MESSAGE_TABLE));
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#else
    // As the compiler writes test_messages.mc: UTF-16, each line ended by a line feed.
    return BuildMessageTable({
        {kMsgStarted, "The %1 service started with %2 workers.\n"},
        {kMsgCannotOpen, "Cannot open %1!s!:%n%2%t(code %3!04d!)%0\n"},
        {kMsgProgress, "100%% of %1 done,\n%2 left\n"},
    });
#endif
}

}  // namespace kvtest
