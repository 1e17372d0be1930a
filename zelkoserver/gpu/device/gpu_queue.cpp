// The device image's kernels and variables. Every variable of the image is
// defined here; the host reaches the ones of host_variables.h by name through
// the registration table at the end, the others are the device code's own.
//
// The initialisation kernels keep their arguments and build the launch's I/O
// state; the persistent kernels run the warp loop (stop check, heartbeat, I/O
// work, back-off) until the host kicks them and the work in flight drained,
// or an assertion stops the engine.
#include "zelkoserver/gpu/device/device_image.h"
#include "zelkoserver/gpu/device/engine.h"
#include "zelkoserver/gpu/device/engine_step.h"
#include "zelkoserver/gpu/device/raid_math.h"

#define ZK_DEFINE_HOST_VARIABLE(name, type, count, space, bytes) \
    ZK_DEVVAR_DEFINE(space, type, name, count);
ZK_HOST_VARIABLES(ZK_DEFINE_HOST_VARIABLE)
#undef ZK_DEFINE_HOST_VARIABLE
#define ZK_DEFINE_PRIVATE_VARIABLE(name, type, count, bytes) \
    ZK_DEVVAR_DEFINE(device, type, name, count);
ZK_PRIVATE_VARIABLES(ZK_DEFINE_PRIVATE_VARIABLE)
#undef ZK_DEFINE_PRIVATE_VARIABLE

// ---- Initialised data ----------------------------------------------------------------
// Consistency-check policies and event kinds.
ZK_SPACE_device int32_t _CCP_NONE = 0;
ZK_SPACE_device int32_t _CCP_STOP_ON_ERROR = 1;
ZK_SPACE_device int32_t _CCP_AUTO_FIX = 2;
ZK_SPACE_device int32_t CCE_FOUND_INCONSISTENT = 1;
ZK_SPACE_device int32_t CCE_FORCE_RESYNCED = 2;
ZK_SPACE_device int32_t CCE_REPAIRED = 3;

ZK_SPACE_device const char fmt_assert[] = "Assert[%u,%u]: %d cnt=%u\n";
ZK_SPACE_device const char fmt_assert_nonl[] = "Assert[%u,%u]: %d cnt=%u";
ZK_SPACE_device const char fmt_wrong_pd_io_stat[] = "[%u,%u]: wrong PD IO stat\n";
ZK_SPACE_device const char fmt_unexpected_rstate[] = "[%u,%u]: Not expecting rstate=%u, qbit=%08x\n";
ZK_SPACE_device const char fmt_phy_queue[] =
    "[%u,%u]: phy_qid=%u, pd_qmask=%x, PoolQID=%u, pd_submit_cnt=%u\n";
ZK_SPACE_device const char fmt_queue_full[] =
    "Queue full submit_nr=%u, free_number=%u, sq_tail=%u, sq_head=%u\n";
ZK_SPACE_device const char fmt_pd_error[] =
    "[%u,%u]: PD%d returned error: Status Code=%s(CRD=%d)%s%s rcmdidx=%u\n";
ZK_SPACE_device const char fmt_error_masks[] =
    "[%u,%u]: qbit=%08x, pending_bits=%08x, error_mask=%08x, failed_pd_mask=%08x\n";
ZK_SPACE_device const char fmt_sqe[] =
    "[%u,%u]: SQE_Pos=%u, SQE0=%x, nsid=%u, mptr=%llx, prp1=%llx, prp2=%llx, off=%llx lbanr=%u\n";
ZK_SPACE_device const char fmt_group_not_served[] = "DG%u: invalid record, its commands are refused\n";
ZK_SPACE_device const char fmt_queue_not_served[] = "PD%u: queue %u has no valid record, not served\n";

