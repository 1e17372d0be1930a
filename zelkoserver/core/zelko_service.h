#pragma once
// The storage engine of zelko_server: one object per process that owns the
// live physical drives, drive groups and virtual drives, the GPU and the DMA
// memory shared with its kernels, the GPU and worker threads, and the links
// to the configuration store, the event log, the consistency-check manager,
// the LED manager and the resource-change notifier. Every management
// operation runs as a member of this object inside `run_operation`, the frame
// that takes the core mutex and asks the readiness gate.
//
// Life cycle:
//   constructed (not ready: every gated operation answers code 14)
//     -> initialize: ready, both threads running, kernels launched when a
//        group exists; or a failure: not ready, its release steps run, a
//        reboot flag possibly set for the rest of the process
//     -> stop: threads joined, groups torn down in the kernel driver,
//        configuration saved, drives released, not ready again.
//
// Locking: `core_mutex` serialises the operations, the hot-plug handlers,
// the worker's passes, initialisation, the shutdown gate and stop; methods
// documented as "caller holds the core mutex" never take it. Lock order:
// `core_mutex`, then the GPU mutex. The GPU thread takes only the GPU mutex
// and touches the maps, the drive lists and the configuration only while a
// kicker that holds `core_mutex` waits for it. The four flags that the status
// operations and the worker read without the lock are atomics.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/support/status.h>

#include "zelkoapi_async.pb.h"
#include "zelkoapi_private.pb.h"
#include "zelkoapi_public.pb.h"

#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/gpu/gpu_condition.h"
#include "zelkoserver/gpu/gpu_device_memory.h"
#include "zelkoserver/storage/hotspare_manager.h"

namespace grpc {
class ServerContext;
}

class CCManager;
class DMASpace;
class GPUDevice;
class ResourceUpdateNotifier;
class ZelkoConfig;
class ZelkoDriveGroup;
class ZelkoEventDB;
class ZelkoHandle;
class ZelkoLedManager;
class ZelkoPhysicalDrive;
class ZelkoVirtualDrive;
struct IPCPage;

// The gate's answers, code 14 each.
inline constexpr const char* kNotActivatedText = "Service not activated";
inline constexpr const char* kMcdmRebootText =
    "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active "
    "service.";
inline constexpr const char* kHagsRebootText =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot "
    "system to active service.";

// The CUDA ordinal the engine drives: the lowest ordinal whose compute
// capability is 8.6, the only target the device image is built for; 0 when
// no device has it (the device checks then refuse it with their own lines).
int choose_gpu_ordinal();

// The server's version text, as the version operation answers it.
std::string server_version_text();

// The GPU thread's handshake objects. Held by shared ownership: a GPU thread
// parked after an assertion never leaves its cycle and is detached at
// destruction, so it keeps these (and its cycle's GPU objects) alive itself.
struct GpuThreadSync {
    std::mutex mutex;
    GpuCondition kick_cond;
    GpuCondition ack_cond;
};

class ZelkoService {
  public:
    using PdMap = std::map<std::string, std::shared_ptr<ZelkoPhysicalDrive>>;
    using DgMap = std::map<int32_t, std::shared_ptr<ZelkoDriveGroup>>;
    using VdLinks = std::map<uint32_t, ZelkoVirtualDrive*>;

    // How an operation is framed.
    enum class Frame {
        lock,       // core mutex for the whole operation
        lock_gate,  // core mutex, then the readiness gate
    };

    ZelkoService(std::shared_ptr<ZelkoHandle> kernel_handle, std::shared_ptr<ZelkoConfig> config,
                 std::shared_ptr<ResourceUpdateNotifier> notifier, int cpu_count);
    // Joins the worker. A GPU thread still running is parked after an
    // assertion (stop ends it otherwise): it is detached with one warning,
    // keeps what it waits on, and its kick condition is closed so that it
    // ends by itself without touching the engine. The release steps run last.
    ~ZelkoService();
    ZelkoService(const ZelkoService&) = delete;
    ZelkoService& operator=(const ZelkoService&) = delete;

    // The frame of every management operation: the lock, the gate when
    // asked, then `body`, whose answer is the operation's. The gate's
    // answers change nothing and log nothing.
    grpc::Status run_operation(Frame frame, const std::function<grpc::Status()>& body);
    // The readiness gate alone (OK when ready); the caller decides on the
    // lock. Tested in this order: driver-model reboot, scheduling reboot,
    // not ready.
    grpc::Status readiness_gate() const;

