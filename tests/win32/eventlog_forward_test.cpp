// Where a stored entry goes beyond the store: the journal when one listens, syslog (/dev/log)
// otherwise. Runs under tests/support/private_logs.sh, in a mount namespace where /dev/log
// and /run/systemd are the test's own names: its datagram sockets there stand in for the
// machine's syslog and journal.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "win32/kernel/unix_socket.h"
#include "win32/win32.h"

namespace {

constexpr char kSyslogSocket[] = "/dev/log";
constexpr char kJournalDirectory[] = "/run/systemd/journal";
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// A datagram socket bound to `path` that the test reads.
class DatagramListener {
  public:
    explicit DatagramListener(std::string path) : path_(std::move(path)) {
        sockaddr_un address;
        socklen_t length;
        ::unlink(path_.c_str());
        if (!kvwin32::UnixAddress(path_, address, length)) {
            return;
        }
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DatagramListener() { Close(); }
    DatagramListener(const DatagramListener&) = delete;
    DatagramListener& operator=(const DatagramListener&) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Stops listening and leaves the name behind, as a listener that ended does.
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // The next datagram, or nothing once 5 s have passed.
    std::optional<std::string> Next() {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, 5000) != 1) {
            return std::nullopt;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
    }

  private:
    std::string path_;
    int fd_ = -1;
};

bool Report(const char* source, WORD type, const char* text, const std::string& data) {
    HANDLE handle = RegisterEventSourceA(nullptr, source);
    if (handle == nullptr) {
        return false;
    }
    const BOOL ok = ReportEventA(handle, type, 0, 1, nullptr, 1, static_cast<DWORD>(data.size()),
                                 &text, data.empty() ? nullptr : const_cast<char*>(data.data()));
    DeregisterEventSource(handle);
    return ok == TRUE;
}

enum class Journal { kNone, kListening, kEnded };

// Each row's entry arrives where the row says, and only there: a row's entry that went to
// syslog by mistake would be the datagram that the next syslog row reads, so the table ends
// with a row for syslog.
TEST(EventLogForwarding, GoesToTheJournalWhenOneListensElseToSyslog) {
    if (std::getenv("KVETTO_PRIVATE_LOGS") == nullptr) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "needs a mount namespace of its own (root and tests/support/private_logs.sh)";
        }
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    }
    DatagramListener syslog(kSyslogSocket);
    ASSERT_TRUE(syslog.Ok()) << "cannot listen at " << kSyslogSocket;
    ASSERT_EQ(::mkdir("/run/systemd", 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir(kJournalDirectory, 0755) == 0 || errno == EEXIST, true);
#if defined(KVETTO_JOURNAL_FORWARDING)
    constexpr bool kJournalBuild = true;
#else
    constexpr bool kJournalBuild = false;
#endif
    const struct Row {
        const char* what;
        Journal journal;
        const char* source;
        const char* text;
        std::string data;
    } rows[] = {
        {"no journal", Journal::kNone, "Forwarded", "no journal listens", ""},
        {"a journal", Journal::kListening, "kvetto-scm",
         "Cannot run /no/such/file for the Bad2 service", "Bad2"},
        {"a journal's name left by one that ended", Journal::kEnded, "Forwarded",
         "the journal ended", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(kJournalSocket);
        std::optional<DatagramListener> journal;
        if (row.journal != Journal::kNone) {
            journal.emplace(kJournalSocket);
            ASSERT_TRUE(journal->Ok()) << "cannot listen at " << kJournalSocket;
            if (row.journal == Journal::kEnded) {
                journal->Close();
            }
        }
        ASSERT_TRUE(Report(row.source, EVENTLOG_ERROR_TYPE, row.text, row.data)) << GetLastError();
        if (row.journal == Journal::kListening && kJournalBuild) {
            const auto entry = journal->Next();
            if (!entry) {
                ADD_FAILURE() << "waited 5 s for the entry at the journal's socket";
                continue;
            }
            EXPECT_NE(entry->find("MESSAGE=" + std::string(row.text) + "\n"), std::string::npos)
                << *entry;
            EXPECT_NE(entry->find("SYSLOG_IDENTIFIER=" + std::string(row.source) + "\n"),
                      std::string::npos)
                << *entry;
            EXPECT_NE(entry->find("PRIORITY=3\n"), std::string::npos) << *entry;
            // The manager's own entry names the service it is about.
            EXPECT_NE(entry->find("KVETTO_SERVICE=" + row.data + "\n"), std::string::npos)
                << *entry;
            // Nothing of where this library was built.
            EXPECT_EQ(entry->find("CODE_FILE="), std::string::npos) << *entry;
            EXPECT_EQ(entry->find("CODE_LINE="), std::string::npos) << *entry;
            EXPECT_EQ(entry->find("CODE_FUNC="), std::string::npos) << *entry;
            continue;
        }
        const auto line = syslog.Next();
        if (!line) {
            ADD_FAILURE() << "waited 5 s for the entry at " << kSyslogSocket;
            continue;
        }
        // LOG_USER | LOG_ERR, then the source and the text.
        EXPECT_EQ(line->rfind("<11>", 0), 0u) << *line;
        EXPECT_NE(line->find(std::string(row.source) + ": " + row.text), std::string::npos)
            << *line;
    }
    ::unlink(kJournalSocket);
}

}  // namespace