ZK_SPACE_device const char nvme_status_unknown[] = "Unknown";
ZK_SPACE_device const char nvme_status_dnr[] = "(DNR)";
ZK_SPACE_device const char nvme_status_more[] = "(MORE)";
ZK_SPACE_device const NvmeStatusName nvme_status_names[kNvmeStatusNames] = {
    // generic command status
    {0x000, "NVME_SC_SUCCESS"}, {0x001, "NVME_SC_INVALID_OPCODE"},
    {0x002, "NVME_SC_INVALID_FIELD"}, {0x003, "NVME_SC_CMDID_CONFLICT"},
    {0x004, "NVME_SC_DATA_XFER_ERROR"}, {0x005, "NVME_SC_POWER_LOSS"},
    {0x006, "NVME_SC_INTERNAL"}, {0x007, "NVME_SC_ABORT_REQ"},
    {0x008, "NVME_SC_ABORT_QUEUE"}, {0x009, "NVME_SC_FUSED_FAIL"},
    {0x00A, "NVME_SC_FUSED_MISSING"}, {0x00B, "NVME_SC_INVALID_NS"},
    {0x00C, "NVME_SC_CMD_SEQ_ERROR"}, {0x00D, "NVME_SC_SGL_INVALID_LAST"},
    {0x00E, "NVME_SC_SGL_INVALID_COUNT"}, {0x00F, "NVME_SC_SGL_INVALID_DATA"},
    {0x010, "NVME_SC_SGL_INVALID_METADATA"}, {0x011, "NVME_SC_SGL_INVALID_TYPE"},
    {0x012, "NVME_SC_CMB_INVALID_USE"}, {0x013, "NVME_SC_PRP_INVALID_OFFSET"},
    {0x014, "NVME_SC_AWU_EXCEEDED"}, {0x015, "NVME_SC_OP_DENIED"},
    {0x016, "NVME_SC_SGL_INVALID_OFFSET"}, {0x018, "NVME_SC_HOSTID_FORMAT"},
    {0x019, "NVME_SC_KAT_EXPIRED"}, {0x01A, "NVME_SC_KAT_INVALID"},
    {0x01B, "NVME_SC_CMD_ABORTED_PREMEPT"}, {0x01C, "NVME_SC_SANITIZE_FAILED"},
    {0x01D, "NVME_SC_SANITIZE_IN_PROGRESS"}, {0x01E, "NVME_SC_SGL_INVALID_GRANULARITY"},
    {0x01F, "NVME_SC_CMD_IN_CMBQ_NOT_SUPP"}, {0x020, "NVME_SC_NS_WRITE_PROTECTED"},
    {0x021, "NVME_SC_CMD_INTERRUPTED"}, {0x022, "NVME_SC_TRAN_TPORT_ERROR"},
    {0x080, "NVME_SC_LBA_RANGE"}, {0x081, "NVME_SC_CAP_EXCEEDED"},
    {0x082, "NVME_SC_NS_NOT_READY"}, {0x083, "NVME_SC_RESERVATION_CONFLICT"},
    {0x084, "NVME_SC_FORMAT_IN_PROGRESS"},
    // command specific status
    {0x100, "NVME_SC_CQ_INVALID"}, {0x101, "NVME_SC_QID_INVALID"},
    {0x102, "NVME_SC_QUEUE_SIZE"}, {0x103, "NVME_SC_ABORT_LIMIT"},
    {0x104, "NVME_SC_ABORT_MISSING"}, {0x105, "NVME_SC_ASYNC_LIMIT"},
    {0x106, "NVME_SC_FIRMWARE_SLOT"}, {0x107, "NVME_SC_FIRMWARE_IMAGE"},
    {0x108, "NVME_SC_INVALID_VECTOR"}, {0x109, "NVME_SC_INVALID_LOG_PAGE"},
    {0x10A, "NVME_SC_INVALID_FORMAT"}, {0x10B, "NVME_SC_FW_NEEDS_CONV_RESET"},
    {0x10C, "NVME_SC_INVALID_QUEUE"}, {0x10D, "NVME_SC_FEATURE_NOT_SAVEABLE"},
    {0x10F, "NVME_SC_FEATURE_NOT_PER_NS"}, {0x110, "NVME_SC_FW_NEEDS_SUBSYS_RESET"},
    {0x111, "NVME_SC_FW_NEEDS_RESET"}, {0x112, "NVME_SC_FW_NEEDS_MAX_TIME"},
    {0x113, "NVME_SC_FW_ACTIVATE_PROHIBITED"}, {0x114, "NVME_SC_OVERLAPPING_RANGE"},
    {0x115, "NVME_SC_NS_INSUFFICIENT_CAP"}, {0x116, "NVME_SC_NS_ID_UNAVAILABLE"},
    {0x118, "NVME_SC_NS_ALREADY_ATTACHED"}, {0x119, "NVME_SC_NS_IS_PRIVATE"},
    {0x11A, "NVME_SC_NS_NOT_ATTACHED"}, {0x11B, "NVME_SC_THIN_PROV_NOT_SUPP"},
    {0x11C, "NVME_SC_CTRL_LIST_INVALID"}, {0x11D, "NVME_SC_SELF_TEST_IN_PROGRESS"},
    {0x11E, "NVME_SC_BP_WRITE_PROHIBITED"}, {0x11F, "NVME_SC_INVALID_CTRL_ID"},
    {0x120, "NVME_SC_INVALID_SEC_CTRL_STATE"}, {0x121, "NVME_SC_INVALID_CTRL_RESOURCES"},
    {0x122, "NVME_SC_INVALID_RESOURCE_ID"}, {0x123, "NVME_SC_PMR_SAN_PROHIBITED"},
    {0x124, "NVME_SC_ANA_GROUP_ID_INVALID"}, {0x125, "NVME_SC_ANA_ATTACH_FAILED"},
    {0x180, "NVME_SC_BAD_ATTRIBUTES"}, {0x181, "NVME_SC_INVALID_PI"},
    {0x182, "NVME_SC_READ_ONLY"},
    // media and data integrity errors
    {0x280, "NVME_SC_WRITE_FAULT"}, {0x281, "NVME_SC_READ_ERROR"},
    {0x282, "NVME_SC_GUARD_CHECK"}, {0x283, "NVME_SC_APPTAG_CHECK"},
    {0x284, "NVME_SC_REFTAG_CHECK"}, {0x285, "NVME_SC_COMPARE_FAILED"},
    {0x286, "NVME_SC_ACCESS_DENIED"}, {0x287, "NVME_SC_UNWRITTEN_BLOCK"},
    // path related status
    {0x300, "NVME_SC_ANA_INTERNAL_PATH_ERROR"}, {0x301, "NVME_SC_ANA_PERSISTENT_LOSS"},
    {0x302, "NVME_SC_ANA_INACCESSIBLE"}, {0x303, "NVME_SC_ANA_TRANSITION"},
    {0x360, "NVME_SC_CTRL_PATH_ERROR"}, {0x370, "NVME_SC_HOST_PATH_ERROR"},
    {0x371, "NVME_SC_CMD_ABORTED_BY_HOST"},
};

