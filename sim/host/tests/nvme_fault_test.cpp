// Faults of the simulated NVMe controller, each reached both through its
// command interface (NvmeController::execute) and through the storage stack's
// protocol-specific query to the controller's adapter.
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/host/storage_device.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device_tree.h"
#include "testing/temp_root.h"
#include "windows.h"
#include "winioctl.h"

namespace {

using namespace sim::host;
using namespace std::chrono_literals;

// Runs commands on a simulated NVMe controller that has fault rules added to it and checks how
// they end, either directly at the controller or through DeviceIoControl on the adapter in front
// of it. build() makes the controller, its adapter and an open handle; identify() sends the same
// identify command down the chosen path and folds the result into an Outcome. Tests add a rule,
// run commands, then compare the completion or Win32 error, the rule's match count, the virtual
// clock or the list of waiting commands. A command meant to wait has to run on another thread: the
// test blocks in wait_held() until the controller lists it, and lets it go before joining the
// future.
enum class Path { Commands, StorageQuery };

const char* path_name(Path path) {
    return path == Path::Commands ? "command interface" : "storage query";
}

// How one command ended: the completion on the command interface, the Win32
// error of DeviceIoControl on the storage-query path.
struct Outcome {
    bool ok = false;
    // Filled in on the command path, while error is filled in on the storage-query path. The
    // unused one keeps its default, so a failed command still shows ERROR_SUCCESS in error; check
    // the field that belongs to the path.
    NvmeCompletion completion;
    DWORD error = ERROR_SUCCESS;
};

NvmeCommand identify_controller() {
    NvmeCommand c;
    c.queue = NvmeQueue::Admin;
    c.opcode = kNvmeAdminIdentify;
    c.cdw10 = kNvmeCnsController;
    return c;
}

// Leaves queue at its default, which must be the I/O queue: the rule in
// RulesMatchByQueueOpcodeNamespaceBlocksAndOccurrence names NvmeQueue::Io and has to match these
// reads.
NvmeCommand read_command(uint32_t nsid, uint64_t lba, uint32_t blocks) {
    NvmeCommand c;
    c.opcode = kNvmeIoRead;
    c.nsid = nsid;
    // The 64-bit block address is split over two dwords, low half first: lba 0x100000005 gives
    // cdw10 = 5 and cdw11 = 1.
    c.cdw10 = static_cast<uint32_t>(lba);
    c.cdw11 = static_cast<uint32_t>(lba >> 32);
    // The block count is zero-based on the wire, so 1 block is sent as 0 and 10 as 9. blocks must
    // be at least 1; 0 would wrap to 0xFFFFFFFF.
    c.cdw12 = blocks - 1;
    return c;
}

// Matches what the storage query below issues: identify controller.
NvmeCommandMatch identify_match() {
    // Leaves count at its default of one occurrence. The latency test depends on that: its second
    // identify must not wait.
    return {.queue = NvmeQueue::Admin, .opcode = kNvmeAdminIdentify};
}

class NvmeFaults : public ::testing::Test {
  protected:
    void SetUp() override { build(); }
    // The virtual clock is process-wide, so it is switched off here for the tests that turned it
    // on, even when a failed ASSERT left the test body early.
    void TearDown() override {
        CloseHandle(handle);
        sim::Clock::use_virtual(false);
    }

