// The storage port's side of a virtual miniport: bus changes and the rescan
// of units, device pauses with their timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_host.h"
#include "sim/kernel/tests/threaded_kernel_test.h"
#include "testing/eventually.h"

namespace {

namespace storport = sim::kernel::storport;
using Unit = storport::Unit;

// A tiny miniport whose units answer INQUIRY while they are in `g_present`.
std::set<Unit> g_present;
std::vector<std::pair<SCSI_UNIT_CONTROL_TYPE, Unit>> g_unit_calls;
std::vector<std::pair<Unit, UCHAR>> g_commands;  // unit, operation code
// Scripted answers: BUSY for the next `g_busy_left` requests; requests kept
// unanswered while `g_keep` is set (a bus reset ends them).
int g_busy_left = 0;
bool g_keep = false;
std::vector<PVOID> g_kept;
std::vector<KIRQL> g_reset_irqls;
// While `g_stop_next` is set, the next request stops in StartIo (after it
// has looked at `g_present`) until the test lets it go on.
std::mutex g_stop_mutex;
std::condition_variable g_stop_changed;
bool g_stop_next = false;
bool g_stopped = false;
int g_controls = 0;  // IO_CONTROL requests that reached StartIo

ULONG FindAdapter(PVOID, PVOID, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION config,
                  PBOOLEAN) {
    config->MaximumNumberOfTargets = 2;
    config->MaximumNumberOfLogicalUnits = 3;
    config->MaxIOsPerLun = 8;
    return SP_RETURN_FOUND;
}

BOOLEAN StartIo(PVOID extension, PVOID srb) {
    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    ULONG length = 0;
    if (block->SrbFunction == SRB_FUNCTION_IO_CONTROL) {
        ++g_controls;
        status = SRB_STATUS_SUCCESS;
    } else if (PUCHAR cdb = SrbGetCdb(srb, &length); cdb != nullptr && length > 0) {
        const PSTOR_ADDR_BTL8 address = SrbGetAddress(block);
        const Unit unit{address->Target, address->Lun};
        g_commands.emplace_back(unit, cdb[0]);
        status = g_present.count(unit) != 0 ? SRB_STATUS_SUCCESS : SRB_STATUS_NO_DEVICE;
        std::unique_lock stop(g_stop_mutex);
        if (g_stop_next) {
            g_stop_next = false;
            g_stopped = true;
            g_stop_changed.notify_all();
            g_stop_changed.wait(stop, [] { return !g_stopped; });
        }
        stop.unlock();
        if (g_busy_left > 0) {
            --g_busy_left;
            status = SRB_STATUS_BUSY;
        } else if (g_keep) {
            g_kept.push_back(srb);
            return TRUE;
        }
    }
    SrbSetSrbStatus(srb, status);
    StorPortNotification(RequestComplete, extension, srb);
    return TRUE;
}

BOOLEAN ResetBus(PVOID extension, ULONG) {
    g_reset_irqls.push_back(KeGetCurrentIrql());
    for (PVOID srb : g_kept) {
        SrbSetSrbStatus(srb, SRB_STATUS_BUS_RESET);
        StorPortNotification(RequestComplete, extension, srb);
    }
    g_kept.clear();
    return TRUE;
}

SCSI_UNIT_CONTROL_STATUS UnitControl(PVOID, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    auto* address = static_cast<PSTOR_ADDR_BTL8>(parameters);
    g_unit_calls.emplace_back(type, Unit{address->Target, address->Lun});
    return ScsiUnitControlSuccess;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    VIRTUAL_HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(data);
    data.HwFindAdapter = FindAdapter;
    data.HwStartIo = StartIo;
    data.HwUnitControl = UnitControl;
    data.HwResetBus = ResetBus;
    data.DeviceExtensionSize = 64;
    return static_cast<NTSTATUS>(StorPortInitialize(driver, registry_path, &data, nullptr));
}

// The tiny miniport as a case starts it: no unit, nothing recorded or scripted.
void reset_tinyport() {
    g_present.clear();
    g_unit_calls.clear();
    g_commands.clear();
    g_busy_left = 0;
    g_keep = false;
    g_kept.clear();
    g_reset_irqls.clear();
    g_stop_next = false;
    g_stopped = false;
    g_controls = 0;
}

class StorportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::Clock::use_virtual(true);
        sim::kernel::reset();
        reset_tinyport();
        driver_ = sim::kernel::load_driver("tinyport", Entry).driver;
        ASSERT_NE(driver_, nullptr);
        adapter_ = storport::add_adapter(driver_);
        ASSERT_NE(adapter_, nullptr);
        extension_ = storport::device_extension(adapter_);
    }
    void TearDown() override { sim::kernel::reset(); }

    PDRIVER_OBJECT driver_ = nullptr;
    storport::Adapter* adapter_ = nullptr;
    PVOID extension_ = nullptr;
};

