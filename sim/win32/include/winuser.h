#pragma once
// Windows, message queues and device notifications of the simulated host
// (our own declarations, from what the service's code calls). There is no
// screen: a window is a window procedure bound to the thread that created it,
// and that thread's message queue. A child's show state is recorded only.
#include "dbt.h"
#include "wincon.h"
#include "win32/base.h"

inline constexpr WORD SW_HIDE = 0;
inline constexpr WORD SW_SHOWNORMAL = 1;

using WPARAM = ULONG_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;

struct HMENU__;
using HMENU = HMENU__*;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

// Only the members a window of this host uses are read: cbSize, lpfnWndProc,
// lpszClassName.
struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HANDLE hIcon;
    HANDLE hCursor;
    HANDLE hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HANDLE hIconSm;
};

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

ATOM RegisterClassExW(const WNDCLASSEXW* window_class);
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// Only the creating thread may destroy a window; WM_DESTROY reaches its
// procedure first, and messages still queued for it are dropped.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);

// Waits for the next message of the calling thread (for `window` only, when
// not null; WM_QUIT always). Answers 0 for WM_QUIT, -1 for a window that does
// not exist, otherwise non-zero.
BOOL GetMessageW(LPMSG message, HWND window, UINT filter_min, UINT filter_max);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The calling thread's next GetMessageW, once its queue is empty, answers
// WM_QUIT with `exit_code` as wParam.
void PostQuitMessage(int exit_code);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Device notifications: a window (DEVICE_NOTIFY_WINDOW_HANDLE) receives them
// as WM_DEVICECHANGE with the record in lParam, a service status handle
// (DEVICE_NOTIFY_SERVICE_HANDLE) as SERVICE_CONTROL_DEVICEEVENT. The filter is
// a DEV_BROADCAST_DEVICEINTERFACE_W (one interface class) or a
// DEV_BROADCAST_HANDLE (events of the device an open handle names).
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);
