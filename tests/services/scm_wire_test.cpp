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

struct Closer {
    SC_HANDLE handle;
    ~Closer() {
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }
};

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class ScmPagingTest : public ScmTest {
  protected:
    // Services whose names and display names are as long as names may be: 500 of them
    // take about twice what one frame holds.
    static constexpr int kServices = 500;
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
            shown.replace(0, 5, std::to_string(10000 + i));
            Closer service{CreateServiceA(
                manager_, LongName(i).c_str(), shown.c_str(), SERVICE_QUERY_STATUS,
                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
            ASSERT_NE(service.handle, nullptr) << i << ": " << GetLastError();
        }
    }
};

TEST_F(ScmPagingTest, EnumerationsLongerThanOneFrameFollowThePagingContract) {
    ASSERT_NO_FATAL_FAILURE(CreateMany());
    const size_t each = sizeof(ENUM_SERVICE_STATUSA) + 256 + 257;

    // A buffer of nothing learns the size of everything.
    DWORD needed = 0;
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
        ASSERT_GT(count, 0u);
        EXPECT_EQ(needed, (kServices - names.size()) * each);
    }
    ASSERT_EQ(names.size(), static_cast<size_t>(kServices));
    for (int i = 0; i < kServices; ++i) {
        EXPECT_EQ(names[i], LongName(i));
    }

    // The command-line tool pages too.
    const auto [code, out] = RunSc("query");
    EXPECT_EQ(code, 0) << out.substr(0, 400);
    EXPECT_EQ(Count(out, "SERVICE_NAME: Paged"), static_cast<size_t>(kServices));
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
    const auto tones = list("TONES");
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].first, "InGroup");
    const auto none = list("");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].first, "Loose");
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
    Closer mid{Create("Mid", "Mid", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "base\0")};
    Closer top{Create("Top", "Top", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Mid\0")};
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
    SERVICE_STATUS_PROCESS before{};
    DWORD n = 0;
    QueryServiceStatusEx(first.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&before),
                         sizeof before, &n);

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
    atLimit.push_back(std::string(kvscm::kMaxRequestPayload - fixed - 8 * 4 - 7 * 32768, 'e'));
    ASSERT_EQ(start(atLimit), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(WaitState(second.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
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
    EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace kvtest
