/*
 * Turns drive states and LED patterns into hardware writes for each drive slot. A configuration is
 * checked, stored, used to probe its slots and then to fill the pattern tables; after that a state
 * request becomes a pattern and takes one of three routes: the Dell path, a remembered device
 * path, or a slot address. Slot writes end in a read-modify-write of one config-space byte.
 * Patterns with a phase list are handed to the lighter thread, which shares the special maps and
 * value tables under special_lock. The entry points take device_lock themselves, so they must not
 * be called with it held.
 */
#include "zelkoserver/led/led_manager.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "zelkoserver/base/process_singleton.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/pci_device.h"

using zkapi::LedPattern;
using zkapi::LedState;
using zkapi::LedType;

namespace {

constexpr char kDellVendor[] = "Dell Inc.";
// Eight phases of 125 ms make one blink cycle of 1000 ms.
constexpr uint32_t kPhaseMs = 125;
constexpr size_t kPhases = 8;
constexpr int kMaxLedSlots = 32;
constexpr int kExpressCapability = 0x10;
constexpr int kNpemCapability = 0x29;
// The patterns a use_conf_pattern configuration must bring. unusable() checks this list and
// apply_config() reads the same one with at(), so a pattern added here becomes mandatory in such
// configurations.
constexpr LedPattern kTablePatterns[] = {zkapi::LP_NORMAL, zkapi::LP_FAILURE,  zkapi::LP_REBUILD,
                                         zkapi::LP_LOCATE, zkapi::LP_HOTSPARE, zkapi::LP_MISSING};
constexpr LedState kStates[] = {zkapi::LS_OFF, zkapi::LS_ON, zkapi::LS_BLINK};

ProcessSingleton<ZelkoLedManager> g_instance;

// Compares the low 32 bits alone, so an address with a domain above bit 31 still counts as unknown
// when bus, device, function and the low domain byte are all ones.
bool slot_unknown(uint64_t address) {
    return (address & 0xFFFFFFFFull) == 0xFFFFFFFFull;
}

// Unpacks an address: function in bits 0-7, device in 8-15, bus in 16-23 and a 17-bit domain from
// bit 24. 0x13B0200 is domain 1, bus 0x3B, device 2, function 0.
std::string bdf(uint64_t a) {
    return format_bdf(static_cast<uint32_t>((a >> 24) & 0x1FFFF),
                      static_cast<uint32_t>((a >> 16) & 0xFF),
                      static_cast<uint32_t>((a >> 8) & 0xFF), static_cast<uint32_t>(a & 0xFF));
}

// Why a configuration cannot be applied, or empty.
std::string unusable(const zkapi::LedConfig& c) {
    // Domains and addresses are paired by index, so each led_bdf entry needs a led_domain entry;
    // surplus domains are ignored.
    if (c.led_domain_size() < c.led_bdf_size()) {
        return fmt::format("{} led_domain entries for {} led_bdf entries", c.led_domain_size(),
                           c.led_bdf_size());
    }
    // The tables are examined only when the configuration asks for them. Passing here is what lets
    // apply_config() use at() on these maps without meeting an absent key.
    if (c.use_conf_addr()) {
        for (LedState s : kStates) {
            if (!c.pwr_state().contains(s) || !c.attn_state().contains(s)) {
                return fmt::format("led state {} has no indicator value", led_state_name(s));
            }
        }
    }
    if (c.use_conf_pattern()) {
        for (LedPattern p : kTablePatterns) {
            if (!c.pattern().contains(p)) {
                return fmt::format("pattern {} has no LED states", led_pattern_name(p));
            }
        }
    }
    return {};
}

// Writes keep only the indicator field of a value; say so when a configured
// value reaches beyond it.
void warn_outside_field(const char* led, LedState s, uint32_t value, uint32_t field) {
    if (value & ~field) {
        spdlog::warn("LED config {} {} value {:#x} has bits outside {:#x}; only those are written",
                     led, led_state_name(s), value, field);
    }
}

}  // namespace

