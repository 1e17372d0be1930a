#pragma once
// The windows' side that other substitutes post through.
#include <memory>

#include <winuser.h>

namespace sim::win32 {

// Posts `message` to the thread that owns `window`. `payload` (the record
// lParam points into) stays alive until the window procedure has returned
// from the message, or until the message is dropped with the window or its
// thread; releasing it is how a sender learns the message is done with.
// False when the window does not exist or its thread has ended.
bool post_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                         std::shared_ptr<void> payload);

}  // namespace sim::win32
