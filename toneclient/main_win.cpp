// ToneClient on Windows: a plain window with the Play button.
#include <exception>
#include <string>

#include "runtime/System.h"
#include "toneclient/fmClient.h"

namespace {

// Creates the window and its button directly through the Win32 API and runs the message loop.
// WinMain fills the directory and title before the window exists; FormProc reads them at each
// click. Closing the window posts the quit message that ends the loop.
constexpr int kButtonId = 1;
std::string g_directory;
std::string g_title;

LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_COMMAND:
            if (LOWORD(wParam) == kButtonId && HIWORD(wParam) == BN_CLICKED) {
                try {
                    // Exceptions are caught here, as they must not pass through the system code
                    // that called this procedure.
                    toneclient::PlayMelody(g_directory);
                } catch (const std::exception& error) {
                    MessageBoxA(hwnd, toneclient::ErrorBoxText(error.what()).c_str(),
                                g_title.c_str(), MB_OK | MB_ICONERROR);
                }
                return 0;
            }
            break;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    const std::string exe = kv::ParamStr(0);
    g_directory = toneclient::ExtractFilePath(exe);
    g_title = toneclient::ApplicationTitle(exe);

    WNDCLASSA cls{};
    cls.lpfnWndProc = FormProc;
    cls.hInstance = instance;
    cls.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // A window class takes a system colour as its index plus one.
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = "TForm1";
    if (RegisterClassA(&cls) == 0) {
        return 1;
    }
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, 324, 48};  // the client area
    // The rectangle grows outwards from the client area, so left and top can turn negative and the
    // size has to be taken as a difference.
    AdjustWindowRect(&frame, style, FALSE);
    HWND form =
        CreateWindowExA(0, "TForm1", "ClientForm", style, 368, 327, frame.right - frame.left,
                        frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    if (form == nullptr) {
        return 1;
    }
    // For a child window the menu argument carries the control's id, which comes back in the low
    // word of WM_COMMAND's wParam.
    HWND button = CreateWindowExA(0, "BUTTON", "Play >>",
                                  WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 16, 12, 293,
                                  25, form, reinterpret_cast<HMENU>(kButtonId), instance, nullptr);
    // A negative height asks for the character height: 8 points at 96 dpi are 8 * 96 / 72, about
    // 11 pixels.
    HFONT font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_SWISS, "MS Sans Serif");
    SendMessageA(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    ShowWindow(form, show);
    SetFocus(button);

    MSG msg;
    // Ends on WM_QUIT, which gives 0, and on an error, which gives -1.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        // Handles the keyboard for the button; a message it has processed must not be dispatched
        // again.
        if (!IsDialogMessageA(form, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    // The button uses the font without owning it, so it is deleted only after the loop.
    DeleteObject(font);
    return static_cast<int>(msg.wParam);
}