std::vector<LedPhase> build_led_phases(const zkapi::LedPatternSteps& steps) {
    std::vector<LedPhase> phases;
    for (const auto& step : steps.pattern_steps()) {
        // 64-bit count: a duration of billions of milliseconds still ends the
        // loop at the eighth phase.
        const uint64_t t = step.ms() / kPhaseMs;
        for (uint64_t i = 0; i < t && phases.size() < kPhases; ++i) {
            phases.push_back({step.type(), step.stat()});
        }
    }
    // n is fixed before the list grows, so the copy repeats the original steps: A B C becomes A B
    // C A B C A B. The n > 0 test keeps an empty list empty and avoids a modulo by zero.
    const size_t n = phases.size();
    for (size_t j = n; n > 0 && j < kPhases; ++j) {
        phases.push_back(phases[j % n]);
    }
    return phases;
}

// Fills the tables with built-in defaults, so slots can be written before any configuration
// arrives. No lock is needed because no other thread has the object yet.
ZelkoLedManager::ZelkoLedManager(std::shared_ptr<ZelkoHandle> handle)
    : kernel_handle(std::move(handle)) {
    if (!kernel_handle) {
        spdlog::error("zelko handle is NULL.");
    }
    // The values already sit in their bit positions: power in bits 0-1, attention in bits 6-7.
    // They match the masks 0x03 and 0xC0 that probe_led() stores.
    runtime.pwr_values = {{zkapi::LS_OFF, 3}, {zkapi::LS_ON, 1}, {zkapi::LS_BLINK, 2}};
    runtime.attn_values = {{zkapi::LS_OFF, 0xC0}, {zkapi::LS_ON, 0x40}, {zkapi::LS_BLINK, 0x80}};
    // Each pair is power state first, attention state second. NORMAL and MISSING look the same
    // here, with both indicators off.
    builtin_patterns = {{zkapi::LP_NORMAL, {zkapi::LS_OFF, zkapi::LS_OFF}},
                        {zkapi::LP_FAILURE, {zkapi::LS_OFF, zkapi::LS_ON}},
                        {zkapi::LP_REBUILD, {zkapi::LS_ON, zkapi::LS_ON}},
                        {zkapi::LP_LOCATE, {zkapi::LS_ON, zkapi::LS_OFF}},
                        {zkapi::LP_HOTSPARE, {zkapi::LS_BLINK, zkapi::LS_OFF}},
                        {zkapi::LP_MISSING, {zkapi::LS_OFF, zkapi::LS_OFF}}};
    // The runtime tables start as copies. A configuration may replace the copies, while the
    // builtin ones stay as set here for slots whose builtin flag is set.
    runtime.pattern_table = builtin_patterns;
    builtin_values[zkapi::LT_PWR] = runtime.pwr_values;
    builtin_values[zkapi::LT_ATTN] = runtime.attn_values;
    npem_values = {{zkapi::LP_NORMAL, 0x05}, {zkapi::LP_FAILURE, 0x11},  {zkapi::LP_REBUILD, 0x21},
                   {zkapi::LP_LOCATE, 0x09}, {zkapi::LP_HOTSPARE, 0x81}, {zkapi::LP_MISSING, 0x01}};
}

ZelkoLedManager::~ZelkoLedManager() {
    bool join = false;
    {
        // The flag is lowered under the lock, but the join happens after it is released: the
        // lighter thread takes special_lock in each round and could not finish while it was held
        // here.
        std::lock_guard lock(special_lock);
        join = lighter_running;
        lighter_running = false;
    }
    if (join) {
        SetEvent(lighter_stop);
        lighter_thread.join();
    }
    if (lighter_stop != nullptr) {
        CloseHandle(lighter_stop);
    }
    // Comes after the join, so the lighter thread can no longer overwrite the final pattern.
    set_all_leds(zkapi::LP_NORMAL);
}

std::shared_ptr<ZelkoLedManager> ZelkoLedManager::get_instance(
    std::shared_ptr<ZelkoHandle> handle) {
    // The handle is moved inside the factory lambda, so it is consumed only if that lambda runs.
    return g_instance.get([&] { return std::make_shared<ZelkoLedManager>(std::move(handle)); });
}

