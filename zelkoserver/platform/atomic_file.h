#pragma once
// Replaces a whole file so that a crash at any moment leaves either the old or
// the new content, never a partial or empty file: the bytes go to a temporary
// file in the same folder, which is flushed and then renamed over the target
// with the rename itself flushed to the disk.
#include <string>

// The temporary file used for `path`.
std::string temporary_path_for(const std::string& path);

// Writes `bytes` to `path` as above and answers 0, or minus the Win32 error.
// With `owner_only` the new file is readable and writable only by the
// service's account and the administrators. On failure the target is left as
// it was and the temporary file is removed.
int write_file_atomic(const std::string& path, const std::string& bytes, bool owner_only);
