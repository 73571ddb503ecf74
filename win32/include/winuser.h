/* Windows, thread message queues and messages.
   Declared by Kvetto for its Linux layer (libkvwin32); see windows.h. */
#pragma once

#include "windef.h"

// ---- Windows and messages -------------------------------------------------------------------

typedef struct HWND__* HWND;
// Each handle type points to its own incomplete struct, so the compiler rejects an HICON where an
// HWND is expected. HICON and HCURSOR are separate types here, and passing one as the other takes
// a cast.
typedef struct HICON__* HICON;
typedef struct HCURSOR__* HCURSOR;
typedef struct HBRUSH__* HBRUSH;
typedef struct HMENU__* HMENU;
typedef WORD ATOM;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *LPPOINT;

// The first four members line up with the parameters of WNDPROC, so a queued message can be handed
// to a window procedure field by field.
typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

// The members are the parameters of CreateWindowExA in reverse, from lpParam down to dwExStyle.
// Height therefore comes before width and y before x, which matters when the struct is filled by
// position.
typedef struct tagCREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA, *LPWNDCLASSA;

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_ENDSESSION 0x0016
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_TIMER 0x0113
// Numbers from here up to 0x7FFF belong to the window class that defines them; those from WM_APP
// up to 0xBFFF belong to the application.
#define WM_USER 0x0400
#define WM_APP 0x8000

// Being zero, this flag cannot be tested with a bitwise and; it is the absence of PM_REMOVE.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// The indexes are negative so that they cannot collide with offsets into a window's extra bytes,
// which count up from zero.
#define GWL_WNDPROC (-4)
#define GWL_HINSTANCE (-6)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)
// Same numbers as the GWL_ forms. What differs is the function: a pointer needs the LONG_PTR
// calls, since a LONG is too narrow for it in a 64-bit process.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_USERDATA (-21)

#define WS_POPUP 0x80000000L
#define WS_EX_TOOLWINDOW 0x00000080L
// A marker passed as the parent to ask for a message-only window. It goes through LONG_PTR so that
// -3 has pointer width before the cast, and it must not be dereferenced.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

KVWIN32_API BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                     UINT wRemoveMsg);
// Unlike PeekMessageA this waits for a message. The BOOL has three outcomes: zero for WM_QUIT, -1
// for an error, anything else for a message, so a bare truth test takes an error for a message.
KVWIN32_API BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
KVWIN32_API BOOL WINAPI WaitMessage();
KVWIN32_API BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
KVWIN32_API BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
KVWIN32_API LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
KVWIN32_API void WINAPI PostQuitMessage(int nExitCode);
KVWIN32_API BOOL WINAPI TranslateMessage(const MSG* lpMsg);
KVWIN32_API LRESULT WINAPI DispatchMessageA(const MSG* lpMsg);
KVWIN32_API UINT WINAPI RegisterWindowMessageA(LPCSTR lpString);

KVWIN32_API ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
KVWIN32_API BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
KVWIN32_API BOOL WINAPI GetClassInfoA(HINSTANCE hInstance, LPCSTR lpClassName,
                                      LPWNDCLASSA lpWndClass);
KVWIN32_API HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                                        DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                        HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                        LPVOID lpParam);
KVWIN32_API BOOL WINAPI DestroyWindow(HWND hWnd);
KVWIN32_API BOOL WINAPI IsWindow(HWND hWnd);
KVWIN32_API DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
KVWIN32_API LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
KVWIN32_API LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg,
                                           WPARAM wParam, LPARAM lParam);
KVWIN32_API LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex);
KVWIN32_API LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
// Returns the previous value, which may itself be zero. To tell that from a failure, clear the
// last error before the call and read it afterwards.
KVWIN32_API LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
KVWIN32_API HWND WINAPI GetCapture();
KVWIN32_API BOOL WINAPI ShowOwnedPopups(HWND hWnd, BOOL fShow);

// ---- Generic names: without UNICODE, each is its A form ----------------------------------

#ifndef KVWIN32_NO_GENERIC_NAMES
typedef CREATESTRUCTA CREATESTRUCT;
typedef LPCREATESTRUCTA LPCREATESTRUCT;
typedef WNDCLASSA WNDCLASS;
typedef LPWNDCLASSA LPWNDCLASS;
// These are macros, so they rename every later use of the word, including a C++ method called
// GetMessage or SendMessage. Defining KVWIN32_NO_GENERIC_NAMES before the include keeps them out.
#define PeekMessage PeekMessageA
#define GetMessage GetMessageA
#define PostThreadMessage PostThreadMessageA
#define PostMessage PostMessageA
#define SendMessage SendMessageA
#define DispatchMessage DispatchMessageA
#define RegisterWindowMessage RegisterWindowMessageA
#define RegisterClass RegisterClassA
#define UnregisterClass UnregisterClassA
#define GetClassInfo GetClassInfoA
#define CreateWindowEx CreateWindowExA
#define DefWindowProc DefWindowProcA
#define CallWindowProc CallWindowProcA
#define GetWindowLong GetWindowLongA
#define GetWindowLongPtr GetWindowLongPtrA
#define SetWindowLongPtr SetWindowLongPtrA
#endif
