// The service's drive commands on a member drive: through virtport's
// forwarders to zelkonvme's control requests and back, on members that
// nvme_bind brought up.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "member_machine.h"
#include "sim/common/clock.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/pci.h"
#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/eventually.h"
#include "testing/temp_root.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/platform/nvme_passthrough.h"
#include "zelkoserver/platform/service_request.h"

namespace zelko::e2e {
namespace {

constexpr char kNqn[] = "nqn.2026-01.com.example:member-1";

class MemberControlTest : public MemberMachineTest {
  protected:
    // A member drive on zelkonvme; answers its queue-pair id.
    int32_t add_member(const std::string& nqn, uint16_t oacs = 0x0008) {
        sim::host::NvmeControllerConfig config;
        config.subsystem_nqn = nqn;
        config.serial = "MEMBER" + std::to_string(drives.size() + 1);
        config.oacs = oacs;
        config.namespaces[0].size_bytes = 1ull << 30;
        return static_cast<int32_t>(add_member_drive(config));
    }

    int write(uint32_t id, uint64_t offset, const std::vector<uint8_t>& data) {
        return internal_io(id, kInternalIoWrite, offset, data.data(), data.size());
    }
    int read(uint32_t id, uint64_t offset, std::vector<uint8_t>& data) {
        return internal_io(id, kInternalIoRead, offset, data.data(), data.size());
    }
    // A security receive as the self-encrypting-drive transport sends it:
    // 16 bytes, length 0, the answer wanted at the start of `output`.
    bool security_receive(uint32_t id, std::vector<uint8_t>& output) {
        uint8_t params[16] = {};
        std::memcpy(params, &id, sizeof id);
        int32_t error = 0;
        return send_service_request(handle_->get(), IOCTL_SECURE_RECV, params, sizeof params,
                                    output.data(), static_cast<uint32_t>(output.size()),
                                    &error) != FALSE;
    }

    static std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i) {
            data[i] = static_cast<uint8_t>(seed + i * 7 + i / 4096);
        }
        return data;
    }

};

TEST_F(MemberControlTest, SetDgIdStoresTheGroupOfTheDriveNamedByItsNqn) {
    const int32_t id = add_member(kNqn);
    EXPECT_EQ(member_dg_id(id), -1);
    ASSERT_EQ(ioctl_set_dg_id(handle_, kNqn, 2), 0) << debug_output();
    EXPECT_EQ(member_dg_id(id), 2);
    // Group 4 is beyond the four groups; an unknown NQN finds nobody.
    EXPECT_EQ(ioctl_set_dg_id(handle_, kNqn, 4), -5);
    EXPECT_EQ(member_dg_id(id), 2);
    EXPECT_EQ(ioctl_set_dg_id(handle_, "nqn.2026-01.com.example:nobody", 1), -5);
    EXPECT_NE(debug_output().find("SetDgId[nqn=nqn.2026-01.com.example:nobody] failed: 0xc0000225"),
              std::string::npos);
    EXPECT_EQ(member_references(), 0u);
}

TEST_F(MemberControlTest, ResetKeepsTheDriveAndTakesItsGroup) {
    const int32_t id = add_member(kNqn);
    const std::vector<uint8_t> data = pattern(4096, 3);
    ASSERT_EQ(write(id, 0, data), 0) << debug_output();
    ASSERT_EQ(ioctl_pci_nvme_reset(handle_, 1, id), 0) << debug_output();
    EXPECT_EQ(member_dg_id(id), 1);
    PciNvmeInfo info{};
    std::strcpy(info.nqn, kNqn);
    ASSERT_EQ(ioctl_query_pci_nvme(handle_, &info), 0);
    EXPECT_EQ(static_cast<int32_t>(info.pd_qp_id), id);
    EXPECT_EQ(info.valid, 1u);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(read(id, 0, back), 0) << debug_output();
    EXPECT_EQ(back, data);

    // Group 4 is refused and leaves the busy flag clear: the next request
    // is served.
    EXPECT_EQ(ioctl_pci_nvme_reset(handle_, 4, id), -5);
    EXPECT_EQ(ioctl_set_dg_id(handle_, kNqn, 3), 0);
    // An unknown drive id sends nothing.
    EXPECT_EQ(ioctl_pci_nvme_reset(handle_, 0, 9), -5);
    EXPECT_NE(debug_output().find("ResetNVMe[9] failed: 0xc0000225"), std::string::npos);
    EXPECT_EQ(member_references(), 0u);
}

