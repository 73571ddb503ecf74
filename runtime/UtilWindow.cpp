/*
 * Keeps a heap copy of each method in its window's user data, where one window procedure shared by
 * the windows finds it for every message. AllocateHWnd stores the copy and DeallocateHWnd takes it
 * back and deletes it, so the window's slot owns it in between.
 */
#include "runtime/UtilWindow.h"

#include <mutex>

#include "runtime/SysUtils.h"

namespace kv {

namespace {

constexpr const char* kClassName = "KvettoUtilWindow";

LRESULT CALLBACK UtilWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const auto* method =
        reinterpret_cast<const TWndMethod*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // The slot is still empty while CreateWindowExA sends its creation messages, so those get the
    // default handling.
    if (method == nullptr) {
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
    TMessage message{msg, wParam, lParam, 0};
    (*method)(message);
    return message.Result;
}

void RegisterUtilClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSA cls{};
        cls.lpfnWndProc = UtilWindowProc;
        cls.hInstance = GetModuleHandleA(nullptr);
        cls.lpszClassName = kClassName;
        if (RegisterClassA(&cls) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            RaiseLastOSError();
        }
    });
}

}  // namespace

HWND AllocateHWnd(TWndMethod method) {
    RegisterUtilClass();
    const HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, kClassName, "", WS_POPUP, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr) {
        RaiseLastOSError();
    }
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new TWndMethod(method)));
    return window;
}

void DeallocateHWnd(HWND window) {
    auto* method = reinterpret_cast<TWndMethod*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Cleared before DestroyWindow, whose messages would otherwise call the method again during
    // teardown.
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    delete method;
}

}  // namespace kv
