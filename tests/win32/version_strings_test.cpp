#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "win32/win32.h"

namespace {

TEST(GetVersionEx, DemandsTheRecordSize) {
    OSVERSIONINFOA info{};
    for (DWORD size : {0u, 147u, 149u, 156u}) {
        info.dwOSVersionInfoSize = size;
        EXPECT_FALSE(GetVersionExA(&info)) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

TEST(GetVersionEx, TakesThePlatformIdFromThePlatformSettings) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    kvtest::WritePlatformIni("");
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));  // the default
    kvtest::WritePlatformIni("[version]\r\n  platformid = 1 \r\n");
    SetLastError(1234);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_WINDOWS));
    EXPECT_EQ(GetLastError(), 1234u);  // success leaves the last error alone
    kvtest::WritePlatformIni("");
}

TEST(PlatformRoot, FollowsTheEnvironment) {
    const std::string saved = std::getenv("KVETTO_ROOT");
    ::setenv("KVETTO_ROOT", "/somewhere/else", 1);
    EXPECT_EQ(kvwin32::PlatformRoot(), "/somewhere/else");
    EXPECT_EQ(kvwin32::PlatformIniPath(), "/somewhere/else/platform.ini");
    char dir[MAX_PATH];
    EXPECT_EQ(GetWindowsDirectoryA(dir, sizeof dir), std::string("/somewhere/else/windows").size());
    EXPECT_STREQ(dir, "/somewhere/else/windows");
    EXPECT_EQ(GetWindowsDirectoryA(dir, 3), std::string("/somewhere/else/windows").size() + 1);
    ::unsetenv("KVETTO_ROOT");
    ::setenv("XDG_STATE_HOME", "/state", 1);
    // Every user's manager is the system's unless another root is chosen; a user's own
    // root only holds what is that user's.
    EXPECT_EQ(kvwin32::PlatformRoot(), "/var/lib/kvetto");
    // The system root keeps state; its settings are the system's configuration.
    EXPECT_EQ(kvwin32::PlatformIniPath(), "/etc/kvetto/platform.ini");
    // Also where the variable names it, as in every host the system's manager launches.
    ::setenv("KVETTO_ROOT", "/var/lib/kvetto/", 1);
    EXPECT_EQ(kvwin32::PlatformIniPath(), "/etc/kvetto/platform.ini");
    ::unsetenv("KVETTO_ROOT");
    EXPECT_EQ(kvwin32::UserStateRoot(), "/state/kvetto");
    ::unsetenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    const std::string savedHome = home != nullptr ? home : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(kvwin32::UserStateRoot(), "/home/someone/.local/state/kvetto");
    ::setenv("HOME", savedHome.c_str(), 1);
    ::setenv("KVETTO_ROOT", saved.c_str(), 1);
}

// A build tree keeps a program's own files beside it, whatever the root; only an
// installed layer (tested by the package check) moves them to the system's directories.
TEST(PlatformRoot, ABuildTreeProgramKeepsItsFilesBesideItself) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(kvwin32::ProgramConfigurationDirectory(), exe);
    EXPECT_EQ(kvwin32::ProgramStateDirectory(), exe);
}

// A root named by KVETTO_ROOT that does not exist is an error that names it, and is not
// created by anything that would otherwise write there.
TEST(PlatformRoot, AMistypedRootIsNotCreated) {
    const std::string saved = std::getenv("KVETTO_ROOT");
    const std::string typo = saved + "/no/such/root";
    ::setenv("KVETTO_ROOT", typo.c_str(), 1);
    std::string message;
    EXPECT_EQ(kvwin32::EnsurePlatformRoot(message), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_NE(message.find(typo), std::string::npos) << message;
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_PATH_NOT_FOUND);
    char dir[MAX_PATH];
    GetWindowsDirectoryA(dir, sizeof dir);
    EXPECT_FALSE(std::filesystem::exists(saved + "/no"));
    ::setenv("KVETTO_ROOT", saved.c_str(), 1);
    EXPECT_EQ(kvwin32::EnsurePlatformRoot(message), static_cast<DWORD>(ERROR_SUCCESS));
}

int Compare(const char* a, const char* b, DWORD flags = NORM_IGNORECASE) {
    return CompareStringA(LOCALE_USER_DEFAULT, flags, a, -1, b, -1);
}

TEST(CompareString, IgnoresCaseWhenAsked) {
    EXPECT_EQ(Compare("-Install", "-INSTALL"), CSTR_EQUAL);
    EXPECT_EQ(Compare("caf\xE9", "CAF\xC9"), CSTR_EQUAL);  // Windows-1252 letters fold too
    EXPECT_EQ(Compare("-Install", "-INSTALL", 0), CSTR_GREATER_THAN);
    EXPECT_EQ(Compare("abc", "abd"), CSTR_LESS_THAN);
    EXPECT_EQ(Compare("abc", "ab"), CSTR_GREATER_THAN);
    EXPECT_EQ(Compare("", ""), CSTR_EQUAL);
    // Counted lengths compare only that many characters.
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "startup", 5, "START", -1),
              CSTR_EQUAL);
}

TEST(CompareString, RejectsBadArguments) {
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0x80000000, "a", -1, "a", -1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, nullptr, -1, "a", -1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "a", -2, "a", -1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Sleep, WaitsAtLeastTheTime) {
    const DWORD before = GetTickCount();
    Sleep(20);
    EXPECT_GE(GetTickCount() - before, 20u);
}

}  // namespace
