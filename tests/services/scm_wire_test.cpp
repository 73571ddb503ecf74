// What crosses the manager's socket, end to end: lists longer than one frame, the one limit
// on a request, and names that differ only in the case of Windows-1252 letters.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "win32/advapi/scm_protocol.h"

namespace kvtest {
namespace {

// Creates services in a running manager through the Win32 calls and checks what comes back: paged
// lists, the services table and its changes, dependents, refused requests and name clashes.
// EnumerateAll and Table each gather a complete list, which the tests compare by position, so
// order counts as much as content. A ServiceTableMark carries state from one Table call to the
// next: a fresh one brings the full table, and a reused one what has changed since. Closer owns
// one handle for a scope; code that closes such a handle by hand must null the field, or the
// destructor closes it again.
struct Closer {
    SC_HANDLE handle;
    ~Closer() {
        // A failed create or open yields null, and a handle closed early is set to null; both are
        // skipped here.
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Every service of the table in one call (kvwin32::QueryServiceTable), or what changed
// since `mark` when one is given; fails the test when the call fails.
kvwin32::ServiceTableChanges Table(SC_HANDLE manager, kvwin32::ServiceTableMark& mark) {
    kvwin32::ServiceTableChanges changes;
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that has
    // a result. After a failure the caller still gets `changes`, so the tests check row counts
    // before they index into it.
    EXPECT_TRUE(kvwin32::QueryServiceTable(manager, mark, changes)) << GetLastError();
    return changes;
}

// EnumServicesStatusExA for all of them, through as many calls as it takes.
std::vector<std::pair<std::string, SERVICE_STATUS_PROCESS>> EnumerateAll(SC_HANDLE manager) {
    // Names are copied into std::string because each entry's pointer leads into `buffer`, which
    // the next call overwrites.
    std::vector<std::pair<std::string, SERVICE_STATUS_PROCESS>> out;
    std::vector<BYTE> buffer(64 * 1024);
    // Carries the position from call to call. It has to live outside the loop, or every call would
    // begin again at the first service.
    DWORD resume = 0;
    // The cap ends the test run even if the manager kept answering ERROR_MORE_DATA without moving
    // on.
    for (int call = 0; call < 1000; ++call) {
        DWORD needed = 0;
        DWORD count = 0;
        const BOOL done = EnumServicesStatusExA(
            manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
            static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
        // ERROR_MORE_DATA is a partial success: the `count` entries in the buffer are valid and
        // must be taken before the next call. Any other error ends the loop, and the entries
        // gathered so far are returned.
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            ADD_FAILURE() << "EnumServicesStatusExA: " << GetLastError();
            break;
        }
        const auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            out.emplace_back(entries[i].lpServiceName, entries[i].ServiceStatusProcess);
        }
        if (done) {
            break;
        }
    }
    return out;
}

// Adds a population of long-named services to the ScmTest fixture. CreateMany makes them and
// LongName(i) tells what the i-th is called, so a test can predict both the contents and the order
// of a list.
class ScmPagingTest : public ScmTest {
  protected:
    // Services whose names and display names are as long as names may be: 500 of them
    // take about twice what one frame holds.
    static constexpr int kServices = 500;
    // Adding 10000 keeps the number at five digits, so sorting by name gives the same order as
    // sorting by i. LongName(7) is "Paged10007" followed by 245 times 'n', 255 characters in all.
    static std::string LongName(int i) {
        std::string name = "Paged" + std::to_string(10000 + i);
        name.resize(255, 'n');
        return name;
    }
    void CreateMany() {
        const std::string command = HostCommand("X");
        const std::string display(256, 'D');
        for (int i = 0; i < kServices; ++i) {
            std::string shown = display;
            // Overwrites five of the 256 characters, so the length stays the same while each
            // display name becomes unique; a repeated one would be refused as a duplicate.
            shown.replace(0, 5, std::to_string(10000 + i));
            Closer service{CreateServiceA(
                manager_, LongName(i).c_str(), shown.c_str(), SERVICE_QUERY_STATUS,
                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
            // A fatal assertion returns from CreateMany alone. Callers have to wrap the call in
            // ASSERT_NO_FATAL_FAILURE, or the test would go on with too few services.
            ASSERT_NE(service.handle, nullptr) << i << ": " << GetLastError();
        }
    }
};

TEST_F(ScmPagingTest, EnumerationsLongerThanOneFrameFollowThePagingContract) {
    ASSERT_NO_FATAL_FAILURE(CreateMany());
    // Bytes one service takes in the caller's buffer: the struct, 255 characters of name and 256
    // of display name, each with its terminating NUL. Because all services are equally long, every
    // expected size below is a plain multiple of this.
    const size_t each = sizeof(ENUM_SERVICE_STATUSA) + 256 + 257;

    // A buffer of nothing learns the size of everything.
    DWORD needed = 0;
    // Starts at a value that cannot be right, so the check for 0 proves that the call wrote to it.
    DWORD count = 99;
    DWORD resume = 0;
    EXPECT_FALSE(EnumServicesStatusA(manager_, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0,
                                     &needed, &count, &resume));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(needed, kServices * each);

    // ...and that size is enough for everything at once.
    std::vector<BYTE> whole(needed);
    resume = 0;
    ASSERT_TRUE(EnumServicesStatusA(manager_, SERVICE_WIN32, SERVICE_STATE_ALL,
                                    reinterpret_cast<ENUM_SERVICE_STATUSA*>(whole.data()), needed,
                                    &needed, &count, &resume))
        << GetLastError();
    EXPECT_EQ(count, static_cast<DWORD>(kServices));
    EXPECT_EQ(resume, 0u);

    // A small buffer pages: every call but the last says ERROR_MORE_DATA, moves the resume
    // point and tells what the rest needs; every service comes exactly once, in order.
    std::vector<BYTE> small(40 * 1024);
    std::vector<std::string> names;
    resume = 0;
    for (int call = 0; call < 1000; ++call) {
        const BOOL done =
            EnumServicesStatusA(manager_, SERVICE_WIN32, SERVICE_STATE_ALL,
                                reinterpret_cast<ENUM_SERVICE_STATUSA*>(small.data()),
                                static_cast<DWORD>(small.size()), &needed, &count, &resume);
        const auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSA*>(small.data());
        for (DWORD i = 0; i < count; ++i) {
            names.emplace_back(entries[i].lpServiceName);
            EXPECT_EQ(entries[i].ServiceStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        }
        if (done) {
            EXPECT_EQ(resume, 0u);
            break;
        }
        ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
        // An unfinished call that returned nothing would make no progress, and the loop would
        // repeat it up to the cap.
        ASSERT_GT(count, 0u);
        // `names` already includes the page just read, so this is the size of what is still to
        // come. After a first page of 73 entries of 561 bytes it would be 427 * 561 = 239547.
        EXPECT_EQ(needed, (kServices - names.size()) * each);
    }
    ASSERT_EQ(names.size(), static_cast<size_t>(kServices));
    for (int i = 0; i < kServices; ++i) {
        EXPECT_EQ(names[i], LongName(i));
    }

    // The command-line tool pages too.
    const auto [code, out] = RunSc("query");
    // A full listing of 500 long names would swamp the failure message, so it shows the first 400
    // characters.
    EXPECT_EQ(code, 0) << out.substr(0, 400);
    EXPECT_EQ(Count(out, "SERVICE_NAME: Paged"), static_cast<size_t>(kServices));

    // The services table, whose rows are longer still, takes several pages; with a mark it
    // finds a change and a removal on any of them.
    kvwin32::ServiceTableMark mark;
    // The mark is still fresh, so this reads the whole table; the same mark is then handed to the
    // second Table call to ask for the differences.
    const kvwin32::ServiceTableChanges table = Table(manager_, mark);
    ASSERT_EQ(table.rows.size(), static_cast<size_t>(kServices));
    for (int i = 0; i < kServices; ++i) {
        ASSERT_EQ(table.rows[i].name, LongName(i));
    }
    // Position 400 lies late in the table and 100 early, so the two differences are far apart in
    // the list.
    Closer changed{OpenServiceA(manager_, LongName(400).c_str(), SERVICE_CHANGE_CONFIG)};
    // SERVICE_NO_CHANGE and the null strings leave those settings alone, so the start type is the
    // one thing that differs afterwards.
    ASSERT_TRUE(ChangeServiceConfigA(changed.handle, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
    Closer deleted{OpenServiceA(manager_, LongName(100).c_str(), DELETE)};
    ASSERT_TRUE(DeleteService(deleted.handle));
    // DeleteService merely marks a service, which goes away once its last handle is closed. The
    // handle therefore has to be closed before the table is read again, and nulled so that Closer
    // does not close it twice.
    CloseServiceHandle(deleted.handle);
    deleted.handle = nullptr;
    const kvwin32::ServiceTableChanges changes = Table(manager_, mark);
    EXPECT_FALSE(changes.full);
    // The deleted service is reported by name in `removed` and has no row, which leaves the
    // reconfigured one as the single row.
    ASSERT_EQ(changes.rows.size(), 1u);
    EXPECT_EQ(changes.rows[0].name, LongName(400));
    EXPECT_EQ(changes.rows[0].startType, static_cast<DWORD>(SERVICE_DISABLED));
    EXPECT_EQ(changes.removed, std::vector<std::string>{LongName(100)});
}

// The table's rows against what the separate calls give for each kind of service: running
// (with its figures), stopped, disabled, delayed automatic, and under another account.
TEST_F(ScmTest, TheServicesTableGivesWhatTheSeparateCallsGive) {
    SC_HANDLE running = Create("Running", "Running");
    ASSERT_NE(Create("Stopped", "Stopped"), nullptr);
    ASSERT_NE(Create("Disabled", "Disabled", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED), nullptr);
    SC_HANDLE delayed = Create("Delayed", "Delayed", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START);
    SC_HANDLE other = Create("Other", "Other");
    ASSERT_NE(running, nullptr);
    SERVICE_DELAYED_AUTO_START_INFO on{TRUE};
    ASSERT_TRUE(ChangeServiceConfig2A(delayed, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &on));
    ASSERT_TRUE(ChangeServiceConfigA(other, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, ".\\nobody", nullptr,
                                     "Another account"));
    ASSERT_TRUE(StartServiceA(running, 0, nullptr)) << GetLastError();
    // The service has to settle in SERVICE_RUNNING before the table is read. Its status is later
    // compared byte for byte with a separate call, and a change of state in between would make the
    // two differ.
    ASSERT_EQ(WaitState(running, SERVICE_RUNNING).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));

    kvwin32::ServiceTableMark mark;
    const kvwin32::ServiceTableChanges table = Table(manager_, mark);
    EXPECT_TRUE(table.full);
    // In a full table the figures come inside the rows. The separate `usage` list is filled when a
    // service has new figures but no changed row, as in the second Table call below.
    EXPECT_TRUE(table.usage.empty());
    EXPECT_TRUE(table.removed.empty());
    struct Expected {
        const char* name;
        DWORD state;
        DWORD startType;
        bool delayed;
        const char* account;
    };
    // Listed by name, not in order of creation, because the loop pairs expected[i] with
    // table.rows[i] and listed[i].
    const Expected expected[] = {
        {"Delayed", SERVICE_STOPPED, SERVICE_AUTO_START, true, "LocalSystem"},
        {"Disabled", SERVICE_STOPPED, SERVICE_DISABLED, false, "LocalSystem"},
        {"Other", SERVICE_STOPPED, SERVICE_DEMAND_START, false, ".\\nobody"},
        {"Running", SERVICE_RUNNING, SERVICE_DEMAND_START, false, "LocalSystem"},
        {"Stopped", SERVICE_STOPPED, SERVICE_DEMAND_START, false, "LocalSystem"},
    };
    const auto listed = EnumerateAll(manager_);
    ASSERT_EQ(table.rows.size(), std::size(expected));
    ASSERT_EQ(listed.size(), std::size(expected));
    std::vector<BYTE> config;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const kvwin32::ServiceTableRow& row = table.rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.name, expected[i].name);
        EXPECT_EQ(row.status.dwCurrentState, expected[i].state);
        EXPECT_EQ(row.startType, expected[i].startType);
        EXPECT_EQ(row.delayed, expected[i].delayed);
        EXPECT_EQ(row.account, expected[i].account);

        // EnumServicesStatusExA's entry.
        EXPECT_EQ(listed[i].first, row.name);
        // A byte comparison is valid because SERVICE_STATUS_PROCESS consists of nine DWORDs with
        // no padding between them. It covers the process id, exit codes and flags as well as the
        // state.
        EXPECT_EQ(std::memcmp(&listed[i].second, &row.status, sizeof row.status), 0);
        // QueryServiceConfigA and QueryServiceConfig2A.
        Closer service{
            OpenServiceA(manager_, row.name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)};
        ASSERT_NE(service.handle, nullptr);
        DWORD needed = 0;
        // Expected to fail: with no buffer the call just reports the size in `needed`, which the
        // next lines allocate before asking again.
        QueryServiceConfigA(service.handle, nullptr, 0, &needed);
        config.assign(needed, 0);
        auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(config.data());
        ASSERT_TRUE(QueryServiceConfigA(service.handle, c, needed, &needed));
        EXPECT_TRUE(row.hasConfig);
        EXPECT_EQ(row.displayName, c->lpDisplayName);
        EXPECT_EQ(row.startType, c->dwStartType);
        EXPECT_EQ(row.account, c->lpServiceStartName);
        SERVICE_DELAYED_AUTO_START_INFO flag{};
        ASSERT_TRUE(QueryServiceConfig2A(service.handle, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                         reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed));
        EXPECT_EQ(row.delayed, flag.fDelayedAutostart != FALSE);
        // kvwin32::QueryServiceUsage: the same processes; memory and time move on.
        kvwin32::ServiceUsage usage;
        const bool hasUsage = kvwin32::QueryServiceUsage(service.handle, usage);
        // Both sides must agree on whether there are figures at all; a service without a process
        // has none to compare.
        EXPECT_EQ(row.hasUsage, hasUsage);
        if (hasUsage) {
            EXPECT_EQ(row.usage.processes, usage.processes);
            EXPECT_GT(row.usage.memoryBytes, 0u);
        }
    }
    // Row 3 is "Running". The loop would also pass if both sources reported no figures for it, so
    // this makes sure that they were there.
    EXPECT_TRUE(table.rows[3].hasUsage);

    // Nothing changed: only the figures of the running service.
    const kvwin32::ServiceTableChanges again = Table(manager_, mark);
    EXPECT_FALSE(again.full);
    EXPECT_TRUE(again.rows.empty());
    ASSERT_EQ(again.usage.size(), 1u);
    EXPECT_EQ(again.usage[0].name, "Running");
    EXPECT_EQ(again.usage[0].usage.processes, 1u);
    // A mark of another manager (one that has restarted) is of no use: every row again.
    kvwin32::ServiceTableMark stale{mark.instance + 1, mark.generation};
    EXPECT_TRUE(Table(manager_, stale).full);
    // A handle that may not enumerate gets no table.
    Closer connectOnly{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
    kvwin32::ServiceTableChanges refused;
    EXPECT_FALSE(kvwin32::QueryServiceTable(connectOnly.handle, mark, refused));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(kvwin32::QueryServiceTable(running, mark, refused));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    SERVICE_STATUS status{};
    // ControlService can return while the service is still stopping, hence the wait for
    // SERVICE_STOPPED before the test ends.
    ControlService(running, SERVICE_CONTROL_STOP, &status);
    WaitState(running, SERVICE_STOPPED);
}

// Many services with short names: a page is full by its count of numbers long before its
// bytes, for the enumeration and the table alike.
TEST_F(ScmTest, TwoThousandServicesComeInPagesOfWhatAFrameDecodes) {
    // The names run from "S10000" to "S11999". An enumeration entry takes at least 56 bytes of
    // struct and 7 of name, so 2000 of them exceed 126000 bytes and EnumerateAll's 64 KiB buffer
    // needs several calls.
    constexpr int kServices = 2000;
    const std::string command = HostCommand("S");
    for (int i = 0; i < kServices; ++i) {
        Closer service{CreateServiceA(manager_, ("S" + std::to_string(10000 + i)).c_str(), nullptr,
                                      SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                      nullptr, nullptr, nullptr, nullptr, nullptr)};
        ASSERT_NE(service.handle, nullptr) << i << ": " << GetLastError();
    }
    const auto listed = EnumerateAll(manager_);
    ASSERT_EQ(listed.size(), static_cast<size_t>(kServices));
    kvwin32::ServiceTableMark mark;
    const kvwin32::ServiceTableChanges table = Table(manager_, mark);
    ASSERT_EQ(table.rows.size(), static_cast<size_t>(kServices));
    for (int i = 0; i < kServices; ++i) {
        // Two independently paged lists are compared by position, so a service lost or repeated at
        // a page boundary shows at the first place where they part. Fatal assertions stop there
        // instead of reporting every later row.
        ASSERT_EQ(table.rows[i].name, listed[i].first) << i;
        ASSERT_TRUE(table.rows[i].hasConfig) << i;
    }
}

TEST_F(ScmTest, EnumServicesStatusExGivesProcessesAndFiltersByGroup) {
    const std::string command = HostCommand("InGroup");
    Closer inGroup{CreateServiceA(manager_, "InGroup", nullptr, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), "Tones", nullptr, nullptr,
                                  nullptr, nullptr)};
    Closer loose{Create("Loose", "Loose")};
    ASSERT_NE(inGroup.handle, nullptr);
    ASSERT_TRUE(StartServiceA(inGroup.handle, 0, nullptr)) << GetLastError();
    WaitState(inGroup.handle, SERVICE_RUNNING);

    // Returns pairs of name and process id. A failed call becomes the single pair {"error", code},
    // so callers can check a refusal with the same comparison as a result; that includes
    // ERROR_MORE_DATA, as this makes one call and does not page.
    auto list = [&](LPCSTR group, DWORD level = SC_ENUM_PROCESS_INFO) {
        std::vector<BYTE> buffer(16 * 1024);
        DWORD needed = 0;
        DWORD count = 0;
        DWORD resume = 0;
        std::vector<std::pair<std::string, DWORD>> out;
        if (!EnumServicesStatusExA(manager_, level, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed, &count, &resume,
                                   group)) {
            out.emplace_back("error", GetLastError());
            return out;
        }
        const auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            out.emplace_back(entries[i].lpServiceName, entries[i].ServiceStatusProcess.dwProcessId);
        }
        return out;
    };
    const auto all = list(nullptr);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, "InGroup");
    EXPECT_NE(all[0].second, 0u);  // running: its host's pid
    EXPECT_EQ(all[1].first, "Loose");
    EXPECT_EQ(all[1].second, 0u);
    // The group was registered as "Tones", so a match here shows that group names are compared
    // without regard to case.
    const auto tones = list("TONES");
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].first, "InGroup");
    const auto none = list("");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].first, "Loose");
    // Level 1 is not SC_ENUM_PROCESS_INFO, the level the other calls use by default, and has to be
    // refused before any entry is returned.
    EXPECT_EQ(list(nullptr, 1),
              (std::vector<std::pair<std::string, DWORD>>{{"error", ERROR_INVALID_LEVEL}}));
    SERVICE_STATUS status{};
    ControlService(inGroup.handle, SERVICE_CONTROL_STOP, &status);
    WaitState(inGroup.handle, SERVICE_STOPPED);
}