    // Saves the configuration with the drives' metadata copies and announces
    // PD, DG, VD and CC to the listeners. Caller holds the core mutex. A
    // failed save is logged by the store and not reported here.
    void save_and_notify();

    // Engine bring-up from the stored configuration: 0, -103 when already
    // ready, or the failing step's answer (its release steps run then).
    // Takes the core mutex.
    int initialize();
    // True when a stop or system shutdown may proceed: not ready, or no
    // volume busy and no GPU assertion. Takes the core mutex.
    bool prepare_shutdown();
    // Orderly stop: disks offline, threads ended, groups torn down in the
    // kernel driver, configuration saved, drives released. Does nothing when
    // not ready or after a GPU assertion. Takes the core mutex.
    void stop();

    // Has the GPU kernels stopped and relaunched with the committed tables
    // (or, with `shutdown`, the GPU thread ended). Caller holds the core mutex.
    void kick_gpu_thread(bool shutdown);

    // The worker's steps, in the order a pass runs them. Each is called with
    // the core mutex held and answers true when it changed something the
    // kernels must see (the pass then relaunches them).
    // Drives of a group that the kernels report failed (marked bad) or
    // missing (hot-removed).
    bool poll_gpu_pd_failures();
    // The background task's progress: the initialising or resynchronising
    // group's position, the rebuilding members' positions; finished at the end.
    bool poll_sync_progress();
    // Failed members of degraded groups swapped for hot spares, first failed
    // member in member order first.
    bool replace_failed_pds_with_hotspares();
    // The check manager's scheduling step; saved and announced when it acted.
    bool schedule_cc();
    // Every 32nd pass: the S.M.A.R.T. poll of every drive.
    bool check_smart_all();
    // Drives whose internal I/O failed are taken offline.
    bool poll_internal_io_failures();
    // After a GPU assertion, once per process: the kernels' printf output to
    // the log and the command and parity-job pools, compressed and scrambled,
    // to a report file in the log folder. Called without the core mutex.
    void generate_diag_report();
    // One pass's work under the core mutex: the steps in order, the relaunch
    // when one of them changed something, and every eighth pass the trim of
    // the event log to its newest 1000 records.
    void run_worker_pass();

    // The state under the core mutex, as code outside the service reaches
    // it: a view that holds the core mutex for its lifetime and names the
    // guarded maps, lists and sets. While one is alive, never call an
    // operation that takes the core mutex itself (it would deadlock); the
    // functions documented "caller holds the core mutex" may be called.
    class LockedState {
      public:
        PdMap& pd_map;
        DgMap& dg_map;
        std::vector<std::shared_ptr<ZelkoPhysicalDrive>>& reinit_pds;
        std::vector<std::shared_ptr<ZelkoPhysicalDrive>>& detached_pds;
        VdLinks& cached_vds_by_cache_id;
        VdLinks& cache_vds_by_vd_id;
        std::vector<int32_t>& pending_dg_destroys;
        std::set<uint32_t>& vd_clean_pending;
        std::set<uint32_t>& vd_write_back_pending;

      private:
        friend class ZelkoService;
        LockedState(ZelkoService& service, std::unique_lock<std::mutex> lock);
        std::unique_lock<std::mutex> lock_;
    };
    // Waits for the core mutex.
    LockedState lock_state();
    // The view when the core mutex is free now, else nothing.
    std::optional<LockedState> try_lock_state();

    // Members, in the order the engine's design lists them. Operations and
    // handlers read and change them under `core_mutex`. The state the mutex
    // guards is private (reached from outside through `lock_state`); the
    // access labels interleave so that the order, and with it the order of
    // construction and destruction, stays the design's.
  private:
    std::mutex core_mutex;

  public:
    std::atomic<bool> mcdm_reboot_needed{false};
    std::atomic<bool> service_ready{false};
    std::atomic<bool> hags_reboot_needed{false};
    std::unique_ptr<ShutdownCleaner> teardown_cleaner;

  private:
    PdMap pd_map;
    DgMap dg_map;

