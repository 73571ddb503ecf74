// Runs from a directory that holds a library named like the emulation library.
#include <gtest/gtest.h>

#include "platform/Kvetto_WinSvc.h"
#include "platform/Kvetto_WinVer.h"
#include "tests/platform/FakeEmulation.h"
#include "tests/support/TestSupport.h"

namespace {

class WinSvcOnNt : public testing::Test {
  protected:
    void TearDown() override { kv::detail::UnbindScm(); }
};

TEST_F(WinSvcOnNt, TheLibraryOnTheSearchPathIsFoundOffNt) {
    // Shows that the library below is really there to be found.
    kvtest::BindFake("kvettosvc.dll");
    EXPECT_NE(kv::ScmEmulationLibrary(), nullptr);
    EXPECT_EQ(kv::ScmOpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS),
              reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(0x5C)));
    EXPECT_EQ(kvtest::FakeCalls("KvOpenSCManager"), 1);
}

TEST_F(WinSvcOnNt, OnNtTheEmulationLibraryIsNotLoaded) {
    kv::detail::BindScm(true, "kvettosvc.dll");
    EXPECT_EQ(kv::ScmEmulationLibrary(), nullptr);
    EXPECT_EQ(GetModuleHandleA("kvettosvc.dll"), nullptr);
    SetLastError(0);
    EXPECT_FALSE(kv::ScmDeleteService(nullptr));  // the system's function
#if defined(_WIN32)
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_NE(kv::ScmOptional().QueryServiceConfig2A, nullptr);
    EXPECT_NE(kv::ScmOptional().ChangeServiceConfig2W, nullptr);
#else
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The Linux layer has no AdvApi32 library to resolve from: the entries stay null.
    EXPECT_EQ(kv::ScmOptional().QueryServiceConfig2A, nullptr);
#endif
    EXPECT_EQ(kv::ScmOptional().KvEnumServicesStatus, nullptr);
}

#if !defined(_WIN32)
TEST(WinSvcStartUpOffNt, StartUpBindsTheLibraryAndFinalisationReleasesIt) {
    kvtest::WritePlatformIni("[Version]\nPlatformId=1\n");
    const kv::UnitInfo units[] = {kv::Kvetto_WinVer_Unit, kv::Kvetto_WinSvc_Unit};
    kv::InitializeUnits(units);
    kvtest::FakeExport<void (*)()>("FakeReset")();
    EXPECT_FALSE(kv::IsWinNT());
    EXPECT_NE(GetModuleHandleA("kvettosvc.dll"), nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(kv::ScmQueryServiceStatus(nullptr, &status));
    EXPECT_EQ(kvtest::FakeCalls("KvQueryServiceStatus"), 1);
    kv::FinalizeUnits();
    EXPECT_EQ(GetModuleHandleA("kvettosvc.dll"), nullptr);
}
#endif

}  // namespace