TEST_F(MemberControlTest, InternalIoRoundTripsSplitAndBounced) {
    const int32_t id = add_member(kNqn);
    // MDTS 5: 32 pages (128 KiB) per command; 512-byte blocks.
    struct Case {
        const char* name;
        uint64_t offset;
        size_t length;
    };
    const Case cases[] = {
        {"one page", 0, 4096},
        {"part of a block: bounced", 8192, 1000},
        {"three commands", 1 << 20, 300 * 1024},
        {"three commands, bounced tail", 4 << 20, 300 * 1024 + 100},
        {"exactly one command", 8 << 20, 128 * 1024},
    };
    uint8_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = pattern(c.length, seed++);
        ASSERT_EQ(write(id, c.offset, data), 0) << debug_output();
        std::vector<uint8_t> back(c.length, 0xEE);
        ASSERT_EQ(read(id, c.offset, back), 0) << debug_output();
        EXPECT_EQ(back, data);
    }
    // What the bounced write put behind its 1000 bytes is zero.
    std::vector<uint8_t> block(512);
    ASSERT_EQ(read(id, 8192 + 512, block), 0);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 488, block.end()), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(pool_outstanding("NMCX"), 0u);
}

TEST_F(MemberControlTest, InternalIoRefusesWhatDoesNotFit) {
    const int32_t id = add_member(kNqn);
    std::vector<uint8_t> data(4096, 0x5A);
    // An offset that is not a whole block would land the data elsewhere.
    EXPECT_EQ(write(id, 100, data), -5);
    // A read whose length is above the output it names, a write whose
    // length is above the data it carries: refused before anything is sent.
    InternalIoParams params{};
    params.pd_qp_id = static_cast<uint32_t>(id);
    params.request = kInternalIoRead;
    params.length = 8192;
    std::vector<uint8_t> output(4096);
    int32_t error = 0;
    EXPECT_FALSE(send_service_request(handle_->get(), IOCTL_PCI_INTERNAL_IO, &params, sizeof params,
                                      output.data(), 4096, &error));
    params.request = kInternalIoWrite;
    std::vector<uint8_t> payload(sizeof params + 4096);
    std::memcpy(payload.data(), &params, sizeof params);
    EXPECT_FALSE(send_service_request(handle_->get(), IOCTL_PCI_INTERNAL_IO, payload.data(),
                                      static_cast<uint32_t>(payload.size()), nullptr, 0, &error));
    EXPECT_NE(debug_output().find("Internal I/O[0] failed: 0xc000000d"), std::string::npos);
    // An unknown drive.
    params.pd_qp_id = 9;
    params.request = kInternalIoFlush;
    EXPECT_EQ(ioctl_pci_internal_io(handle_, params), -5);
    // A flush goes through.
    params.pd_qp_id = static_cast<uint32_t>(id);
    EXPECT_EQ(ioctl_pci_internal_io(handle_, params), 0) << debug_output();
}

TEST_F(MemberControlTest, DeallocationMakesTheDataReadZero) {
    const int32_t id = add_member(kNqn);
    const std::vector<uint8_t> data = pattern(64 * 1024, 9);
    ASSERT_EQ(write(id, 1 << 20, data), 0);
    ASSERT_EQ(ioctl_pci_nvme_dealloc(handle_, id), 0) << debug_output();
    std::vector<uint8_t> back(data.size(), 0xEE);
    ASSERT_EQ(read(id, 1 << 20, back), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(data.size(), 0));
    EXPECT_EQ(ioctl_pci_nvme_dealloc(handle_, 9), -5);
    EXPECT_NE(debug_output().find("DeAlloc[9] failed: 0xc0000225"), std::string::npos);
}