  public:
    HotspareManager hotspare_manager;
    std::shared_ptr<ZelkoLedManager> led_manager;
    std::shared_ptr<ZelkoHandle> kernel_handle;
    std::shared_ptr<ZelkoConfig> config;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    std::shared_ptr<GPUDevice> gpu_device;
    std::shared_ptr<DMASpace> dma_space;
    int gpu_ordinal = 0;
    int cpu_count;
    int min_queue_len = 65;
    GPUDeviceMemory ipc_desc{};
    IPCPage* ipc_page = nullptr;
    std::thread gpu_thread;
    bool gpu_thread_running = false;  // under the GPU mutex
    std::shared_ptr<GpuThreadSync> gpu_sync;
    std::thread worker_thread;
    std::atomic<bool> worker_running{false};
    std::atomic<uint64_t> worker_ticks{0};  // passes so far; read by tests and status
    // Set by the worker thread as it returns; its id may then be a new thread's.
    std::atomic<bool> worker_stopped{false};

  private:
    std::vector<std::shared_ptr<ZelkoPhysicalDrive>> reinit_pds;
    std::vector<std::shared_ptr<ZelkoPhysicalDrive>> detached_pds;
    VdLinks cached_vds_by_cache_id;
    VdLinks cache_vds_by_vd_id;

  public:
    std::shared_ptr<ZelkoEventDB> event_db;
    std::shared_ptr<CCManager> cc_manager;

  private:
    // Work owed to the kernel driver and to arriving disks, under
    // `core_mutex`. The volume entries are keyed by the identity word
    // (dg_id << 16 | vd_id): keyed by the volume number alone, a clean owed
    // to VD0 of one group would be spent on VD0 of another.
    std::vector<int32_t> pending_dg_destroys;
    std::set<uint32_t> vd_clean_pending;
    std::set<uint32_t> vd_write_back_pending;

