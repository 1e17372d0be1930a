#pragma once
// Power-cut mode for the host files of the Win32 substitute: a kill of the
// process (sim::Faults) then also loses what a real disk's write cache would
// lose, so that a test can see whether a program's saves survive power loss.
//
// The model, kept while the mode is on:
// - Data. Each file has a durable content: what it held at its last
//   FlushFileBuffers, or when the mode first saw it. WriteFile, a truncating
//   open and the like change only the cached content; at the cut every file
//   that still has a name gets its durable content back.
// - Names. Creating, deleting and renaming change the folder in the cache.
//   A MoveFileEx with MOVEFILE_WRITE_THROUGH returns once the move is on the
//   disk; the file system commits its folder changes in order, so that move
//   makes every earlier name change durable too. At the cut the name changes
//   made since are undone, newest first: a file created since then is gone,
//   a deleted one is back, a moved one has its old name again and the file
//   it replaced is back under its name.
// - A file whose name is durable but that was never flushed is empty after
//   the cut (its folder entry reached the disk, its data did not).
// Drives and other devices are not host files: they keep what they completed.
//
// Calls on host files wait while a cut runs, and none starts after it: the
// process ends with the cut.
#include <filesystem>
#include <mutex>

namespace sim::win32 {

// Starts the mode: from now on host-file calls are tracked, and a kill by
// sim::Faults cuts the power first.
void enable_power_cut();
// Ends the mode and forgets what was tracked.
void disable_power_cut();
bool power_cut_enabled();
// Puts every tracked file and name back to what the disk holds durably, once
// (until the mode starts again). The kill runs it and then lets no host-file
// call run again; a test may run it by itself to look at the result.
void cut_power();

// The file substitute's side: each changing call on a host file holds
// `power_cut_guard` while it runs and reports what it did.
namespace power_cut {

// Engaged only while the mode is on.
std::unique_lock<std::recursive_mutex> guard();
// Before an open that may change the file at `path` (write access, or
// truncation): its durable content is taken when it was not tracked yet.
void before_change(const std::filesystem::path& path);
// After an open that made the file at `path` (it did not exist before).
void created(const std::filesystem::path& path);
// After a FlushFileBuffers of the file open at `fd` succeeded.
void flushed(int fd);
// Around a rename of `from` over `to` (which may not exist).
void before_move(const std::filesystem::path& from, const std::filesystem::path& to);
void moved(const std::filesystem::path& from, const std::filesystem::path& to);
// The folder entries of a move are on the disk: every name change so far is durable.
void names_durable();
// Around a delete of `path`.
void before_delete(const std::filesystem::path& path);
void deleted(const std::filesystem::path& path);

}  // namespace power_cut

}  // namespace sim::win32