void ZelkoLedManager::reset_instance() {
    g_instance.release();
}

// Works in stages with the locks released between them, because probe_led(),
// start_lighter_thread() and set_all_leds() lock the same non-recursive mutexes themselves. Both
// ways of failing on the content, a refusal and a blink pattern without phases, are dealt with
// before anything is stored.
bool ZelkoLedManager::apply_config(const zkapi::LedConfig& c) {
    if (const std::string why = unusable(c); !why.empty()) {
        spdlog::error("LED config refused: {}", why);
        return false;
    }
    // Phase lists are built outside the locks and moved in later, which keeps the lighter thread
    // from waiting on this work.
    std::vector<std::pair<LedPattern, std::vector<LedPhase>>> lists;
    for (const auto& [key, steps] : c.special_pattern()) {
        const auto pattern = static_cast<LedPattern>(key);
        auto phases = build_led_phases(steps);
        if (phases.empty()) {
            spdlog::warn("\"{}\" special pattern has no phase, left out",
                         led_pattern_name(pattern));
            continue;
        }
        lists.emplace_back(pattern, std::move(phases));
    }
    bool has_phases = false;
    {
        std::lock_guard lock(device_lock);
        // Entries beyond the first 32 are neither probed nor given a slot number.
        led_count = std::min(c.led_bdf_size(), kMaxLedSlots);
        runtime.auto_import = c.auto_import();
        // Must be stored before the probing below, since is_led_supported() decides by vendor
        // first.
        runtime.vendor = c.vendor();
        runtime.product = c.product();
        runtime.enabled_cmd = c.enabled_cmd();
        runtime.init_all_led = c.init_all_led();
        runtime.slot_id_offset = c.slot_id_offset();
        runtime.use_conf_addr = c.use_conf_addr();
        runtime.use_conf_pattern = c.use_conf_pattern();
        {
            // The lighter thread reads both value maps, so they change under special_lock as well.
            // Without use_conf_addr the current values stay in force.
            std::lock_guard special(special_lock);
            if (runtime.use_conf_addr) {
                for (LedState s : kStates) {
                    runtime.pwr_values[s] = c.pwr_state().at(s);
                    runtime.attn_values[s] = c.attn_state().at(s);
                    warn_outside_field("pwr", s, c.pwr_state().at(s), 0x03);
                    warn_outside_field("attn", s, c.attn_state().at(s), 0xC0);
                }
            }
        }
    }
    // Probing takes device_lock itself.
    for (int i = 0; i < led_count; ++i) {
        const uint64_t domain = c.led_domain(i);
        // A larger domain would spill into address bit 40, which probe_led() reads as the builtin
        // flag: 0x10000 << 24 is exactly 1 << 40.
        if (domain > 0xFFFF) {
            continue;
        }
        // The slot number follows the position in the list, skipped entries included: with an
        // offset of 1, index 2 becomes slot 3 even if index 1 was skipped.
        probe_led((uint64_t(c.led_bdf(i)) & 0xFFFFFF) | domain << 24,
                  static_cast<int>(i + c.slot_id_offset()));
    }
    {
        std::lock_guard lock(device_lock);
        std::lock_guard special(special_lock);
        if (runtime.use_conf_pattern) {
            for (LedPattern p : kTablePatterns) {
                const auto& pair = c.pattern().at(p);
                runtime.pattern_table[p] = {pair.pwr(), pair.attn()};
            }
        }
        // A pattern that already has a phase list gets the new one; rows for other patterns are
        // left in place.
        for (auto& [pattern, phases] : lists) {
            runtime.phase_table[pattern] = std::move(phases);
        }
        for (const auto& [pattern, phases] : runtime.phase_table) {
            for (size_t i = 0; i < phases.size(); ++i) {
                spdlog::debug("{}-{}: {}->{}", led_pattern_name(pattern), i,
                              led_type_name(phases[i].type), led_state_name(phases[i].state));
            }
        }
        has_phases = !runtime.phase_table.empty();
        if (!c.reset_pattern_before_set().empty()) {
            runtime.reset_pattern = parse_led_pattern(c.reset_pattern_before_set());
            spdlog::debug("led: reset parttern with {} before set", c.reset_pattern_before_set());
        } else {
            // LP_NONE switches off the extra write that set_slot_pattern() makes before a new
            // pattern.
            runtime.reset_pattern = zkapi::LP_NONE;
        }
        runtime.config_set = true;
    }
    // Runs after both locks are released, as starting the thread takes special_lock.
    if (has_phases) {
        start_lighter_thread();
    }
    spdlog::info("LED config set");
    // An empty command and the literal text "null" both mean that there is nothing to send. A
    // failing command is logged but does not make the configuration fail.
    if (!c.enabled_cmd().empty() && c.enabled_cmd() != "null") {
        if (issue_ipmi_command_line(c.enabled_cmd()) < 0) {
            spdlog::error("Failed to enable LED. Command: {}", c.enabled_cmd());
        } else {
            spdlog::info("LED config enabled");
        }
    }
    if (c.init_all_led()) {
        set_all_leds(zkapi::LP_NORMAL);
    }
    return true;
}