  public:
    // Management operations: identity, health, diagnostics and the stored
    // subscription switch. None takes the readiness gate; all but the two
    // subscription operations run without the core mutex.
    grpc::Status Version(grpc::ServerContext* context, const zkapi::VersionRequest* request,
                         zkapi::VersionReply* reply);
    grpc::Status Ping(grpc::ServerContext* context, const zkapi::PingRequest* request,
                      zkapi::PingReply* reply);
    grpc::Status ServiceStatus(grpc::ServerContext* context,
                               const zkapi::ServiceStatusRequest* request,
                               zkapi::ServiceStatusReply* reply);
    grpc::Status ExtendedVersion(grpc::ServerContext* context,
                                 const zkapi::ExtendedVersionRequest* request,
                                 zkapi::ExtendedVersionReply* reply);
    grpc::Status Test(grpc::ServerContext* context, const zkapi::TestRequest* request,
                      zkapi::TestReply* reply);
    grpc::Status SubscriptionEnable(grpc::ServerContext* context, const zkapi::Void* request,
                                    zkapi::Void* reply);
    grpc::Status SubscriptionDisable(grpc::ServerContext* context, const zkapi::Void* request,
                                     zkapi::Void* reply);
    // Exported fabric targets are not served on this platform: these answer
    // OK with an empty reply, the remote-target ones code 12.
    grpc::Status NVMeoFTargetCreate(grpc::ServerContext* context,
                                    const zkapi::NVMeoFTargetCreateRequest* request,
                                    zkapi::NVMeoFTargetCreateReply* reply);
    grpc::Status NVMeoFTargetDelete(grpc::ServerContext* context,
                                    const zkapi::NVMeoFTargetDeleteRequest* request,
                                    zkapi::NVMeoFTargetDeleteReply* reply);
    grpc::Status NVMeoFTargetExport(grpc::ServerContext* context,
                                    const zkapi::NVMeoFTargetExportRequest* request,
                                    zkapi::NVMeoFTargetExportReply* reply);
    grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* context,
                                      const zkapi::NVMeoFTargetUnexportRequest* request,
                                      zkapi::NVMeoFTargetUnexportReply* reply);
    grpc::Status NVMeoFTargetList(grpc::ServerContext* context,
                                  const zkapi::NVMeoFTargetListRequest* request,
                                  zkapi::NVMeoFTargetListReply* reply);
    grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* context,
                                      const zkapi::NVMeoFTargetDescribeRequest* request,
                                      zkapi::NVMeoFTargetDescribeReply* reply);
    grpc::Status RemoteTargetConnect(grpc::ServerContext* context,
                                     const zkapi::RemoteTargetConnectRequest* request,
                                     zkapi::RemoteTargetConnectReply* reply);
    grpc::Status RemoteTargetDisconnect(grpc::ServerContext* context,
                                        const zkapi::RemoteTargetDisconnectRequest* request,
                                        zkapi::RemoteTargetDisconnectReply* reply);
    grpc::Status RemoteTargetList(grpc::ServerContext* context,
                                  const zkapi::RemoteTargetListRequest* request,
                                  zkapi::RemoteTargetListReply* reply);

    // Event log operations. EventList and EventDelete are gated; EventJson
    // answers whenever a catalogue can be had.
    grpc::Status EventList(grpc::ServerContext* context, const zkapi::EventListRequest* request,
                           zkapi::EventListReply* reply);
    grpc::Status EventDelete(grpc::ServerContext* context,
                             const zkapi::EventDeleteRequest* request, zkapi::Void* reply);
    grpc::Status EventJson(grpc::ServerContext* context, const zkapi::EventJsonRequest* request,
                           zkapi::EventJsonReply* reply);

    // Discovery: the host's devices that can still become physical drives.
    // Read afresh on every call under the core mutex, without the readiness
    // gate. Never listed: the disk that holds Windows, NVMe controllers that
    // are not on the system driver, PCIe subsystems with more than one
    // namespace, and NVMe drives the engine already has.
    grpc::Status NVMeDriveList(grpc::ServerContext* context,
                               const zkapi::NVMeDriveListRequest* request,
                               zkapi::NVMeDriveListReply* reply);
    grpc::Status NVMeDriveListPath(grpc::ServerContext* context,
                                   const zkapi::NVMeDriveListPathRequest* request,
                                   zkapi::NVMeDriveListPathReply* reply);
    grpc::Status SCSIDriveList(grpc::ServerContext* context,
                               const zkapi::SCSIDriveListRequest* request,
                               zkapi::SCSIDriveListReply* reply);

    // Physical-drive operations. Creation and deletion answer one row per
    // refused (deletion) or named (creation) device and OK whenever the gate
    // let them through; with `replace` the caller already holds the core
    // mutex and saves and announces the outcome itself. The queries change
    // nothing.
    grpc::Status PhysicalDriveCreate(grpc::ServerContext* context,
                                     const zkapi::PhysicalDriveCreateParameter* request,
                                     zkapi::PhysicalDriveCreateReply* reply);
    grpc::Status PhysicalDriveDelete(grpc::ServerContext* context,
                                     const zkapi::PhysicalDriveDeleteParameter* request,
                                     zkapi::PhysicalDriveDeleteReply* reply);
    grpc::Status PhysicalDriveListID(grpc::ServerContext* context,
                                     const zkapi::PhysicalDriveListIDRequest* request,
                                     zkapi::PhysicalDriveListIDReply* reply);
    grpc::Status PhysicalDriveList(grpc::ServerContext* context,
                                   const zkapi::PhysicalDriveListRequest* request,
                                   zkapi::PhysicalDriveListReply* reply);
    grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context,
                                       const zkapi::PhysicalDriveDescribeRequest* request,
                                       zkapi::PhysicalDriveDescribeReply* reply);
    // What an NVMe controller offers, as the platform's identity query fills
    // it. The platform fills nothing but the unknown queue length, so the
    // check below passes and the default time-out applies.
    struct NvmeCapInfo {
        int mdts = 0;       // largest transfer, as a power of two of the minimum page; 0 = no limit
        int lba_shift = 0;  // power of two of the logical block size
        int mpsmin = 0;     // minimum memory page size exponent
        uint32_t queue_len = 0xDEADBEEF;  // largest I/O queue length; 0xDEADBEEF = unknown
        int timeout_ms = 0;               // 0 = unknown
    };
    // Empty when the engine can drive the controller, else the reason.
    static std::string nvme_caps_error_text(const NvmeCapInfo& caps);

    // Consistency-check operations, all gated. The setters store their
    // values unchecked; a start or a stop relaunches the kernels before it
    // answers.
    grpc::Status CCDescribe(grpc::ServerContext* context, const zkapi::Void* request,
                            zkapi::CCDescribeReply* reply);
    grpc::Status CCSetExcludedDGs(grpc::ServerContext* context,
                                  const zkapi::CCSetExcludedDGsRequest* request,
                                  zkapi::Void* reply);
    grpc::Status CCSetPolicy(grpc::ServerContext* context, const zkapi::CCSetPolicyRequest* request,
                             zkapi::Void* reply);
    grpc::Status CCSetScheduleMode(grpc::ServerContext* context,
                                   const zkapi::CCSetScheduleModeRequest* request,
                                   zkapi::Void* reply);
    grpc::Status CCStartManualTask(grpc::ServerContext* context,
                                   const zkapi::CCStartManualTaskRequest* request,
                                   zkapi::Void* reply);
    grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const zkapi::Void* request,
                                   zkapi::Void* reply);

    // Drive-group operations. Creation and deletion relaunch the kernels
    // before they answer; the queries change nothing.
    grpc::Status DriveGroupCreate(grpc::ServerContext* context,
                                  const zkapi::DriveGroupCreateRequest* request,
                                  zkapi::DriveGroupCreateReply* reply);
    grpc::Status DriveGroupDelete(grpc::ServerContext* context,
                                  const zkapi::DriveGroupDeleteRequest* request,
                                  zkapi::DriveGroupDeleteReply* reply);
    grpc::Status DriveGroupListID(grpc::ServerContext* context,
                                  const zkapi::DriveGroupListIDRequest* request,
                                  zkapi::DriveGroupListIDReply* reply);
    grpc::Status DriveGroupList(grpc::ServerContext* context,
                                const zkapi::DriveGroupListRequest* request,
                                zkapi::DriveGroupListReply* reply);
    grpc::Status DriveGroupDescribe(grpc::ServerContext* context,
                                    const zkapi::DriveGroupDescribeRequest* request,
                                    zkapi::DriveGroupDescribeReply* reply);
    // Whether the drives may make a group of `mode`: the member count, each
    // member unconfigured good and no spare, no drive named twice; else false
    // with the reason written to `reason`.
    static bool validate_dg_members(int32_t mode,
                                    const std::vector<std::shared_ptr<ZelkoPhysicalDrive>>& members,
                                    std::ostringstream& reason);

    // Virtual-drive operations. A creation with `force_clean` has the new
    // disk's partition layout erased when it arrives; volumes are deleted
    // from the last one backwards.
    grpc::Status VirtualDriveCreate(grpc::ServerContext* context,
                                    const zkapi::VirtualDriveCreateRequest* request,
                                    zkapi::VirtualDriveCreateReply* reply, bool force_clean);
    grpc::Status VirtualDriveDelete(grpc::ServerContext* context,
                                    const zkapi::VirtualDriveDeleteRequest* request,
                                    zkapi::VirtualDriveDeleteReply* reply);

    // Stored configuration operations: the LED configuration (replaced,
    // read back, removed) and the self-encrypting drives' keys (stored per
    // drive and range, listed by drive, deleted). Gated. Keys are never
    // answered or logged: the listing names the drives only.
    grpc::Status ConfigEdit(grpc::ServerContext* context, const zkapi::ConfigEditRequest* request,
                            zkapi::ConfigEditReply* reply);
    grpc::Status ConfigDescribe(grpc::ServerContext* context,
                                const zkapi::ConfigDescribeRequest* request,
                                zkapi::ConfigDescribeReply* reply);
    grpc::Status ConfigDelete(grpc::ServerContext* context,
                              const zkapi::ConfigDeleteRequest* request,
                              zkapi::ConfigDeleteReply* reply);
    // The snapshot of every drive, group and volume and of the check state,
    // taken under the core mutex without the readiness gate; never fails.
    void ManagedResources(zkapi::ManagedResourcesInfo* reply);
    // Editing and replacement of drives and groups, all gated. An edit that
    // takes a member out of service or back into it, a group's flag change
    // and a replacement relaunch the kernels before they answer; the other
    // edits are saved alone. The helpers below them run under the core mutex.
    grpc::Status PhysicalDriveEdit(grpc::ServerContext* context,
                                   const zkapi::PhysicalDriveEditRequest* request,
                                   zkapi::PhysicalDriveEditReply* reply);
    grpc::Status DriveGroupEdit(grpc::ServerContext* context,
                                const zkapi::DriveGroupEditRequest* request,
                                zkapi::DriveGroupEditReply* reply);
    // A failed, offline or missing group member replaced by a new device
    // under the member's id, uuid and slot; the new drive is rebuilt. When
    // the new drive cannot be made, the old device is back in its slot and
    // the creation's failure is the answer.
    grpc::Status PhysicalDriveReplace(grpc::ServerContext* context,
                                      const zkapi::PhysicalDriveReplaceRequest* request,
                                      zkapi::PhysicalDriveReplaceReply* reply);
    // The drive's LED to its locate pattern (`on`) or back to its state, and
    // PDF_LOCATING to match; the caller updates the record.
    void show_locating(ZelkoPhysicalDrive& drive, bool on);
    grpc::Status edit_pd_marker(const std::shared_ptr<ZelkoPhysicalDrive>& drive,
                                const std::string& val);
    // A group's changed flag word recorded, saved and published by a relaunch.
    grpc::Status commit_dg_flags(ZelkoDriveGroup& group);
    // Hot-plug and driver-event handlers, called on the device-event thread.
    // Each does nothing (after its first log line) while the engine is not
    // ready; the first four take the core mutex themselves and relaunch the
    // kernels when a drive of a group came or went.
    // A disk interface arrived: finishes new volumes' disks, brings a
    // configured drive back.
    void handle_disk_added(const std::string& devpath);
    // A disk interface left: the configured drive on that path goes missing.
    void handle_disk_removed(const std::string& devpath);
    // An NVMe controller appeared on the system driver: a configured drive's
    // controller is moved back to zelkonvme, unless its last bring-up failed
    // one of the engine's checks (it would fail again and come back, forever).
    void handle_nvme_subsys_added(const std::string& nqn);
    // The kernel driver's event about a member drive: 0 added, 1 removed,
    // 2 reset, 3 error, 4 nothing.
    void handle_driver_event(int code, const std::string& nqn);
    // A drive came back / went; true when the kernels must be relaunched.
    // Caller holds the core mutex.
    bool handle_pd_added(const std::string& guid, bool from_driver_event);
    bool handle_pd_removed(const std::string& guid);
    // Virtual-drive editing and queries. The one editable attribute is the
    // stripe cache ("stripecache": another volume's disk path, or "none");
    // a refusal or a failed platform step leaves every link as it was. The
    // queries change nothing.
    grpc::Status VirtualDriveEdit(grpc::ServerContext* context,
                                  const zkapi::VirtualDriveEditRequest* request,
                                  zkapi::VirtualDriveEditReply* reply);
    grpc::Status VirtualDriveListID(grpc::ServerContext* context,
                                    const zkapi::VirtualDriveListIDRequest* request,
                                    zkapi::VirtualDriveListIDReply* reply);
    grpc::Status VirtualDriveList(grpc::ServerContext* context,
                                  const zkapi::VirtualDriveListRequest* request,
                                  zkapi::VirtualDriveListReply* reply);
    grpc::Status VirtualDriveDescribe(grpc::ServerContext* context,
                                      const zkapi::VirtualDriveDescribeRequest* request,
                                      zkapi::VirtualDriveDescribeReply* reply);

    // A copy of the stored subscription switch that ServiceStatus reads
    // without the core mutex (reading the store may create the record it
    // reads while a subscription operation writes it). Taken at construction
    // and kept by the subscription operations.
    std::atomic<bool> subscription_on{false};


  private:
    // One configured drive brought up (initialisation's parallel job): 0, or
    // 251 when no drive object could be made.
    int init_pd(zkapi::PhysicalDriveConfig record, std::mutex& insert_mutex);
    // The groups of the stored configuration rebuilt and started in the
    // kernel driver: 0, -5 for a member that is no configured drive, or the
    // start's error.
    int init_dgs();
    // Links each cached volume with its cache volume.
    void link_stripe_caches();
    void apply_led_config();

    // Whether the GPU asserted: the assertion word or the handled byte set.
    bool gpu_asserted() const;
    void start_gpu_thread();
    void gpu_thread_main(GpuThreadSync& sync, const std::shared_ptr<GPUDevice>& gpu);
    // Publishes every group to the staged table, saves the configuration
    // and commits the table; sets up the queues of each newly active group.
    void publish_and_commit(std::set<int>& changed_queues);
    // Re-initialises the drives of `reinit_pds`, one job each, and empties
    // it. True when a member of a group was lost (missing) on the way.
    bool reinitialise_queued_drives(std::set<int>& changed_queues);
    void start_worker_thread();
    void worker_thread_main();
    // A drive's record updated, the configuration saved, all four kinds of
    // change announced.
    void save_drive_change(ZelkoPhysicalDrive& drive);
};