TEST_F(StorportTest, ABusChangeRescansAndStartsAndRemovesUnits) {
    g_present = {{0, 0}, {1, 2}};
    StorPortNotification(BusChangeDetected, extension_, 0);
    EXPECT_EQ(storport::bus_change_count(adapter_), 1u);
    EXPECT_EQ(storport::rescan_count(adapter_), 0u);  // the rescan is a work item
    sim::kernel::run_pending();
    EXPECT_EQ(storport::rescan_count(adapter_), 1u);
    EXPECT_EQ(storport::units(adapter_), (std::vector<Unit>{{0, 0}, {1, 2}}));
    // Every unit within the limits was asked; the new ones were started and
    // asked their capacity.
    size_t inquiries = 0;
    for (const auto& [unit, code] : g_commands) {
        inquiries += code == 0x12;
    }
    EXPECT_EQ(inquiries, 6u);
    ASSERT_EQ(g_unit_calls.size(), 2u);
    EXPECT_EQ(g_unit_calls[0].first, ScsiUnitStart);
    EXPECT_EQ(g_unit_calls[1].second, (Unit{1, 2}));
    EXPECT_EQ(g_commands.back(), (std::pair<Unit, UCHAR>{{1, 2}, 0x9E}));

    g_unit_calls.clear();
    g_present = {{1, 2}, {1, 0}};
    StorPortNotification(BusChangeDetected, extension_, 0);
    sim::kernel::run_pending();
    EXPECT_EQ(storport::units(adapter_), (std::vector<Unit>{{1, 0}, {1, 2}}));
    ASSERT_EQ(g_unit_calls.size(), 2u);
    EXPECT_EQ(g_unit_calls[0], (std::pair{ScsiUnitRemove, Unit{0, 0}}));
    EXPECT_EQ(g_unit_calls[1], (std::pair{ScsiUnitStart, Unit{1, 0}}));
}

TEST_F(StorportTest, ARescanAfterTheAdapterWentDoesNothing) {
    g_present = {{0, 0}};
    StorPortNotification(BusChangeDetected, extension_, 0);
    storport::remove_adapter(adapter_);
    EXPECT_EQ(sim::kernel::run_pending(), 1u);
    EXPECT_TRUE(g_unit_calls.empty());
}

TEST_F(StorportTest, APausedUnitResumesOnRequestOrAfterItsTimeout) {
    EXPECT_TRUE(StorPortPauseDevice(extension_, 0, 1, 2, 10));
    EXPECT_TRUE(storport::unit_paused(adapter_, 1, 2));
    EXPECT_FALSE(storport::unit_paused(adapter_, 1, 1));
    sim::kernel::advance(std::chrono::seconds(9));
    EXPECT_TRUE(storport::unit_paused(adapter_, 1, 2));
    sim::kernel::advance(std::chrono::seconds(2));
    EXPECT_FALSE(storport::unit_paused(adapter_, 1, 2));

    EXPECT_TRUE(StorPortPauseDevice(extension_, 0, 0, 0, 0xFFFFFFFF));
    EXPECT_TRUE(StorPortResumeDevice(extension_, 0, 0, 0));
    EXPECT_FALSE(storport::unit_paused(adapter_, 0, 0));
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);
    EXPECT_EQ(storport::device_queue_calls(adapter_).size(), 3u);
}

struct Answer {
    bool called = false;
    UCHAR status = 0;
};

