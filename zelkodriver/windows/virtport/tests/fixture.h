#pragma once
// A loaded virtport driver on a fresh simulated kernel, with the helpers the
// driver's tests share.
#include <gtest/gtest.h>
#include <zelkodriver_dll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/host/firmware_tables.h"
#include "sim/host/io_ports.h"
#include "sim/host/pci.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_host.h"
#include "sim/zelkodriver/control.h"
#include "zelkodriver/windows/virtport/virtport.h"

namespace virtport::testing {

namespace storport = sim::kernel::storport;

// Registers `device` as the member drive with queue-pair id `id`, named
// "nqn.2024-01.org.example:member-<id>".
inline void RegisterMemberDrive(LONG id, PDEVICE_OBJECT device) {
    UCHAR record[ZELKO_PCI_NVME_RECORD_SIZE] = {};
    std::memcpy(record + ZELKO_PCI_NVME_QP_ID_OFFSET, &id, 4);
    const std::string nqn = "nqn.2024-01.org.example:member-" + std::to_string(id);
    std::memcpy(record + ZELKO_PCI_NVME_NQN_OFFSET, nqn.data(), nqn.size());
    std::memcpy(record + ZELKO_PCI_NVME_DEVICE_OFFSET, &device, sizeof(device));
    EXPECT_EQ(zelko_register_pci_nvme(record, 0), STATUS_SUCCESS);
}

inline constexpr char kServiceImage[] = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";

class VirtportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::Clock::use_virtual(true);
        sim::kernel::reset();
        sim::zelkodriver::reset();
        sim::host::reset_firmware_tables();
        sim::host::clear_pci_functions();
        sim::host::clear_port_writes();
        ResetDriverGlobals();
    }

    void TearDown() override {
        if (adapter_ != nullptr) {
            storport::remove_adapter(adapter_);
            adapter_ = nullptr;
        }
        if (driver_ != nullptr) {
            sim::kernel::unload_driver(driver_);
            driver_ = nullptr;
        }
        sim::kernel::reset();
        sim::Faults::reset();
    }

    void Load() {
        const auto loaded = sim::kernel::load_driver("virtport", DriverEntry);
        ASSERT_EQ(loaded.status, STATUS_SUCCESS);
        driver_ = loaded.driver;
    }

    // Loads the driver and starts its adapter.
    void Start() {
        if (driver_ == nullptr) {
            Load();
        }
        adapter_ = storport::add_adapter(driver_);
        ASSERT_NE(adapter_, nullptr) << sim::kernel::dbg_text();
    }

    void Remove() {
        storport::remove_adapter(adapter_);
        adapter_ = nullptr;
    }

    VirtportAdapter* ext() const {
        return static_cast<VirtportAdapter*>(storport::device_extension(adapter_));
    }

    // Marks groups and drives working as the group and drive operations do.
    void MakeWorking(ULONG dg_id, std::initializer_list<ULONG> vds, ULONG max_pages = 32) {
        DgRecord& dg = ext()->dg[dg_id];
        dg.state = kDgWorking;
        InterlockedIncrement(&ext()->working_dg_count);
        for (ULONG v : vds) {
            dg.vd[v].state = kVdWorking;
            dg.vd[v].max_pages = max_pages;
            dg.vd[v].max_bytes = max_pages * 4096;
            InterlockedIncrement(&dg.vd_count);
            if (InterlockedIncrement(&ext()->vd_count) == 1) {
                ext()->polling_active = 1;
            }
        }
    }

    // Lets the system threads finish what they do at the current instant
    // and answers whether `done` holds; when it does not, moves virtual time
    // by `step` (firing due timers) and looks again, up to `rounds` times.
    static bool WaitFor(const std::function<bool()>& done,
                        std::chrono::nanoseconds step = std::chrono::nanoseconds(0),
                        int rounds = 100) {
        for (int i = 0; i < rounds; ++i) {
            sim::Clock::settle();
            if (done()) {
                return true;
            }
            if (step.count() == 0) {
                return false;
            }
            sim::kernel::advance(step);
        }
        return false;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    storport::Adapter* adapter_ = nullptr;
};

}  // namespace virtport::testing
