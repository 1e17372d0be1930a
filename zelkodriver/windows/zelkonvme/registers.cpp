// Controller register handshakes: capabilities, enable, disable, the admin
// queue registers, reset and normal shutdown. Every wait polls in short
// busy-waits, because these routines also run at dispatch level (disable on
// request, PnP removal); each pass reads the version register again, so a
// controller that vanishes ends a wait at once.
#include <atomic>

#include "zelkonvme.h"

namespace zelkonvme {
namespace {

constexpr ULONG kRegCap = 0x00;
constexpr ULONG kRegVs = 0x08;
constexpr ULONG kRegCc = 0x14;
constexpr ULONG kRegCsts = 0x1C;
constexpr ULONG kRegAqa = 0x24;
constexpr ULONG kRegAsq = 0x28;
constexpr ULONG kRegAcq = 0x30;

constexpr ULONG kCcEnable = 1u << 0;
constexpr ULONG kCcShnMask = 3u << 14;
constexpr ULONG kCcShnNormal = 1u << 14;
// Sets the I/O entry sizes as powers of two, 6 for 64 bytes and 4 for 16, matching the entries in
// the queue code. The enable bit is left out so that it can be written in a second step.
constexpr ULONG kCcConfigure = 0x00460000;
constexpr ULONG kCstsReady = 1u << 0;
constexpr ULONG kCstsFatal = 1u << 1;
constexpr ULONG kCstsShstMask = 3u << 2;
constexpr ULONG kCstsShstComplete = 2u << 2;

constexpr ULONG kPciCommand = 0x04;
constexpr USHORT kPciCommandBusMaster = 1u << 2;

// What a wait watches, read as one pass sees it; a missing device reads as
// RDY 0 and EN 0.
struct Bits {
    ULONG csts;
    ULONG cc;
};
Bits ReadBits(ZelkoNvmeHbaExt* adapter) {
    // Zeros satisfy a wait for RDY 0 at once, so a controller that disappears while being disabled
    // counts as disabled. A wait for RDY 1 runs on until its time is up.
    if (DeviceMissing(adapter)) {
        return Bits{0, 0};
    }
    return Bits{ReadRegister32(adapter, kRegCsts), ReadRegister32(adapter, kRegCc)};
}

// At dispatch level a wait gives up before the DPC watchdog would fire:
// true (and the message printed) when either budget has less than 5 % left.
BOOLEAN WatchdogNearlySpent() {
    // Below dispatch level the DPC watchdog does not apply. If the query fails, the wait goes on
    // under its own timeout alone.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        return FALSE;
    }
    KDPC_WATCHDOG_INFORMATION info{};
    if (!NT_SUCCESS(KeQueryDpcWatchdogInformation(&info))) {
        return FALSE;
    }
    // A limit of 0 means no budget to respect. With a limit of 1000, 49 left is low (4900 < 5000)
    // and 50 is not; the products are 64-bit so that they cannot overflow.
    auto low = [](ULONG left, ULONG limit) {
        return limit != 0 && static_cast<ULONG64>(left) * 100 < static_cast<ULONG64>(limit) * 5;
    };
    if (low(info.DpcTimeCount, info.DpcTimeLimit) ||
        low(info.DpcWatchdogCount, info.DpcWatchdogLimit)) {
        ZelkoNvmeLogError("Dpc Time out, may violate dpc watch dog!\n");
        return TRUE;
    }
    return FALSE;
}

// Polls until `done` holds, at most `timeout_us`, one poll interval per pass.
template <typename Done>
BOOLEAN WaitFor(ZelkoNvmeHbaExt* adapter, ULONG timeout_us, Done done) {
    // The condition is tested before the first stall, so one that already holds costs no delay.
    // Only stall time is counted: with a timeout of 500 and an interval of 100, it is tested at 0
    // to 500 and the sixth stall ends the wait. The interval must not be 0, or the timeout would
    // never be reached.
    ULONG64 elapsed = 0;
    for (;;) {
        if (done(ReadBits(adapter))) {
            return TRUE;
        }
        if (WatchdogNearlySpent()) {
            return FALSE;
        }
        StorPortStallExecution(adapter->poll_interval_us);
        elapsed += adapter->poll_interval_us;
        if (elapsed > timeout_us) {
            return FALSE;
        }
    }
}

}  // namespace

ULONG ReadRegister32(ZelkoNvmeHbaExt* adapter, ULONG offset) {
    Barrier();
    return StorPortReadRegisterUlong(adapter,
                                     reinterpret_cast<volatile ULONG*>(adapter->registers + offset));
}

ULONG64 ReadRegister64(ZelkoNvmeHbaExt* adapter, ULONG offset) {
    Barrier();
    return StorPortReadRegisterUlong64(
        adapter, reinterpret_cast<volatile ULONG64*>(adapter->registers + offset));
}

