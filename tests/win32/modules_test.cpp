/*
 * Checks the loading of modules by their Windows names on top of shared libraries, mainly with a
 * small test module that is loaded, queried and released. Lookups go from LoadLibraryA through
 * GetProcAddress to a typed call by way of As. The loaded modules are state shared by the whole
 * process, so the tests release what they load; otherwise a later check that the module is absent
 * would fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "win32/win32.h"

namespace {

// Turns the untyped procedure address into a callable pointer by copying its bytes. Function must
// be a pointer type of the same size as FARPROC, and nothing checks that its signature fits the
// export.
template <typename Function>
Function As(FARPROC proc) {
    Function f;
    std::memcpy(&f, &proc, sizeof f);
    return f;
}

TEST(LoadLibrary, MapsTheWindowsNameAndFindsItBesideTheExecutable) {
    for (const char* name : {"KvTestMod.dll", "kvtestmod.DLL", "KVTESTMOD"}) {
        const HMODULE module = LoadLibraryA(name);
        ASSERT_NE(module, nullptr) << name << ": " << GetLastError();
        const FARPROC answer = GetProcAddress(module, "KvTestAnswer");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(As<int (*)()>(answer)(), 42);
        // Released in each round, so that the next spelling has to be resolved by itself and does
        // not just find a module that is still loaded.
        EXPECT_TRUE(FreeLibrary(module));
    }
}

TEST(LoadLibrary, MissingModuleAndProcedureGiveTheirCodes) {
    EXPECT_EQ(LoadLibraryA("NoSuchModule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    const HMODULE module = LoadLibraryA("kvtestmod.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // A name that only a dependency of the module defines is not the module's export.
    EXPECT_EQ(GetProcAddress(module, "SetLastError"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(FreeLibrary(module));  // already released
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(LoadLibrary, NeverLooksInTheCurrentDirectory) {
    kvtest::TempDir dir;
    // The copy is a working library under the file name that planted.dll maps to, so only the
    // search rule can keep it from loading.
    std::filesystem::copy_file(KVTESTMOD_PATH, dir.Path() / "libplanted.so");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    const HMODULE planted = LoadLibraryA("planted.dll");
    std::filesystem::current_path(previous);
    EXPECT_EQ(planted, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // An explicit directory is honoured.
    const std::string explicitPath = dir.Str() + "/planted.dll";
    // This loads the same copy, which shows that the failure above came from where the loader
    // looked and not from the file.
    const HMODULE module = LoadLibraryA(explicitPath.c_str());
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
}

TEST(LoadLibrary, AFileThatIsNoLibraryIsReportedAsSuch) {
    kvtest::TempDir dir;
    // The file is found but holds plain text, so the expected code is about its format and not
    // about a missing module.
    kvtest::WriteFile(dir.Path() / "libbroken.so", "not a library");
    EXPECT_EQ(LoadLibraryA((dir.Str() + "/broken.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST(Modules, ShareTheLastErrorOfTheThread) {
    const HMODULE module = LoadLibraryA("kvtestmod.dll");
    ASSERT_NE(module, nullptr);
    // Clears any earlier code, so the value read below can only come from the call into the
    // module.
    SetLastError(0);
    As<void (*)(DWORD)>(GetProcAddress(module, "KvTestFail"))(ERROR_SERVICE_EXISTS);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    FreeLibrary(module);
}

TEST(GetModuleHandle, KnowsOnlyLoadedModules) {
    // Holds only if no earlier test in this process left the module loaded.
    EXPECT_EQ(GetModuleHandleA("kvtestmod.dll"), nullptr);
    const HMODULE module = LoadLibraryA("kvtestmod.dll");
    EXPECT_EQ(GetModuleHandleA("KvTestMod.dll"), module);
    FreeLibrary(module);
    // A null name stands for the running executable, which needs no load.
    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

TEST(GetModuleFileName, GivesTheFullPathAndTruncatesAsWindowsDoes) {
    char path[4096];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(path, n), std::filesystem::canonical("/proc/self/exe").string());

    char small[5];
    // When the path does not fit, the result is the buffer size, 5, and not the path length. The
    // buffer then holds 4 characters and the terminator: /usr/bin/x would leave /usr.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), std::string(path, 4));

    const HMODULE module = LoadLibraryA("kvtestmod.dll");
    const DWORD m = GetModuleFileNameA(module, path, sizeof path);
    EXPECT_EQ(std::filesystem::path(std::string(path, m)).filename(), "libkvtestmod.so");
    FreeLibrary(module);
}

}  // namespace
