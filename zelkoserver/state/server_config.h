#pragma once
// The server settings file "conf\zelkoserver.conf": a few switches that an
// administrator edits by hand, over a built-in table of defaults. Each
// component builds a ZelkoServerConfig when it needs a switch, so every
// construction reads the file anew and an edit takes effect at the next ask.
//
// File format: lines split at carriage returns and line feeds; every
// white-space character is removed from a line before it is looked at; "#"
// first makes a comment; "[name]" sets the current section; "key=value" adds
// the entry "section-key" unless the file named it earlier (the first wins);
// anything else is ignored.
#include <map>
#include <mutex>
#include <string>

using SettingsDefaults = std::map<std::string, std::map<std::string, std::string>>;

class SettingsStore {
  public:
    explicit SettingsStore(const SettingsDefaults& defaults);

    // Overlays the store with the file's entries; false (store unchanged) when
    // the file cannot be read.
    bool load_file(const std::string& path);
    // Reads the file into `entries` (combined key -> value); false when the
    // file cannot be read.
    static bool parse_file(const std::string& path, std::map<std::string, std::string>& entries);
    // True when the value is "true" or "1", letters compared in lower case. A
    // missing key is added with an empty value.
    bool get_bool(const std::string& section, const std::string& key);

    static std::string combined_key(const std::string& section, const std::string& key);

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

class ZelkoServerConfig {
  public:
    // Builds the defaults, the store from them, then loads the file over it.
    ZelkoServerConfig();

    bool get_global_bool(const std::string& key);

    static SettingsDefaults default_settings();

  private:
    SettingsDefaults defaults_;
    SettingsStore store_;
};