// ---- Initialisation kernels ----------------------------------------------------------

// Once per engine start. The GF(2^8) tables are sequential work, done by warp
// 0 of block 0 alone; `raid6_recover_abp` holds g^-x for x = 0..255, the
// factor that turns a Q syndrome back into the lost data block x.
ZK_KERNEL(512) gpu_pool_init() {
    if (zk_block() != 0 || zk_warp() != 0) {
        return;
    }
    ZK_LEADER {
        zk::gf_build_tables(glb_gf8pow2_tbl, glb_gf8log2_tbl);
        for (int32_t x = 0; x < 256; ++x) {
            raid6_recover_abp[x] = zk::gf_exp(-x);
        }
        // The host starts with a zeroed IPC page (no batch pending): events a
        // previous engine left in the list would be fetched as new ones.
        zk_store(cc_event_nr, 0u);
        for (uint32_t i = 0; i < zk_io::kCcEventCapacity; ++i) cc_event_list[i] = 0;
        zk_store(rebuild_dgid, 0u);
    }
}

// First of every cycle: the IPC page's device address and the CPU count, and
// a fresh start of the launch bookkeeping.
ZK_KERNEL(512) gpu_ipc_init(IPCPage* page, int cpu_count) {
    if (zk_block() != 0 || zk_warp() != 0) {
        return;
    }
    ZK_LEADER {
        zk_store(ipc, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(page)));
        WarpSyncState& s = warp_sync_state;
        for (unsigned b = 0; b < kPrimaryBlocks; ++b) {
            zk_store(s.primary_left[b], 0u);
        }
        zk_store(s.cpu_count, static_cast<uint32_t>(cpu_count));
        zk_store(g_active_dgq_nr, static_cast<uint32_t>(cpu_count));
        zk_store(stopped_warps, 0u);
        zk_store(stopping_warp_nr, 0u);
        zk_store(s.intake_warps, 0u);
        zk_store(stopped_warp_nr, 0u);
    }
}