// Lowers the flag and nothing else: probed devices, tables, shown patterns and the lighter thread
// carry on as before.
void ZelkoLedManager::clear_config() {
    std::lock_guard lock(device_lock);
    runtime.config_set = false;
    spdlog::info("LED config cleared");
}

bool ZelkoLedManager::config_set() {
    std::lock_guard lock(device_lock);
    return runtime.config_set;
}

// Creates or refreshes the row of one slot and finds the registers that write_pattern() will use.
// Probing again keeps the row, and a negative slot_id leaves an earlier slot number alone.
void ZelkoLedManager::probe_led(uint64_t address, int slot_id) {
    std::lock_guard lock(device_lock);
    runtime.devices.try_emplace(address);
    const bool supported = is_led_supported(address);
    LedRegInfo& reg = runtime.devices[address];
    reg.supported = supported;
    if (slot_id >= 0) {
        reg.slot_id = slot_id;
    }
    // is_led_supported() has already filled in the NPEM fields. The Slot Control registers are not
    // needed, as write_pattern() accepts a row with either npem or loaded set.
    if (reg.npem) {
        return;
    }
    const PciDevice dev{address, kernel_handle};
    const int cap = dev.find_capability(kExpressCapability);
    // The row stays in the map with loaded unchanged, so a slot that was never loaded is skipped
    // with a warning on later writes.
    if (cap < 0) {
        spdlog::warn("Failed to query LED reg of {}", bdf(address));
        return;
    }
    // The two indicators lie in neighbouring bytes, so each can be written with a one-byte access.
    // A capability at 0x40 gives 0x59 for power and 0x58 for attention.
    reg.pwr_reg = static_cast<uint32_t>(cap) + 0x19;
    reg.attn_reg = static_cast<uint32_t>(cap) + 0x18;
    reg.pwr_mask = 0x03;
    reg.attn_mask = 0xC0;
    reg.loaded = 1;
    // Bit 40 is the top bit of the 17-bit domain. It selects the builtin tables over the
    // configured ones.
    reg.builtin = (address >> 40) & 1;
}

// A known device without a slot number also yields 0xFFFFFFFF, since its slot_id is -1. The return
// code is what tells it apart from an unknown address.
int ZelkoLedManager::get_slot_id(uint64_t address, uint32_t& slot_id) {
    std::lock_guard lock(device_lock);
    auto it = runtime.devices.find(address);
    if (it == runtime.devices.end()) {
        slot_id = static_cast<uint32_t>(-1);
        return kErrNotFound;
    }
    slot_id = static_cast<uint32_t>(it->second.slot_id);
    return 0;
}

