// Windows: process-local objects owned by the thread that created them. A window
// procedure runs only on the owner thread: DispatchMessageA there, SendMessageA directly
// from the owner or inside the owner's message retrieval from any other thread.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "win32/kernel/internal.h"
#include "win32/user/user_internal.h"

namespace kvwin32 {

namespace {

// The lpszClassName inside info points into name of the same object, so an entry has to stay where
// it is in the map: a copy or move would leave the copied pointer aimed at the old object's
// string.
struct WindowClass {
    WNDCLASSA info{};
    std::string name;
};

// One entry of the window table. The procedure is copied from the class at creation, so replacing
// it through SetWindowLongPtrA changes this window alone and leaves the class and its other
// windows as they were.
struct Window {
    DWORD ownerThread = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    // Holds the spelling used at registration, not the one given to CreateWindowExA. Comparisons
    // therefore go through LowerName.
    std::string className;
};

// Makes the key for lookups without regard to case, so "MyClass" and "MYCLASS" meet in the same
// entry. The name must not be null; callers test that first.
std::string LowerName(const char* name) {
    std::string s(name);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 0x7F would become where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Guards the class and window tables and every window's fields.
std::mutex g_mutex;
std::map<std::string, WindowClass> g_classes;  // by lower-case name
std::unordered_map<uintptr_t, Window> g_windows;
// Grows by 2 for each window under g_mutex: 0x10010, 0x10012, 0x10014. Starting above zero also
// means that a null handle is never found in the table.
uintptr_t g_nextWindow = 0x10010;  // never reused, so a stale handle stays invalid

// The caller must hold g_mutex and may use the pointer only while holding it, since another thread
// can erase the entry as soon as the lock is free.
Window* FindWindowLocked(HWND hwnd) {
    const auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == g_windows.end() ? nullptr : &it->second;
}

}  // namespace

// Looks up the procedure under the lock but calls it without. The thread is not checked here, so
// callers must already be on the owner thread. A window destroyed while its message was waiting
// ends in the invalid handle error and 0.
LRESULT CallWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc;
    {
        std::lock_guard lock(g_mutex);
        const Window* window = FindWindowLocked(hwnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Copied out because g_mutex is not recursive: a procedure that calls GetWindowLongPtrA,
        // DestroyWindow or the like would lock it again on the same thread and hang if it were
        // still held.
        proc = window->proc;
    }
    return proc != nullptr ? proc(hwnd, message, wParam, lParam)
                           : DefWindowProcA(hwnd, message, wParam, lParam);
}

// Drops the entries without sending WM_DESTROY or WM_NCDESTROY. No window procedure runs here,
// which is what allows the lock to be held throughout.
void DestroyThreadWindows(DWORD threadId) {
    std::lock_guard lock(g_mutex);
    std::erase_if(g_windows,
                  [threadId](const auto& entry) { return entry.second.ownerThread == threadId; });
}

}  // namespace kvwin32

using kvwin32::g_mutex;

ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass) {
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr ||
        *lpWndClass->lpszClassName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Held over both the test for a duplicate and the insertion, so two threads registering the
    // same name cannot both succeed.
    std::lock_guard lock(g_mutex);
    const std::string key = kvwin32::LowerName(lpWndClass->lpszClassName);
    if (kvwin32::g_classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    kvwin32::WindowClass& cls = kvwin32::g_classes[key];
    cls.info = *lpWndClass;
    cls.name = lpWndClass->lpszClassName;
    // Redirects the name from the caller's buffer, which may be gone after the call, to the copy
    // held in the entry. Map nodes do not move when others are added or erased, so the pointer
    // stays good until the class is unregistered.
    cls.info.lpszClassName = cls.name.c_str();
    cls.info.lpszMenuName = nullptr;
    return static_cast<ATOM>(0xC000 + kvwin32::g_classes.size());
}

BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE) {
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    const std::string key = kvwin32::LowerName(lpClassName);
    const auto it = kvwin32::g_classes.find(key);
    if (it == kvwin32::g_classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Walks every window, whichever thread owns it, and refuses while one still uses the class. A
    // refusal leaves the class registered and unchanged.
    for (const auto& entry : kvwin32::g_windows) {
        if (kvwin32::LowerName(entry.second.className.c_str()) == key) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    kvwin32::g_classes.erase(it);
    return TRUE;
}

// The structure handed out carries a pointer to the class name stored in the table, so that string
// must not be used after UnregisterClassA removes the class. The menu name is always null, as
// registration drops it.
BOOL WINAPI GetClassInfoA(HINSTANCE, LPCSTR lpClassName, LPWNDCLASSA lpWndClass) {
    if (lpClassName == nullptr || lpWndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    const auto it = kvwin32::g_classes.find(kvwin32::LowerName(lpClassName));
    if (it == kvwin32::g_classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpWndClass = it->second.info;
    return TRUE;
}

// Enters the window in the table first and only then sends WM_NCCREATE and WM_CREATE on the
// calling thread, so the procedure can already use the handle. Position, size, parent and title
// are passed on in the CREATESTRUCTA but not kept in the window entry.
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle,
                            int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                            HINSTANCE hInstance, LPVOID lpParam) {
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The owner thread needs a queue for the messages of its window.
    kvwin32::CurrentQueue(true);
    HWND hwnd;
    {
        std::lock_guard lock(g_mutex);
        const auto cls = kvwin32::g_classes.find(kvwin32::LowerName(lpClassName));
        if (cls == kvwin32::g_classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        const uintptr_t value = kvwin32::g_nextWindow;
        kvwin32::g_nextWindow += 2;
        kvwin32::Window& window = kvwin32::g_windows[value];
        window.ownerThread = GetCurrentThreadId();
        window.proc = cls->second.info.lpfnWndProc;
        window.instance = hInstance;
        window.style = dwStyle;
        window.exStyle = dwExStyle;
        // The menu argument doubles as the window's id, read and changed later through GWL_ID.
        window.id = reinterpret_cast<LONG_PTR>(hMenu);
        window.className = cls->second.name;
        hwnd = reinterpret_cast<HWND>(value);
    }
    // Lives on this stack frame, so a procedure may read it during the two creation messages but
    // must copy whatever it wants to keep, such as lpCreateParams.
    CREATESTRUCTA create{};
    create.lpCreateParams = lpParam;
    create.hInstance = hInstance;
    create.hMenu = hMenu;
    create.hwndParent = hWndParent;
    create.cy = nHeight;
    create.cx = nWidth;
    create.y = Y;
    create.x = X;
    create.style = static_cast<LONG>(dwStyle);
    create.lpszName = lpWindowName;
    create.lpszClass = lpClassName;
    create.dwExStyle = dwExStyle;
    const auto createParam = reinterpret_cast<LPARAM>(&create);
    // The two messages refuse in different ways: WM_NCCREATE with 0, WM_CREATE with -1.
    // DefWindowProcA answers TRUE and 0, so a procedure that hands both on lets creation succeed.
    // After a refused WM_NCCREATE, WM_CREATE is not sent.
    if (!kvwin32::CallWindow(hwnd, WM_NCCREATE, 0, createParam) ||
        kvwin32::CallWindow(hwnd, WM_CREATE, 0, createParam) == -1) {
        DestroyWindow(hwnd);
        // Set after DestroyWindow, because the procedure runs in there and may change the last
        // error.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return hwnd;
}

// Only the owner thread may destroy a window, as the two closing messages run its procedure right
// here. The lock is taken twice and left free in between so that the procedure can call back into
// this API.
BOOL WINAPI DestroyWindow(HWND hWnd) {
    {
        std::lock_guard lock(g_mutex);
        const kvwin32::Window* window = kvwin32::FindWindowLocked(hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->ownerThread != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // The window is still in the table during both messages, so its procedure can read its user
    // data one last time and free what that points to.
    kvwin32::CallWindow(hWnd, WM_DESTROY, 0, 0);
    kvwin32::CallWindow(hWnd, WM_NCDESTROY, 0, 0);
    std::lock_guard lock(g_mutex);
    // Erases by handle rather than through the earlier pointer, which may be stale once the
    // procedure has run. If the entry has gone meanwhile, this does nothing.
    kvwin32::g_windows.erase(reinterpret_cast<uintptr_t>(hWnd));
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    std::lock_guard lock(g_mutex);
    return kvwin32::FindWindowLocked(hWnd) != nullptr ? TRUE : FALSE;
}

// The table holds windows of this process only, so the process id is always our own. On an unknown
// handle the output is left untouched.
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    std::lock_guard lock(g_mutex);
    const kvwin32::Window* window = kvwin32::FindWindowLocked(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId != nullptr) {
        *lpdwProcessId = GetCurrentProcessId();
    }
    return window->ownerThread;
}

// Also stands in for a window whose procedure is null. It must be called without g_mutex held,
// because WM_CLOSE leads to DestroyWindow, which locks it.
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    switch (Msg) {
        case WM_NCCREATE:
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        default:
            return 0;
    }
}

// Lets a replacement procedure hand a message on to the one it got back from SetWindowLongPtrA. It
// calls the pointer directly, without looking at the window table.
LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                               LPARAM lParam) {
    return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
    std::lock_guard lock(g_mutex);
    const kvwin32::Window* window = kvwin32::FindWindowLocked(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(window->proc);
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(window->instance);
        case GWLP_USERDATA:
            return window->userData;
        case GWL_ID:
            return window->id;
        case GWL_STYLE:
            return static_cast<LONG_PTR>(window->style);
        case GWL_EXSTYLE:
            return static_cast<LONG_PTR>(window->exStyle);
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
    }
}

// Keeps the low 32 bits only: user data of 0x100000005 comes back as 5. Pointers need
// GetWindowLongPtrA.
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) {
    return static_cast<LONG>(GetWindowLongPtrA(hWnd, nIndex));
}

// Reads the old value and stores the new one under one lock, so concurrent callers each get the
// value they replaced. Instance and styles can be read but not set here.
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    std::lock_guard lock(g_mutex);
    kvwin32::Window* window = kvwin32::FindWindowLocked(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous;
    switch (nIndex) {
        case GWLP_WNDPROC:
            previous = reinterpret_cast<LONG_PTR>(window->proc);
            // Takes effect with the next message; a call already running goes on in the old
            // procedure, since CallWindow took its copy beforehand.
            window->proc = reinterpret_cast<WNDPROC>(dwNewLong);
            break;
        case GWLP_USERDATA:
            previous = window->userData;
            window->userData = dwNewLong;
            break;
        case GWL_ID:
            previous = window->id;
            window->id = dwNewLong;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
    }
    SetLastError(ERROR_SUCCESS);  // lets a caller tell a previous 0 from a failure
    return previous;
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr) {
        return PostThreadMessageA(GetCurrentThreadId(), Msg, wParam, lParam);
    }
    DWORD owner;
    {
        std::lock_guard lock(g_mutex);
        const kvwin32::Window* window = kvwin32::FindWindowLocked(hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Only the thread id leaves the locked block, so g_mutex is free before the queue takes
        // its own lock. The owner may end in between; then FindQueue finds nothing or Post reports
        // the failure.
        owner = window->ownerThread;
    }
    const auto queue = kvwin32::FindQueue(owner);
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return kvwin32::ResultOf(queue->Post(hWnd, Msg, wParam, lParam));
}

// Gives 0 on failure as well as when the procedure answers 0, so the result alone does not tell
// them apart.
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    DWORD owner;
    {
        std::lock_guard lock(g_mutex);
        const kvwin32::Window* window = kvwin32::FindWindowLocked(hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        owner = window->ownerThread;
    }
    if (owner == GetCurrentThreadId()) {
        // On the owner thread the procedure is called at once, ahead of messages already waiting
        // in the queue.
        return kvwin32::CallWindow(hWnd, Msg, wParam, lParam);
    }
    const auto target = kvwin32::FindQueue(owner);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Shared between both threads, so the message stays alive for whichever side lets go of it
    // last.
    auto sent = std::make_shared<kvwin32::SentMessage>();
    sent->hwnd = hWnd;
    sent->message = Msg;
    sent->wParam = wParam;
    sent->lParam = lParam;
    // The sender needs a queue of its own even if it never had one, because the answer wakes it
    // there.
    sent->sender = kvwin32::CurrentQueue(true);
    if (!target->Send(sent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Messages sent to this thread are still handled during the wait, so two threads sending to
    // each other do not block one another for good.
    sent->sender->WaitForAnswer(*sent);
    return sent->result;
}

LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) {
        return 0;  // thread messages have no window procedure
    }
    return kvwin32::CallWindow(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

UINT WINAPI RegisterWindowMessageA(LPCSTR lpString) {
    if (lpString == nullptr || *lpString == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Numbers come from a hash of the name without regard to case, so that every process
    // gets the same number for the same name; collisions within a process probe onwards.
    static std::mutex mutex;
    static std::unordered_map<std::string, UINT> byName;
    static std::unordered_map<UINT, std::string> byNumber;
    const std::string key = kvwin32::LowerName(lpString);
    std::lock_guard lock(mutex);
    // A name seen before keeps its number, including one that was moved on by a collision, so
    // repeated calls agree.
    if (const auto it = byName.find(key); it != byName.end()) {
        return it->second;
    }
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : key) {
        // Multiplication wraps at 32 bits, as the hash intends. For "a" or "A" it ends at
        // 0xE40C292C, whose remainder 0x292C gives message number 0xE92C.
        hash = (hash ^ c) * 16777619u;
    }
    constexpr UINT kFirst = 0xC000;
    constexpr UINT kCount = 0x4000;
    for (UINT probe = 0; probe < kCount; ++probe) {
        // Keeps numbers within 0xC000 to 0xFFFF and wraps at the end: if 0xFFFF is taken, the next
        // try is 0xC000. Overflow of hash + probe does no harm, since 0x4000 divides 2^32. After
        // 0x4000 tries every number has been tested once.
        const UINT number = kFirst + (hash + probe) % kCount;
        if (byNumber.count(number) == 0) {
            byNumber[number] = key;
            byName[key] = number;
            return number;
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

HWND WINAPI GetCapture() {
    // Hidden windows never capture the mouse.
    return nullptr;
}

BOOL WINAPI ShowOwnedPopups(HWND hWnd, BOOL) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;  // hidden windows own no visible pop-ups
}