TEST_F(MemberControlTest, DisabledControllerFailsDataRequestsUntilAReset) {
    const int32_t id = add_member(kNqn);
    std::vector<uint8_t> data = pattern(4096, 5);
    ASSERT_EQ(write(id, 0, data), 0);
    ASSERT_EQ(ioctl_pci_nvme_ctrler_disable(handle_, id), 0) << debug_output();
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(read(id, 0, back), -5);
    EXPECT_EQ(write(id, 0, data), -5);
    EXPECT_EQ(ioctl_pci_nvme_ctrler_disable(handle_, 9), -5);
    ASSERT_EQ(ioctl_pci_nvme_reset(handle_, 0, id), 0) << debug_output();
    ASSERT_EQ(read(id, 0, back), 0) << debug_output();
    EXPECT_EQ(back, data);
}

TEST_F(MemberControlTest, ADisableDropsAHeldCommandUntransferred) {
    const int32_t id = add_member(kNqn);
    auto controller = drives[0]->controller();
    sim::host::NvmeFault hold;
    hold.match.queue = sim::host::NvmeQueue::Io;
    hold.match.opcode = sim::host::kNvmeIoWrite;
    hold.hold = true;
    controller->add_fault(hold);
    const std::vector<uint8_t> data = pattern(4096, 11);
    std::atomic<int> written{1};
    std::thread writer([&] {
        sim::Clock::Thread machine_thread;
        written = write(id, 0, data);
    });
    ASSERT_TRUE(controller->wait_held(1));
    ASSERT_EQ(ioctl_pci_nvme_ctrler_disable(handle_, id), 0) << debug_output();
    writer.join();
    EXPECT_EQ(written, -5);
    controller->clear_faults();
    ASSERT_EQ(ioctl_pci_nvme_reset(handle_, 0, id), 0) << debug_output();
    std::vector<uint8_t> back(4096, 0xEE);
    ASSERT_EQ(read(id, 0, back), 0) << debug_output();
    EXPECT_EQ(back, std::vector<uint8_t>(4096, 0));
}

TEST_F(MemberControlTest, ACommandHeldPastThreeSecondsFailsAndItsLateEndFreesTheContext) {
    const int32_t id = add_member(kNqn);
    auto controller = drives[0]->controller();
    sim::host::NvmeFault hold;
    hold.match.queue = sim::host::NvmeQueue::Io;
    hold.match.opcode = sim::host::kNvmeIoRead;
    hold.hold = true;
    controller->add_fault(hold);
    std::vector<uint8_t> back(4096, 0xEE);
    std::promise<int> answered;
    std::promise<void> finish;
    std::thread reader([&] {
        sim::Clock::Thread machine_thread;
        answered.set_value(read(id, 0, back));
        // Still one of the machine's threads, and not waiting in it: time
        // stands still until the test has looked.
        finish.get_future().wait();
    });
    ASSERT_TRUE(controller->wait_held(1));
    // The reader waits for its answer; three seconds pass (well before the
    // drivers' 30-second queue timers).
    sim::Clock::settle();
    sim::Clock::advance(std::chrono::seconds(3));
    // The expired wait ends once this thread no longer counts as running.
    registered.reset();
    const int result = answered.get_future().get();
    registered.emplace();
    EXPECT_EQ(result, -5);
    EXPECT_EQ(pool_outstanding("NMCX"), 2u);  // the context and its data
    // The late completion writes into the context, never into the service's
    // buffer, and frees it.
    const auto held = controller->held();
    ASSERT_EQ(held.size(), 1u);
    controller->release(held[0].id);
    zelko::testing::eventually([&] { return pool_outstanding("NMCX") == 0; },
                               std::chrono::seconds(30));
    EXPECT_EQ(pool_outstanding("NMCX"), 0u);
    EXPECT_EQ(back, std::vector<uint8_t>(4096, 0xEE));
    finish.set_value();
    reader.join();
}

