// Binding the debug library. The same test runs from three directories: one with a whole
// debug library (EXPECT_BOUND), one whose library lacks an export (EXPECT_MISSING_EXPORT)
// and one without any.
#include <gtest/gtest.h>

#include "platform/Kvetto_DebugLib.h"
#include "runtime/SysUtils.h"

namespace {

TEST(LoadDebugLibrary, BindsOrRaisesAsTheLibraryAllows) {
#if defined(EXPECT_BOUND)
    kv::LoadDebugLibrary();
    ASSERT_NE(kv::DebugRegisterServiceCtrlHandler, nullptr);
    ASSERT_NE(kv::DebugSetServiceStatus, nullptr);
    ASSERT_NE(kv::DebugStartServiceCtrlDispatcher, nullptr);
    EXPECT_EQ(kv::DebugRegisterServiceCtrlHandler("x", nullptr),
              reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x77)));
#elif defined(EXPECT_MISSING_EXPORT)
    try {
        kv::LoadDebugLibrary();
        FAIL() << "no exception";
    } catch (const kv::EOSError&) {
        FAIL() << "the library should have loaded";
    } catch (const kv::Exception& e) {
        EXPECT_EQ(e.Message(), "Error loading library");
    }
    EXPECT_NE(kv::DebugRegisterServiceCtrlHandler, nullptr);  // bound before the gap
    EXPECT_EQ(kv::DebugSetServiceStatus, nullptr);
    EXPECT_EQ(kv::DebugStartServiceCtrlDispatcher, nullptr);
#else
    try {
        kv::LoadDebugLibrary();
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    EXPECT_EQ(kv::DebugRegisterServiceCtrlHandler, nullptr);
#endif
}

}  // namespace
