// Windows and per-thread message queues. A window belongs to the thread that
// created it; messages posted to it wait in that thread's queue, in order,
// until the thread takes them with GetMessageW and hands them to the window
// procedure with DispatchMessageW.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <winuser.h>

#include "sim/common/faults.h"
#include "sim/win32/message_queue.h"

namespace {

struct QueuedMessage {
    MSG msg{};
    std::shared_ptr<void> payload;
};

struct ThreadQueue {
    std::deque<QueuedMessage> messages;
    bool quit_posted = false;
    int quit_code = 0;
    // The thread has ended: nothing is posted to it any more.
    bool ended = false;
    // The message GetMessageW handed out last, kept until it is dispatched.
    MSG in_hand{};
    std::shared_ptr<void> in_hand_payload;
};

struct Window {
    WNDPROC procedure = nullptr;
    std::u16string class_name;
    std::shared_ptr<ThreadQueue> queue;
    std::thread::id owner;
};

std::mutex g_window_mutex;
std::condition_variable g_window_posted;
std::map<std::u16string, WNDPROC> g_window_classes;
std::map<uintptr_t, Window> g_windows;
uintptr_t g_next_window = 1;

// Ends the thread's queue when the thread ends: whatever still waits in it is
// dropped, so its senders learn it will never be delivered.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue) {
            return;
        }
        std::deque<QueuedMessage> dropped;
        std::shared_ptr<void> in_hand;
        {
            std::lock_guard lock(g_window_mutex);
            queue->ended = true;
            dropped.swap(queue->messages);
            in_hand.swap(queue->in_hand_payload);
        }
    }
};
thread_local QueueHolder t_window_queue;

std::shared_ptr<ThreadQueue>& own_queue_locked() {
    if (!t_window_queue.queue) {
        t_window_queue.queue = std::make_shared<ThreadQueue>();
    }
    return t_window_queue.queue;
}

HWND window_handle(uintptr_t id) {
    return reinterpret_cast<HWND>(id << 4);
}

std::map<uintptr_t, Window>::iterator find_window_locked(HWND window) {
    return g_windows.find(reinterpret_cast<uintptr_t>(window) >> 4);
}

bool window_fails(const char* entry) {
    if (auto fault = sim::Faults::hit(entry)) {
        SetLastError(static_cast<DWORD>(*fault));
        return true;
    }
    return false;
}

}  // namespace

namespace sim::win32 {

bool post_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                         std::shared_ptr<void> payload) {
    std::lock_guard lock(g_window_mutex);
    auto it = find_window_locked(window);
    if (it == g_windows.end() || it->second.queue->ended) {
        return false;
    }
    QueuedMessage queued;
    queued.msg.hwnd = window;
    queued.msg.message = message;
    queued.msg.wParam = wparam;
    queued.msg.lParam = lparam;
    queued.payload = std::move(payload);
    it->second.queue->messages.push_back(std::move(queued));
    g_window_posted.notify_all();
    return true;
}

}  // namespace sim::win32

ATOM RegisterClassExW(const WNDCLASSEXW* window_class) {
    if (window_fails("RegisterClassExW")) {
        return 0;
    }
    if (window_class == nullptr || window_class->cbSize != sizeof(WNDCLASSEXW) ||
        window_class->lpfnWndProc == nullptr || window_class->lpszClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(g_window_mutex);
    const std::u16string name = window_class->lpszClassName;
    if (!g_window_classes.emplace(name, window_class->lpfnWndProc).second) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    return static_cast<ATOM>(0xC000 + g_window_classes.size());
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
    if (class_name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(g_window_mutex);
    const std::u16string name = class_name;
    if (g_window_classes.count(name) == 0) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return FALSE;
    }
    for (const auto& [id, window] : g_windows) {
        if (window.class_name == name) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    g_window_classes.erase(name);
    return TRUE;
}

HWND CreateWindowExW(DWORD, LPCWSTR class_name, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                     HINSTANCE, LPVOID) {
    if (window_fails("CreateWindowExW")) {
        return nullptr;
    }
    if (class_name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(g_window_mutex);
    auto cls = g_window_classes.find(class_name);
    if (cls == g_window_classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const uintptr_t id = g_next_window++;
    Window& window = g_windows[id];
    window.procedure = cls->second;
    window.class_name = cls->first;
    window.queue = own_queue_locked();
    window.owner = std::this_thread::get_id();
    return window_handle(id);
}

BOOL IsWindow(HWND window) {
    std::lock_guard lock(g_window_mutex);
    return find_window_locked(window) != g_windows.end() ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND window) {
    WNDPROC procedure = nullptr;
    {
        std::lock_guard lock(g_window_mutex);
        auto it = find_window_locked(window);
        if (it == g_windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (it->second.owner != std::this_thread::get_id()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        procedure = it->second.procedure;
    }
    procedure(window, WM_DESTROY, 0, 0);
    std::deque<QueuedMessage> dropped;
    std::lock_guard lock(g_window_mutex);
    auto it = find_window_locked(window);
    if (it != g_windows.end()) {
        auto& messages = it->second.queue->messages;
        for (auto m = messages.begin(); m != messages.end();) {
            if (m->msg.hwnd == window) {
                dropped.push_back(std::move(*m));
                m = messages.erase(m);
            } else {
                ++m;
            }
        }
        g_windows.erase(it);
    }
    return TRUE;
}

BOOL GetMessageW(LPMSG message, HWND window, UINT, UINT) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::shared_ptr<void> released;
    std::unique_lock lock(g_window_mutex);
    if (window != nullptr && find_window_locked(window) == g_windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    auto queue = own_queue_locked();
    // A message taken earlier and never dispatched is done with now.
    released.swap(queue->in_hand_payload);
    for (;;) {
        for (auto m = queue->messages.begin(); m != queue->messages.end(); ++m) {
            if (window == nullptr || m->msg.hwnd == window || m->msg.message == WM_QUIT) {
                *message = m->msg;
                queue->in_hand = m->msg;
                queue->in_hand_payload = std::move(m->payload);
                queue->messages.erase(m);
                return message->message == WM_QUIT ? FALSE : TRUE;
            }
        }
        if (queue->quit_posted) {
            queue->quit_posted = false;
            *message = MSG{};
            message->message = WM_QUIT;
            message->wParam = static_cast<WPARAM>(queue->quit_code);
            return FALSE;
        }
        g_window_posted.wait(lock);
    }
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* message) {
    if (message == nullptr) {
        return 0;
    }
    WNDPROC procedure = nullptr;
    {
        std::lock_guard lock(g_window_mutex);
        auto it = find_window_locked(message->hwnd);
        if (it == g_windows.end()) {
            return 0;
        }
        procedure = it->second.procedure;
    }
    const LRESULT result =
        procedure(message->hwnd, message->message, message->wParam, message->lParam);
    std::shared_ptr<void> released;
    std::lock_guard lock(g_window_mutex);
    auto& queue = own_queue_locked();
    const MSG& held = queue->in_hand;
    if (held.hwnd == message->hwnd && held.message == message->message &&
        held.wParam == message->wParam && held.lParam == message->lParam) {
        released.swap(queue->in_hand_payload);
        queue->in_hand = MSG{};
    }
    return result;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (!sim::win32::post_window_message(window, message, wparam, lparam, nullptr)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int exit_code) {
    std::lock_guard lock(g_window_mutex);
    auto& queue = own_queue_locked();
    queue->quit_posted = true;
    queue->quit_code = exit_code;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}
