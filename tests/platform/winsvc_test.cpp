#include <gtest/gtest.h>

#include <string>

#include "platform/Kvetto_WinSvc.h"
#include "platform/Kvetto_WinVer.h"
#include "runtime/SysUtils.h"
#include "tests/platform/FakeEmulation.h"
#include "tests/support/TestSupport.h"

namespace {

using kvtest::FakeCalls;

const SC_HANDLE kFakeManager = reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(0x5C));

// The error the system's own function gives for the probe calls below: a null handle is
// invalid.
constexpr DWORD kSystemErrorForNullHandle = ERROR_INVALID_HANDLE;

class WinSvcBinding : public testing::Test {
  protected:
    // Also runs after a test that has already unbound or whose binding failed, so unbinding with
    // nothing bound must be harmless.
    void TearDown() override { kv::detail::UnbindScm(); }
};

// Needs a search path without a library of this name. The message spells it "KvettoSvc.dll"
// although the test passes lower case, so the text does not echo the argument.
TEST_F(WinSvcBinding, OffNtWithoutTheLibraryStartUpFailsWithItsMessage) {
    try {
        kv::detail::BindScm(false, "kvettosvc.dll");
        FAIL() << "no exception";
    } catch (const kv::Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to load library \"KvettoSvc.dll\"");
    }
    EXPECT_EQ(kv::ScmEmulationLibrary(), nullptr);
}

TEST_F(WinSvcBinding, APartialLibraryBindsWhatItHasAndTheRestFallsBack) {
    kvtest::BindFake("kvsvc_partial.dll");
    ASSERT_NE(kv::ScmEmulationLibrary(), nullptr);

    EXPECT_EQ(kv::ScmOpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), kFakeManager);
    EXPECT_EQ(FakeCalls("KvOpenSCManager"), 1);
    EXPECT_EQ(kv::ScmCloseServiceHandle(kFakeManager), TRUE);
    EXPECT_EQ(FakeCalls("KvCloseServiceHandle"), 1);

    // Not exported: the system's function answers.
    SERVICE_STATUS status{};
    // Cleared first, so that the code checked below can only come from this call.
    SetLastError(0);
    EXPECT_EQ(kv::ScmQueryServiceStatus(nullptr, &status), FALSE);
    EXPECT_EQ(GetLastError(), kSystemErrorForNullHandle);
    EXPECT_EQ(FakeCalls("KvQueryServiceStatus"), 0);

    // The optional entries have no system function behind them: what the library does not export
    // stays null, so callers must check before use.
    EXPECT_EQ(kv::ScmOptional().KvEnumServicesStatus, nullptr);
    EXPECT_EQ(kv::ScmOptional().KvQueryServiceConfig, nullptr);
}