TEST_F(MemberControlTest, SecurityReceivesLandAtTheStartOfTheOutput) {
    const int32_t id = add_member(kNqn, 0x0009);
    for (size_t length : {2048u, 4096u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> output(length, 0xEE);
        ASSERT_TRUE(security_receive(static_cast<uint32_t>(id), output)) << debug_output();
        // Six reserved bytes, list length 1, protocol 0; zeros behind.
        const std::vector<uint8_t> head = {0, 0, 0, 0, 0, 0, 0, 1, 0};
        EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 9), head);
        EXPECT_EQ(std::vector<uint8_t>(output.begin() + 9, output.end()),
                  std::vector<uint8_t>(length - 9, 0));
    }
}

TEST_F(MemberControlTest, ADriveWithoutSecuritySupportRefusesSecurityRequests) {
    const int32_t id = add_member(kNqn);
    std::vector<uint8_t> output(2048);
    EXPECT_FALSE(security_receive(static_cast<uint32_t>(id), output));
    EXPECT_NE(debug_output().find("do secure cmd[ZELKONVME_SECURE_RECV] failed"),
              std::string::npos);
}

TEST_F(MemberControlTest, TheServicesQueriesOnTheDrivesPathComeThroughItsDriver) {
    add_member(kNqn);
    const std::string path = drives[0]->controller_path();
    uint64_t capabilities = 0;
    ASSERT_EQ(nvme_identify_by_path(path, capabilities), 0) << debug_output();
    EXPECT_NE(capabilities & kNvmeCapVolatileWriteCache, 0u);
    bool enabled = false;
    ASSERT_EQ(nvme_get_vwc_by_path(path, enabled), 0) << debug_output();
    EXPECT_TRUE(enabled);

    // The health log is a command of the driver's admin queue: while the
    // drive holds it, the request waits in the driver.
    auto controller = drives[0]->controller();
    sim::host::NvmeFault hold;
    hold.match.queue = sim::host::NvmeQueue::Admin;
    hold.match.opcode = sim::host::kNvmeAdminGetLogPage;
    hold.hold = true;
    controller->add_fault(hold);
    std::vector<uint8_t> smart(kNvmeSmartLogDataSize, 0xEE);
    std::atomic<int> read_log{1};
    std::thread reader([&] {
        sim::Clock::Thread machine_thread;
        read_log = nvme_get_smart_log_by_path(path, smart.data());
    });
    ASSERT_TRUE(controller->wait_held(1));
    EXPECT_EQ(member_controls_pending(), 1u);
    controller->release_all();
    reader.join();
    ASSERT_EQ(read_log, 0) << debug_output();
    std::vector<uint8_t> expected(kNvmeSmartLogDataSize);
    ASSERT_EQ(controller->get_log_page(2, 0xFFFFFFFF, expected), sim::host::NvmeStatus::Success);
    EXPECT_EQ(smart, expected);

    // Namespace 2 of a drive with one: refused.
    const std::u16string wide(path.begin(), path.end());
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> ns(kNvmeIdentifyDataSize);
    EXPECT_EQ(nvme_identify_ns(handle, 1, ns.data()), 0);
    EXPECT_LT(nvme_identify_ns(handle, 2, ns.data()), 0);
    CloseHandle(handle);
}

TEST_F(MemberControlTest, DirectReadsBypassThePortAndSplitAtTheTransferLimit) {
    const int32_t id = add_member(kNqn);
    auto controller = drives[0]->controller();
    const std::vector<uint8_t> data = pattern(48 * 4096, 21);
    ASSERT_EQ(write(id, 1 << 20, data), 0);
    // MDTS 5 (32 pages) and 512-byte blocks: 48 pages are two commands, of
    // 256 and 128 blocks.
    const struct {
        uint32_t pages;
        uint64_t reads;
    } cases[] = {{1, 1}, {2, 1}, {32, 1}, {33, 2}, {48, 2}, {65, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages);
        sim::host::NvmeFault count;
        count.match.queue = sim::host::NvmeQueue::Io;
        count.match.opcode = sim::host::kNvmeIoRead;
        count.match.nth = 1;
        count.match.count = 0;
        const uint64_t rule = controller->add_fault(count);
        const DirectReadResult read = direct_read(id, 1 << 20, c.pages);
        EXPECT_EQ(read.dispatch_status, STATUS_PENDING);
        EXPECT_EQ(read.irp_status, 0);
        EXPECT_EQ(read.status_byte, 0x01);
        EXPECT_EQ(read.port_requests, 0u);
        const size_t compared = std::min<size_t>(read.data.size(), data.size());
        EXPECT_TRUE(std::equal(read.data.begin(), read.data.begin() + compared, data.begin()));
        EXPECT_EQ(controller->fault_matches(rule), c.reads);
        controller->remove_fault(rule);
    }
    EXPECT_EQ(pool_outstanding("ZNVR"), 0u);
}