    // A fresh controller with two namespaces under its adapter, opened.
    void build() {
        // False when SetUp calls, since no handle exists yet. On a rebuild inside a test the old
        // handle is closed before the device it was opened on is cleared away.
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
        // Faults, devices, device tree and journal live outside the fixture and would otherwise
        // carry over from the previous controller, so they are emptied before the new one is
        // added.
        sim::Faults::reset();
        sim::win32::clear_devices();
        sim::win32::clear_device_tree();
        clear_storage_journal();
        NvmeControllerConfig config;
        config.serial = "FAULTS1";
        // Two namespaces, so that a rule naming one can be shown to leave the other alone, and so
        // that a whole-device trim has more than one command to issue.
        config.namespaces = {{1, 64ull << 20, 9, 0x01, {}, ""}, {2, 1ull << 20, 9, 0x01, {}, ""}};
        controller = std::make_shared<NvmeController>(config);
        NvmeAdapterConfig adapter_config;
        adapter_config.instance_id = "PCI\\VEN_1E0F&DEV_0007\\4&1&0&0010";
        adapter = add_nvme_controller(controller, adapter_config);
        handle =
            CreateFileA(adapter->interface_path().c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // ASSERT_NE returns from the enclosing function, which gtest allows only where the return
        // type is void; build() has to stay void.
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }

    // Identify controller through `path`.
    Outcome identify(Path path) {
        Outcome out;
        if (path == Path::Commands) {
            std::array<uint8_t, kNvmeIdentifySize> page{};
            out.completion = controller->execute(identify_controller(), page);
            out.ok = out.completion.ok();
            return out;
        }
        // One buffer serves as query and answer. The protocol-specific part starts at byte 8 in
        // both: after PropertyId and QueryType in the query, after Version and Size in the
        // descriptor. The two words of head fill exactly those 8 bytes.
        constexpr size_t kSpecific =
            offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData);
        std::vector<uint8_t> buffer(kSpecific + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) +
                                    kNvmeIdentifySize);
        const uint32_t head[2] = {StorageAdapterProtocolSpecificProperty, PropertyStandardQuery};
        std::memcpy(buffer.data(), head, sizeof(head));
        STORAGE_PROTOCOL_SPECIFIC_DATA data{};
        data.ProtocolType = ProtocolTypeNvme;
        data.DataType = NVMeDataTypeIdentify;
        data.ProtocolDataRequestValue = kNvmeCnsController;
        // Counted from the start of this structure, not of the buffer, so the identify page lands
        // at kSpecific + sizeof(data), which is where the vendor id is read below.
        data.ProtocolDataOffset = sizeof(data);
        data.ProtocolDataLength = kNvmeIdentifySize;
        std::memcpy(buffer.data() + kSpecific, &data, sizeof(data));
        DWORD returned = 0;
        const auto size = static_cast<DWORD>(buffer.size());
        out.ok = DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(), size,
                                 buffer.data(), size, &returned, nullptr) != FALSE;
        // The last error belongs to the calling thread and later calls may overwrite it.
        // identify() also runs on background threads, so the value is taken here at once and
        // carried back in the Outcome.
        out.error = out.ok ? ERROR_SUCCESS : GetLastError();
        if (out.ok) {
            // The answer carries the controller's vendor id.
            EXPECT_EQ(buffer[kSpecific + sizeof(data)], 0x0F);
        }
        return out;
    }

    // Trims the whole controller through its adapter; the Win32 error.
    DWORD trim_through_adapter() {
        DEVICE_MANAGE_DATA_SET_ATTRIBUTES dsm{};
        dsm.Action = DeviceDsmAction_Trim;
        // With this flag the request names no ranges, so the fixed structure alone is passed as
        // input.
        dsm.Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE;
        DWORD returned = 0;
        return DeviceIoControl(handle, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &dsm, sizeof(dsm),
                               nullptr, 0, &returned, nullptr)
                   ? ERROR_SUCCESS
                   : GetLastError();
    }

    // std::launch::async is required: a deferred call would not start until get(), and wait_held()
    // would wait for a command nobody had issued. The future's destructor also waits for the
    // thread, so the command has to be let go before the future goes out of scope.
    std::future<Outcome> identify_in_background(Path path) {
        return std::async(std::launch::async, [this, path] { return identify(path); });
    }

    zelko::testing::TempRoot root;
    std::shared_ptr<NvmeController> controller;
    std::shared_ptr<NvmeAdapterDevice> adapter;
    // Starts as invalid because build() uses this value to tell the first call from a rebuild.
    HANDLE handle = INVALID_HANDLE_VALUE;
};