void WriteRegister32(ZelkoNvmeHbaExt* adapter, ULONG offset, ULONG value) {
    Barrier();
    StorPortWriteRegisterUlong(adapter, reinterpret_cast<volatile ULONG*>(adapter->registers + offset),
                               value);
}

void WriteRegister64(ZelkoNvmeHbaExt* adapter, ULONG offset, ULONG64 value) {
    Barrier();
    StorPortWriteRegisterUlong64(
        adapter, reinterpret_cast<volatile ULONG64*>(adapter->registers + offset), value);
}

void PollIntervalWait(ZelkoNvmeHbaExt* adapter) {
    // Near the end of the watchdog budget this returns without waiting, so a caller cannot take
    // the number of its passes as elapsed time.
    if (!WatchdogNearlySpent()) {
        StorPortStallExecution(adapter->poll_interval_us);
    }
}

BOOLEAN IoReady(ZelkoNvmeHbaExt* adapter) {
    return !DeviceMissing(adapter) && adapter->controller_phase == kPhaseReady &&
           (ReadRegister32(adapter, kRegCsts) & kCstsFatal) == 0;
}

BOOLEAN DeviceMissing(ZelkoNvmeHbaExt* adapter) {
    // Reads from a removed PCI device return all ones, which is not a valid version. Unmapped
    // registers count as missing too, so callers can use this test before touching any other
    // register.
    return adapter->registers == nullptr || ReadRegister32(adapter, kRegVs) == 0xFFFFFFFF;
}

// Has to run before the queues are created, as it settles their depths and the doorbell stride.
// The registers must be mapped.
BOOLEAN ReadCapabilities(ZelkoNvmeHbaExt* adapter) {
    const ULONG vs = ReadRegister32(adapter, kRegVs);
    adapter->vs = vs;
    if (vs >= 0xFFFFFFFE) {
        return FALSE;
    }
    const ULONG64 cap = ReadRegister64(adapter, kRegCap);
    adapter->cap = cap;
    adapter->ready_timeout_us = ReadyTimeoutUs(cap);
    // The adapter's depths are upper wishes that can only be lowered: a wish of 128 with a
    // controller limit of 64 becomes 64, and a later call does not raise it again.
    adapter->admin_depth = static_cast<USHORT>(
        adapter->admin_depth < AdminQueueDepth(cap) ? adapter->admin_depth : AdminQueueDepth(cap));
    const ULONG io = IoQueueDepth(cap);
    adapter->io_depth = static_cast<USHORT>(adapter->io_depth < io ? adapter->io_depth : io);
    adapter->doorbell_stride = DoorbellStride(cap);
    return TRUE;
}

// A controller that is not enabled counts as success and is not written to. Otherwise invalid
// device state means it was missing or never became ready, and a device error means it stayed
// ready after the enable bit was cleared.
NTSTATUS DisableController(ZelkoNvmeHbaExt* adapter) {
    if (DeviceMissing(adapter)) {
        return kStatusInvalidDeviceState;
    }
    if ((ReadRegister32(adapter, kRegCc) & kCcEnable) == 0) {
        return STATUS_SUCCESS;
    }
    // An enable may still be in progress. NVMe does not allow the enable bit to be changed until
    // the ready bit has caught up with it, so that is awaited first.
    if (!WaitFor(adapter, adapter->ready_timeout_us, [](Bits b) {
            return (b.csts & kCstsReady) != 0 && (b.cc & kCcEnable) != 0;
        })) {
        return kStatusInvalidDeviceState;
    }
    const ULONG cc = ReadRegister32(adapter, kRegCc);
    if (!WatchdogNearlySpent()) {
        StorPortStallExecution(adapter->poll_interval_us);
    }
    WriteRegister32(adapter, kRegCc, cc & ~kCcEnable);
    if (!WaitFor(adapter, adapter->ready_timeout_us,
                 [](Bits b) { return (b.csts & kCstsReady) == 0; })) {
        return kStatusIoDeviceError;
    }
    return STATUS_SUCCESS;
}

