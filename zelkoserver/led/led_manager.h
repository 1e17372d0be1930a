#pragma once
// The drive-slot LEDs of the server. One manager per process holds the
// applied LED configuration, turns a drive's state into a pattern and shows it
// through the slot port's Slot Control indicators or NPEM control register
// (configuration space through virtport), through the lighter thread for
// blink patterns, or through OEM IPMI commands on servers whose BMC drives the
// LEDs ("Dell Inc." configurations).
//
// Locks (device_lock before special_lock; never the other way round):
//   device_lock  guards `runtime.devices`, the pattern tables of `runtime`,
//                slot_patterns, path_patterns, dell_patterns and led_count;
//                every entry point that writes LEDs takes it for its whole
//                body, so the internal operations rely on their caller.
//   special_lock guards special_devices and special_regs, and also
//                phase_table, pwr_values and attn_values, which the lighter
//                thread reads: whoever changes those holds both locks. The
//                lighter thread takes only special_lock and never adds rows.
//
// Lighter thread: absent until a configuration with a blink pattern is
// applied; then one thread steps every blinking slot through eight 125 ms
// phases, waiting on its stop event between phases. Destruction signals the
// event and joins the thread, then shows LP_NORMAL on every slot.
#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelkoapi_public.pb.h"
#include "zelkoserver/platform/zelko_handle.h"

// The manager's view of one drive.
struct LedTarget {
    // PCI addresses; all ones until known. A slot address whose low 32 bits
    // are all ones is unknown.
    uint64_t slot_bdf = ~0ull;  // the port above the drive
    uint64_t dev_bdf = ~0ull;   // the drive's own controller
    std::string devpath;
    zkapi::PhysicalDriveState state = zkapi::PhysicalDriveState();
    bool hotspare = false;
    bool locating = false;
};

// One probed slot.
struct LedRegInfo {
    int32_t slot_id = -1;
    uint8_t loaded = 0;
    uint32_t pwr_reg = 0;
    uint32_t attn_reg = 0;
    uint32_t pwr_mask = 0;
    uint32_t attn_mask = 0;
    uint8_t builtin = 0;
    uint8_t supported = 0;
    uint8_t npem = 0;
    uint32_t npem_ctrl = 0;
};

// One 125 ms step of a blink pattern: the named LED shows the state, the
// other is off.
struct LedPhase {
    zkapi::LedType type;
    zkapi::LedState state;
};

struct LedRuntimeConfig {
    bool config_set = false;
    bool auto_import = false;
    std::string vendor;
    std::string product;
    std::string enabled_cmd;
    bool init_all_led = false;
    uint32_t slot_id_offset = 0;
    bool use_conf_addr = false;
    bool use_conf_pattern = false;
    std::map<uint64_t, LedRegInfo> devices;
    std::map<zkapi::LedState, uint32_t> pwr_values;
    std::map<zkapi::LedState, uint32_t> attn_values;
    std::map<zkapi::LedPattern, std::pair<zkapi::LedState, zkapi::LedState>> pattern_table;
    std::map<zkapi::LedPattern, std::vector<LedPhase>> phase_table;
    int reset_pattern = zkapi::LP_NORMAL;
};

// The phases of one blink pattern's steps: each step gives ms / 125 phases,
// and a list shorter than eight repeats from its start up to eight. A list
// never grows past eight (later phases would never show). Empty when the
// steps give no phase at all.
std::vector<LedPhase> build_led_phases(const zkapi::LedPatternSteps& steps);

class ZelkoLedManager {
  public:
    explicit ZelkoLedManager(std::shared_ptr<ZelkoHandle> handle);
    ~ZelkoLedManager();
    ZelkoLedManager(const ZelkoLedManager&) = delete;
    ZelkoLedManager& operator=(const ZelkoLedManager&) = delete;

    // The process-wide manager, created with `handle` by the first call.
    static std::shared_ptr<ZelkoLedManager> get_instance(std::shared_ptr<ZelkoHandle> handle);
    static void reset_instance();

    // False, changing nothing, for a configuration that cannot be used.
    bool apply_config(const zkapi::LedConfig& config);
    int load_config(zkapi::LedConfig& config);
    void clear_config();
    bool config_set();

    void probe_led(uint64_t address, int slot_id);
    int get_slot_id(uint64_t address, uint32_t& slot_id);
    void set_state_led(const LedTarget& target);
    void set_locate_led(const LedTarget& target);
    void set_pattern(const LedTarget& target, zkapi::LedPattern pattern);
    void release_led(const LedTarget& target);

    void set_slot_pattern(uint64_t address, zkapi::LedPattern pattern);
    void set_path_pattern(const std::string& path, zkapi::LedPattern pattern);
    void set_dev_pattern(uint64_t address, zkapi::LedPattern pattern);
    void set_all_leds(zkapi::LedPattern pattern);
    void forget_path_pattern(const std::string& path);

    // Slots shown by the lighter thread now.
    size_t special_count();

  private:
    // Caller holds device_lock.
    void refresh_leds(uint64_t key);
    void write_pattern(uint64_t address, zkapi::LedPattern pattern);
    bool is_led_supported(uint64_t address);
    void write_led_state(uint64_t address, const LedRegInfo& reg, zkapi::LedPattern pattern);
    void write_slot_state(uint64_t address, const LedRegInfo& reg, zkapi::LedState power,
                          zkapi::LedState attention);
    void pci_config_access(uint64_t address, uint32_t offset, uint32_t mask, uint32_t value,
                           uint32_t width);
    void set_special_pattern(uint64_t address, zkapi::LedPattern pattern, const LedRegInfo& reg);
    void unset_special_pattern(uint64_t address);
    void lighter_thread_main();
    void start_lighter_thread();

    std::shared_ptr<ZelkoHandle> kernel_handle;
    std::thread lighter_thread;
    bool lighter_running = false;  // under special_lock
    HANDLE lighter_stop = nullptr;
    LedRuntimeConfig runtime;
    std::mutex device_lock;
    std::map<uint64_t, zkapi::LedPattern> slot_patterns;
    std::map<std::string, zkapi::LedPattern> path_patterns;
    std::map<uint64_t, zkapi::LedPattern> dell_patterns;
    std::mutex special_lock;
    std::map<uint64_t, zkapi::LedPattern> special_devices;
    std::map<uint64_t, LedRegInfo> special_regs;
    int led_count = 0;
    std::map<zkapi::LedPattern, std::pair<zkapi::LedState, zkapi::LedState>> builtin_patterns;
    std::map<zkapi::LedType, std::map<zkapi::LedState, uint32_t>> builtin_values;
    std::map<zkapi::LedPattern, uint8_t> npem_values;
};

// IPMI LED commands.
// Sends every command of an "ipmitool raw"-style line; 0 when all succeeded.
int issue_ipmi_command_line(const std::string& line);
// Sends a drive's state word to the BMC for its bay and slot; always 0.
int dell_set_drive_state(uint32_t bus, uint32_t device, uint32_t function, uint16_t state);
// The state word of a pattern.
uint16_t dell_state_word(zkapi::LedPattern pattern);
// Forgets the remembered server generation (a new process would not know it).
void reset_dell_generation();
