#pragma once
// Fixed paths below the install folder ("<Program Files>\OrvexRAID\"). Every
// path is built afresh on each call. When the shell cannot name the Program
// Files folder, the getters answer an empty text (and log why) rather than a
// path built on an unknown folder; opening an empty path fails.
#include <string>

std::string get_config_path();
std::string get_server_conf_path();
std::string get_event_db_path();
std::string get_logs_dir();
std::string get_server_log_path();
std::string get_stdout_log_path();
std::string get_led_conf_dir();
std::string get_led_vendor_path();
// The localisation file of the event catalogue ("l10n\en-us.json").
std::string get_event_catalogue_path();
