#include "sctool/EventMessages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sctool/MessageTable.h"
#include "win32/win32.h"

extern char** environ;

namespace kvsc {

namespace {

constexpr char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr char kApplicationLog[] = "Application";
constexpr char kMessageFileValue[] = "EventMessageFile";
// Where the message table of a program that names itself as a message file lies: beside it,
// with this ending (windmc's MSG00409.bin, copied).
const std::string kBesideProgram = ".msgtable";

// The longest EventMessageFile taken: far more than a list of paths needs.
constexpr DWORD kMaxValueBytes = 32 * 1024;
// The most logs looked through for a source.
constexpr DWORD kMaxLogs = 256;
// The most tables kept for the process; past it the cache starts again.
constexpr size_t kMaxCachedFiles = 64;

// A registry key closed when it goes.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool Open(HKEY parent, const std::string& path, REGSAM rights) {
        return RegOpenKeyExA(parent, path.c_str(), 0, rights, &key_) == ERROR_SUCCESS;
    }
    HKEY Get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// What a source's registration says: whether there is one, and its EventMessageFile.
struct Registration {
    bool found = false;
    std::string log;
    std::string value;  // empty: no usable value (`problem` says why)
    bool expand = false;
    std::string problem;
};

// The source's key under the first log that has one, Application first as most sources are
// there, then the others in the registry's order.
Registration FindRegistration(const std::string& source) {
    Registration registration;
    // A backslash would reach a key below another source's; no source key has one.
    if (source.empty() || source.size() > 255 || source.find('\\') != std::string::npos) {
        return registration;
    }
    Key eventLog;
    if (!eventLog.Open(HKEY_LOCAL_MACHINE, kEventLogKey, KEY_READ)) {
        return registration;
    }
    const auto registeredUnder = [&](const std::string& log) {
        Key key;
        if (!key.Open(eventLog.Get(), log + "\\" + source, KEY_QUERY_VALUE)) {
            return false;
        }
        registration.found = true;
        registration.log = log;
        const std::string value = kMessageFileValue;
        DWORD type = REG_NONE;
        DWORD size = 0;
        if (RegQueryValueExA(key.Get(), kMessageFileValue, nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS) {
            registration.problem = "has no " + value;
        } else if (type != REG_SZ && type != REG_EXPAND_SZ) {
            registration.problem = "has an " + value + " of type " + std::to_string(type) +
                                   ", not REG_SZ or REG_EXPAND_SZ";
        } else if (size > kMaxValueBytes) {
            registration.problem = "has an " + value + " of " + std::to_string(size) + " bytes";
        } else {
            std::string text(size, '\0');
            if (RegQueryValueExA(key.Get(), kMessageFileValue, nullptr, &type,
                                 reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS ||
                (type != REG_SZ && type != REG_EXPAND_SZ)) {
                registration.problem = "has an " + value + " that changed as it was read";
                return true;
            }
            text.resize(std::min<size_t>(size, text.size()));
            registration.value = text.substr(0, text.find('\0'));
            registration.expand = type == REG_EXPAND_SZ;
        }
        return true;
    };
    if (registeredUnder(kApplicationLog)) {
        return registration;
    }
    for (DWORD i = 0; i < kMaxLogs; ++i) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(eventLog.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        const std::string log(name, length);
        if (kvwin32::FoldName(log) != kvwin32::FoldName(kApplicationLog) && registeredUnder(log)) {
            break;
        }
    }
    return registration;
}

// A variable of this process's environment by a name of any letter case, as Windows names
// them (the exact name first).
const char* Variable(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) {
        return value;
    }
    const std::string folded = kvwin32::FoldName(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr && kvwin32::FoldName(std::string(
                                     *entry, static_cast<size_t>(equals - *entry))) == folded) {
            return equals + 1;
        }
    }
    return nullptr;
}

std::string ExpandVariables(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        const size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, i);
            break;
        }
        out.append(text, i, open - i);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : Variable(name);
        out += value != nullptr ? std::string(value) : "%" + name + "%";
        i = close + 1;
    }
    return out;
}

struct CachedFile {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    std::shared_ptr<const MessageTable> table;  // null: malformed (`error` says how)
    std::string error;
};

std::mutex cacheLock;
std::map<std::string, CachedFile> cache;  // by path