// States not named in the switch show NORMAL, and hotspare matters only for an unconfigured good
// drive.
void ZelkoLedManager::set_state_led(const LedTarget& t) {
    LedPattern p = zkapi::LP_NORMAL;
    switch (t.state) {
        case zkapi::PDS_FAILED:
        case zkapi::PDS_UNCONFIGURED_BAD:
            p = zkapi::LP_FAILURE;
            break;
        case zkapi::PDS_REBUILD:
            p = zkapi::LP_REBUILD;
            break;
        case zkapi::PDS_MISSING:
            p = zkapi::LP_MISSING;
            break;
        case zkapi::PDS_UNCONFIGURED_GOOD:
            p = t.hotspare ? zkapi::LP_HOTSPARE : zkapi::LP_NORMAL;
            break;
        default:
            break;
    }
    set_pattern(t, p);
}

void ZelkoLedManager::set_locate_led(const LedTarget& t) {
    set_pattern(t, zkapi::LP_LOCATE);
}

// Chooses the route: the Dell vendor string wins over the slot address, and a drive without a
// known slot is tracked by its device path. The vendor is read in its own scope because the three
// setters take device_lock again.
void ZelkoLedManager::set_pattern(const LedTarget& t, LedPattern p) {
    bool dell;
    {
        std::lock_guard lock(device_lock);
        dell = runtime.vendor == kDellVendor;
    }
    if (dell) {
        set_dev_pattern(t.dev_bdf, p);
    } else if (slot_unknown(t.slot_bdf)) {
        set_path_pattern(t.devpath, p);
    } else {
        set_slot_pattern(t.slot_bdf, p);
    }
}

void ZelkoLedManager::set_slot_pattern(uint64_t a, LedPattern p) {
    if (slot_unknown(a)) {
        return;
    }
    std::lock_guard lock(device_lock);
    auto it = runtime.devices.find(a);
    if (it == runtime.devices.end()) {
        spdlog::warn("BDF ({}) not found in map, skip update led state with {}", bdf(a),
                     led_pattern_name(p));
        return;
    }
    if (!it->second.supported) {
        spdlog::warn("BDF ({}) led is not supported, skip update led state with {}", bdf(a),
                     led_pattern_name(p));
        return;
    }
    // The slot passes through the reset pattern first, and refresh_leds() below then writes the
    // wanted one. This first write is not remembered in slot_patterns.
    if (runtime.reset_pattern != zkapi::LP_NONE) {
        write_pattern(a, static_cast<LedPattern>(runtime.reset_pattern));
    }
    // Stored before the refresh, which writes from this map. The iterator stays valid, as nothing
    // in between removes rows from runtime.devices.
    slot_patterns[a] = p;
    refresh_leds(0);
    const int32_t id = it->second.slot_id;
    spdlog::info("Set slot {} LED ({}) to pattern {}", id == -1 ? "N/A" : std::to_string(id),
                 bdf(a), led_pattern_name(p));
}

// There is no slot address to write to, so the pattern is kept under the path while the refresh
// rewrites the slots that are known.
void ZelkoLedManager::set_path_pattern(const std::string& path, LedPattern p) {
    std::lock_guard lock(device_lock);
    path_patterns[path] = p;
    refresh_leds(0);
    spdlog::info("Set slot N/A LED ({}) to pattern {}", path, led_pattern_name(p));
}

void ZelkoLedManager::set_dev_pattern(uint64_t a, LedPattern p) {
    std::lock_guard lock(device_lock);
    dell_patterns[a] = p;
    refresh_leds(a);
    spdlog::info("Set dev N/A LED ({}) to pattern {}", bdf(a), led_pattern_name(p));
}