// Second: the smallest member queue length and the primary block count.
ZK_KERNEL_UNBOUNDED gpu_param_init(int min_queue_length, int primary_blocks) {
    if (zk_block() != 0 || zk_warp() != 0) {
        return;
    }
    ZK_LEADER {
        zk_store(warp_sync_state.min_queue_length, static_cast<int32_t>(min_queue_length));
        zk_store(warp_sync_state.primary_blocks, static_cast<int32_t>(primary_blocks));
    }
}

// Third: the state the persistent kernels start from: the launch's groups,
// queues and free pools (warp 0 of block 0 alone).
ZK_KERNEL(512) gpu_state_init() {
    if (zk_block() != 0 || zk_warp() != 0) {
        return;
    }
    ZK_LEADER {
        const int32_t p = zk_load(warp_sync_state.primary_blocks);
        zk_store(total_phyq_warps, static_cast<uint32_t>(p > 0 ? p : 0) * kPrimaryWarps);
        // Without an IPC page (no cycle set one up) there is nothing to serve.
        const uint64_t address = zk_load(ipc);
        if (IPCPage* page = address != 0 ? zk_translate<IPCPage>(address) : nullptr) {
            engine_io_init(page, zk_load(warp_sync_state.min_queue_length));
        }
    }
}

// ---- Persistent kernels ------------------------------------------------------------

