// A sleeper on words of shared memory wakes when a writer changes one and
// says so, whichever mapping of the memory each of them uses.
#include "sim/common/memory_watch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace {

using zelko::testing::eventually;

// One page of shared memory mapped twice, as the export driver's memory is
// mapped for the kernel and again for the service.
class TwoViews {
  public:
    TwoViews() : fd_(memfd_create("memory watch test", MFD_CLOEXEC)) {
        EXPECT_EQ(ftruncate(fd_, 4096), 0);
        first = map();
        second = map();
    }
    ~TwoViews() {
        munmap(first, 4096);
        munmap(second, 4096);
        close(fd_);
    }
    uint32_t* first;
    uint32_t* second;

  private:
    uint32_t* map() const {
        return static_cast<uint32_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    }
    int fd_;
};

TEST(MemoryWatch, AStoreToAWatchedWordWakesTheSleeperOnAnyMapping) {
    struct Case {
        const char* name;
        size_t words;       // watched: words 0, 16, 32, ... of the page
        size_t changed;     // which of them the writer changes
        bool other_view;    // the writer uses the other mapping
    };
    const Case cases[] = {
        {"one word, same mapping", 1, 0, false},
        {"one word, other mapping", 1, 0, true},
        {"last of three words, other mapping", 3, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoViews views;
        std::vector<sim::memory_watch::Watched> watched;
        for (size_t i = 0; i < c.words; ++i) {
            watched.push_back({views.first + 16 * i, 0});
        }
        std::atomic<int> woken{-1};
        // The sleeper's own limit lies past the guard below: only a wake
        // ends it in time.
        const auto limit = zelko::testing::real_time_guard(std::chrono::minutes(2));
        std::thread sleeper([&] {
            woken = sim::memory_watch::wait(watched.data(), watched.size(), limit) ? 1 : 0;
        });
        ASSERT_TRUE(eventually([] { return sim::memory_watch::sleepers() == 1; }));
        uint32_t* word = (c.other_view ? views.second : views.first) + 16 * c.changed;
        __atomic_store_n(word, 7u, __ATOMIC_RELEASE);
        sim::memory_watch::stored(word);
        const bool ended = eventually([&] { return woken != -1; });
        sleeper.join();
        EXPECT_TRUE(ended) << "the sleeper did not wake";
        EXPECT_EQ(woken, 1);
    }
}

}  // namespace