TEST_F(MemberControlTest, DirectReadsOfOthersAndRefusals) {
    const int32_t id = add_member(kNqn);
    // Another sender's request goes to the port untouched.
    DirectReadResult other = direct_read(id, 0, 1, DirectReadSender::other);
    EXPECT_EQ(other.port_requests, 1u);
    EXPECT_EQ(other.status_byte, 0);
    EXPECT_EQ(other.irp_status, STATUS_INVALID_DEVICE_REQUEST);
    // A stack location without the record's length: refused, still pending.
    DirectReadResult short_input = direct_read(id, 0, 1, DirectReadSender::short_input);
    EXPECT_EQ(short_input.dispatch_status, STATUS_PENDING);
    EXPECT_EQ(short_input.irp_status, static_cast<int32_t>(0xC00000E5));
    // A member error: the record's status byte and an I/O error.
    auto controller = drives[0]->controller();
    sim::host::NvmeFault fail;
    fail.match.queue = sim::host::NvmeQueue::Io;
    fail.match.opcode = sim::host::kNvmeIoRead;
    fail.status = sim::host::NvmeStatus::UnrecoveredReadError;
    fail.do_not_retry = true;
    const uint64_t rule = controller->add_fault(fail);
    DirectReadResult failed = direct_read(id, 0, 1);
    EXPECT_EQ(failed.dispatch_status, STATUS_PENDING);
    EXPECT_EQ(failed.irp_status, static_cast<int32_t>(0xC00000E5));
    EXPECT_NE(failed.status_byte, 0x01);
    EXPECT_NE(failed.status_byte, 0);
    controller->remove_fault(rule);
    // A controller disabled on request: not running (ready) any more.
    ASSERT_EQ(ioctl_pci_nvme_ctrler_disable(handle_, id), 0);
    DirectReadResult disabled = direct_read(id, 0, 1);
    EXPECT_EQ(disabled.dispatch_status, STATUS_PENDING);
    EXPECT_EQ(disabled.irp_status, static_cast<int32_t>(0xC0000184));
}

TEST_F(MemberControlTest, ADisableFailsAHeldDirectRead) {
    const int32_t id = add_member(kNqn);
    auto controller = drives[0]->controller();
    sim::host::NvmeFault hold;
    hold.match.queue = sim::host::NvmeQueue::Io;
    hold.match.opcode = sim::host::kNvmeIoRead;
    hold.hold = true;
    controller->add_fault(hold);
    DirectReadResult result{};
    std::thread reader([&] {
        sim::Clock::Thread machine_thread;
        result = direct_read(id, 0, 32);
    });
    // The read's one command is with the controller: the disable drops it
    // (a dropped command posts nothing) and the sweep fails it with bus
    // reset. (A split read's later command sent after the disable would be
    // refused as not I/O ready, 0x02, instead.)
    ASSERT_TRUE(controller->wait_held(1));
    ASSERT_EQ(ioctl_pci_nvme_ctrler_disable(handle_, id), 0);
    reader.join();
    EXPECT_EQ(result.status_byte, 0x0E);
    EXPECT_EQ(result.irp_status, static_cast<int32_t>(0xC00000E5));
}

}  // namespace
}  // namespace zelko::e2e
