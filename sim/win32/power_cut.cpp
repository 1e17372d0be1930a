#include "sim/win32/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/common/faults.h"

namespace sim::win32 {
namespace {

// A host file as the disk holds it.
struct Tracked {
    std::filesystem::path path;  // its name now
    bool exists = true;          // it has a name now
    std::string durable;         // what a cut leaves in it
};

// A change of names not yet durable.
struct NameChange {
    enum Kind { create, remove, rename } kind;
    Tracked* file;
    std::filesystem::path from;   // rename: the old name
    Tracked* replaced = nullptr;  // rename: the file the move replaced
};

std::recursive_mutex g_mutex;
std::atomic<bool> g_enabled{false};
bool g_cut = false;  // under g_mutex
std::vector<std::unique_ptr<Tracked>> g_files;
std::vector<NameChange> g_pending;
std::set<std::filesystem::path> g_names;  // every name a tracked file had

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

void write_whole(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

Tracked* live(const std::filesystem::path& path) {
    for (auto& file : g_files) {
        if (file->exists && file->path == path) {
            return file.get();
        }
    }
    return nullptr;
}

// The file named `path`, tracked from now on with what it holds now as its
// durable content; null when there is none.
Tracked* track(const std::filesystem::path& path) {
    if (Tracked* file = live(path)) {
        return file;
    }
    auto bytes = read_whole(path);
    if (!bytes) {
        return nullptr;
    }
    g_files.push_back(std::make_unique<Tracked>(Tracked{path, true, std::move(*bytes)}));
    g_names.insert(path);
    return g_files.back().get();
}

// Taken and never given back: no host-file call runs after the cut, and the
// process ends with it.
void cut_on_kill() {
    g_mutex.lock();
    cut_power();
}

}  // namespace

void enable_power_cut() {
    std::lock_guard lock(g_mutex);
    g_enabled = true;
    sim::Faults::on_kill(cut_on_kill);
}

void disable_power_cut() {
    std::lock_guard lock(g_mutex);
    sim::Faults::on_kill(nullptr);
    g_enabled = false;
    g_cut = false;
    g_files.clear();
    g_pending.clear();
    g_names.clear();
}

bool power_cut_enabled() {
    return g_enabled;
}

void cut_power() {
    std::lock_guard lock(g_mutex);
    if (g_cut) {
        return;
    }
    g_cut = true;
    for (auto change = g_pending.rbegin(); change != g_pending.rend(); ++change) {
        switch (change->kind) {
            case NameChange::create:
                change->file->exists = false;
                break;
            case NameChange::remove:
                change->file->exists = true;
                break;
            case NameChange::rename:
                if (change->replaced != nullptr) {
                    change->replaced->exists = true;
                }
                change->file->path = change->from;
                break;
        }
    }
    g_pending.clear();
    // Every name a tracked file ever had goes, then each file that has a name
    // gets its durable content under it.
    for (const auto& name : g_names) {
        ::unlink(name.c_str());
    }
    for (const auto& file : g_files) {
        if (file->exists) {
            write_whole(file->path, file->durable);
        }
    }
}

namespace power_cut {

std::unique_lock<std::recursive_mutex> guard() {
    if (!g_enabled) {
        return {};
    }
    return std::unique_lock(g_mutex);
}

void before_change(const std::filesystem::path& path) {
    if (g_enabled) {
        track(path);
    }
}

void created(const std::filesystem::path& path) {
    if (!g_enabled) {
        return;
    }
    g_files.push_back(std::make_unique<Tracked>(Tracked{path, true, {}}));
    g_names.insert(path);
    g_pending.push_back({NameChange::create, g_files.back().get(), {}, nullptr});
}

void flushed(int fd) {
    if (!g_enabled) {
        return;
    }
    // The file by its identity: the name it was opened by may have changed.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        return;
    }
    for (auto& file : g_files) {
        struct stat named {};
        if (file->exists && ::stat(file->path.c_str(), &named) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            if (auto bytes = read_whole(file->path)) {
                file->durable = std::move(*bytes);
            }
            return;
        }
    }
}

void before_move(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (g_enabled) {
        track(from);
        track(to);
    }
}

void moved(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!g_enabled) {
        return;
    }
    Tracked* file = live(from);
    if (file == nullptr) {
        return;
    }
    Tracked* replaced = live(to);
    if (replaced != nullptr) {
        replaced->exists = false;
    }
    file->path = to;
    g_names.insert(to);
    g_pending.push_back({NameChange::rename, file, from, replaced});
}

void names_durable() {
    if (g_enabled) {
        g_pending.clear();
    }
}

void before_delete(const std::filesystem::path& path) {
    if (g_enabled) {
        track(path);
    }
}

void deleted(const std::filesystem::path& path) {
    if (!g_enabled) {
        return;
    }
    if (Tracked* file = live(path)) {
        file->exists = false;
        g_pending.push_back({NameChange::remove, file, {}, nullptr});
    }
}

}  // namespace power_cut
}  // namespace sim::win32
