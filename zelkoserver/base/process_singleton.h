#pragma once
// One process-wide instance of T: made on first use, dropped by the
// process-wide cleaner at exit. The holder owns the mutex that its getter and
// its release step take, so nothing has to be set up before the first call.
//
// Locking: `get` holds the mutex while `make` runs, so the instance is made
// once even when several threads ask at once. A `make` may ask other
// singletons for theirs (their mutexes are taken after this one) but never
// this one. The release step is added to the cleaner after the mutex is let
// go: the cleaner holds its own mutex while its steps run and the step takes
// this one, so adding it under this mutex could deadlock with a shutdown.
#include <memory>
#include <mutex>
#include <utility>

#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"

template <typename T>
class ProcessSingleton {
  public:
    constexpr ProcessSingleton() = default;
    ProcessSingleton(const ProcessSingleton&) = delete;
    ProcessSingleton& operator=(const ProcessSingleton&) = delete;

    // The instance, made by `make` (answering a std::shared_ptr<T>) when
    // there is none. An empty answer is not kept: the next call tries again.
    // The call that made the instance adds the release step to the
    // process-wide cleaner, when there is one.
    template <typename Make>
    std::shared_ptr<T> get(Make&& make) {
        std::shared_ptr<T> made;
        {
            std::lock_guard lock(mutex_);
            if (instance_) {
                return instance_;
            }
            made = std::forward<Make>(make)();
            if (!made) {
                return nullptr;
            }
            instance_ = made;
        }
        if (g_shutdown_cleaner != nullptr) {
            g_shutdown_cleaner->add_step([this] { release(); });
        }
        return made;
    }

    // Drops the process-wide reference; holders keep theirs. The last
    // reference is destroyed after the mutex is let go, so a destructor may
    // ask singletons for theirs.
    void release() {
        std::shared_ptr<T> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(instance_);
        }
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<T> instance_;
};