bool still_running(std::future<Outcome>& f) {
    // A zero wait just polls. It proves that the command is blocked only after wait_held() has
    // returned; before that the thread may simply not have got there yet.
    return f.wait_for(0s) == std::future_status::timeout;
}

TEST_F(NvmeFaults, StatusRuleAnswersTheChosenStatusWithAndWithoutDoNotRetry) {
    // The storage stack issues a command again while its status leaves
    // do-not-retry clear (four retries at most); the command interface
    // answers each command as it is.
    struct Case {
        Path path;
        NvmeStatus status;
        bool do_not_retry;
        uint64_t count;  // of failing matches; 0: every one
        bool ok;
        DWORD error;       // storage query
        uint64_t matches;  // commands the rule saw
    } cases[] = {
        {Path::Commands, NvmeStatus::DataTransferError, true, 1, false, 0, 1},
        {Path::Commands, NvmeStatus::DataTransferError, false, 1, false, 0, 1},
        {Path::StorageQuery, NvmeStatus::DataTransferError, true, 1, false, ERROR_IO_DEVICE, 1},
        {Path::StorageQuery, NvmeStatus::DataTransferError, false, 1, true, ERROR_SUCCESS, 2},
        {Path::StorageQuery, NvmeStatus::DataTransferError, false, 0, false, ERROR_IO_DEVICE,
         1 + kNvmeCommandRetries},
        {Path::StorageQuery, NvmeStatus::InvalidField, true, 1, false, ERROR_INVALID_PARAMETER, 1},
    };
    // With do-not-retry clear and count 1, the storage query fails once, is issued again and
    // succeeds, yet the rule has 2 matches: matches past the failing window are still counted.
    // With count 0 the first try and its four retries all fail, which makes 5.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << path_name(c.path) << " status " << std::hex << static_cast<int>(c.status)
                     << " dnr " << c.do_not_retry << " count " << c.count);
        const uint64_t rule = controller->add_fault(
            {.match = {.queue = NvmeQueue::Admin, .opcode = kNvmeAdminIdentify, .count = c.count},
             .status = c.status,
             .do_not_retry = c.do_not_retry});
        const Outcome out = identify(c.path);
        EXPECT_EQ(out.ok, c.ok);
        if (c.path == Path::Commands) {
            EXPECT_EQ(out.completion.code(), c.status);
            EXPECT_EQ(out.completion.do_not_retry(), c.do_not_retry);
            // The status word holds the code with do-not-retry at bit 14 and no phase bit: code
            // 0x004 becomes 0x4004 when the flag is set.
            EXPECT_EQ(out.completion.status,
                      static_cast<uint16_t>(c.status) | (c.do_not_retry ? 0x4000 : 0));
            EXPECT_FALSE(out.completion.removed);
        } else {
            EXPECT_EQ(out.error, c.error);
        }
        // Read before the rule is removed and before the next identify, which would otherwise add
        // to the count.
        EXPECT_EQ(controller->fault_matches(rule), c.matches);
        controller->remove_fault(rule);
        // The rule is gone: the same command runs.
        EXPECT_TRUE(identify(c.path).ok);
    }
}

