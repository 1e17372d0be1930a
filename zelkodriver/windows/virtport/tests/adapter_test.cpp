// Driver entry, adapter set-up and tear-down, tunables, Plug and Play and
// unit-control requests of the virtual miniport.
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace virtport::testing {
namespace {

// ---- Tunables ------------------------------------------------------------

TEST_F(VirtportTest, TunablesKeepTheirDefaultsWhenTheRegistryHasNone) {
    // Nothing is put in the registry before this start, so every value below is the driver's
    // built-in default. The table in the clamping test gives the ranges these defaults lie in.
    Start();
    const VirtportAdapter* a = ext();
    EXPECT_EQ(a->vraid_enabled, 1);
    EXPECT_EQ(a->vraid_limit, 32u);
    EXPECT_EQ(a->counter_limit, 2240u);
    EXPECT_EQ(a->cqe_step_limit, 64u);
    EXPECT_EQ(a->irq_step_limit, 32u);
    EXPECT_EQ(a->retry_interval, 60000);
    EXPECT_EQ(a->adaptive_mode, 1u);
    EXPECT_EQ(a->busy_io_step, 1u);
    EXPECT_EQ(a->busy_period, 20000u);
    EXPECT_EQ(a->idle_period, 20000u);
    // This tolerance is three times the idle period, and no row of the clamping test covers it.
    EXPECT_EQ(a->idle_no_wake_tolerance, 60000u);
    EXPECT_EQ(a->timer_resolution, 0u);
    EXPECT_EQ(a->test_info, 0);
    // With test information off the counters hold all ones instead of zero. The cast makes the
    // comparison an unsigned one, and the last row of the clamping test shows the counter at 0
    // once ENABLE_TEST_INFO is set.
    EXPECT_EQ(static_cast<ULONG>(a->submitted_count), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<ULONG>(a->direct_read_count), 0xFFFFFFFFu);
    // The limits reach every processor's polling context.
    for (ULONG i = 0; i < a->queue_count; ++i) {
        EXPECT_EQ(a->cpu_ctx[i].cqe_step_limit, 64u);
        EXPECT_EQ(a->cpu_ctx[i].retry_interval, 60000);
    }
}

// One row of the clamping test: the registry values set together before a start, the one adapter
// field to look at, and what it must hold afterwards.
struct TunableCase {
    // A list rather than a single pair, because the bounds of IRQ_STEP_LIMIT depend on
    // CQE_STEP_LIMIT and some rows must set both.
    std::vector<std::pair<const char*, ULONG>> values;
    const char* field;
    // Wide and signed, so that one type can hold the expected value of signed and unsigned fields
    // alike.
    LONGLONG expected;
};

// Reads an adapter field by its name, so that rows of one table can check fields of different
// types. A row for a field not listed here needs a new branch first.
LONGLONG Field(const VirtportAdapter* a, const std::string& field) {
    if (field == "vraid_enabled")
        return a->vraid_enabled;
    if (field == "vraid_limit")
        return a->vraid_limit;
    if (field == "counter_limit")
        return a->counter_limit;
    if (field == "cqe_step_limit")
        return a->cqe_step_limit;
    if (field == "irq_step_limit")
        return a->irq_step_limit;
    if (field == "retry_interval")
        return a->retry_interval;
    if (field == "adaptive_mode")
        return a->adaptive_mode;
    if (field == "busy_io_step")
        return a->busy_io_step;
    if (field == "busy_period")
        return static_cast<LONGLONG>(a->busy_period);
    if (field == "idle_period")
        return static_cast<LONGLONG>(a->idle_period);
    if (field == "timer_resolution")
        return a->timer_resolution;
    if (field == "test_info")
        return a->test_info;
    if (field == "submitted_count")
        return a->submitted_count;
    // A misspelt name in the table is recorded as a failure of its own. The -1 returned next
    // equals no expected value in the table, so the row's comparison fails as well.
    ADD_FAILURE() << "unknown field " << field;
    return -1;
}

// Each row starts a fresh adapter with its registry values, compares one field and removes the
// adapter again, so a row never sees an adapter configured by an earlier one.
TEST_F(VirtportTest, TunablesAreClampedIntoTheirRanges) {
    // Some values are scaled as well as clamped. RETRY_INTERVAL is held to 1..50 and multiplied by
    // 10000, so 10 gives 100000 and 200 gives 500000. IDLE_TOLERANCE is held to 2..10 with the
    // same factor, so 1 gives 20000 and 20 gives 100000. TIMER_RESOLUTION 0 is exempt from
    // clamping and stays 0 instead of rising to 5000.
    const std::vector<TunableCase> cases = {
        {{{"ENABLE_VRAID", 0}}, "vraid_enabled", 0},
        {{{"ENABLE_VRAID", 7}}, "vraid_enabled", 1},
        {{{"VRAID_LIMIT", 0}}, "vraid_limit", 0},
        {{{"VRAID_LIMIT", 1000}}, "vraid_limit", 1000},
        {{{"COUNTER_LIMIT", 9999}}, "counter_limit", 2560},
        {{{"COUNTER_LIMIT", 1}}, "counter_limit", 1280},
        {{{"COUNTER_LIMIT", 2000}}, "counter_limit", 2000},
        {{{"CQE_STEP_LIMIT", 1000}}, "cqe_step_limit", 256},
        {{{"CQE_STEP_LIMIT", 10}}, "cqe_step_limit", 32},
        // Without IRQ_STEP_LIMIT the notification step is half the clamped one.
        {{{"CQE_STEP_LIMIT", 1000}}, "irq_step_limit", 128},
        {{{"CQE_STEP_LIMIT", 10}}, "irq_step_limit", 16},
        {{{"CQE_STEP_LIMIT", 64}, {"IRQ_STEP_LIMIT", 100}}, "irq_step_limit", 64},
        {{{"CQE_STEP_LIMIT", 64}, {"IRQ_STEP_LIMIT", 1}}, "irq_step_limit", 8},
        {{{"CQE_STEP_LIMIT", 64}, {"IRQ_STEP_LIMIT", 20}}, "irq_step_limit", 20},
        // IRQ_STEP_LIMIT alone is ignored.
        {{{"IRQ_STEP_LIMIT", 50}}, "irq_step_limit", 32},
        {{{"RETRY_INTERVAL", 0}}, "retry_interval", 10000},
        {{{"RETRY_INTERVAL", 200}}, "retry_interval", 500000},
        {{{"RETRY_INTERVAL", 10}}, "retry_interval", 100000},
        {{{"ADAPTIVE_MODE", 0}}, "adaptive_mode", 0},
        {{{"ADAPTIVE_MODE", 5}}, "adaptive_mode", 1},
        {{{"BUSY_IO_STEP", 11}}, "busy_io_step", 10},
        {{{"BUSY_IO_STEP", 0}}, "busy_io_step", 1},
        {{{"BUSY_IO_STEP", 5}}, "busy_io_step", 5},
        {{{"BUSY_INTERVAL", 1000}}, "busy_period", 5000},
        {{{"BUSY_INTERVAL", 30000}}, "busy_period", 20000},
        {{{"BUSY_INTERVAL", 8000}}, "busy_period", 8000},
        {{{"IDLE_TOLERANCE", 1}}, "idle_period", 20000},
        {{{"IDLE_TOLERANCE", 20}}, "idle_period", 100000},
        {{{"IDLE_TOLERANCE", 5}}, "idle_period", 50000},
        // Clamped to what the system reports (5000..156250 here).
        {{{"TIMER_RESOLUTION", 1}}, "timer_resolution", 5000},
        {{{"TIMER_RESOLUTION", 10000000}}, "timer_resolution", 156250},
        {{{"TIMER_RESOLUTION", 10000}}, "timer_resolution", 10000},
        {{{"TIMER_RESOLUTION", 0}}, "timer_resolution", 0},
        {{{"ENABLE_TEST_INFO", 3}}, "test_info", 1},
        {{{"ENABLE_TEST_INFO", 3}}, "submitted_count", 0},
    };
    for (const auto& c : cases) {
        // Collects the row's settings as text such as "CQE_STEP_LIMIT=64 IRQ_STEP_LIMIT=1 ", since
        // a failure inside the loop would otherwise not tell which row it belongs to.
        std::string label;
        for (const auto& [name, value] : c.values) {
            label += std::string(name) + "=" + std::to_string(value) + " ";
            sim::kernel::set_driver_parameter("virtport", name, value);
        }
        // The values must be in the registry before this call, because the check below looks at
        // the adapter as set-up left it.
        Start();
        EXPECT_EQ(Field(ext(), c.field), c.expected) << label << "-> " << c.field;
        Remove();
        // Values left over would change later rows. If CQE_STEP_LIMIT=64 survived, the row that
        // sets IRQ_STEP_LIMIT=50 alone would find both present, and 50 would no longer be ignored
        // in favour of 32.
        for (const auto& [name, value] : c.values) {
            sim::kernel::remove_driver_parameter("virtport", name);
        }
    }
}

// ---- Set-up --------------------------------------------------------------

TEST_F(VirtportTest, AdapterSetUpBuildsTheContextAndRegistersEverything) {
    // One entry per processor, giving its node: processors 0 and 1 are on node 0, processors 2 to
    // 4 on node 1. The uneven split makes a wrong mapping visible in the checks of processor 3.
    sim::kernel::set_processors({0, 0, 1, 1, 1});
    Start();
    VirtportAdapter* a = ext();
    EXPECT_EQ(a->cpu_count, 5u);
    EXPECT_EQ(a->queue_count, 5u);
    EXPECT_EQ(std::vector<ULONG>(a->cpu_node, a->cpu_node + 5),
              (std::vector<ULONG>{0, 0, 1, 1, 1}));
    EXPECT_EQ(a->cpu_ctx[3].node, 1u);
    EXPECT_EQ(a->cpu_ctx[3].processor.Number, 3);
    // Commands are accepted as soon as the adapter is up, while the limits gate starts open
    // because no unit has been started yet.
    EXPECT_EQ(a->accepting_service_requests, 1);
    EXPECT_EQ(a->limits_gate, 0);
    EXPECT_EQ(a->adapter_device, storport::adapter_device(adapter_));
    EXPECT_EQ(a->driver_object, driver_);

    // Pool: one of each context block and a queue array per drive group.
    EXPECT_EQ(sim::kernel::pool_outstanding("CPUN"), 1u);
    EXPECT_EQ(sim::kernel::pool_outstanding("DPCT"), 1u);
    EXPECT_EQ(sim::kernel::pool_outstanding("CTLM"), 1u);
    // Four arrays, one for each of the four targets the configuration reports below.
    EXPECT_EQ(sim::kernel::pool_outstanding("DGQS"), 4u);
    // Set-up does allocate under this tag, as the failure steps further down show, but the buffer
    // is temporary and must be gone by the time set-up succeeds.
    EXPECT_EQ(sim::kernel::pool_outstanding("ZBUF"), 0u);

    // The adapter configuration.
    const auto& config = storport::config(adapter_);
    // 0x20000 bytes are 32 pages of 4096 bytes, which agrees with the 32 physical breaks on the
    // next line. Unit start later changes both values together.
    EXPECT_EQ(config.MaximumTransferLength, 0x20000u);
    EXPECT_EQ(config.NumberOfPhysicalBreaks, 32u);
    EXPECT_EQ(config.AlignmentMask, 3u);
    EXPECT_EQ(config.MaximumNumberOfTargets, 4);
    EXPECT_EQ(config.MaximumNumberOfLogicalUnits, 8);
    // This is 8 times 2047, not 4 * 8 * 2047: the adapter-wide limit is lower than the sum of what
    // all 32 possible units could queue.
    EXPECT_EQ(config.MaxNumberOfIO, 16376u);
    EXPECT_EQ(config.MaxIOsPerLun, 2047u);
    EXPECT_EQ(config.InitialLunQueueDepth, 2047u);
    EXPECT_EQ(config.Dma64BitAddresses, 2);
    EXPECT_EQ(config.SynchronizationModel, StorSynchronizeFullDuplex);
    EXPECT_TRUE(config.VirtualDevice);
    EXPECT_EQ(config.FeatureSupport, 4u);

    // Registrations.
    const auto vport = sim::zelkodriver::vport();
    // An assertion that ends the test, because the lines below dereference the optional.
    ASSERT_TRUE(vport.has_value());
    EXPECT_EQ(vport->adapter, a);
    EXPECT_EQ(vport->adapter_device, storport::adapter_device(adapter_));
    EXPECT_EQ(vport->physical_device, storport::physical_device(adapter_));
    // The registration hands over the miniport's own poll routine, so the address itself is
    // compared.
    EXPECT_EQ(vport->poll_callback, &VportPollDgCallback);
    EXPECT_EQ(sim::kernel::symbolic_link_target("\\DosDevices\\Zelko-DIO"),
              std::optional<std::string>("\\Device\\RaidPort0"));
    EXPECT_EQ(sim::kernel::process_notify_routine_count(), 1u);
    EXPECT_EQ(sim::kernel::pnp_notification_count(), 1u);
    // Two timers, matching the two ExAllocateTimer steps in the failure test. The idle timer
    // looked up next is one of them.
    EXPECT_EQ(sim::kernel::ex_timer_count(), 2u);
    const auto idle = sim::kernel::ex_timer_state(a->idle_timer);
    ASSERT_TRUE(idle.has_value());

    // Initialisation: performance options and the monitor thread.
    const auto perf = storport::applied_performance(adapter_);
    EXPECT_EQ(perf.Version, 6u);
    EXPECT_EQ(perf.Size, 40u);
    EXPECT_EQ(perf.Flags, STOR_PERF_CONCURRENT_CHANNELS | STOR_PERF_NO_SGL |
                              STOR_PERF_DPC_REDIRECTION | STOR_PERF_DPC_REDIRECTION_CURRENT_CPU |
                              STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO);
    // One channel per processor, following the five processors set at the top.
    EXPECT_EQ(perf.ConcurrentChannels, 5u);
    EXPECT_TRUE(storport::passive_initialization_ran(adapter_));
    EXPECT_EQ(sim::kernel::system_thread_count(), 1u);
}

// The options finally applied are those the driver wants and the storage port also supports. The
// driver must not ask for a flag the port did not offer.
TEST_F(VirtportTest, OnlyTheSupportedPerformanceOptionsAreApplied) {
    storport::set_supported_performance_flags(STOR_PERF_DPC_REDIRECTION | STOR_PERF_NO_SGL);
    Start();
    const auto perf = storport::applied_performance(adapter_);
    EXPECT_EQ(perf.Flags, STOR_PERF_DPC_REDIRECTION | STOR_PERF_NO_SGL);
    // The channel count stays at zero because the concurrent-channels flag was not among the
    // supported ones. The count may only be filled in together with its flag.
    EXPECT_EQ(perf.ConcurrentChannels, 0u);
}

TEST_F(VirtportTest, MoreThan128ProcessorsShare128QueueIndexes) {
    // 130 processors over two nodes, two more than there are queue indexes.
    sim::kernel::set_processor_count(130, 2);
    Start();
    EXPECT_EQ(ext()->cpu_count, 130u);
    EXPECT_EQ(ext()->queue_count, 128u);
    EXPECT_EQ(ext()->dg[0].queue_count, 128u);
    // The node table covers all processors, including 128 and 129, which have no queue index of
    // their own.
    EXPECT_EQ(ext()->cpu_node[129], 1u);
    // Windows puts at most 64 processors in a group, so index 127 = 64 + 63 is number 63 of group
    // 1. A context that stored the plain index as its number would fail here.
    EXPECT_EQ(ext()->cpu_ctx[127].processor.Group, 1);
    EXPECT_EQ(ext()->cpu_ctx[127].processor.Number, 63);
}

// Covers both ways a port becomes known: its interface exists before the adapter registers for
// notifications, or it arrives while the adapter is running.
TEST_F(VirtportTest, EveryStoragePortIsAnnouncedOnceAndItsFileObjectReleased) {
    PDRIVER_OBJECT nvme = sim::kernel::create_driver_object("\\Driver\\stornvme");
    PDEVICE_OBJECT before = nullptr;
    PDEVICE_OBJECT after = nullptr;
    ASSERT_EQ(IoCreateDevice(nvme, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &before), 0);
    ASSERT_EQ(IoCreateDevice(nvme, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &after), 0);
    // This interface is present before the start, so it has to be reported through the
    // registration itself.
    sim::kernel::add_device_interface(GUID_DEVINTERFACE_STORAGEPORT, "\\??\\PCI#NVME#1", before);

    Start();
    sim::kernel::add_device_interface(GUID_DEVINTERFACE_STORAGEPORT, "\\??\\PCI#NVME#2", after);
    // The removal of an interface must not be taken for another arrival, which is why the count
    // below is three and not four.
    sim::kernel::remove_device_interface("\\??\\PCI#NVME#2");

    // The adapter's own storage-port interface is announced too.
    const auto arrivals = sim::zelkodriver::pd_arrivals();
    // Ends the test on a wrong count, since the three lines after it index into the list.
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals[0], before);
    EXPECT_EQ(arrivals[1], storport::adapter_device(adapter_));
    EXPECT_EQ(arrivals[2], after);
    // The single reference left is the one from IoCreateDevice. A higher count would mean that
    // looking up the device behind the interface kept a reference.
    EXPECT_EQ(sim::kernel::reference_count(before), 1);
    EXPECT_EQ(sim::kernel::reference_count(after), 1);
}

// What a failed set-up must not leave behind.
void ExpectNothingLeft(const char* label) {
    // Also checks that set-up reported the error to the storage port, so a step whose failure is
    // swallowed is caught even if it leaks nothing.
    EXPECT_EQ(storport::last_find_result(), SP_RETURN_ERROR) << label;
    // Without a tag this counts the outstanding pool of all tags, so a leaked block shows up
    // whichever step allocated it.
    EXPECT_EQ(sim::kernel::pool_outstanding(), 0u) << label;
    EXPECT_EQ(sim::kernel::pnp_notification_count(), 0u) << label;
    EXPECT_EQ(sim::kernel::process_notify_routine_count(), 0u) << label;
    EXPECT_EQ(sim::kernel::ex_timer_count(), 0u) << label;
    EXPECT_EQ(sim::kernel::system_thread_count(), 0u) << label;
    EXPECT_FALSE(sim::zelkodriver::vport().has_value()) << label;
    EXPECT_FALSE(sim::kernel::symbolic_link_target("\\DosDevices\\Zelko-DIO").has_value()) << label;
}

// Makes one call of set-up fail per round and checks that everything acquired before it has been
// given back. A new step in set-up that can fail needs a row here.
TEST_F(VirtportTest, AFailureAtAnyStepOfSetUpLeavesNothingBehind) {
    struct Step {
        const char* entry;
        uint64_t nth;
    };
    // An entry with a tag after the colon counts only the allocations under that tag. DGQS number
    // 4 therefore fails on the last group's array, when three arrays already exist, and checks the
    // clean-up of a half-built set. The later calls of the processor routines serve the same
    // purpose.
    const std::vector<Step> steps = {
        {"ExAllocatePool2:CPUN", 1},
        {"ExAllocatePool2:DPCT", 1},
        {"ExtFunctionGetDeviceObjects", 1},
        {"ExAllocatePool2:CTLM", 1},
        {"ObQueryNameString", 1},
        {"ExAllocatePool2:ZBUF", 1},
        {"IoCreateSymbolicLink", 1},
        {"ExAllocatePool2:DGQS", 1},
        {"ExAllocatePool2:DGQS", 4},
        {"KeGetProcessorNumberFromIndex", 1},
        {"KeGetProcessorNumberFromIndex", 8},
        {"KeQueryLogicalProcessorRelationship", 3},
        {"ExAllocateTimer", 1},
        {"ExAllocateTimer", 2},
        {"PsSetCreateProcessNotifyRoutineEx", 1},
        {"IoRegisterPlugPlayNotification", 1},
    };
    // The driver is loaded once and stays loaded over all rounds, so state left in the driver by a
    // failed round would show in the next one.
    Load();
    for (const auto& step : steps) {
        const std::string label = std::string(step.entry) + " #" + std::to_string(step.nth);
        // Armed before the adapter is added, as the calls are counted from here on.
        sim::Faults::fail_call(step.entry, step.nth, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(storport::add_adapter(driver_), nullptr) << label;
        ExpectNothingLeft(label.c_str());
        // Starts the call counts again from zero, so that the next row's number means a call of
        // its own round.
        sim::Faults::reset();
    }
    // And the driver still starts an adapter afterwards.
    Start();
}

// Goes further than the table of named steps: a first, undisturbed start counts the allocations,
// then one start is made for each of them with just that allocation failing.
TEST_F(VirtportTest, EveryPoolAllocationOfSetUpCanFailCleanly) {
    Load();
    // Clears the call counts, so that the figure read after the start holds only the allocations
    // made by set-up.
    sim::Faults::reset();
    Start();
    const uint64_t allocations = sim::Faults::calls("ExAllocatePool2");
    Remove();
    // Guards against a loop that tests next to nothing. Eight is what the tags above add up to:
    // one each of CPUN, DPCT, CTLM and ZBUF, and four of DGQS.
    ASSERT_GE(allocations, 8u);
    // Calls are numbered from 1, so the last round has to include the full count.
    for (uint64_t k = 1; k <= allocations; ++k) {
        sim::Faults::fail_call("ExAllocatePool2", k, 1);
        storport::Adapter* added = storport::add_adapter(driver_);
        // Two outcomes are allowed. Either no adapter comes up and nothing is left, or it comes up
        // with exactly one group lacking its direct-read slots.
        if (added != nullptr) {
            // Only a group's direct-read slots may be missing: the adapter
            // comes up and that group works without direct reads.
            auto* a = static_cast<VirtportAdapter*>(storport::device_extension(added));
            int without_slots = 0;
            for (const DgRecord& dg : a->dg) {
                if (dg.vraid_slots == nullptr) {
                    // A group without slots must be marked as failed, so that the missing array
                    // and the state never disagree.
                    EXPECT_EQ(dg.vraid_state, kVraidFailed) << "allocation " << k;
                    ++without_slots;
                }
            }
            // Exactly one, because one failed allocation may cost one group its slots and must not
            // affect the other groups.
            EXPECT_EQ(without_slots, 1) << "allocation " << k;
            storport::remove_adapter(added);
            EXPECT_EQ(sim::kernel::pool_outstanding(), 0u) << "allocation " << k;
            EXPECT_EQ(sim::kernel::system_thread_count(), 0u) << "allocation " << k;
            // The adapter was removed just above, and the count of allocations has to begin anew
            // before the next k is tried.
            sim::Faults::clear("ExAllocatePool2");
            continue;
        }
        ExpectNothingLeft(("allocation " + std::to_string(k)).c_str());
        sim::Faults::clear("ExAllocatePool2");
    }
}

TEST_F(VirtportTest, AFailedInterfaceNotificationIsPrintedWithItsOwnPrefix) {
    Load();
    sim::Faults::fail_call("IoRegisterPlugPlayNotification", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(storport::add_adapter(driver_), nullptr);
    // Compares the entire debug output, so any additional message fails the test too. C000009A is
    // STATUS_INSUFFICIENT_RESOURCES, the status injected above, printed in hexadecimal.
    EXPECT_EQ(sim::kernel::dbg_text(),
              "[ZelkoController ERROR] IoRegisterPlugPlayNotification() failed. "
              "Status=C000009A\n");
}

// The counterpart of the set-up test: each count that set-up raised must be back at zero after an
// orderly removal.
TEST_F(VirtportTest, RemovalUndoesTheWholeSetUp) {
    Start();
    Remove();
    EXPECT_EQ(sim::kernel::pool_outstanding(), 0u);
    EXPECT_EQ(sim::kernel::pnp_notification_count(), 0u);
    EXPECT_EQ(sim::kernel::process_notify_routine_count(), 0u);
    EXPECT_EQ(sim::kernel::ex_timer_count(), 0u);
    EXPECT_EQ(sim::kernel::system_thread_count(), 0u);
    // While the adapter runs, one kernel handle is open for the monitor thread, so zero here means
    // the removal closed it.
    EXPECT_EQ(sim::kernel::kernel_handle_count(), 0u);
    EXPECT_FALSE(sim::zelkodriver::vport().has_value());
    // Counts the calls rather than just the result, so unregistering twice would be noticed.
    EXPECT_EQ(sim::zelkodriver::vport_unregister_count(), 1u);
    EXPECT_FALSE(sim::kernel::symbolic_link_target("\\DosDevices\\Zelko-DIO").has_value());
}

// A poll DPC queued before the removal (by a timer, or by the engine's
// callback) runs before the context it polls is freed, not after.
TEST_F(VirtportTest, RemovalRunsThePollDpcsQueuedBeforeItFreesTheirContext) {
    Start();
    KeInsertQueueDpc(&ext()->cpu_ctx[0].dpc, reinterpret_cast<PVOID>(ULONG_PTR{1}),
                     reinterpret_cast<PVOID>(ULONG_PTR{1}));
    // Makes sure the DPC is still pending when the removal begins. Had it already run, the zero
    // below would prove nothing about the removal.
    ASSERT_EQ(sim::kernel::queued_dpc_count(), 1u);
    Remove();
    EXPECT_EQ(sim::kernel::queued_dpc_count(), 0u);
}

// Calls the free routine directly instead of removing the adapter, so the extension and the
// recorded calls can still be examined afterwards.
TEST_F(VirtportTest, FreeingResourcesEndsEveryOutstandingRequestWithLinkDown) {
    Start();
    virtport::VirtportHwFreeAdapterResources(ext());
    const auto calls = storport::complete_request_calls(adapter_);
    // One call has to end the requests of all units. The 0xFF in target and logical unit stands
    // for all of them, so there is no loop over the units.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, 0);
    EXPECT_EQ(calls[0].target, 0xFF);
    EXPECT_EQ(calls[0].lun, 0xFF);
    EXPECT_EQ(calls[0].srb_status, SRB_STATUS_LINK_DOWN);
    EXPECT_TRUE(ext()->shutting_down);
}

// The driver looks up the process query routine by name when it loads. If the lookup fails,
// loading must fail as a whole and leave no driver object.
TEST_F(VirtportTest, DriverEntryFailsWithoutTheProcessQueryRoutine) {
    sim::Faults::fail_call("MmGetSystemRoutineAddress", 1, 1);
    const auto loaded = sim::kernel::load_driver("virtport", DriverEntry);
    // The cast allows a comparison with the unsigned constant, because NTSTATUS is a signed type
    // and failure codes are negative.
    EXPECT_EQ(static_cast<ULONG>(loaded.status), 0xC1000002u);
    EXPECT_EQ(loaded.driver, nullptr);
    EXPECT_EQ(sim::kernel::dbg_text(),
              "[ZELKO Error]Cannot resolve ZwQueryInformationProcess\n"
              "[ZELKO Error]LoadUndocumentKernelAPI() failed.\n");
}

// The status of StorPortInitialize must come back unchanged from DriverEntry and not be replaced
// by a general error.
TEST_F(VirtportTest, DriverEntryAnswersTheStoragePortsStatus) {
    sim::Faults::fail_call("StorPortInitialize", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::kernel::load_driver("virtport", DriverEntry).status,
              STATUS_INSUFFICIENT_RESOURCES);
}

// ---- Plug and Play and control requests ----------------------------------

TEST_F(VirtportTest, QueryCapabilitiesFillsTheRecordThatFits) {
    Start();
    STOR_DEVICE_CAPABILITIES_EX ex;
    // Filled with ones so that each field shows whether the driver wrote it: a flag that reads 0
    // was cleared, and one that still reads 1 may have been left alone.
    std::memset(&ex, 0xFF, sizeof(ex));
    EXPECT_EQ(storport::send_pnp(adapter_, StorQueryCapabilities, 0, 0, 0, &ex, sizeof(ex)),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(ex.Version, 1);
    EXPECT_EQ(ex.Size, 24);
    EXPECT_EQ(ex.Address, 0u);
    EXPECT_EQ(ex.UINumber, 0xFFFFFFFFu);
    EXPECT_EQ(ex.Flags.Removable, 1u);
    EXPECT_EQ(ex.Flags.SurpriseRemovalOK, 1u);  // left as it was
    // The flags are combined with OR, so a single one left set makes the result differ from zero.
    EXPECT_EQ(ex.Flags.DeviceD1 | ex.Flags.DeviceD2 | ex.Flags.LockSupported |
                  ex.Flags.EjectSupported | ex.Flags.DockDevice | ex.Flags.UniqueID |
                  ex.Flags.SilentInstall | ex.Flags.NoDisplayInUI | ex.Flags.Reserved1,
              0u);

    // The older, shorter record: a length of 12 does not hold the extended one, so the driver must
    // choose by the buffer's length and fill in version 1 within it.
    STOR_DEVICE_CAPABILITIES classic;
    std::memset(&classic, 0xFF, sizeof(classic));
    EXPECT_EQ(storport::send_pnp(adapter_, StorQueryCapabilities, 0, 0, 0, &classic, 12),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(classic.Version, 1);
    EXPECT_EQ(classic.Flags.Removable, 1u);
    EXPECT_EQ(classic.Flags.UniqueID, 0u);

    // Four bytes are too few for either record, which is answered with an overrun and not with a
    // partly filled buffer.
    ULONG small = 0;
    EXPECT_EQ(storport::send_pnp(adapter_, StorQueryCapabilities, 0, 0, 0, &small, 4),
              SRB_STATUS_DATA_OVERRUN);
    // A Plug and Play function other than the capability query is refused.
    EXPECT_EQ(storport::send_pnp(adapter_, StorStartDevice, 0, 0, 0, nullptr, 0),
              SRB_STATUS_INVALID_REQUEST);
    // The buffer is large enough here, so the refusal can only come from the flag that addresses
    // the adapter instead of a unit.
    EXPECT_EQ(storport::send_pnp(adapter_, StorQueryCapabilities, SRB_PNP_FLAGS_ADAPTER_REQUEST, 0,
                                 0, &ex, sizeof(ex)),
              SRB_STATUS_INVALID_REQUEST);
}

TEST_F(VirtportTest, SupportedControlTypesAreMarkedOnlyWithinTheList) {
    Start();
    // Laid out like the storage port's list: the caller states the number of entries, and the
    // driver sets those it supports. Entries at or beyond that number must not be written, even
    // though the array has room for them.
    struct {
        ULONG max;
        BOOLEAN list[16];
    } table{};
    table.max = ScsiRestartAdapter;  // stop fits, restart does not
    EXPECT_EQ(storport::adapter_control(adapter_, ScsiQuerySupportedControlTypes, &table),
              ScsiAdapterControlSuccess);
    EXPECT_TRUE(table.list[ScsiStopAdapter]);
    EXPECT_FALSE(table.list[ScsiRestartAdapter]);
    // The stop is also carried out, so the list does not merely claim to support it.
    EXPECT_EQ(storport::adapter_control(adapter_, ScsiStopAdapter, nullptr),
              ScsiAdapterControlSuccess);

    decltype(table) units{};
    units.max = ScsiUnitControlMax;
    EXPECT_EQ(storport::unit_control(adapter_, ScsiQuerySupportedUnitControlTypes, &units),
              ScsiUnitControlSuccess);
    // Checks all the types and not just the three supported ones, so that a type marked by mistake
    // is found as well.
    for (ULONG type = 0; type < ScsiUnitControlMax; ++type) {
        const bool supported =
            type == ScsiUnitStart || type == ScsiUnitRemove || type == ScsiUnitSurpriseRemoval;
        EXPECT_EQ(units.list[type] != 0, supported) << type;
    }
    EXPECT_EQ(storport::unit_control(adapter_, ScsiUnitRemove, nullptr), ScsiUnitControlSuccess);
    EXPECT_EQ(storport::unit_control(adapter_, ScsiUnitPower, nullptr),
              ScsiUnitControlUnsuccessful);
}

// ---- Unit start and the limits gate --------------------------------------

TEST_F(VirtportTest, UnitStartRefusesUnitsThatAreNotWorking) {
    // Only logical unit 2 of target 1 is working, so each call below fails for a different reason:
    // target 4 is past the last one (0..3), unit 8 is past the last one (0..7), group 0 is not
    // working, and drive 3 of group 1 is not.
    Start();
    MakeWorking(1, {2});
    EXPECT_EQ(storport::unit_start(adapter_, 4, 0), ScsiUnitControlUnsuccessful);
    EXPECT_EQ(storport::unit_start(adapter_, 1, 8), ScsiUnitControlUnsuccessful);
    EXPECT_EQ(storport::unit_start(adapter_, 0, 0), ScsiUnitControlUnsuccessful);
    EXPECT_EQ(storport::unit_start(adapter_, 1, 3), ScsiUnitControlUnsuccessful);
    // A refused start must not take the gate, or the next valid start would wait for a release
    // that nobody makes.
    EXPECT_EQ(ext()->limits_gate, 0);
    EXPECT_EQ(storport::unit_start(adapter_, 1, 2), ScsiUnitControlSuccess);
}

TEST_F(VirtportTest, UnitStartShowsTheUnitsLimitsUntilItsCapacityIsRead) {
    Start();
    // The drive gets a limit of 64 pages, different from the adapter's default of 32, so that the
    // switch there and back can be seen.
    MakeWorking(0, {0}, 64);
    VdRecord* vd = &ext()->dg[0].vd[0];
    ASSERT_EQ(storport::unit_start(adapter_, 0, 0), ScsiUnitControlSuccess);
    EXPECT_EQ(ext()->limits_gate, 1);
    EXPECT_EQ(vd->limits_holder, 1);
    // The limits live in the adapter-wide configuration, so a unit can only show its own by
    // replacing them for a while. 64 breaks of 4096 bytes give 262144 bytes. The gate keeps a
    // second unit from replacing them in the meantime.
    EXPECT_EQ(storport::config(adapter_).NumberOfPhysicalBreaks, 64u);
    EXPECT_EQ(storport::config(adapter_).MaximumTransferLength, 64u * 4096);

    // Stands in for the capacity answer and must bring back the adapter's defaults of 32 breaks
    // and 0x20000 bytes as well as open the gate.
    ReleaseLimitsGate(ext(), vd);
    EXPECT_EQ(ext()->limits_gate, 0);
    EXPECT_EQ(vd->limits_holder, 0);
    EXPECT_EQ(storport::config(adapter_).NumberOfPhysicalBreaks, 32u);
    EXPECT_EQ(storport::config(adapter_).MaximumTransferLength, 0x20000u);
}

// The gate may be released only by the unit whose limits_holder is set. Otherwise a late answer of
// one unit would restore the defaults while another unit's limits have to be visible.
TEST_F(VirtportTest, AStaleHolderCannotReleaseAnotherUnitsGate) {
    Start();
    MakeWorking(0, {0, 1}, 16);
    VdRecord* first = &ext()->dg[0].vd[0];
    VdRecord* second = &ext()->dg[0].vd[1];
    ASSERT_EQ(storport::unit_start(adapter_, 0, 0), ScsiUnitControlSuccess);
    ReleaseLimitsGate(ext(), first);
    ASSERT_EQ(storport::unit_start(adapter_, 0, 1), ScsiUnitControlSuccess);

    ReleaseLimitsGate(ext(), first);  // a second capacity answer of the first unit
    EXPECT_EQ(ext()->limits_gate, 1);
    EXPECT_EQ(second->limits_holder, 1);
    // Still the second unit's 16 breaks. A value of 32 would mean that the stale release had
    // restored the defaults.
    EXPECT_EQ(storport::config(adapter_).NumberOfPhysicalBreaks, 16u);
}

TEST_F(VirtportTest, ASecondUnitStartGivesUpWhenTheGateIsNeverReleased) {
    Start();
    MakeWorking(0, {0, 1});
    ASSERT_EQ(storport::unit_start(adapter_, 0, 0), ScsiUnitControlSuccess);
    // Clears the total, so that it holds only the time the second start spends waiting.
    sim::Clock::reset_slept();
    EXPECT_EQ(storport::unit_start(adapter_, 0, 1), ScsiUnitControlUnsuccessful);
    // Time is virtual here, so the exact limit can be compared without the test really waiting
    // that long.
    EXPECT_EQ(sim::Clock::slept(), std::chrono::milliseconds(kLimitsGateWaitMs));
    EXPECT_TRUE(sim::kernel::dbg_contains(
        "[ZELKO Error]Unit start of DG0/VD1 gave up waiting for the transfer limits gate\n"));
    // The start that gave up must not be recorded as the holder, or it could later release the
    // first unit's gate.
    EXPECT_EQ(ext()->dg[0].vd[1].limits_holder, 0);
}

TEST_F(VirtportTest, ASecondUnitStartWaitsForTheFirstUnitsCapacityAnswer) {
    Start();
    MakeWorking(0, {0, 1}, 8);
    ASSERT_EQ(storport::unit_start(adapter_, 0, 0), ScsiUnitControlSuccess);
    // The start value -1 means that the second start has not returned yet. It is atomic because
    // the other thread writes it while this one reads it.
    std::atomic<int> result{-1};
    std::thread second;
    {
        // While the test thread is registered virtual time stands still: the
        // second start can neither give up nor find the gate open.
        sim::Clock::Thread holding_time;
        sim::Clock::settle();
        // Other threads may already be waiting on the clock, so the test waits for one more than
        // this number and not for a fixed count.
        const size_t waiting = sim::Clock::waiting();
        second = std::thread([&] { result = storport::unit_start(adapter_, 0, 1); });
        sim::Clock::wait_until_waiting(waiting + 1);  // it sleeps on the gate
        EXPECT_EQ(result.load(), -1);
        // Released while time still stands still, so the second start finds the gate open at its
        // next look instead of running into its time limit.
        ReleaseLimitsGate(ext(), &ext()->dg[0].vd[0]);
    }
    // Joined only after the scope has ended. The second start sleeps on virtual time, so a join
    // inside the scope would wait for a thread that can never wake.
    second.join();
    EXPECT_EQ(result.load(), ScsiUnitControlSuccess);
    EXPECT_EQ(ext()->dg[0].vd[1].limits_holder, 1);
}

}  // namespace
}  // namespace virtport::testing