storport::ScsiDone Record(Answer* answer) {
    return [answer](const storport::ScsiResult& result) {
        answer->called = true;
        answer->status = result.srb_status;
    };
}

const std::vector<UCHAR> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};

TEST_F(StorportTest, RequestsOfAPausedUnitWaitInThePortUntilItResumes) {
    g_present = {{0, 0}, {0, 1}};
    ASSERT_TRUE(StorPortPauseDevice(extension_, 0, 0, 0, 0xFFFFFFFF));
    Answer first, second, other;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, kTestUnitReady, nullptr, 0,
                                          Record(&first)));
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, {0x12, 0, 0, 0, 0, 0}, nullptr, 0,
                                          Record(&second)));
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 1, kTestUnitReady, nullptr, 0,
                                          Record(&other)));
    EXPECT_TRUE(other.called);  // another unit's queue runs
    EXPECT_FALSE(first.called);
    EXPECT_EQ(storport::held_request_count(adapter_), 2u);
    ASSERT_EQ(g_commands.size(), 1u);

    ASSERT_TRUE(StorPortResumeDevice(extension_, 0, 0, 0));
    EXPECT_FALSE(first.called);  // started from a work item
    sim::kernel::run_pending();
    EXPECT_TRUE(first.called && second.called);
    EXPECT_EQ(first.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(g_commands.size(), 3u);
    EXPECT_EQ(g_commands[1].second, 0x00);  // in arrival order
    EXPECT_EQ(g_commands[2].second, 0x12);
    EXPECT_EQ(storport::held_request_count(adapter_), 0u);
    EXPECT_EQ(storport::pending_request_count(adapter_), 0u);

    // A pause's timeout releases the held requests the same way.
    ASSERT_TRUE(StorPortPauseDevice(extension_, 0, 0, 0, 3));
    Answer late;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, kTestUnitReady, nullptr, 0,
                                          Record(&late)));
    sim::kernel::advance(std::chrono::seconds(2));
    EXPECT_FALSE(late.called);
    sim::kernel::advance(std::chrono::seconds(2));
    EXPECT_TRUE(late.called);
}

// A miniport control request sent through the port, and how it ended.
struct Control {
    SRB_IO_CONTROL header{};
    bool called = false;
    NTSTATUS status = STATUS_PENDING;

    void send(storport::Adapter* adapter) {
        header.HeaderLength = sizeof header;
        header.Length = 0;
        storport::device_control_async(adapter, IOCTL_SCSI_MINIPORT, &header, sizeof header,
                                       sizeof header, KernelMode,
                                       [this](NTSTATUS s, ULONG_PTR, const std::vector<UCHAR>&) {
                                           called = true;
                                           status = s;
                                       });
    }
};

TEST_F(StorportTest, APausedAdapterStartsNoRequestOrControlUntilItResumes) {
    g_present = {{0, 0}, {1, 0}};
    ASSERT_TRUE(StorPortPause(extension_, 0xFFFFFFFF));
    Answer scsi, other;
    Control control;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, kTestUnitReady, nullptr, 0,
                                          Record(&scsi)));
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 1, 0, kTestUnitReady, nullptr, 0,
                                          Record(&other)));
    control.send(adapter_);
    sim::kernel::run_pending();
    EXPECT_FALSE(scsi.called || other.called || control.called);
    EXPECT_TRUE(g_commands.empty());
    EXPECT_EQ(g_controls, 0);

    ASSERT_TRUE(StorPortResume(extension_));
    sim::kernel::run_pending();
    EXPECT_TRUE(scsi.called && other.called && control.called);
    EXPECT_EQ(control.status, STATUS_SUCCESS);
    EXPECT_EQ(g_controls, 1);
    EXPECT_EQ(g_commands.size(), 2u);
    EXPECT_EQ(storport::pending_control_count(adapter_), 0u);

    // A pause with a timeout ends by itself.
    ASSERT_TRUE(StorPortPause(extension_, 5));
    Control late;
    late.send(adapter_);
    sim::kernel::advance(std::chrono::seconds(4));
    EXPECT_FALSE(late.called);
    sim::kernel::advance(std::chrono::seconds(2));
    EXPECT_TRUE(late.called);
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);
}