TEST_F(NvmeFaults, RulesMatchByQueueOpcodeNamespaceBlocksAndOccurrence) {
    // Reads of namespace 1 that touch blocks 100-109: the 2nd and 3rd fail.
    controller->add_fault({.match = {.queue = NvmeQueue::Io,
                                     .opcode = kNvmeIoRead,
                                     .nsid = 1,
                                     .lba = 100,
                                     .blocks = 10,
                                     .nth = 2,
                                     .count = 2},
                           .status = NvmeStatus::UnrecoveredReadError,
                           .do_not_retry = true});
    // Shared by the steps and sized above the largest of them, the 30-block read of 15360 bytes.
    std::vector<uint8_t> buffer(64 * 512);
    NvmeCommand log_page;  // admin opcode 2 is get log page, not read
    log_page.queue = NvmeQueue::Admin;
    log_page.opcode = kNvmeAdminGetLogPage;
    log_page.nsid = 1;
    // The upper half holds the number of dwords less one: 127 asks for 128 dwords, or 512 bytes.
    log_page.cdw10 = kNvmeLogSmartHealth | (127u << 16);
    // Built on a block inside the rule's range, so the opcode alone keeps it from matching.
    NvmeCommand write = read_command(1, 105, 1);
    write.opcode = kNvmeIoWrite;
    struct Step {
        const char* what;
        NvmeCommand command;
        NvmeStatus expected;
    } steps[] = {
        {"before the range", read_command(1, 90, 10), NvmeStatus::Success},
        {"after the range", read_command(1, 110, 5), NvmeStatus::Success},
        {"other namespace", read_command(2, 105, 1), NvmeStatus::Success},
        {"a write", write, NvmeStatus::Success},
        {"admin opcode 2", log_page, NvmeStatus::Success},
        {"1st match", read_command(1, 105, 1), NvmeStatus::Success},
        {"2nd match, overlaps the first block", read_command(1, 95, 6),
         NvmeStatus::UnrecoveredReadError},
        {"3rd match, overlaps the last block", read_command(1, 109, 30),
         NvmeStatus::UnrecoveredReadError},
        {"4th match", read_command(1, 100, 10), NvmeStatus::Success},
    };
    // The order matters because nth counts matches. If one of the first five steps matched by
    // mistake, the step called 1st match would be the second and fail. The ranges sit on the
    // edges: 90-99 misses and 95-100 touches block 100; 109-138 touches block 109 and 110-114
    // misses.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(controller->execute(s.command, buffer).code(), s.expected);
    }
}

TEST_F(NvmeFaults, RulesCombineLatencyHoldAndStatus) {
    // Reads of namespace 2 wait, then fail; the first rule that gives a
    // status answers; a rule that matches nothing changes nothing.
    sim::Clock::use_virtual(true);
    // Count 0 means no limit, so the three rules sharing this match apply to each read of
    // namespace 2.
    const NvmeCommandMatch reads{.opcode = kNvmeIoRead, .nsid = 2, .count = 0};
    controller->add_fault({.match = reads, .latency = 3ms});
    controller->add_fault({.match = reads, .latency = 4ms, .status = NvmeStatus::WriteFault});
    // Comes after the WriteFault rule, so its status is not used. Latencies do add up, 3 ms and 4
    // ms giving 7 ms, and the first rule has no status and so leaves the answer to the second.
    controller->add_fault({.match = reads, .status = NvmeStatus::InternalError});
    controller->add_fault({.match = {.nsid = 9}, .status = NvmeStatus::InternalError});
    std::vector<uint8_t> buffer(512);
    const auto before = sim::Clock::now();
    const auto done = controller->execute(read_command(2, 0, 1), buffer);
    EXPECT_EQ(sim::Clock::now() - before, 7ms);
    EXPECT_EQ(done.code(), NvmeStatus::WriteFault);
    EXPECT_FALSE(done.do_not_retry());

    controller->clear_faults();
    EXPECT_TRUE(controller->execute(read_command(2, 0, 1), buffer).ok());
}

TEST_F(NvmeFaults, LatencyWaitsOnTheSubstituteClock) {
    // On the virtual clock the wait can be compared exactly, and the test does not spend it in
    // real time.
    sim::Clock::use_virtual(true);
    for (Path path : {Path::Commands, Path::StorageQuery}) {
        SCOPED_TRACE(path_name(path));
        const uint64_t rule = controller->add_fault({.match = identify_match(), .latency = 250ms});
        auto before = sim::Clock::now();
        EXPECT_TRUE(identify(path).ok);
        EXPECT_EQ(sim::Clock::now() - before, 250ms);
        // Only the matched occurrence waits.
        before = sim::Clock::now();
        EXPECT_TRUE(identify(path).ok);
        EXPECT_EQ(sim::Clock::now() - before, 0ms);
        controller->remove_fault(rule);
    }
}

