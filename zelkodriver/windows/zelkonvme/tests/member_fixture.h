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
#include "testing/member_slot.h"
#include "testing/temp_root.h"
#include "zelkodriver/windows/zelkonvme/zelkonvme.h"

namespace zelkonvme_test {

namespace host = sim::host;
namespace storport = sim::kernel::storport;

inline storport::PciSlot SlotOf(const std::shared_ptr<host::NvmeRegisterFace>& face) {
    return zelko::testing::member_slot(face);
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
        remove();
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

    // Removes the adapter, if started, as a surprise removal: the removal
    // completes the requests it still holds.
    void remove() {
        if (adapter != nullptr) {
            storport::remove_adapter(adapter, true);
            adapter = nullptr;
        }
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
