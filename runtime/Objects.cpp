/*
 * Finds a message's handler by searching the object's own class table first and then its
 * ancestors', so the most derived binding wins.
 */
#include "runtime/Objects.h"

namespace kv {

void TObject::Dispatch(TMessage& message) {
    const auto id = static_cast<uint16_t>(message.Msg & 0xFFFF);
    if (id != 0 && id < 0xC000) {
        for (const MessageTable* table = GetMessageTable(); table != nullptr;
             table = table->parent) {
            // Within one table, the first entry with the number is used.
            for (const MessageEntry& entry : table->entries) {
                if (entry.id == id) {
                    entry.handler(this, message);
                    return;
                }
            }
        }
    }
    DefaultHandler(message);
}

}  // namespace kv