TEST_F(WinSvcBinding, AFailureFromTheLibraryReachesTheCallerUnchanged) {
    kvtest::BindFake("kvsvc_partial.dll");
    SetLastError(0);
    EXPECT_EQ(kv::ScmOpenSCManager(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(0);
    EXPECT_EQ(kv::ScmDeleteService(kFakeManager), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
}

TEST_F(WinSvcBinding, AFullLibraryServesEveryOperationWithTheCallersArguments) {
    kvtest::BindFake("kvsvc_full.dll");
    SERVICE_STATUS status{};
    DWORD tag = 0;
    EXPECT_EQ(kv::ScmOpenService(kFakeManager, "ToneSvcA", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_NE(
        kv::ScmCreateService(kFakeManager, "ToneSvcA", "Tone A", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             "x", nullptr, &tag, "\0", nullptr, nullptr),
        nullptr);
    EXPECT_EQ(tag, 8u);  // the stand-in hands back the name's length as the tag
    EXPECT_TRUE(kv::ScmControlService(kFakeManager, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_TRUE(kv::ScmQueryServiceStatus(kFakeManager, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    LPCSTR args[] = {nullptr};
    EXPECT_TRUE(kv::ScmStartService(kFakeManager, 0, args));
    EXPECT_NE(kv::ScmRegisterServiceCtrlHandler("ToneSvcA", nullptr), nullptr);
    EXPECT_TRUE(kv::ScmSetServiceStatus(nullptr, &status));
    const SERVICE_TABLE_ENTRYA table[] = {{nullptr, nullptr}};
    EXPECT_TRUE(kv::ScmStartServiceCtrlDispatcher(table));
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    EXPECT_TRUE(
        kv::ScmChangeServiceConfig2A(kFakeManager, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));
    EXPECT_FALSE(kv::ScmDeleteService(kFakeManager));
    EXPECT_NE(kv::ScmOpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_TRUE(kv::ScmCloseServiceHandle(kFakeManager));
    // Each operation is called exactly once above, and BindFake set the counts to zero. One more
    // call of any of them in this test would break the expected 1.
    for (const char* name :
         {"KvOpenService", "KvCreateService", "KvControlService", "KvQueryServiceStatus",
          "KvStartService", "KvRegisterServiceCtrlHandler", "KvSetServiceStatus",
          "KvStartServiceCtrlDispatcher", "KvDeleteService", "KvOpenSCManager",
          "KvCloseServiceHandle", "KvChangeServiceConfig2A"}) {
        EXPECT_EQ(FakeCalls(name), 1) << name;
    }
    EXPECT_NE(kv::ScmOptional().KvEnumServicesStatus, nullptr);
    EXPECT_NE(kv::ScmOptional().KvGetServiceDisplayName, nullptr);
    EXPECT_NE(kv::ScmOptional().KvQueryServiceConfig, nullptr);
    EXPECT_NE(kv::ScmOptional().KvChangeServiceConfig, nullptr);
}

TEST_F(WinSvcBinding, TeardownReleasesTheLibrary) {
    kvtest::BindFake("kvsvc_full.dll");
    ASSERT_NE(GetModuleHandleA("kvsvc_full.dll"), nullptr);
    // Done by hand so that the release can be checked inside the test; TearDown then unbinds a
    // second time.
    kv::detail::UnbindScm();
    EXPECT_EQ(GetModuleHandleA("kvsvc_full.dll"), nullptr);
    EXPECT_EQ(kv::ScmEmulationLibrary(), nullptr);
}

// Runs with nothing bound. Each call must fail as the system's function does, and not report
// success because no library is there.
TEST_F(WinSvcBinding, UnboundOperationsRunTheSystemFunctionsAndNeverFakeSuccess) {
    SERVICE_STATUS status{};
    SetLastError(0);
    EXPECT_FALSE(kv::ScmDeleteService(nullptr));
    EXPECT_EQ(GetLastError(), kSystemErrorForNullHandle);
    EXPECT_FALSE(kv::ScmControlService(nullptr, SERVICE_CONTROL_STOP, &status));
    EXPECT_FALSE(kv::ScmCloseServiceHandle(nullptr));
#if !defined(_WIN32)
    EXPECT_EQ(kv::ScmRegisterServiceCtrlHandler("x", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(kv::ScmStartServiceCtrlDispatcher(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif
}

#if !defined(_WIN32)

// The units as a program starts them, with the platform id of the test root's settings.
class WinSvcStartUp : public testing::Test {
  protected:
    // Finalizes the units before the settings are emptied, so the platform id of one test does not
    // reach the next. This also runs after a start-up that threw halfway.
    void TearDown() override {
        kv::FinalizeUnits();
        kvtest::WritePlatformIni("");
    }
    // The order matters: Kvetto_WinSvc needs the platform that Kvetto_WinVer records.
    const kv::UnitInfo kUnits[2] = {kv::Kvetto_WinVer_Unit, kv::Kvetto_WinSvc_Unit};
};

TEST_F(WinSvcStartUp, OffNtWithoutTheLibraryTheProgramDoesNotStart) {
    kvtest::WritePlatformIni("[Version]\nPlatformId=1\n");
    try {
        kv::InitializeUnits(kUnits);
        FAIL() << "no exception";
    } catch (const kv::Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to load library \"KvettoSvc.dll\"");
    }
    // The version unit had started before the library failed to load, and its answer, not NT, can
    // still be read.
    EXPECT_FALSE(kv::IsWinNT());
}

TEST_F(WinSvcStartUp, IsWinNTReadsTheRecordOnlyOnce) {
    // Platform id 2 is NT, so start-up succeeds without any emulation library; 1 is the Windows 9x
    // family.
    kvtest::WritePlatformIni("[Version]\nPlatformId=2\n");
    kv::InitializeUnits(kUnits);
    EXPECT_TRUE(kv::IsWinNT());
    // The system now answers otherwise, but the record of the start-up stands.
    kvtest::WritePlatformIni("[Version]\nPlatformId=1\n");
    OSVERSIONINFOA now{};
    // GetVersionExA requires the structure's size to be filled in before the call.
    now.dwOSVersionInfoSize = sizeof now;
    ASSERT_TRUE(GetVersionExA(&now));
    EXPECT_EQ(now.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_WINDOWS));
    EXPECT_TRUE(kv::IsWinNT());
    EXPECT_TRUE(kv::IsWinNT());
}

#endif

}  // namespace
