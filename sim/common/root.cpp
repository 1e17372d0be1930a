/*
 * Maps Windows-style paths onto a host folder tree with a subfolder per drive letter. host_path
 * turns away device paths, completes the rest to a full drive path, resolves "." and ".." by
 * itself and puts the result under root_dir(). The root and the current directory are process-wide
 * and share one mutex; host_path reads them through accessors that each lock it, so it must not
 * hold the mutex itself.
 */
#include "sim/common/root.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace sim {
namespace {

std::mutex g_root_mutex;
std::optional<std::filesystem::path> g_root;
std::string g_current = "C:\\Program Files\\OrvexRAID";

bool is_drive_spec(std::string_view p) {
    return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

bool is_sep(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

std::filesystem::path root_dir() {
    std::lock_guard lock(g_root_mutex);
    if (g_root) {
        return *g_root;
    }
    // Looked up on each call, so a changed variable takes effect at once, whereas set_root_dir
    // makes its path absolute a single time.
    const char* env = std::getenv("ZELKO_ROOT");
    if (env != nullptr && *env != '\0') {
        return std::filesystem::absolute(env);
    }
    return std::filesystem::absolute("zelko-root");
}

void set_root_dir(const std::filesystem::path& root) {
    std::lock_guard lock(g_root_mutex);
    g_root = std::filesystem::absolute(root);
}

void reset_root_dir() {
    std::lock_guard lock(g_root_mutex);
    g_root.reset();
}

std::string current_directory() {
    std::lock_guard lock(g_root_mutex);
    return g_current;
}

// The path must begin with a drive letter and colon, because host_path takes the letter from index
// 0 and the components from index 2.
void set_current_directory(std::string_view windows_path) {
    std::lock_guard lock(g_root_mutex);
    g_current = std::string(windows_path);
}

bool is_device_path(std::string_view p) {
    if (p.size() < 4 || !is_sep(p[0]) || !is_sep(p[1]) || (p[2] != '.' && p[2] != '?') ||
        !is_sep(p[3])) {
        return false;
    }
    // "\\?\C:\dir" is a file path in long form, not a device.
    return !(is_drive_spec(p.substr(4)) && (p.size() == 6 || is_sep(p[6])));
}

std::optional<std::filesystem::path> host_path(std::string_view p) {
    if (is_device_path(p)) {
        return std::nullopt;
    }
    std::string full;
    if (p.size() >= 4 && is_sep(p[0]) && is_sep(p[1]) && p[2] == '?' && is_sep(p[3])) {
        p.remove_prefix(4);  // long-path prefix of a drive path
    }
    if (is_drive_spec(p)) {
        full = std::string(p);
    } else if (!p.empty() && is_sep(p[0])) {
        full = "C:" + std::string(p);
    } else {
        full = current_directory() + "\\" + std::string(p);
    }

    std::vector<std::string> parts;
    std::string part;
    // Runs one past the end to close the last component. "C:\a\..\B" pushes a, drops it and keeps
    // B, giving c/B under the root; "C:\..\x" has nothing to drop and answers nullopt.
    for (size_t i = 2; i <= full.size(); ++i) {
        if (i == full.size() || is_sep(full[i])) {
            if (part == "..") {
                if (parts.empty()) {
                    return std::nullopt;
                }
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += full[i];
        }
    }

    std::filesystem::path out = root_dir();
    out /= std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(full[0]))));
    for (const auto& s : parts) {
        out /= s;
    }
    // A trailing separator names a folder; keep it so callers that append see it.
    if (is_sep(full.back())) {
        out /= "";
    }
    return out;
}

}  // namespace sim
