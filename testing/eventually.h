#pragma once
// Waits for `ready` while other threads work (warps, drive controllers, the
// GPU thread): true once it holds, false after a one-minute guard in real
// time, so a test fails instead of hanging. It orders nothing: it only looks.
#include <chrono>
#include <functional>
#include <thread>

namespace zelko::testing {

inline bool eventually(const std::function<bool()>& ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace zelko::testing