TEST_F(StorportTest, AControlHeldByAPauseFailsWhenTheAdapterGoes) {
    ASSERT_TRUE(StorPortPause(extension_, 0xFFFFFFFF));
    Control control;
    control.send(adapter_);
    sim::kernel::run_pending();
    ASSERT_FALSE(control.called);
    storport::remove_adapter(adapter_);
    adapter_ = nullptr;
    sim::kernel::run_pending();
    EXPECT_TRUE(control.called);
    EXPECT_EQ(control.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(g_controls, 0);
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);
}

TEST_F(StorportTest, ABusyAnswerIsSentAgainWhileRetriesAreLeft) {
    g_present = {{0, 0}};
    struct Case {
        int busy;
        ULONG retries;
        UCHAR status;
        size_t sent;
    };
    const Case cases[] = {{0, 3, SRB_STATUS_SUCCESS, 1},
                          {2, 3, SRB_STATUS_SUCCESS, 3},
                          {5, 3, SRB_STATUS_BUSY, 4},
                          {1, 0, SRB_STATUS_BUSY, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.busy << " busy, " << c.retries << " retries");
        g_commands.clear();
        g_busy_left = c.busy;
        storport::set_busy_retries(adapter_, c.retries, std::chrono::milliseconds(10));
        Answer answer;
        ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, kTestUnitReady, nullptr, 0,
                                              Record(&answer)));
        for (int i = 0; i < 10 && !answer.called; ++i) {
            sim::kernel::advance(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(answer.called);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(g_commands.size(), c.sent);
        EXPECT_EQ(storport::pending_request_count(adapter_), 0u);
    }
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);
}

TEST_F(StorportTest, ARequestThatOutlivesItsTimeoutResetsTheBusAtDispatchLevel) {
    g_present = {{0, 0}, {1, 0}};
    storport::set_request_timeout(adapter_, 5);
    // Answered in time: no reset, no timer left.
    Answer quick;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, kTestUnitReady, nullptr, 0,
                                          Record(&quick)));
    EXPECT_TRUE(quick.called);
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);

    g_keep = true;
    Answer kept;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 1, 0, kTestUnitReady, nullptr, 0,
                                          Record(&kept)));
    sim::kernel::advance(std::chrono::seconds(4));
    EXPECT_EQ(storport::bus_reset_count(adapter_), 0u);
    EXPECT_FALSE(kept.called);
    sim::kernel::advance(std::chrono::seconds(2));
    EXPECT_EQ(storport::bus_reset_count(adapter_), 1u);
    ASSERT_EQ(g_reset_irqls.size(), 1u);
    EXPECT_EQ(g_reset_irqls[0], DISPATCH_LEVEL);
    ASSERT_TRUE(kept.called);
    EXPECT_EQ(kept.status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(storport::pending_request_count(adapter_), 0u);
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);
}

std::vector<std::pair<KIRQL, PVOID>> g_work_runs;

void WorkRoutine(PVOID, PVOID context, PVOID) {
    g_work_runs.emplace_back(KeGetCurrentIrql(), context);
}

TEST_F(StorportTest, MiniportWorkItemsRunAtPassiveLevel) {
    g_work_runs.clear();
    PVOID item = nullptr;
    ASSERT_EQ(StorPortExtendedFunction(ExtFunctionInitializeWorkItem, extension_, &item),
              ULONG(STOR_STATUS_SUCCESS));
    ASSERT_NE(item, nullptr);
    int context = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from DISPATCH_LEVEL, as a miniport may
    EXPECT_EQ(StorPortExtendedFunction(ExtFunctionQueueWorkItem, extension_, WorkRoutine, item,
                                       &context),
              ULONG(STOR_STATUS_SUCCESS));
    KeLowerIrql(old);
    EXPECT_EQ(storport::miniport_work_item_count(adapter_, true), 1u);
    EXPECT_TRUE(g_work_runs.empty());
    sim::kernel::run_pending();
    ASSERT_EQ(g_work_runs.size(), 1u);
    EXPECT_EQ(g_work_runs[0].first, PASSIVE_LEVEL);
    EXPECT_EQ(g_work_runs[0].second, &context);
    EXPECT_EQ(storport::miniport_work_item_count(adapter_, true), 0u);
    EXPECT_EQ(storport::miniport_work_item_count(adapter_), 1u);
    EXPECT_EQ(StorPortExtendedFunction(ExtFunctionFreeWorkItem, extension_, item),
              ULONG(STOR_STATUS_SUCCESS));
    EXPECT_EQ(storport::miniport_work_item_count(adapter_), 0u);

    sim::Faults::fail_always("ExtFunctionInitializeWorkItem", 1);
    EXPECT_NE(StorPortExtendedFunction(ExtFunctionInitializeWorkItem, extension_, &item),
              ULONG(STOR_STATUS_SUCCESS));
    EXPECT_EQ(item, nullptr);
}

