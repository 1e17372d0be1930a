#pragma once
// The GPU thread's conditions: the kick condition (a kick wakes the GPU
// thread's idle and supervision waits) and the acknowledgement condition (the
// GPU thread wakes the kicking thread). Both are used with the GPU mutex:
// `notify_all` is called with the mutex held, and a wait releases it while it
// blocks. Timed waits run on the platform's clock, so a test's virtual clock
// decides when a 500 ms supervision wait times out.
//
// One thread waits on a condition at a time: the GPU thread on the kick
// condition, the kicking thread (which holds the core mutex, so kicks never
// overlap) on the acknowledgement.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

class GpuCondition {
  public:
    GpuCondition();
    ~GpuCondition();
    GpuCondition(const GpuCondition&) = delete;
    GpuCondition& operator=(const GpuCondition&) = delete;

    void notify_all();
    // Releases `lock`, waits for a notification or `timeout`, takes the lock
    // again; true when notified (or closed).
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
    // Waits without a timeout.
    void wait(std::unique_lock<std::mutex>& lock);
    // The owner's teardown: every wait returns at once from now on, which
    // ends even a GPU thread parked for the rest of the run.
    void close();
    bool closed() const { return closed_.load(); }

  private:
    bool wait_once(std::unique_lock<std::mutex>& lock, int64_t deadline_ms, bool forever);

    void* event_;  // auto-reset
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> closed_{false};
};

// Milliseconds of the platform's steady clock.
int64_t steady_clock_ms();
// The low 32 bits of the wall-clock time in whole seconds since 1970.
uint32_t wall_clock_seconds();