// Works through PCI configuration space, so it needs no answer from the controller's own
// registers. Nothing in this code turns bus mastering on again.
NTSTATUS StopBusMastering(ZelkoNvmeHbaExt* adapter) {
    UCHAR pci[kPciCommand + sizeof(USHORT)];
    if (StorPortGetBusData(adapter, PCIConfiguration, adapter->bus_number, adapter->slot_number,
                           pci, sizeof pci) != sizeof pci) {
        return kStatusDeviceConfigurationError;
    }
    // The command word is stored low byte first: bytes 0x06 and 0x04 make 0x0406, and clearing bit
    // 2 leaves 0x0402. Just these two bytes are written back, so the status word behind them is
    // untouched.
    USHORT command = static_cast<USHORT>(pci[kPciCommand] | pci[kPciCommand + 1] << 8);
    command &= static_cast<USHORT>(~kPciCommandBusMaster);
    if (StorPortSetBusDataByOffset(adapter, PCIConfiguration, adapter->bus_number,
                                   adapter->slot_number, &command, kPciCommand,
                                   sizeof command) != sizeof command) {
        return kStatusDeviceConfigurationError;
    }
    return STATUS_SUCCESS;
}

// The admin queue registers must be programmed before this, since the controller starts using them
// once enabled. One that is already enabled is accepted as it is, without a check that it is
// ready.
NTSTATUS EnableController(ZelkoNvmeHbaExt* adapter) {
    if (DeviceMissing(adapter)) {
        return kStatusInvalidDeviceState;
    }
    if ((ReadRegister32(adapter, kRegCc) & kCcEnable) != 0) {
        return STATUS_SUCCESS;
    }
    if (!WaitFor(adapter, adapter->ready_timeout_us, [](Bits b) {
            return (b.csts & kCstsReady) == 0 && (b.cc & kCcEnable) == 0;
        })) {
        return kStatusInvalidDeviceState;
    }
    // The configuration is written first with the enable bit clear and then again with it set,
    // 0x00460000 and 0x00460001, so the entry sizes are in place when the controller starts.
    WriteRegister32(adapter, kRegCc, kCcConfigure);
    if (!WatchdogNearlySpent()) {
        StorPortStallExecution(adapter->poll_interval_us);
    }
    WriteRegister32(adapter, kRegCc, kCcConfigure | kCcEnable);
    if (!WaitFor(adapter, adapter->ready_timeout_us,
                 [](Bits b) { return (b.csts & kCstsReady) != 0; })) {
        return kStatusIoDeviceError;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ProgramAdminQueue(ZelkoNvmeHbaExt* adapter) {
    CmdQueue* queue = adapter->admin_queue;
    if (queue == nullptr) {
        return kStatusInsufficientResources;
    }
    // The queue registers may change only while the controller is stopped, which is why
    // ResetController disables it first.
    if (!DeviceMissing(adapter) && (ReadRegister32(adapter, kRegCsts) & kCstsReady) != 0) {
        return kStatusInvalidDeviceState;
    }
    if (queue->sq_physical == 0 || queue->cq_physical == 0) {
        return kStatusInsufficientResources;
    }
    // The register holds both ring sizes, each as entries minus one: a depth of 128 becomes 127,
    // and the value written is 0x007F007F. The field is 12 bits wide, so 4096 entries is the most
    // it can express.
    const ULONG depth = (adapter->admin_depth - 1u) & 0xFFF;
    WriteRegister32(adapter, kRegAqa, depth << 16 | depth);
    Barrier();
    WriteRegister64(adapter, kRegAsq, queue->sq_physical);
    Barrier();
    WriteRegister64(adapter, kRegAcq, queue->cq_physical);
    Barrier();
    return STATUS_SUCCESS;
}

// Each step needs the one before it, and the first failure is returned with the later steps left
// undone.
NTSTATUS ResetController(ZelkoNvmeHbaExt* adapter) {
    NTSTATUS status = DisableController(adapter);
    if (NT_SUCCESS(status)) {
        status = ProgramAdminQueue(adapter);
    }
    if (NT_SUCCESS(status)) {
        status = EnableController(adapter);
    }
    return status;
}

NTSTATUS ShutdownController(ZelkoNvmeHbaExt* adapter) {
    if (DeviceMissing(adapter) || (ReadRegister32(adapter, kRegCc) & kCcEnable) == 0) {
        return kStatusInvalidDeviceState;
    }
    if (!WaitFor(adapter, adapter->ready_timeout_us, [](Bits b) {
            return (b.csts & kCstsReady) != 0 && (b.cc & kCcEnable) != 0;
        })) {
        return kStatusInvalidDeviceState;
    }
    const ULONG cc = ReadRegister32(adapter, kRegCc);
    // The enable bit stays set, because the controller has to be running to carry out the
    // shutdown. Any earlier shutdown request is cleared first. DisableController leaves these bits
    // alone, and the next enable overwrites them.
    WriteRegister32(adapter, kRegCc, (cc & ~kCcShnMask) | kCcShnNormal);
    // A controller that never reports completion is disabled all the same.
    WaitFor(adapter, adapter->ready_timeout_us,
            [](Bits b) { return (b.csts & kCstsShstMask) == kCstsShstComplete; });
    return DisableController(adapter);
}

}  // namespace zelkonvme
