#pragma once
// The LED manager on the simulated machine: slot ports (with their register
// models) behind virtport's ECAM windows, the service's kernel interface
// open, the process-wide objects, and a log capture.
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/machine/service_machine.h"
#include "sim/host/pci.h"
#include "sim/host/pci_slot.h"
#include "testing/log_capture.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/led/led_manager.h"

namespace zelko::led_test {

using sim::host::pci_address;

inline constexpr uint32_t kControl = sim::host::kSlotExpressCapability + 0x18;

// Slot ports the fixture builds before the machine starts.
struct PortSpec {
    uint64_t address;
    bool indicators = true;
    bool npem = false;
};

class LedMachine : public zelko::e2e::ServiceMachineTest {
  protected:
    // Ports: 0000:20:0N.0 for N = 1..6, 0000:20:07.0 without indicator bits,
    // 0000:20:08.0 with NPEM, and a port of segment 0x10000 (built-in tables).
    static constexpr uint64_t kBuiltinPort = pci_address(0x10000, 0x20, 1, 0);
    static uint64_t port(int n) { return pci_address(0, 0x20, n, 0); }

    void SetUp() override {
        sim::host::clear_pci_functions();
        g_shutdown_cleaner = cleaner_.get();
        std::vector<PortSpec> specs;
        for (int n = 1; n <= 6; ++n) {
            specs.push_back({port(n)});
        }
        specs.push_back({port(7), false, false});
        specs.push_back({port(8), true, true});
        specs.push_back({kBuiltinPort});
        for (const auto& s : specs) {
            sim::host::SlotConfig c;
            c.address = s.address;
            c.number = static_cast<uint32_t>(slots_.size() + 1);
            c.attention_indicator = s.indicators;
            c.power_indicator = s.indicators;
            c.npem = s.npem;
            slots_[s.address] = sim::host::add_pci_slot(c);
        }
        ServiceMachineTest::SetUp();
    }
    void TearDown() override {
        manager_.reset();
        g_shutdown_cleaner = nullptr;
        cleaner_.reset();
        ZelkoLedManager::reset_instance();
        ServiceMachineTest::TearDown();
        sim::host::clear_pci_functions();
    }

    ZelkoLedManager& manager() {
        if (!manager_) {
            manager_ = std::make_unique<ZelkoLedManager>(handle_);
        }
        return *manager_;
    }
    sim::host::SlotPortModel& model(uint64_t address) { return *slots_.at(address).model; }
    sim::host::PciFunction& function(uint64_t address) { return *slots_.at(address).port; }

    static LedTarget target(uint64_t slot, zkapi::PhysicalDriveState state) {
        LedTarget t;
        t.slot_bdf = slot;
        t.dev_bdf = (slot & ~0xFFFFull) | 0x10000 * (((slot >> 16) & 0xFF) + 1);
        t.devpath = "\\\\?\\pci#ven_1e0f&dev_0a01#drive";
        t.state = state;
        return t;
    }

    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    std::map<uint64_t, sim::host::PciSlot> slots_;
    std::unique_ptr<ZelkoLedManager> manager_;
    zelko::testing::LogCapture log_;
};

}  // namespace zelko::led_test