TEST_F(NvmeFaults, HeldCommandWaitsUntilReleased) {
    enum class How { ById, All, ClearFaults };
    for (Path path : {Path::Commands, Path::StorageQuery}) {
        for (How how : {How::ById, How::All, How::ClearFaults}) {
            SCOPED_TRACE(::testing::Message()
                         << path_name(path) << " released " << static_cast<int>(how));
            controller->add_fault({.match = identify_match(), .hold = true});
            auto held = identify_in_background(path);
            // Needed before held() is read: the background thread may not have reached the
            // controller yet, and the list would be empty.
            ASSERT_TRUE(controller->wait_held(1));
            const auto waiting = controller->held();
            ASSERT_EQ(waiting.size(), 1u);
            EXPECT_EQ(waiting[0].command.opcode, kNvmeAdminIdentify);
            EXPECT_FALSE(waiting[0].stalled);
            EXPECT_TRUE(still_running(held));

            // Other commands of the drive go on meanwhile.
            uint32_t dw0 = 0;
            // Issued on the test thread while the identify is held. The rule matches identify
            // only, so this returns at once; if a hold blocked the whole drive, the test would
            // hang here.
            EXPECT_EQ(controller->get_features(kNvmeFeatureVolatileWriteCache, 0, &dw0),
                      NvmeStatus::Success);
            EXPECT_TRUE(still_running(held));

            switch (how) {
                case How::ById:
                    EXPECT_TRUE(controller->release(waiting[0].id));
                    // An id is good for one release; the second call finds nothing waiting under
                    // it and returns false.
                    EXPECT_FALSE(controller->release(waiting[0].id));
                    break;
                case How::All:
                    controller->release_all();
                    break;
                case How::ClearFaults:
                    controller->clear_faults();
                    break;
            }
            const Outcome out = held.get();
            EXPECT_TRUE(out.ok);
            EXPECT_TRUE(controller->held().empty());
            // After release() or release_all() the rule itself is still there, so it is removed
            // before the next round adds its own.
            controller->clear_faults();
        }
    }
}

TEST_F(NvmeFaults, StallHoldsEveryCommandUntilResumed) {
    for (Path path : {Path::Commands, Path::StorageQuery}) {
        SCOPED_TRACE(path_name(path));
        controller->stall();
        auto first = identify_in_background(path);
        // A second kind of command, from its own thread, to show that a stall is not tied to an
        // opcode or queue. The block is local to the lambda and so outlives the waiting write.
        auto second = std::async(std::launch::async, [this] {
            std::vector<uint8_t> block(512, 0x3C);
            return controller->write(1, 7, 1, block.data());
        });
        ASSERT_TRUE(controller->wait_held(2));
        for (const auto& w : controller->held()) {
            // Tells a command caught by stall() from one held by a rule, which reports false here.
            EXPECT_TRUE(w.stalled);
        }
        EXPECT_TRUE(still_running(first));
        EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
        // Releasing held commands does not end a stall.
        controller->release_all();
        // Both commands must still be listed after release_all(); resume() is what lets them go.
        EXPECT_EQ(controller->held().size(), 2u);

        controller->resume();
        EXPECT_TRUE(first.get().ok);
        EXPECT_EQ(second.get(), NvmeStatus::Success);
        EXPECT_TRUE(identify(path).ok);
    }
}