// A physical miniport whose work item waits until the test lets it go, then
// writes into the adapter's extension.
namespace held_work {

KEVENT g_release;
std::atomic<bool> g_started{false};
std::atomic<bool> g_finished{false};

ULONG FindAdapter(PVOID, PVOID, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) {
    return SP_RETURN_FOUND;
}

BOOLEAN StartIo(PVOID extension, PVOID srb) {
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, extension, srb);
    return TRUE;
}

void Work(PVOID extension, PVOID, PVOID) {
    g_started = true;
    KeWaitForSingleObject(&g_release, Executive, KernelMode, FALSE, nullptr);
    static_cast<volatile UCHAR*>(extension)[0] = 1;
    g_finished = true;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(data);
    data.AdapterInterfaceType = PCIBus;
    data.HwFindAdapter = FindAdapter;
    data.HwStartIo = StartIo;
    data.DeviceExtensionSize = 64;
    return static_cast<NTSTATUS>(StorPortInitialize(driver, registry_path, &data, nullptr));
}

}  // namespace held_work

// A physical adapter of the held-work miniport, on the virtual clock with the
// kernel's dispatcher and worker threads running.
class StorportPhysicalTest : public sim::kernel::testing::ThreadedKernelTest {
  protected:
    // Loads the miniport as `name` and adds its adapter; null on a failure.
    static storport::Adapter* add_adapter(const char* name) {
        PDRIVER_OBJECT driver = sim::kernel::load_driver(name, held_work::Entry).driver;
        return driver == nullptr ? nullptr : storport::add_adapter(driver, storport::PciSlot{});
    }
};

// A physical adapter removed while one of its miniport's work items runs: the
// removal waits for the item (its extension stays the adapter's until the
// item ends), and no new item is queued meanwhile.
TEST_F(StorportPhysicalTest, RemovalWaitsForARunningWorkItemAndRefusesNewOnes) {
    KeInitializeEvent(&held_work::g_release, NotificationEvent, FALSE);
    held_work::g_started = false;
    held_work::g_finished = false;
    storport::Adapter* adapter = add_adapter("heldwork");
    ASSERT_NE(adapter, nullptr);
    PVOID extension = storport::device_extension(adapter);
    PVOID worker = nullptr;
    ASSERT_EQ(StorPortInitializeWorker(extension, &worker), STOR_STATUS_SUCCESS);
    ASSERT_EQ(StorPortQueueWorkItem(extension, held_work::Work, worker, nullptr),
              STOR_STATUS_SUCCESS);
    ASSERT_TRUE(zelko::testing::eventually([] { return held_work::g_started.load(); }));

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        storport::remove_adapter(adapter);
        removed = true;
    });
    // (Checked, not asserted: the remover must be joined either way.)
    EXPECT_TRUE(zelko::testing::eventually(
        [&] { return removed || storport::removals_waiting_for_work() == 1; }));
    EXPECT_FALSE(removed) << "the adapter went while its work item ran";
    if (!removed) {
        EXPECT_NE(StorPortQueueWorkItem(extension, held_work::Work, worker, nullptr),
                  STOR_STATUS_SUCCESS);
    }
    KeSetEvent(&held_work::g_release, IO_NO_INCREMENT, FALSE);
    remover.join();
    EXPECT_TRUE(held_work::g_finished);
    EXPECT_EQ(storport::removals_waiting_for_work(), 0u);
}

