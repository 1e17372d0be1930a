#pragma once
// A scenario's world: the service in console mode on a simulated machine of
// its own (8 NVMe drives of 256 MiB on sparse files, one GPU, 4 processors)
// below a fresh root, listening on a port of its own; a management client
// that reaches it only through the API (its change stream included); and the
// volume's disk as an application opens it.
//
// The machine runs on the virtual clock: a thread of the fixture moves it on
// whenever every thread of the machine but the GPU's warps waits (as an idle
// machine's time moves), so the system's own timeouts (a member's reset
// answering within 3 s, a command given up after 30 s) count the machine's
// time, which a loaded host slows down along with the threads they wait for.
// The test's own waits look in real time, as guards against a hang.
//
// Every case runs in a process of its own (CTest starts one per case). The
// scenario's seed is printed when the case starts and is part of every
// failure; ZELKO_SCENARIO_SEED replays it. A guard thread ends a case, with
// its seed and the tail of the service log, as soon as the engine stops or
// the volume's I/O stalls (scenario_watch.h), instead of letting it hang to
// the test run's timeout.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "console_service_fixture.h"
#include "sim/host/nvme_controller.h"
#include "sim/host/nvme_placement.h"
#include "tests/scenarios/member_images.h"
#include "tests/scenarios/scenario_watch.h"
#include "tests/scenarios/volume_writer.h"
#include "zelkoapi_async_service.grpc.pb.h"
#include "zelkoapi_public_service.grpc.pb.h"

namespace zelko::scenarios {

inline constexpr uint32_t kScenarioDrives = 8;
inline constexpr uint64_t kScenarioDriveBytes = 256ull << 20;
// The part of each drive the service uses: keeps rebuilds short.
inline constexpr uint64_t kScenarioRestrictedBytes = 32ull << 20;

// The seed of this run: ZELKO_SCENARIO_SEED when set, else a fresh one.
uint64_t scenario_seed();

// The scenario machine's description (a YAML text the machine loader reads).
std::string scenario_machine_yaml();

// What the change stream announced, by resource type.
class ChangeWatcher {
  public:
    explicit ChangeWatcher(zkapi::ZelkoAsyncAPI::Stub& async);
    ~ChangeWatcher();
    // Announcements of `type` so far.
    uint64_t count(zkapi::ResourceType type) const;
    // Waits (with the real-time guard of eventually()) for an announcement
    // of `type` beyond `seen`; a wait that gives up says so.
    bool wait_beyond(zkapi::ResourceType type, uint64_t seen);

  private:
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReader<zkapi::ResourceChangeInfo>> stream_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, uint64_t> counts_;
};

// The volume's disk, opened per lane by its device path. Every transfer is
// counted in `progress` while under way and when it ends.
class DiskVolume : public VolumeIo {
  public:
    DiskVolume(std::string path, TransferProgress& progress)
        : path_(std::move(path)), progress_(progress) {}
    ~DiskVolume() override;
    bool write(unsigned lane, uint64_t offset, const uint8_t* data, uint32_t bytes) override;
    bool read(unsigned lane, uint64_t offset, uint8_t* data, uint32_t bytes) override;
    // Flushes the volume's write cache through lane's handle: true once every
    // write the volume reported done before is on its members.
    bool flush(unsigned lane);
    bool opened();  // lane 0's handle, for a first check
    // The first transfer that failed, with the error the disk gave (empty
    // while none did).
    std::string first_failure() const;
    // Closes every handle (before the machine goes down); the next use opens
    // `path`, the volume's disk after a restart.
    void close();
    void reopen(std::string path);

  private:
    HANDLE handle(unsigned lane);
    bool transfer(unsigned lane, bool write, uint8_t* data, uint64_t offset, uint32_t bytes);
    std::string path_;
    TransferProgress& progress_;
    mutable std::mutex failure_mutex_;
    std::string first_failure_;
    std::mutex mutex_;
    std::map<unsigned, HANDLE> handles_;
};

// What happens to a member drive at its k-th write from the moment it is armed.
enum class MemberFault {
    error,            // the write and every later one answer a write fault, do-not-retry set
    retryable_error,  // the same without do-not-retry: retried, then given up
    transient_error,  // that one write answers a data transfer error once; a retry succeeds
    stall,            // the drive stops answering
    vanish,           // the drive leaves the bus
};
const char* fault_name(MemberFault fault);

struct GroupMade {
    int32_t dg_id = -1;
    uint64_t dg_uuid = 0;
    int32_t vd_id = -1;
    uint64_t vd_uuid = 0;
    uint64_t volume_bytes = 0;
    std::string dev_path;
};

class ScenarioTest : public service_tests::ConsoleServiceTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Boots the scenario machine on this case's root (again: a restart) and
    // runs the service until it listens and is ready; `booted` runs between
    // the two, when the machine's drives are there and no service uses them
    // yet (to watch a drive from the service's first command on).
    void start_service(const std::function<void()>& booted = {});
    // Ctrl-C, then the machine goes down; the root stays.
    void stop_service();