// A Dell state is sent just for the entry equal to key, while every remembered slot is rewritten
// on each call, whichever one changed.
void ZelkoLedManager::refresh_leds(uint64_t key) {
    for (const auto& [a, p] : dell_patterns) {
        if (a == key) {
            // The domain is dropped: 0x13B0200 is sent as bus 0x3B, device 2, function 0.
            dell_set_drive_state((a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, dell_state_word(p));
        }
    }
    for (const auto& [a, p] : slot_patterns) {
        write_pattern(a, p);
    }
}

// Shows a pattern on one slot by the first way that fits: the NPEM register, the lighter thread,
// or fixed indicator states. It does not touch slot_patterns, so callers decide whether the
// pattern is remembered.
void ZelkoLedManager::write_pattern(uint64_t a, LedPattern p) {
    auto it = runtime.devices.find(a);
    if (it == runtime.devices.end()) {
        spdlog::warn("BDF ({}) not found in map, skip set led state with {}", bdf(a),
                     led_pattern_name(p));
        return;
    }
    const LedRegInfo& reg = it->second;
    if (!reg.loaded && !reg.npem) {
        spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}", bdf(a),
                     led_pattern_name(p));
        return;
    }
    // NPEM slots take one value per pattern and bypass both the lighter thread and the pattern
    // tables.
    if (reg.npem) {
        write_led_state(a, reg, p);
        return;
    }
    bool special;
    {
        // The lock is held just for the lookup, because unset_special_pattern() takes it again.
        std::lock_guard lock(special_lock);
        auto s = special_devices.find(a);
        special = s != special_devices.end() && s->second != p;
    }
    // A blinking slot must leave the lighter thread before a fixed pattern is written, or the next
    // phase would overwrite it. A slot already blinking with the same pattern is left in, so its
    // blinking is not interrupted.
    if (special) {
        unset_special_pattern(a);
    }
    bool blinks;
    {
        std::lock_guard lock(special_lock);
        blinks = runtime.phase_table.contains(p);
    }
    if (blinks) {
        set_special_pattern(a, p, reg);
        return;
    }
    std::pair<LedState, LedState> states;
    if (reg.builtin) {
        // Holds the six patterns set in the constructor; at() throws std::out_of_range for another
        // one.
        states = builtin_patterns.at(p);
    } else {
        auto row = runtime.pattern_table.find(p);
        states = row != runtime.pattern_table.end()
                     ? row->second
                     : (runtime.pattern_table[p] = {zkapi::LS_OFF, zkapi::LS_OFF});
    }
    write_slot_state(a, reg, states.first, states.second);
}

// Covers the probed devices, not the Dell drives. The remembered patterns are left alone, so the
// next refresh_leds() shows them again on their slots.
void ZelkoLedManager::set_all_leds(LedPattern p) {
    std::lock_guard lock(device_lock);
    for (const auto& [a, reg] : runtime.devices) {
        write_pattern(a, p);
    }
}

void ZelkoLedManager::forget_path_pattern(const std::string& path) {
    std::lock_guard lock(device_lock);
    path_patterns.erase(path);
}

// Shows NORMAL first and then erases the entry, so that later refreshes no longer write to this
// drive. Each setter takes device_lock itself, which is why the lock for the erase comes after it.
void ZelkoLedManager::release_led(const LedTarget& t) {
    bool dell;
    {
        std::lock_guard lock(device_lock);
        dell = runtime.vendor == kDellVendor;
    }
    if (dell) {
        set_dev_pattern(t.dev_bdf, zkapi::LP_NORMAL);
        std::lock_guard lock(device_lock);
        dell_patterns.erase(t.dev_bdf);
    } else if (slot_unknown(t.slot_bdf)) {
        set_path_pattern(t.devpath, zkapi::LP_NORMAL);
        forget_path_pattern(t.devpath);
    } else {
        set_slot_pattern(t.slot_bdf, zkapi::LP_NORMAL);
        // Needed when the write above did not take the slot out of the lighter thread, for
        // instance when NORMAL itself has a phase list or the slot was skipped as unsupported.
        unset_special_pattern(t.slot_bdf);
        std::lock_guard lock(device_lock);
        slot_patterns.erase(t.slot_bdf);
    }
}

size_t ZelkoLedManager::special_count() {
    std::lock_guard lock(special_lock);
    return special_devices.size();
}

// ---- Slot Control and NPEM ---------------------------------------------------