// Two bus changes close together: the second rescan waits for the first to
// end. Run side by side, the first (which found no unit) would end after the
// second had started the new unit, and remove it again from its older view.
class StorportThreadedTest : public sim::kernel::testing::ThreadedKernelTest {
  protected:
    void SetUp() override {
        ThreadedKernelTest::SetUp();
        reset_tinyport();
    }
};

TEST_F(StorportThreadedTest, ABusChangeDuringARescanIsRescannedAfterIt) {
    PDRIVER_OBJECT driver = sim::kernel::load_driver("tinyport", Entry).driver;
    ASSERT_NE(driver, nullptr);
    storport::Adapter* adapter = storport::add_adapter(driver);
    ASSERT_NE(adapter, nullptr);
    PVOID extension = storport::device_extension(adapter);

    // The first rescan stops in its first INQUIRY, which found no unit.
    {
        std::lock_guard stop(g_stop_mutex);
        g_stop_next = true;
    }
    StorPortNotification(BusChangeDetected, extension, 0);
    {
        std::unique_lock stop(g_stop_mutex);
        g_stop_changed.wait(stop, [] { return g_stopped; });
    }

    g_present = {{0, 0}};
    StorPortNotification(BusChangeDetected, extension, 0);
    ASSERT_TRUE(zelko::testing::eventually([&] {
        return storport::rescans_waiting_for_turn() == 1 || storport::rescan_count(adapter) == 1;
    }));
    EXPECT_EQ(storport::rescan_count(adapter), 0u) << "the second rescan ran beside the first";

    {
        std::lock_guard stop(g_stop_mutex);
        g_stopped = false;
    }
    g_stop_changed.notify_all();
    ASSERT_TRUE(zelko::testing::eventually([&] { return storport::rescan_count(adapter) == 2; }));
    EXPECT_EQ(storport::units(adapter), (std::vector<Unit>{{0, 0}}));
    for (const auto& [type, unit] : g_unit_calls) {
        EXPECT_NE(type, ScsiUnitRemove) << "unit " << int{unit.target} << ":" << int{unit.lun};
    }
}

// A timer whose callback asks for it again while another thread frees it: the
// free waits for the running call, and the request that call made before it
// returned is dropped with the timer, so the freed timer never fires again
// (its context, freed next by the miniport, would be used after the free).
namespace rearming_timer {

PVOID g_timer = nullptr;
std::atomic<int> g_calls{0};
std::atomic<bool> g_freed{false};
std::thread g_freer;

void Callback(PVOID extension, PVOID) {
    if (++g_calls != 1) {
        return;
    }
    g_freer = sim::Clock::start_thread([extension] {
        StorPortFreeTimer(extension, g_timer);
        g_freed = true;
    });
    // Time reaches the end of this sleep only once every thread of the
    // machine is blocked, so the freer is then waiting for this call to end.
    sim::Clock::sleep_for(std::chrono::hours(1));
    StorPortRequestTimer(extension, g_timer, Callback, nullptr, 1000000, 0);
}

}  // namespace rearming_timer

TEST_F(StorportPhysicalTest, AFreedTimerNeverFiresAgainEvenIfItsRunningCallbackRearmedIt) {
    rearming_timer::g_calls = 0;
    rearming_timer::g_freed = false;
    storport::Adapter* adapter = add_adapter("rearming");
    ASSERT_NE(adapter, nullptr);
    PVOID extension = storport::device_extension(adapter);
    ASSERT_EQ(StorPortInitializeTimer(extension, &rearming_timer::g_timer), STOR_STATUS_SUCCESS);
    ASSERT_EQ(StorPortRequestTimer(extension, rearming_timer::g_timer, rearming_timer::Callback,
                                   nullptr, 1000000, 0),
              STOR_STATUS_SUCCESS);

    sim::Clock::sleep_for(std::chrono::hours(3));
    EXPECT_TRUE(rearming_timer::g_freed);
    EXPECT_EQ(rearming_timer::g_calls, 1) << "the freed timer fired again";
    if (rearming_timer::g_freer.joinable()) {
        rearming_timer::g_freer.join();
    }
}

}  // namespace
