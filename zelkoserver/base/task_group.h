#pragma once
// Runs a handful of short, independent jobs in parallel, one thread each, and
// collects them. A group is a local object of the caller; jobs report failure
// only through their int result.
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

class TaskGroup {
  public:
    TaskGroup() = default;
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `job` at once on a thread of its own. Must not be called from a
    // job of the same group (wait_all holds the group's mutex while joining).
    void add(std::function<int()> job);

    // Waits for every job in the order of adding, joins its thread and empties
    // the group. Answers the result of the last job in that order whose result
    // is not 0, or 0 when every job answered 0.
    int wait_all();

  private:
    struct Entry {
        std::function<int()> job;
        std::future<int> result;
        std::thread thread;
    };

    std::mutex mutex_;
    std::list<Entry> entries_;
};