TEST_F(ScmTest, EnumDependentServicesListsThemInStoppingOrder) {
    const std::string command = HostCommand("Base");
    Closer base{CreateServiceA(manager_, "Base", nullptr, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, command.c_str(), "Core", nullptr, nullptr,
                               nullptr, nullptr)};
    // The literal's own terminator follows the written \0, which gives the double NUL that ends a
    // dependency list. "base" in lower case must still find "Base".
    Closer mid{Create("Mid", "Mid", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "base\0")};
    Closer top{Create("Top", "Top", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Mid\0")};
    // A leading '+' names a load order group instead of a service. Base was created in group
    // "Core", so ByGroup depends on it through the group, again with different case.
    Closer byGroup{
        Create("ByGroup", "ByGroup", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "+core\0")};
    Closer other{Create("Other", "Other")};
    ASSERT_NE(base.handle, nullptr);

    DWORD needed = 0;
    DWORD count = 99;
    EXPECT_FALSE(
        EnumDependentServicesA(base.handle, SERVICE_STATE_ALL, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(count, 0u);
    const size_t each = sizeof(ENUM_SERVICE_STATUSA);
    // Each service counts its name and display name with their NULs: "Top" and "Mid" take 2 * 4 =
    // 8 bytes each, "ByGroup" 2 * 8 = 16.
    EXPECT_EQ(needed, 3 * each + 8 + 8 + 16);  // the names and display names of Top, Mid, ByGroup

    std::vector<BYTE> buffer(needed);
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
    ASSERT_TRUE(
        EnumDependentServicesA(base.handle, SERVICE_STATE_ALL, entries, needed, &needed, &count))
        << GetLastError();
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) {
        names.emplace_back(entries[i].lpServiceName);
    }
    // Top must stop before Mid, which it needs; ByGroup needs only Base.
    ASSERT_EQ(names.size(), 3u);
    // Compared as a set because ByGroup may come anywhere in the order; the one constraint, Top
    // before Mid, is checked separately. Top is listed although it depends on Base just through
    // Mid.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"Top", "Mid", "ByGroup"}));
    EXPECT_LT(std::find(names.begin(), names.end(), "Top"),
              std::find(names.begin(), names.end(), "Mid"));

    // None of them runs.
    EXPECT_TRUE(
        EnumDependentServicesA(base.handle, SERVICE_ACTIVE, entries, needed, &needed, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(
        EnumDependentServicesA(other.handle, SERVICE_STATE_ALL, entries, needed, &needed, &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(ScmTest, ARequestPastTheLimitGets87AndTouchesNothing) {
    Closer first{Create("ShareA", "ShareA ShareB", SERVICE_WIN32_SHARE_PROCESS)};
    Closer second{Create("ShareB", "ShareA ShareB", SERVICE_WIN32_SHARE_PROCESS)};
    ASSERT_TRUE(StartServiceA(first.handle, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(first.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    // Records the process of the running service, to be compared at the end: a host that had
    // crashed or been restarted would show another process id.
    SERVICE_STATUS_PROCESS before{};
    DWORD n = 0;
    QueryServiceStatusEx(first.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&before),
                         sizeof before, &n);

    // Starts the second service with `args` and returns the error code, ERROR_SUCCESS if it
    // worked. The pointers in `argv` lead into the strings of `args`, which stay alive throughout
    // the call.
    auto start = [&](const std::vector<std::string>& args) {
        std::vector<LPCSTR> argv;
        for (const std::string& a : args) {
            argv.push_back(a.c_str());
        }
        return StartServiceA(second.handle, static_cast<DWORD>(argv.size()), argv.data())
                   ? ERROR_SUCCESS
                   : GetLastError();
    };
    // Arguments that fit a frame from the client, but not once the manager has put the
    // service's name in front of them for the host; and arguments beyond any frame.
    std::vector<std::string> tooLong(7, std::string(32768, 'a'));
    tooLong.push_back(std::string(32716, 'b'));
    std::vector<std::string> beyondAFrame(9, std::string(32768, 'c'));
    for (const auto* args : {&tooLong, &beyondAFrame}) {
        EXPECT_EQ(start(*args), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(second.handle, &status)) << GetLastError();
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    }

    // Right at the limit the start goes through, and the host gets every byte.
    const size_t fixed = 4 * 4;  // op, the count of numbers, the handle, the count of strings
    std::vector<std::string> atLimit(7, std::string(32768, 'd'));
    // The last argument takes whatever remains after the fixed part, eight 4-byte string lengths
    // and the seven long arguments, so the request is exactly kMaxRequestPayload bytes. Adding or
    // resizing an argument means adjusting this sum.
    atLimit.push_back(std::string(kvscm::kMaxRequestPayload - fixed - 8 * 4 - 7 * 32768, 'e'));
    ASSERT_EQ(start(atLimit), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(WaitState(second.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    // The middle terms are the text of all eight arguments. The 7 matches "ShareB" and one byte
    // after it, and the 8 one such byte for each argument.
    EXPECT_EQ(ReadRootFile("ShareB.args").size(),
              7 + kvscm::kMaxRequestPayload - fixed - 8 * 4 + 8);

    // The other service of the shared process never noticed.
    SERVICE_STATUS_PROCESS after{};
    QueryServiceStatusEx(first.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&after),
                         sizeof after, &n);
    EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(after.dwProcessId, before.dwProcessId);
    SERVICE_STATUS status{};
    ControlService(second.handle, SERVICE_CONTROL_STOP, &status);
    ControlService(first.handle, SERVICE_CONTROL_STOP, &status);
    WaitState(first.handle, SERVICE_STOPPED);
}

TEST_F(ScmTest, AChangeThatWouldOutgrowAReplyIsRefusedAndTheRegistrationStaysReadable) {
    // As many dependencies as a create may carry...
    std::string dependencies;
    // A name takes 252 to 254 bytes with its NUL, depending on the digits of i, so the list comes
    // to 228491 bytes with the final NUL pushed below. None of these services exists, which does
    // not prevent the create.
    for (int i = 0; i < 900; ++i) {
        dependencies += "Dependency" + std::to_string(i) + std::string(240, 'd');
        dependencies.push_back('\0');
    }
    dependencies.push_back('\0');
    Closer service{Create("Heavy", "Heavy", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          dependencies.c_str())};
    ASSERT_NE(service.handle, nullptr) << GetLastError();
    // ...and then a command line that is within the limit on its own.
    const std::string path = HostCommand(std::string(100 * 1024, 'p'));
    EXPECT_FALSE(ChangeServiceConfigA(service.handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      SERVICE_NO_CHANGE, path.c_str(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD needed = 0;
    QueryServiceConfigA(service.handle, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    // Reading the configuration back shows that it still fits a reply, and the path check that the
    // refused change did not replace the old command line.
    ASSERT_TRUE(QueryServiceConfigA(
        service.handle, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()), needed, &needed))
        << GetLastError();
    EXPECT_EQ(
        std::string(reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data())->lpBinaryPathName),
        HostCommand("Heavy"));
}

TEST_F(ScmTest, NamesDifferingInTheCaseOfWindows1252LettersAreOneName) {
    Closer upper{Create("Svc\xC4", "X")};  // SvcÄ
    ASSERT_NE(upper.handle, nullptr) << GetLastError();
    EXPECT_EQ(Create("Svc\xE4", "X"), nullptr);  // Svcä
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    const std::string command = HostCommand("X");
    // Here the display name clashes, not the service name: "Other" is free, but "SVC\xE4" equals
    // the first service's name once the case of both the ASCII and the accented letters is
    // ignored.
    EXPECT_EQ(CreateServiceA(manager_, "Other", "SVC\xE4", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DUPLICATE_SERVICE_NAME);

    // After a restart, what the registry kept is still the one service.
    CloseServiceHandle(upper.handle);
    upper.handle = nullptr;
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    daemon_.Stop();
    ASSERT_TRUE(daemon_.Start());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    Closer found{OpenServiceA(manager_, "sVC\xE4", SERVICE_QUERY_STATUS)};
    EXPECT_NE(found.handle, nullptr) << GetLastError();
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    std::vector<BYTE> buffer(4096);
    ASSERT_TRUE(EnumServicesStatusA(manager_, SERVICE_WIN32, SERVICE_STATE_ALL,
                                    reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed, &count, &resume));
    // One entry means that neither refused create left anything behind in what the manager reads
    // back at start.
    EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace kvtest
