#pragma once
// The LED configuration files under the install folder's "led_conf\":
// "vendor.yaml" maps system vendors to vendor folders; a vendor folder holds
// "default.yaml", product files chosen by their base name occurring in the
// product name, and sub folders whose "index.yaml" chooses a file by system
// attributes. Each answers 0 or a negative error (-2 nothing found, -5 a file
// that cannot be read as YAML, -22 a malformed index, or the negated Windows
// error of a folder that cannot be listed).
#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "zelkoapi_public.pb.h"
#include "zelkoserver/platform/zelko_handle.h"

int select_led_config_file(const std::shared_ptr<ZelkoHandle>& handle, std::string& path,
                           bool want_default);
int lookup_led_vendor(std::string& folder, const std::string& vendor);
int match_led_index(const std::shared_ptr<ZelkoHandle>& handle, std::string& path,
                    const std::string& folder);
// Reads one LED file over what `config` holds already; `quiet` leaves missing
// keys unreported.
int parse_led_yaml(zkapi::LedConfig& config, const std::string& path, bool quiet);
void parse_special_patterns(zkapi::LedConfig& config, const YAML::Node& node);

std::string read_led_string(const YAML::Node& node, bool quiet, const std::string& key);
bool read_led_bool(const YAML::Node& node, bool quiet, const std::string& key);
std::vector<uint64_t> read_led_u64_list(const YAML::Node& node, bool quiet, const std::string& key);
uint32_t read_led_u32_at(const YAML::Node& node, bool quiet, const std::string& k1,
                         const std::string& k2, const std::string& k3);
std::string read_led_string_at(const YAML::Node& node, bool quiet, const std::string& k1,
                               const std::string& k2, const std::string& k3);
