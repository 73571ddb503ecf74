// Modules and library loading. "Name.dll" maps to "libname.so"; the search looks in the
// executable's directory, then in the installation's library directory (where this layer
// itself was loaded from, so a moved installation still finds its libraries), and never
// in the current directory, so a library planted in a working directory is never picked up.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32/kernel/internal.h"

#if !defined(KVETTO_PKGLIBDIR) || !defined(KVETTO_PKGLIBDIR_TO_BINDIR)
#error "KVETTO_PKGLIBDIR and KVETTO_PKGLIBDIR_TO_BINDIR must describe the installed layout"
#endif

namespace {

std::mutex g_mutex;
// Handles returned by LoadLibraryA and their load counts, so that FreeLibrary never
// passes a stranger's pointer to dlclose.
std::map<void*, int> g_loaded;

void* MainProgramHandle() {
    static void* const handle = ::dlopen(nullptr, RTLD_LAZY);
    return handle;
}

// The file name of a module is its name in lower case (libname.so); comparisons of names
// use the layer's fold.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n &&
           kvwin32::FoldName(std::string_view(s).substr(s.size() - n)) == kvwin32::FoldName(suffix);
}

// The Linux file name of a Windows module name: a name without an extension gets ".dll"
// first, as Windows adds it; "X.dll" then becomes "libx.so".
std::string SharedObjectName(std::string name) {
    if (name.find('.') == std::string::npos) {
        name += ".dll";
    } else if (!name.empty() && name.back() == '.') {
        name.pop_back();  // a trailing dot means "no extension"
    }
    if (EndsWithNoCase(name, ".dll")) {
        name.resize(name.size() - 4);
    }
    return "lib" + Lower(name) + ".so";
}

// The directory this layer was loaded from.
std::string LayerDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&LayerDirectory), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Every place the module may be, in search order; only absolute directories, so that a
// directory that could not be found never turns into the current one.
std::vector<std::string> Candidates(const char* moduleName) {
    std::string name(moduleName);
    std::replace(name.begin(), name.end(), '\\', '/');
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        // An explicit directory is the caller's choice: look there and nowhere else.
        return {name.substr(0, slash + 1) + SharedObjectName(name.substr(slash + 1))};
    }
    const std::string file = SharedObjectName(name);
    std::vector<std::string> out;
    for (const std::string& dir :
         {kvwin32::ExecutableDirectory(), kvwin32::InstalledLibraryDirectory()}) {
        if (!dir.empty() && dir.front() == '/') {
            out.push_back(dir + "/" + file);
        }
    }
    return out;
}

std::string LinkMapPath(void* handle) {
    link_map* map = nullptr;
    if (handle == MainProgramHandle() || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 ||
        map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
        char buffer[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    return map->l_name;
}

bool KnownHandle(void* handle) {
    std::lock_guard lock(g_mutex);
    return handle == MainProgramHandle() || g_loaded.count(handle) != 0;
}

}  // namespace

namespace kvwin32 {

std::string InstalledLibraryDirectory() {
    static const std::string dir = [] {
        const std::string layer = LayerDirectory();
        const std::string suffix = "/" KVETTO_PKGLIBDIR;
        const bool installed =
            layer.size() > suffix.size() && layer.front() == '/' &&
            layer.compare(layer.size() - suffix.size(), suffix.size(), suffix) == 0;
        return installed ? layer : std::string();
    }();
    return dir;
}

std::string InstalledProgramDirectory() {
    const std::string lib = InstalledLibraryDirectory();
    return lib.empty() ? lib : lib + "/" KVETTO_PKGLIBDIR_TO_BINDIR;
}

}  // namespace kvwin32

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = ERROR_MOD_NOT_FOUND;
    for (const std::string& path : Candidates(lpLibFileName)) {
        if (::access(path.c_str(), F_OK) != 0) {
            continue;
        }
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error = ERROR_BAD_EXE_FORMAT;  // present but not loadable
            continue;
        }
        std::lock_guard lock(g_mutex);
        ++g_loaded[handle];
        return reinterpret_cast<HMODULE>(handle);
    }
    SetLastError(error);
    return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName == nullptr) {
        return reinterpret_cast<HMODULE>(MainProgramHandle());
    }
    for (const std::string& path : Candidates(lpModuleName)) {
        if (void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(handle);  // undo the reference that the look-up took
            std::lock_guard lock(g_mutex);
            if (g_loaded.count(handle) != 0) {
                return reinterpret_cast<HMODULE>(handle);
            }
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    void* handle = reinterpret_cast<void*>(hModule);
    if (handle == nullptr || !KnownHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Names below 0x10000 are ordinals on Windows; shared objects have none.
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = ::dlsym(handle, lpProcName);
    // dlsym also searches the library's dependencies; a module exports only its own names.
    Dl_info info{};
    if (symbol == nullptr || ::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr ||
        (handle != MainProgramHandle() && LinkMapPath(handle) != info.dli_fname)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc;
    static_assert(sizeof proc == sizeof symbol);
    std::memcpy(&proc, &symbol, sizeof proc);
    return proc;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    void* handle = reinterpret_cast<void*>(hLibModule);
    {
        std::lock_guard lock(g_mutex);
        auto it = g_loaded.find(handle);
        if (it == g_loaded.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second == 0) {
            g_loaded.erase(it);
        }
    }
    ::dlclose(handle);
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    void* handle = hModule == nullptr ? MainProgramHandle() : reinterpret_cast<void*>(hModule);
    if (!KnownHandle(handle)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::string path = LinkMapPath(handle);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < nSize) {
        std::memcpy(lpFilename, path.c_str(), path.size() + 1);
        return static_cast<DWORD>(path.size());
    }
    // Too small: the truncated name, terminated, and the buffer size as the result.
    std::memcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}