namespace {

// Back-off of an idle warp: doubles from 1 us, reset by work.
// On the device a warp that reads a virtual submission queue or a member
// completion queue backs off to at most 4 us: a command or a completion
// waits no longer than that for its look, against a member's 80 us read.
// Such warps are the queues' owners, a few dozen of a launch's warps; each
// look of one scans the warp's own queues, a few hundred cycles of one SM
// sub-partition every 4 us. The other warps back off to 1 ms.
// On the host each warp is a thread of its own, and every wake of one costs
// a context switch of a core shared with the drives and drivers. There a
// warp backs off to 8 ms and is woken early by a change of what it watches
// (its doorbells, the completion entries at its heads, and the simulated
// GPU's own word for a host that waits on the device), so it looks at once
// and still leaves the cores alone while nothing happens.
constexpr unsigned kIdleFirstNs = 1000;
#if defined(__CUDA_ARCH__)
constexpr unsigned kIdleMostNs = 1000000;
constexpr unsigned kIdleWatchingMostNs = 4000;
#else
constexpr unsigned kIdleMostNs = 8000000;
constexpr unsigned kIdleWatchingMostNs = kIdleMostNs;
#endif
// A warp awaiting completions (its member commands or the background units
// in flight) backs off to at most 20 us instead, so that a completion is
// taken up within the time a member command takes, for up to 256 looks
// without news (about 5 ms); then it backs off as an idle warp does, so
// that a command a member never completes costs no more than idleness.
constexpr unsigned kIdleAwaitingNs = 20000;
constexpr unsigned kAwaitingLooks = 256;

// One warp of a persistent kernel, from launch to stop. A kick stops the
// intake of new commands; every warp leaves once the control warp found
// nothing in flight (or the drain deadline gave up on what was). An
// assertion ends it at once.
ZK_DEVICE void run_engine_warp(bool primary) {
    const unsigned block = zk_block();
    const unsigned warp = zk_warp();
    const unsigned blocks = primary ? kPrimaryBlocks : kSecondaryBlocks;
    const unsigned warps = primary ? kPrimaryWarps : kSecondaryWarps;
    if (block >= blocks || warp >= warps) {
        return;  // outside the IPC page's heartbeat arrays: the host never launches it
    }
    IPCPage* page = engine_ipc_page();
    if (!page) {
        return;
    }
    const int32_t p = zk_load(warp_sync_state.primary_blocks);
    const uint32_t primary_warps = static_cast<uint32_t>(p > 0 ? p : 0) * kPrimaryWarps;
    const uint32_t warp_id = primary ? kPrimaryWarps * block + warp
                                     : primary_warps + kSecondaryWarps * block + warp;
    engine_warp_enter(page, primary, block, warp);
    bool intake = !primary;
    if (intake) {
        ZK_LEADER { zk_atomic_add(warp_sync_state.intake_warps, 1u); }
    }
    int owns = 0;
    ZK_LEADER { owns = engine_io_owns_queues(warp_id) ? 1 : 0; }
    const unsigned idle_most_ns = zk_broadcast(owns) != 0 ? kIdleWatchingMostNs : kIdleMostNs;
    const unsigned awaiting_most_ns = idle_most_ns < kIdleAwaitingNs ? idle_most_ns : kIdleAwaitingNs;
    unsigned idle_ns = kIdleFirstNs;
    unsigned awaiting_looks = 0;
    while (!engine_assertion_stop(page)) {
        zk_watch_begin();
        const bool stopping = engine_should_stop(page);
        if (stopping && intake) {
            // Counted after the warp's last intake: once every intake warp
            // is counted, no new command can appear.
            intake = false;
            ZK_LEADER { zk_atomic_add(stopping_warp_nr, 1u); }
        }
        engine_heartbeat(page, primary, block, warp);
        int die_code = 0;
        ZK_LEADER { die_code = zk_hook_take_die_code(); }
        if (zk_broadcast(die_code) != 0) {
            ZK_LEADER { gpu_die(die_code); }
            continue;
        }
        int work = 0;
        int awaiting = 0;
        zk_io::engine_lead_warp(warp_id, [&] {
            bool waits = false;
            work = engine_io_step(page, warp_id, intake, stopping, waits) ? 1 : 0;
            awaiting = waits ? 1 : 0;
        });
        int drained = 0;
        if (stopping) {
            ZK_LEADER { drained = engine_io_drained(warp_id) ? 1 : 0; }
            if (zk_broadcast(drained) != 0) {
                break;
            }
        }
        zk_hook_count_loop();
        if (zk_broadcast(work) != 0) {
            idle_ns = kIdleFirstNs;
            awaiting_looks = 0;
            continue;
        }
        if (zk_broadcast(awaiting) != 0 && awaiting_looks < kAwaitingLooks) {
            ++awaiting_looks;
            if (idle_ns > awaiting_most_ns) idle_ns = awaiting_most_ns;
            zk_idle(idle_ns);
            idle_ns = idle_ns < awaiting_most_ns / 2 ? idle_ns * 2 : awaiting_most_ns;
            continue;
        }
        zk_idle(idle_ns);
        idle_ns = idle_ns < idle_most_ns / 2 ? idle_ns * 2 : idle_most_ns;
    }
    engine_warp_leave(page, primary, block, warp);
}

}  // namespace

// The primary kernel: P blocks of 12 warps.
ZK_KERNEL(384) gpu_nvme_main(int min_queue_length) {
    (void)min_queue_length;
    run_engine_warp(true);
}

// The secondary kernel: 3 blocks of 32 warps.
ZK_KERNEL(1024) gpu_k2(int cpu_count) {
    (void)cpu_count;
    run_engine_warp(false);
}

// ---- Registration with the host's runtime layer -------------------------------------
namespace {

const DeviceImageVariable kImageVariables[] = {
#define ZK_REGISTER_HOST_VARIABLE(name, type, count, space, bytes) \
    {DeviceSymbol::name, #name, static_cast<void*>(&name), sizeof(name)},
    ZK_HOST_VARIABLES(ZK_REGISTER_HOST_VARIABLE)
#undef ZK_REGISTER_HOST_VARIABLE
};

const DeviceImageKernel kImageKernels[] = {
#define ZK_REGISTER_KERNEL(name, bound) {DeviceKernel::name, #name, ZK_KERNEL_ENTRY(name)},
    ZK_KERNELS(ZK_REGISTER_KERNEL)
#undef ZK_REGISTER_KERNEL
};

[[maybe_unused]] const bool kRegistered =
    (register_device_image(kImageVariables, sizeof(kImageVariables) / sizeof(kImageVariables[0])),
     register_device_kernels(kImageKernels, sizeof(kImageKernels) / sizeof(kImageKernels[0])),
     true);

}  // namespace
