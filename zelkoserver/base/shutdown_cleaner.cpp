/*
 * Keeps the steps in a list guarded by one mutex: adding pushes at the front and running walks
 * from there, which gives the reverse order.
 */
#include "zelkoserver/base/shutdown_cleaner.h"

#include <utility>

ShutdownCleaner::~ShutdownCleaner() {
    run_all();
}

void ShutdownCleaner::add_step(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_front(std::move(step));
    ++count_;
}

void ShutdownCleaner::run_all() {
    std::lock_guard lock(mutex_);
    for (auto& step : steps_) {
        // Calling an empty std::function would throw, so it is skipped.
        if (step) {
            step();
        }
    }
    steps_.clear();
    count_ = 0;
}

void ShutdownCleaner::clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
    count_ = 0;
}

size_t ShutdownCleaner::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}
