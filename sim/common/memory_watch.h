#pragma once
// Waiting for a store to shared memory without polling it.
//
// Devices of the machine find their work by looking at memory other parts
// write with plain stores (a GPU warp at a doorbell or at a completion
// entry). Polling in real time either keeps a host core busy or, backed off,
// sees a store late. Here a device that has looked and found nothing sleeps
// until one of the words it looked at no longer holds the value it saw (or
// its back-off ends), and the writer of such a store says so (`stored`).
//
// The words are futex words the kernel keys by the memory behind them, not
// by their address: the same word mapped twice (the export driver's view of
// a queue and the service's) wakes a sleeper on either mapping. A store that
// is not followed by `stored` is still seen, when the back-off ends.
//
// Costs: `stored` is one atomic load while nothing sleeps, else one system
// call; it never blocks. `published` adds a look at the watched ranges.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sim::memory_watch {

// The most words one wait watches (the kernel's limit for one wait).
inline constexpr size_t kMostWords = 128;

// A word and the value its watcher last saw in it.
struct Watched {
    const uint32_t* word;
    uint32_t seen;
};

// Called after a store to `word` (4-byte aligned) that a sleeping device may
// be waiting for.
void stored(const void* word);

// Memory that devices watch (the export driver's queue and doorbell memory,
// as the kernel sees it). The kernel's interlocked stores, with which the
// drivers ring doorbells, wake sleepers only for words inside such memory
// (`published`), so that the many interlocked stores to other memory cost
// no system call.
void watch_memory(const void* begin, size_t bytes);
void unwatch_memory(const void* begin);
void published(const void* word);

// Threads inside `wait` now (for tests).
size_t sleepers();

// Sleeps until one of `count` words (at most kMostWords) no longer holds
// its `seen` value, or for `most` of real time. Answers at once when one
// already differs. True when a change (or a spurious wake) ended the wait,
// false when `most` passed. The real clock only: the simulated clock does
// not move for it.
bool wait(const Watched* words, size_t count, std::chrono::nanoseconds most);

}  // namespace sim::memory_watch
