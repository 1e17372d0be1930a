#include "zelkoserver/state/server_config.h"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/file_io.h"
#include "zelkoserver/platform/install_paths.h"

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
            }
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

SettingsStore::SettingsStore(const SettingsDefaults& defaults) {
    for (const auto& [section, keys] : defaults) {
        for (const auto& [key, value] : keys) {
            values_[combined_key(section, key)] = value;
        }
    }
}

std::string SettingsStore::combined_key(const std::string& section, const std::string& key) {
    return section + "-" + key;
}

bool SettingsStore::load_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> entries;
    if (!parse_file(path, entries)) {
        return false;
    }
    for (auto& [key, value] : entries) {
        values_[key] = std::move(value);
    }
    return true;
}

bool SettingsStore::parse_file(const std::string& path,
                               std::map<std::string, std::string>& entries) {
    std::string text;
    if (read_file(path, text, true) != 0) {
        return false;
    }
    std::string section;
    for (std::string line : split_lines(text)) {
        line.erase(std::remove_if(line.begin(), line.end(), is_white), line.end());
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        // emplace keeps an existing entry: the first occurrence in the file wins.
        entries.emplace(combined_key(section, line.substr(0, equals)), line.substr(equals + 1));
    }
    return true;
}

bool SettingsStore::get_bool(const std::string& section, const std::string& key) {
    std::lock_guard lock(mutex_);
    std::string value = values_[combined_key(section, key)];
    std::transform(value.begin(), value.end(), value.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return value == "true" || value == "1";
}

SettingsDefaults ZelkoServerConfig::default_settings() {
    return {{"global",
             {
                 {"enable_ssl", "false"},
                 {"root_ca", "/etc/zelko/ssl/ca.crt"},
                 {"server_crt", "/etc/zelko/ssl/server.crt"},
                 {"server_key", "/etc/zelko/ssl/server.key"},
                 {"enable_ctlr_breaker", "false"},
                 {"target_ctlr_id", "0"},
                 {"intel_auto_dblfwd", "false"},
                 {"all_auto_dblfwd", "false"},
                 {"tcc", "true"},
                 {"hags", "true"},
                 {"adaptive_gpu_kernel", "true"},
                 {"hold_pd_handle", "true"},
             }}};
}

ZelkoServerConfig::ZelkoServerConfig() : defaults_(default_settings()), store_(defaults_) {
    if (!store_.load_file(get_server_conf_path())) {
        spdlog::debug("[ZelkoServerConfig] fail to load config");
    }
}

bool ZelkoServerConfig::get_global_bool(const std::string& key) {
    return store_.get_bool("global", key);
}