bool ZelkoLedManager::is_led_supported(uint64_t a) {
    // Dell drives are driven through BMC commands, so the slot's own capabilities are not
    // consulted.
    if (runtime.vendor == kDellVendor) {
        return true;
    }
    const PciDevice dev{a, kernel_handle};
    const int cap = dev.find_capability(kExpressCapability);
    if (cap < 0) {
        return false;
    }
    const int npem = dev.find_ext_capability(kNpemCapability);
    // NPEM is preferred when bit 0 of the byte at offset 4 is set. With the capability at 0x200,
    // that byte is 0x204 and the control register is 0x208.
    if (npem >= 0 && (dev.read8(static_cast<uint32_t>(npem) + 4) & 1)) {
        LedRegInfo& reg = runtime.devices[a];
        reg.npem = 1;
        reg.npem_ctrl = static_cast<uint32_t>(npem) + 8;
        // npem_ctrl must be set before this call, which writes to that offset.
        write_led_state(a, reg, zkapi::LP_NORMAL);
        return true;
    }
    // Both bits are required: a masked result of 0x10 or 0x08 alone means unsupported.
    return (dev.read32(static_cast<uint32_t>(cap) + 0x14) & 0x18) == 0x18;
}

void ZelkoLedManager::write_led_state(uint64_t a, const LedRegInfo& reg, LedPattern p) {
    spdlog::debug("Set ({}) LED state with {}", bdf(a), led_pattern_name(p));
    auto value = npem_values.find(p);
    if (value == npem_values.end()) {
        spdlog::error("No NPEM value for pattern {}", led_pattern_name(p));
        return;
    }
    // The mask 0xFF replaces the whole byte, yet the register is still read first, so an
    // unreadable device is noticed and not written.
    pci_config_access(a, reg.npem_ctrl, 0xFF, value->second, 1);
}

// Writes both indicators each time, so a caller changing one must also pass the state of the
// other. Holding either lock is enough to read the value maps, because a change to them requires
// both.
void ZelkoLedManager::write_slot_state(uint64_t a, const LedRegInfo& reg, LedState power,
                                       LedState attention) {
    // Rows are never added here: the lighter thread calls this holding only
    // special_lock. A configuration always brings all three rows.
    auto lookup = [](const std::map<LedState, uint32_t>& m, LedState s) {
        auto it = m.find(s);
        return it == m.end() ? 0u : it->second;
    };
    uint32_t pv;
    uint32_t av;
    if (reg.builtin) {
        pv = builtin_values.at(zkapi::LT_PWR).at(power);
        av = builtin_values.at(zkapi::LT_ATTN).at(attention);
    } else {
        // A state without a row gives 0, which clears that indicator field.
        pv = lookup(runtime.pwr_values, power);
        av = lookup(runtime.attn_values, attention);
    }
    pci_config_access(a, reg.pwr_reg, reg.pwr_mask, pv, 1);
    pci_config_access(a, reg.attn_reg, reg.attn_mask, av, 1);
}

