#include "zelkoserver/base/task_group.h"

#include <utility>

TaskGroup::~TaskGroup() {
    // A group left without wait_all still joins its threads: destroying a
    // joinable std::thread would end the process.
    wait_all();
}

void TaskGroup::add(std::function<int()> job) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_.emplace_back();
    entry.job = std::move(job);
    std::packaged_task<int()> task(entry.job);
    entry.result = task.get_future();
    entry.thread = std::thread(std::move(task));
}

int TaskGroup::wait_all() {
    std::lock_guard lock(mutex_);
    int result = 0;
    for (Entry& entry : entries_) {
        const int r = entry.result.get();
        entry.thread.join();
        if (r != 0) {
            result = r;
        }
    }
    entries_.clear();
    return result;
}
