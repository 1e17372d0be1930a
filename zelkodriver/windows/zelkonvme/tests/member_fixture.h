#pragma once
// A member drive under zelkonvme on the simulated machine: a controller with
// its register face, the driver loaded into the simulated kernel, and the
// adapter started for the controller's PCI function. Time is virtual and
// the kernel's DPCs and timers run only when the test (or a busy-wait of
// the driver) lets them.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/phys_memory.h"
#include "sim/host/nvme_registers.h"
#include "sim/host/pci.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_host.h"
#include "sim/zelkodriver/control.h"
#include "testing/temp_root.h"
#include "zelkodriver/windows/zelkonvme/zelkonvme.h"

namespace zelkonvme_test {

namespace host = sim::host;
namespace storport = sim::kernel::storport;

inline storport::PciSlot SlotOf(const std::shared_ptr<host::NvmeRegisterFace>& face) {
    storport::PciSlot slot;
    const uint64_t address = face->pci()->address();
    slot.bus = static_cast<ULONG>((address >> 16) & 0xFF);
    slot.slot = static_cast<ULONG>(((address >> 8) & 0x1F) | (address & 0x7) << 5);
    std::weak_ptr<host::PciFunction> pci = face->pci();
    slot.read_config = [pci](ULONG offset, ULONG width, ULONG* value) {
        auto function = pci.lock();
        uint32_t read = 0;
        if (!function || !function->read(offset, width, &read)) {
            return false;
        }
        *value = read;
        return true;
    };
    slot.ranges.push_back({face->bar(), static_cast<ULONG>(face->bar_size()), true});
    std::weak_ptr<host::NvmeRegisterFace> weak = face;
    slot.connect_interrupts = [weak](std::function<void(ULONG)> deliver) {
        if (auto f = weak.lock()) {
            if (deliver) {
                f->connect_interrupts([deliver](uint16_t vector) { deliver(vector); });
            } else {
                f->connect_interrupts(nullptr);
            }
        }
    };
    return slot;
}

class MemberDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Clock::use_virtual(true);
        sim::kernel::reset();
        sim::zelkodriver::reset();
        host::clear_pci_functions();
        (void)sim::phys::take_errors();
    }
    void TearDown() override {
        if (adapter != nullptr) {
            storport::remove_adapter(adapter, true);
            adapter = nullptr;
        }
        sim::kernel::reset();
        face.reset();
        controller.reset();
        host::clear_pci_functions();
        sim::zelkodriver::reset();
        sim::Clock::use_virtual(false);
    }

    // A controller with one namespace of `bytes` (sparse backing file).
    void make(host::NvmeRegisterConfig regs = {}, host::NvmeControllerConfig config = {},
              uint64_t bytes = 1ull << 30) {
        if (config.namespaces.size() == 1 && config.namespaces[0].backing_file.empty()) {
            config.namespaces[0].size_bytes = bytes;
        }
        controller = std::make_shared<host::NvmeController>(config);
        face = host::NvmeRegisterFace::create(controller, host::pci_address(0, 3, 0, 0), regs);
    }

    PDRIVER_OBJECT load() {
        if (driver == nullptr) {
            auto loaded = sim::kernel::load_driver("zelkonvme", zelkonvme::DriverEntry);
            EXPECT_EQ(loaded.status, STATUS_SUCCESS);
            driver = loaded.driver;
        }
        return driver;
    }

    // Starts the adapter; null when HwFindAdapter refused it.
    storport::Adapter* start() {
        adapter = storport::add_adapter(load(), SlotOf(face));
        return adapter;
    }

    zelkonvme::ZelkoNvmeHbaExt* hba() {
        return static_cast<zelkonvme::ZelkoNvmeHbaExt*>(storport::device_extension(adapter));
    }

    uint32_t reg(uint32_t offset) {
        return static_cast<uint32_t>(sim::phys::read(face->bar() + offset, 4).value_or(0xDEAD));
    }

    // The registration record of queue-pair id `id`; false when none.
    bool record(LONG id, zelkonvme::PciNvmeRegistration* out) {
        if (zelko_query_pci_nvme_by_id(static_cast<ULONG>(id), out) != STATUS_SUCCESS) {
            return false;
        }
        zelko_release_pci_nvme(out);
        return true;
    }

    zelko::testing::TempRoot root;
    std::shared_ptr<host::NvmeController> controller;
    std::shared_ptr<host::NvmeRegisterFace> face;
    PDRIVER_OBJECT driver = nullptr;
    storport::Adapter* adapter = nullptr;
};

}  // namespace zelkonvme_test