// Replaces the masked bits at an offset and keeps the rest. Failures are logged and not returned,
// so callers cannot tell whether the write took effect.
void ZelkoLedManager::pci_config_access(uint64_t a, uint32_t offset, uint32_t mask, uint32_t value,
                                        uint32_t width) {
    try {
        const PciDevice dev{a, kernel_handle};
        uint32_t next = value;
        // A full 32-bit mask leaves no old bits to keep, so the read is skipped.
        if (mask != 0xFFFFFFFF) {
            uint32_t old;
            switch (width) {
                case 1:
                    old = dev.read8(offset);
                    // All ones is how PCI reads come back from a device that does not answer.
                    // Merging such a value would set every bit outside the mask, so the write is
                    // dropped.
                    if (old == 0xFF) {
                        spdlog::error("Read PCI configure space error(byte): {}", offset);
                        return;
                    }
                    break;
                case 2:
                    old = dev.read16(offset);
                    if (old == 0xFFFF) {
                        spdlog::error("Read PCI configure space error(word): {}", offset);
                        return;
                    }
                    break;
                case 4:
                    old = dev.read32(offset);
                    if (old == 0xFFFFFFFF) {
                        spdlog::error("Read PCI configure space error(long): {}", offset);
                        return;
                    }
                    break;
                default:
                    spdlog::error("Not a supported width: {}", width);
                    return;
            }
            // Only the field is replaced: bits of the value outside the mask
            // would change power, interlock or status bits of the register.
            next = (value & mask) | (old & ~mask);
        }
        int rc;
        switch (width) {
            case 1:
                rc = dev.write8(offset, static_cast<uint8_t>(next));
                if (rc != 0) {
                    spdlog::error("Write PCI configure space error(byte): {}", offset);
                }
                break;
            case 2:
                rc = dev.write16(offset, static_cast<uint16_t>(next));
                if (rc != 0) {
                    spdlog::error("Write PCI configure space error(word): {}", offset);
                }
                break;
            case 4:
                rc = dev.write32(offset, next);
                if (rc != 0) {
                    spdlog::error("Write PCI configure space error(long): {}", offset);
                }
                break;
            default:
                spdlog::error("Not a supported width: {}", width);
                break;
        }
    } catch (const std::runtime_error& e) {
        spdlog::error("{}", e.what());
    }
}

// ---- Blink patterns ---------------------------------------------------------

void ZelkoLedManager::set_special_pattern(uint64_t a, LedPattern p, const LedRegInfo& reg) {
    std::lock_guard lock(special_lock);
    spdlog::debug("Set ({}) LED {} special pettern.", bdf(a), led_pattern_name(p));
    special_devices[a] = p;
    special_regs[a] = reg;
}

// Does nothing but log for a slot that is not blinking. The indicators keep their last phase until
// the caller writes something else.
void ZelkoLedManager::unset_special_pattern(uint64_t a) {
    std::lock_guard lock(special_lock);
    auto it = special_devices.find(a);
    spdlog::debug("Unset ({}) LED {} special pettern.", bdf(a),
                  led_pattern_name(it == special_devices.end() ? zkapi::LP_NORMAL : it->second));
    special_devices.erase(a);
    special_regs.erase(a);
}

// Calling it again while the thread runs has no effect, so each applied configuration may do so.
void ZelkoLedManager::start_lighter_thread() {
    std::lock_guard lock(special_lock);
    if (lighter_running) {
        return;
    }
    if (lighter_stop == nullptr) {
        // Manual-reset and initially unsignalled: once set, it stays set.
        lighter_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    // Raised before the thread exists, as the thread leaves its loop when it finds the flag down.
    lighter_running = true;
    lighter_thread = std::thread([this] { lighter_thread_main(); });
}

void ZelkoLedManager::lighter_thread_main() {
    spdlog::info("LED lighter thread: started");
    // One counter serves all slots, so they blink in step whenever they joined.
    size_t phase = 0;
    for (;;) {
        {
            std::lock_guard lock(special_lock);
            if (!lighter_running) {
                break;
            }
            for (const auto& [a, p] : special_devices) {
                auto list = runtime.phase_table.find(p);
                auto reg = special_regs.find(a);
                // A slot without a phase list or register copy is passed over; the empty test also
                // prevents a modulo by zero below.
                if (list == runtime.phase_table.end() || reg == special_regs.end() ||
                    list->second.empty()) {
                    continue;
                }
                const LedPhase& step = list->second[phase % list->second.size()];
                // The indicator not named by the step is switched off, so a step never leaves the
                // previous one's light on.
                if (step.type == zkapi::LT_PWR) {
                    write_slot_state(a, reg->second, step.state, zkapi::LS_OFF);
                } else {
                    write_slot_state(a, reg->second, zkapi::LS_OFF, step.state);
                }
            }
        }
        // The step waits on the stop event, so destruction ends it at once.
        if (WaitForSingleObject(lighter_stop, kPhaseMs) != WAIT_TIMEOUT) {
            break;
        }
        phase = (phase + 1) % kPhases;
    }
}
