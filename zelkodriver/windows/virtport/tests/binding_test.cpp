// Service process binding, the tear-down at the service's exit, GPU-driver
// pinning and the refusal of commands from other processes.
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace virtport::testing {
namespace {

constexpr ULONG IOCTL_GET_CPU_NR = 0x4244C;
// Answered when the calling process is not the bound one, as opposed to the next status, which
// even the bound process gets once commands are no longer accepted.
constexpr NTSTATUS kNotBound = ntstatus(0xC0000077);
constexpr NTSTATUS kNotAccepting = ntstatus(0xC0000184);

// Adds a simulated display driver whose devices can be pinned, and a way to send service commands.
// The process a command comes from is that of the calling thread, so tests choose it with a
// ProcessScope around the call.
class BindingTest : public VirtportTest {
  protected:
    // A GPU display driver with `count` device objects.
    std::vector<PDEVICE_OBJECT> MakeGpuDriver(int count) {
        // Kept in the fixture because tests also check the reference count of the driver object
        // itself, not just those of its devices.
        gpu_ = sim::kernel::create_driver_object("\\Driver\\nvlddmkm");
        std::vector<PDEVICE_OBJECT> devices;
        for (int i = 0; i < count; ++i) {
            PDEVICE_OBJECT device = nullptr;
            EXPECT_EQ(IoCreateDevice(gpu_, 0, nullptr, FILE_DEVICE_VIDEO, 0, FALSE, &device), 0);
            devices.push_back(device);
        }
        return devices;
    }

    // A service command from the calling thread's process; answers the
    // status, with the output and Information in `out` and `information`.
    NTSTATUS Send(ULONG code, std::vector<UCHAR>* out = nullptr, ULONG output_length = 4,
                  ULONG_PTR* information = nullptr) {
        // Input and output share one buffer, so it has to hold the larger of the two. It is never
        // smaller than the 16 bytes passed as input length, even if less output is asked for.
        std::vector<UCHAR> buffer(std::max<ULONG>(16, output_length), 0);
        // The first word repeats the input length and the second carries the command code. The
        // three words take 12 of the 16 bytes, and the rest stay zero.
        const ULONG header[3] = {16, code, 0};
        std::memcpy(buffer.data(), header, sizeof(header));
        ULONG_PTR info = 0;
        const NTSTATUS status =
            storport::service_request(adapter_, buffer.data(), 16, output_length, &info);
        if (out != nullptr) {
            *out = buffer;
        }
        if (information != nullptr) {
            *information = info;
        }
        // The status is returned without any check, because many callers expect a refusal.
        return status;
    }

    PDRIVER_OBJECT gpu_ = nullptr;
};

TEST_F(BindingTest, OnlyTheServiceImageNameBinds) {
    // Only the last component of the path decides, regardless of case and folder, and it has to
    // match as a whole. That rules out a longer name, a shorter one, a prefix such as xzelko, and
    // a folder that carries the service's name.
    const std::vector<std::pair<const char*, bool>> images = {
        {"C:\\Program Files\\OrvexRAID\\zelko_server.exe", true},
        {"C:\\PROGRAM FILES\\ORVEXRAID\\ZELKO_SERVER.EXE", true},
        {"D:\\somewhere\\else\\Zelko_Server.Exe", true},
        {"zelko_server.exe", true},
        {"C:\\Program Files\\OrvexRAID\\zelko_server.exe.bak", false},
        {"C:\\Program Files\\OrvexRAID\\zelko_serve.exe", false},
        {"C:\\Program Files\\OrvexRAID\\zelko", false},
        {"C:\\zelko_server.exe\\other.exe", false},
        {"C:\\Program Files\\OrvexRAID\\xzelko_server.exe", false},
    };
    Start();
    for (const auto& [image, binds] : images) {
        PEPROCESS process = sim::kernel::create_process(image);
        EXPECT_EQ(ext()->bound_process == process, binds) << image;
        // Each process ends before the next one starts, because a binding still held would keep
        // later images from binding and spoil their rows.
        sim::kernel::exit_process(process);
        EXPECT_EQ(ext()->bound_process, nullptr) << image;
    }
}

TEST_F(BindingTest, TheBoundServicesExitDestroysEveryGroupAndDrive) {
    // Created before the service, since the devices are pinned at the moment the service process
    // is bound.
    const auto gpu_devices = MakeGpuDriver(3);
    Start();
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    ASSERT_EQ(ext()->bound_process, service);
    EXPECT_EQ(PinnedDeviceCount(), 3u);
    for (PDEVICE_OBJECT device : gpu_devices) {
        // One reference from creating the device and one from the pin. The driver object is pinned
        // in the same way.
        EXPECT_EQ(sim::kernel::reference_count(device), 2);
    }
    EXPECT_EQ(sim::kernel::reference_count(gpu_), 2);

    // Groups and drives in every state the service may leave them in.
    MakeWorking(0, {0, 7});
    MakeWorking(2, {3});
    MakeWorking(3, {});
    ext()->dg[2].vd[3].paused = 1;
    // Taken as a baseline because earlier steps may already have announced bus changes.
    const size_t bus_changes = storport::bus_change_count(adapter_);

    sim::kernel::exit_process(service);
    for (const DgRecord& dg : ext()->dg) {
        EXPECT_EQ(dg.state, kDgFree) << "DG" << dg.id;
        EXPECT_EQ(dg.vd_count, 0) << "DG" << dg.id;
        for (const VdRecord& vd : dg.vd) {
            EXPECT_EQ(vd.state, kVdFree) << "DG" << dg.id << "/VD" << vd.vd_id;
        }
    }
    EXPECT_EQ(ext()->working_dg_count, 0);
    EXPECT_EQ(ext()->vd_count, 0);
    EXPECT_EQ(ext()->polling_active, 0);
    // All three groups go away with a single announcement, not one for each group or drive.
    EXPECT_EQ(storport::bus_change_count(adapter_), bus_changes + 1);
    EXPECT_TRUE(sim::kernel::dbg_contains("[ZELKO Error]ZelkoServer shutting down...\n"));
    EXPECT_EQ(ext()->bound_process, nullptr);
    EXPECT_EQ(PinnedDeviceCount(), 0u);
    for (PDEVICE_OBJECT device : gpu_devices) {
        EXPECT_EQ(sim::kernel::reference_count(device), 1);
    }
    EXPECT_EQ(sim::kernel::reference_count(gpu_), 1);
    // The buffer used for reading the process name must be freed on the way out.
    EXPECT_EQ(sim::kernel::pool_outstanding("PRCN"), 0u);
    EXPECT_EQ(sim::kernel::kernel_handle_count(), 1u);  // the monitor thread's
}

TEST_F(BindingTest, ASecondServiceProcessChangesNothing) {
    const auto gpu_devices = MakeGpuDriver(2);
    Start();
    PEPROCESS first = sim::kernel::create_process(kServiceImage);
    MakeWorking(1, {0});
    PEPROCESS second = sim::kernel::create_process("C:\\copy\\zelko_server.exe");
    EXPECT_EQ(ext()->bound_process, first);
    // A count of 3 would mean that the second process had pinned the devices again, and the single
    // release at exit would then leave one pin behind.
    EXPECT_EQ(sim::kernel::reference_count(gpu_devices[0]), 2);  // pinned once

    // The exit of a process that merely has the service's name must not destroy the groups of the
    // one that is bound.
    sim::kernel::exit_process(second);
    EXPECT_EQ(ext()->bound_process, first);
    EXPECT_EQ(ext()->dg[1].state, kDgWorking);
    EXPECT_EQ(ext()->dg[1].vd[0].state, kVdWorking);
    EXPECT_FALSE(sim::kernel::dbg_contains("shutting down"));
    EXPECT_EQ(sim::kernel::reference_count(gpu_devices[0]), 2);

    // Commands of the second process were refused all along; the first
    // still commands.
    {
        // Runs the commands as the first process until the end of the block. The scope has to
        // close before that process exits below.
        sim::kernel::ProcessScope scope(first);
        EXPECT_EQ(Send(IOCTL_GET_CPU_NR), STATUS_SUCCESS);
    }
    // Only now is the bound process gone, so the group is freed and the pins are released.
    sim::kernel::exit_process(first);
    EXPECT_EQ(ext()->dg[1].state, kDgFree);
    EXPECT_EQ(sim::kernel::reference_count(gpu_devices[0]), 1);
}

TEST_F(BindingTest, RemovingTheAdapterReleasesTheBindingsPins) {
    const auto gpu_devices = MakeGpuDriver(2);
    Start();
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    ASSERT_EQ(sim::kernel::reference_count(gpu_devices[1]), 2);
    Remove();
    EXPECT_EQ(sim::kernel::reference_count(gpu_devices[1]), 1);
    EXPECT_EQ(sim::kernel::reference_count(gpu_), 1);
    // The pins were already released by the removal. The check below makes sure that the exit does
    // not release them a second time and drop the count below 1.
    sim::kernel::exit_process(service);  // nobody listens any more
    EXPECT_EQ(sim::kernel::reference_count(gpu_devices[1]), 1);
}

// The exit has to clear the binding, because a process started while one is still held changes
// nothing and a restarted service would be locked out.
TEST_F(BindingTest, ANewServiceProcessBindsAfterTheOldOneExited) {
    Start();
    PEPROCESS first = sim::kernel::create_process(kServiceImage);
    sim::kernel::exit_process(first);
    PEPROCESS second = sim::kernel::create_process(kServiceImage);
    EXPECT_EQ(ext()->bound_process, second);
    sim::kernel::exit_process(second);
}

// No display driver is created here. Its absence must not keep the service from binding, and the
// exit has to cope with having nothing to release.
TEST_F(BindingTest, WithoutTheGpuDriverTheBindingHoldsWithoutPins) {
    Start();
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    EXPECT_EQ(ext()->bound_process, service);
    EXPECT_EQ(PinnedDeviceCount(), 0u);
    sim::kernel::exit_process(service);
    EXPECT_EQ(ext()->bound_process, nullptr);
}

TEST_F(BindingTest, TheBoundServicesExitIsHandledEvenWhenItsNameCannotBeRead) {
    const auto gpu_devices = MakeGpuDriver(1);
    Start();
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    MakeWorking(0, {0});
    // Armed after the service was bound, so only the exit is affected. All the ways of learning
    // the process name are closed, which forces the driver to recognise the process by the bound
    // pointer.
    sim::Faults::fail_always("ZwQueryInformationProcess", STATUS_ACCESS_DENIED);
    sim::Faults::fail_always("ObOpenObjectByPointer", STATUS_ACCESS_DENIED);
    sim::Faults::fail_always("ExAllocatePool2:PRCN", 1);
    sim::kernel::exit_process(service);
    EXPECT_EQ(ext()->dg[0].state, kDgFree);
    EXPECT_EQ(ext()->dg[0].vd[0].state, kVdFree);
    EXPECT_EQ(ext()->bound_process, nullptr);
    EXPECT_EQ(sim::kernel::reference_count(gpu_devices[0]), 1);
    EXPECT_EQ(sim::kernel::pool_outstanding("PRCN"), 0u);
    EXPECT_EQ(sim::kernel::kernel_handle_count(), 1u);  // the monitor thread's

    // The binding did not stay on the process that is gone: the next
    // service process binds and commands.
    sim::Faults::reset();
    PEPROCESS next = sim::kernel::create_process(kServiceImage);
    EXPECT_EQ(ext()->bound_process, next);
    {
        sim::kernel::ProcessScope scope(next);
        EXPECT_EQ(Send(IOCTL_GET_CPU_NR), STATUS_SUCCESS);
    }
    sim::kernel::exit_process(next);
}

TEST_F(BindingTest, CommandsFromAnyOtherProcessAreRefused) {
    Start();
    // Nothing bound: even a service process is refused.
    PEPROCESS early = nullptr;
    {
        // Starts at a value other than zero, so that the zero below shows the refusal wrote it.
        ULONG_PTR information = 99;
        EXPECT_EQ(Send(IOCTL_GET_CPU_NR, nullptr, 4, &information), kNotBound);
        EXPECT_EQ(information, 0u);
    }
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    PEPROCESS other = sim::kernel::create_process("C:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(Send(IOCTL_GET_CPU_NR), kNotBound);  // the System process
    {
        sim::kernel::ProcessScope scope(other);
        EXPECT_EQ(Send(IOCTL_GET_CPU_NR), kNotBound);
        // Refused before the code is looked at.
        EXPECT_EQ(Send(0x12345), kNotBound);
    }
    {
        sim::kernel::ProcessScope scope(service);
        std::vector<UCHAR> out;
        ULONG_PTR information = 0;
        // Asks for 8 bytes although the count takes only 4, to show that Information reports the
        // output length that was requested and not the bytes filled in.
        EXPECT_EQ(Send(IOCTL_GET_CPU_NR, &out, 8, &information), STATUS_SUCCESS);
        ULONG count = 0;
        std::memcpy(&count, out.data(), 4);
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(information, 8u);  // the whole output length
        EXPECT_EQ(Send(0x12345), STATUS_INVALID_DEVICE_REQUEST);
    }
    sim::kernel::exit_process(other);
    sim::kernel::exit_process(service);
    (void)early;
}

// Binding happens when the creation of a process is reported. A service that was already running
// when the adapter registered for that is not looked up afterwards and has to be started again.
TEST_F(BindingTest, AServiceStartedBeforeTheAdapterIsNotBound) {
    Load();
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    Start();
    sim::kernel::ProcessScope scope(service);
    EXPECT_EQ(Send(IOCTL_GET_CPU_NR), kNotBound);
}

TEST_F(BindingTest, CommandsAreRefusedOnceTheServiceIrpsAreCompleted) {
    Start();
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    sim::kernel::ProcessScope scope(service);
    EXPECT_EQ(Send(IOCTL_GET_CPU_NR), STATUS_SUCCESS);
    sim::Clock::reset_slept();
    // With no command in flight this returns without sleeping, but from here on commands are
    // turned away even though the caller is still the bound service.
    VirtportHwCompleteServiceIrp(ext());
    EXPECT_EQ(sim::Clock::slept(), std::chrono::nanoseconds(0));  // nothing in flight
    EXPECT_EQ(Send(IOCTL_GET_CPU_NR), kNotAccepting);

    // Commands still in flight get five seconds, once.
    ext()->accepting_service_requests = 1;
    // Set by hand to imitate a command that never finishes, so the wait has to run to its end.
    ext()->service_in_flight = 1;
    VirtportHwCompleteServiceIrp(ext());
    EXPECT_EQ(sim::Clock::slept(), std::chrono::seconds(5));
    VirtportHwCompleteServiceIrp(ext());
    // The total is unchanged, so the second call did not wait another five seconds for the same
    // command.
    EXPECT_EQ(sim::Clock::slept(), std::chrono::seconds(5));
    // Taken back by hand, because no real command exists that would ever lower the count.
    ext()->service_in_flight = 0;
}

TEST_F(BindingTest, AHeaderTooShortToHoldTheCodeIsRefused) {
    Start();
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    sim::kernel::ProcessScope scope(service);
    // The code occupies bytes 4 to 7. The length passed below is 6, so only half of it counts as
    // supplied, although the array itself is long enough.
    UCHAR buffer[8] = {};
    EXPECT_EQ(storport::service_request(adapter_, buffer, 6, 0, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace virtport::testing