TEST_F(NvmeFaults, VanishedDriveFailsEveryCommandAsARemovedDevice) {
    // Commands waiting when the drive vanishes fail as removed, and so does
    // every command after.
    enum class Waiting { Nothing, Held, Stalled };
    for (Waiting kind : {Waiting::Nothing, Waiting::Held, Waiting::Stalled}) {
        for (Path path : {Path::Commands, Path::StorageQuery}) {
            SCOPED_TRACE(::testing::Message()
                         << path_name(path) << " waiting " << static_cast<int>(kind));
            // A vanished drive stays gone, so each combination needs its own controller and a
            // handle opened on its adapter.
            build();
            if (kind == Waiting::Held) {
                controller->add_fault({.match = identify_match(), .hold = true});
            } else if (kind == Waiting::Stalled) {
                controller->stall();
            }
            std::vector<Outcome> outcomes;
            if (kind == Waiting::Nothing) {
                controller->vanish();
            } else {
                auto waiting = identify_in_background(path);
                ASSERT_TRUE(controller->wait_held(1));
                // Has to end the wait itself: nothing releases or resumes the command, so get()
                // below would otherwise block for good.
                controller->vanish();
                outcomes.push_back(waiting.get());
            }
            EXPECT_TRUE(controller->vanished());
            // Adds the command issued after the drive is gone. The Nothing case therefore checks
            // one outcome, the Held and Stalled cases two.
            outcomes.push_back(identify(path));

            for (const Outcome& out : outcomes) {
                EXPECT_FALSE(out.ok);
                if (path == Path::Commands) {
                    EXPECT_TRUE(out.completion.removed);
                    EXPECT_EQ(out.completion.status, kNvmeStatusRemoved);
                    EXPECT_TRUE(out.completion.do_not_retry());
                } else {
                    EXPECT_EQ(out.error, ERROR_DEVICE_NOT_CONNECTED);
                }
            }
            EXPECT_TRUE(controller->held().empty());
            // The commands by name and the adapter's trim fail as well.
            std::vector<uint8_t> block(512);
            EXPECT_EQ(controller->read(1, 0, 1, block.data()), NvmeStatus::Removed);
            uint32_t dw0 = 0;
            EXPECT_EQ(controller->get_features(kNvmeFeatureVolatileWriteCache, 0, &dw0),
                      NvmeStatus::Removed);
            // The trim reports a plain I/O error here, not ERROR_DEVICE_NOT_CONNECTED as the
            // identify query does.
            EXPECT_EQ(trim_through_adapter(), ERROR_IO_DEVICE);
            // Clearing the faults does not bring the drive back.
            controller->clear_faults();
            EXPECT_FALSE(identify(path).ok);
        }
    }
}

TEST_F(NvmeFaults, CommandsByNameAndTheAdapterTrimGoThroughTheSameRules) {
    // A read longer than one command moves goes as several: the second one fails.
    std::vector<uint8_t> data(static_cast<size_t>(kNvmeMaxBlocksPerCommand + 1) * 512);
    const uint64_t reads =
        controller->add_fault({.match = {.opcode = kNvmeIoRead, .nsid = 1, .nth = 2},
                               .status = NvmeStatus::UnrecoveredReadError});
    EXPECT_EQ(controller->read(1, 0, kNvmeMaxBlocksPerCommand + 1, data.data()),
              NvmeStatus::UnrecoveredReadError);
    EXPECT_EQ(controller->fault_matches(reads), 2u);
    // The same read again makes matches 3 and 4, past the single failure at the 2nd, so it
    // succeeds while the count still rises.
    EXPECT_EQ(controller->read(1, 0, kNvmeMaxBlocksPerCommand + 1, data.data()),
              NvmeStatus::Success);
    EXPECT_EQ(controller->fault_matches(reads), 4u);

    // The adapter's whole-device trim: one dataset management per namespace.
    const uint64_t trims = controller->add_fault(
        {.match = {.opcode = kNvmeIoDatasetManagement, .lba = 0, .count = 0}});
    EXPECT_EQ(trim_through_adapter(), ERROR_SUCCESS);
    EXPECT_EQ(controller->fault_matches(trims), 2u);
    // Fails the trim of namespace 2 alone, which is enough to fail the whole request. Do-not-retry
    // is clear, yet the trim does not recover as the identify query does after one failure.
    controller->add_fault({.match = {.opcode = kNvmeIoDatasetManagement, .nsid = 2},
                           .status = NvmeStatus::InternalError});
    EXPECT_EQ(trim_through_adapter(), ERROR_IO_DEVICE);
}

}  // namespace
