// The messages of event sources, as a reader of the log forms them. A source's installer
// registers it as Windows installers do, under the key
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>: its EventMessageFile
// (REG_SZ or REG_EXPAND_SZ, several files separated by ';') names its message tables; here
// the message compiler's table files themselves (MSG00409.bin), by absolute path. An entry
// whose id one of them holds shows that message with the entry's strings in place; any
// other shows its strings, as it always did.
//
// The registry is read as this process reads HKLM (through the manager for a user who may
// not open the platform root's stores), and the files with this process's own rights. A
// source, value or file that is missing, unreadable or malformed, and an id no table holds,
// only mean that the entry shows its strings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "win32/eventlog.h"

namespace kvsc {

class MessageTable;

class EventMessages {
  public:
    // The messages of the entries of `machine`'s log (as OpenSCManagerA takes it; empty: this
    // machine's). Another machine's sources and files are there, not here, so its entries
    // show their strings.
    explicit EventMessages(std::string machine = {});
    ~EventMessages();
    EventMessages(const EventMessages&) = delete;
    EventMessages& operator=(const EventMessages&) = delete;

    // Where to say why a source's message files are not used (kvetto-sc log --verbose): each
    // reason once. Nothing is said without it.
    void SetNotes(std::function<void(const std::string&)> notes) { notes_ = std::move(notes); }

    // The entry's message: the text of its event id in the first of its source's tables that
    // holds it, with its strings as the inserts (kvwin32::FormatMessageStrings) and without
    // the line breaks that end it; nullopt when there is none to show. A source is looked up
    // once in the life of the object (make one for each read of the log, so that a source
    // registered later is seen); the tables are read once for all objects of the process,
    // and again when a file changes.
    std::optional<std::string> Format(const kvwin32::EventLogRecord& record);

  private:
    using Tables = std::vector<std::shared_ptr<const MessageTable>>;
    const Tables& TablesOf(const std::string& source);
    void Note(const std::string& text);

    bool local_;
    std::function<void(const std::string&)> notes_;
    std::map<std::string, Tables> sources_;  // by the folded source name
    std::set<std::string> noted_;
};

// The files an EventMessageFile value names, as a reader takes them: split at ';', blanks
// around each name dropped, %NAME% replaced by the variable of this process's environment
// when the value is REG_EXPAND_SZ (a name that has none stays as written), and a name that
// is then not an absolute path left out (`skipped` gets it).
std::vector<std::string> MessageFilePaths(const std::string& value, bool expand,
                                          std::vector<std::string>* skipped = nullptr);

}  // namespace kvsc
