#pragma once
// An ordered list of clean-up steps; the step added last runs first. Deleting
// a cleaner runs every step that is still in it, so each step runs once.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

class ShutdownCleaner {
  public:
    using Step = std::function<void()>;

    ShutdownCleaner() = default;
    ~ShutdownCleaner();
    ShutdownCleaner(const ShutdownCleaner&) = delete;
    ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;

    // Puts a copy of `step` at the front of the list.
    void add_step(Step step);
    // Runs every step from the front to the back, then empties the list. The
    // mutex stays held while the steps run: a step must not use this cleaner.
    void run_all();
    // Drops every step without running it.
    void clear();

    size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::list<Step> steps_;
    size_t count_ = 0;
};