bool Same(const CachedFile& cached, const struct stat& st) {
    return cached.device == st.st_dev && cached.inode == st.st_ino && cached.size == st.st_size &&
           cached.modified.tv_sec == st.st_mtim.tv_sec &&
           cached.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// The table of the file at `path`, opened with this process's rights (so every call checks
// them) and parsed once for as long as the file stays the same; null with `error` set.
std::shared_ptr<const MessageTable> LoadTable(const std::string& path, std::string& error) {
    // O_NONBLOCK: a FIFO put in a table's place does not hold the reader up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) > MessageTable::kMaxBytes) {
        error = "larger than " + std::to_string(MessageTable::kMaxBytes / (1024 * 1024)) + " MiB";
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        if (const auto found = cache.find(path); found != cache.end() && Same(found->second, st)) {
            error = found->second.error;
            return found->second.table;
        }
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        if (n == 0) {
            break;  // shorter than it was: what is there is parsed, and refused if cut
        }
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    CachedFile entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, nullptr, {}};
    if (auto parsed = MessageTable::Parse(std::move(bytes), entry.error)) {
        entry.table = std::make_shared<const MessageTable>(std::move(*parsed));
    }
    error = entry.error;
    std::lock_guard<std::mutex> lock(cacheLock);
    if (cache.size() >= kMaxCachedFiles) {
        cache.clear();
    }
    cache[path] = entry;
    return entry.table;
}

// The message without the line breaks that end it: the message compiler ends every text
// with one.
void TrimLineBreaks(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
}

}  // namespace

std::vector<std::string> MessageFilePaths(const std::string& value, bool expand,
                                          std::vector<std::string>* skipped) {
    std::vector<std::string> paths;
    size_t start = 0;
    while (start <= value.size()) {
        const size_t end = std::min(value.find(';', start), value.size());
        std::string name = value.substr(start, end - start);
        const size_t first = name.find_first_not_of(" \t");
        name = first == std::string::npos
                   ? std::string()
                   : name.substr(first, name.find_last_not_of(" \t") - first + 1);
        if (!name.empty()) {
            const std::string path = expand ? ExpandVariables(name) : name;
            if (path.front() == '/') {
                paths.push_back(path);
            } else if (skipped != nullptr) {
                skipped->push_back(path);
            }
        }
        start = end + 1;
    }
    return paths;
}

EventMessages::EventMessages(std::string machine) : local_(machine.empty()) {}

EventMessages::~EventMessages() = default;

void EventMessages::Note(const std::string& text) {
    if (notes_ && noted_.insert(text).second) {
        notes_(text);
    }
}

const EventMessages::Tables& EventMessages::TablesOf(const std::string& source) {
    const std::string folded = kvwin32::FoldName(source);
    if (const auto found = sources_.find(folded); found != sources_.end()) {
        return found->second;
    }
    Tables& tables = sources_[folded];
    const Registration registration = FindRegistration(source);
    if (!registration.found) {
        return tables;
    }
    const std::string who = "the event source " + kvwin32::EscapeControlCharacters(source) +
                            " (log " + kvwin32::EscapeControlCharacters(registration.log) + ")";
    if (!registration.problem.empty()) {
        Note(who + " " + registration.problem);
        return tables;
    }
    std::vector<std::string> skipped;
    for (const std::string& path :
         MessageFilePaths(registration.value, registration.expand, &skipped)) {
        std::string error;
        auto table = LoadTable(path, error);
        if (!table && !path.ends_with(kBesideProgram)) {
            // A program registered as its own message file (what a Windows installer writes)
            // has no message table in it here: its table lies beside it.
            std::string besideError;
            table = LoadTable(path + kBesideProgram, besideError);
            if (!table) {
                error += "; " + kvwin32::EscapeControlCharacters(path) + kBesideProgram + ": " +
                         besideError;
            }
        }
        if (table) {
            tables.push_back(std::move(table));
        } else {
            Note(who + ": message file " + kvwin32::EscapeControlCharacters(path) +
                 " not used: " + error);
        }
    }
    for (const std::string& path : skipped) {
        Note(who + ": message file " + kvwin32::EscapeControlCharacters(path) +
             " not used: not an absolute path");
    }
    return tables;
}

std::optional<std::string> EventMessages::Format(const kvwin32::EventLogRecord& record) {
    if (!local_) {
        return std::nullopt;
    }
    const Tables& tables = TablesOf(record.source);
    for (const auto& table : tables) {
        const std::optional<std::string> definition = table->Find(record.eventId);
        if (!definition) {
            continue;
        }
        std::string text;
        if (!kvwin32::FormatMessageStrings(*definition, record.strings, text)) {
            Note("the message " + std::to_string(record.eventId) + " of the event source " +
                 kvwin32::EscapeControlCharacters(record.source) +
                 " is too long with its strings in place");
            return std::nullopt;
        }
        TrimLineBreaks(text);
        return text;
    }
    if (!tables.empty()) {
        Note("the message files of the event source " +
             kvwin32::EscapeControlCharacters(record.source) + " have no message " +
             std::to_string(record.eventId));
    }
    return std::nullopt;
}

}  // namespace kvsc