    // Management through the API.
    std::vector<int32_t> create_drives(uint32_t count);
    // A group of `mode` on `pds`, with one volume over all of it (or of
    // `volume_bytes`, when given).
    GroupMade create_group_with_volume(zkapi::DriveGroupMode mode, const std::vector<int32_t>& pds,
                                       uint64_t volume_bytes = 0);
    // The volume's device path as the snapshot gives it, once it has one.
    std::string volume_path(uint64_t vd_uuid);
    // The group's row of the snapshot (a default one when it is not listed).
    zkapi::DriveGroup group(uint64_t dg_uuid);
    // The physical drive of that uuid as the API lists it now (empty when
    // none), and the uuid of the drive with that id (0 when none).
    zkapi::PhysicalDrive drive(uint64_t pd_uuid);
    uint64_t pd_uuid(int32_t pd_id);
    // Looks until `ready` holds, or fails after `seconds` of real time (a
    // guard against a hang, scaled as real_time_guard): a rebuild, a resync
    // after a kill or a member's return under the sanitizers and the writers
    // takes longer than the one minute other waits allow. A wait that gives
    // up says where it waited, for how long, and how far the machine's time
    // moved meanwhile.
    // The caller's file and line come from the compiler's builtins rather
    // than std::source_location, which clang 14 with this standard library
    // lacks.
    static bool within(int seconds, const std::function<bool()>& ready,
                       const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

    // Arms `fault` on the drive of physical drive `pd_uuid` at its `nth`
    // write from now. Stalls and vanishes are done by a helper thread once
    // the nth write has arrived (held there).
    void arm_member_fault(uint64_t pd_uuid, MemberFault fault, uint64_t nth);
    // How many armed faults went off; disarms them (a vanished or stalled
    // drive stays so).
    uint64_t faults_fired();

    // The drive of physical drive `pd_uuid` pulled from its slot: the host
    // loses the controller (a surprise removal under zelkonvme, which the
    // service hears of as the driver's removal event). It stays out, across
    // restarts of the machine too, until put back.
    void pull_member(uint64_t pd_uuid);
    // The same drive put back in its slot with its media (pulled first when
    // it is still in): a new controller on the same backing files arrives on
    // the system NVMe driver and its disk is announced, as the platform does
    // for a controller plugged in. The service takes it over and brings the
    // member back by itself.
    void replug_member(uint64_t pd_uuid);

    // The group's members as the media of their drives hold them, read
    // straight from the simulated drives past the service (member_images.h).
    // For a group at rest: the writers stopped and the volume flushed.
    ImageVerdict member_images(uint64_t dg_uuid);

    // The figures this case reports.
    void record_verdict(const Verdict& verdict, const VolumeWriter& writer);

    uint64_t seed_ = 0;
    std::string row_;
    std::unique_ptr<ChangeWatcher> changes_;

    // For the report.
    std::map<std::string, uint64_t> faults_injected_;
    uint64_t bytes_written_ = 0;
    uint64_t bytes_verified_ = 0;
    uint64_t blocks_lost_ = 0;
    uint64_t unexpected_io_errors_ = 0;

    // Transfers through the volume's disk, for the guard.
    TransferProgress progress_;

  private:
    struct Armed {
        std::shared_ptr<sim::host::NvmeController> drive;
        uint64_t rule = 0;
        MemberFault fault;
        std::thread helper;
        std::atomic<bool> fired{false};
        bool helper_started = false;  // a stall or vanish, done by `helper`
    };
    std::vector<std::unique_ptr<Armed>> armed_;
    // Drives pulled from their slots, by physical drive uuid (the API may
    // no longer tell a missing drive's serial): what they were and where
    // they sat (left out of the machine when it boots).
    struct Pulled {
        sim::host::NvmeControllerConfig controller;
        sim::host::NvmePlacementConfig placement;
    };
    std::map<uint64_t, Pulled> pulled_;
    std::string serial_of(uint64_t pd_uuid);
    std::atomic<bool> disarming_{false};

    void start_guard();
    void stop_guard();
    // The virtual clock on, moved on by `stepper_` as an idle machine's
    // time moves until stop_stepper (after the service is down).
    void start_stepper();
    void stop_stepper();
    std::thread stepper_;
    std::atomic<bool> stepping_{false};
    // What the guard sees each second; a reason ends the process.
    std::optional<std::string> guard_look(ScenarioWatch& watch);
    [[noreturn]] void end_early(const std::string& reason);
    void write_report(bool passed);
    // Moves the root to ZELKO_SCENARIO_KEEP_ROOT, when set.
    void keep_root();

    size_t runs_ = 0;
    std::optional<::testing::ScopedTrace> trace_;
    std::thread guard_;
    std::mutex guard_mutex_;
    std::condition_variable guard_wake_;
    bool guard_done_ = false;
    // The running machine's GPUs, while the service runs (under guard_mutex_).
    std::shared_ptr<sim::gpu::SimGpuMachine> watched_gpus_;
    uint64_t log_seen_ = 0;  // bytes of the service log the guard has looked at
};

}  // namespace zelko::scenarios
