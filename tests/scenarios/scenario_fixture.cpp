/*
 * Runs one scenario case: boots a simulated machine with the service on it, drives it through the
 * API and the volume's disk, breaks or pulls member drives, and reports the figures. SetUp starts
 * two threads that live until TearDown: the stepper moves the virtual clock, and the guard looks
 * at GPUs, log and transfer counts once a second and may end the process. DiskVolume feeds the
 * guard through the shared TransferProgress. Drives are found by serial, which links a physical
 * drive uuid of the API to a controller in the machine's list, so faults, pulls and image checks
 * need the service to list the drive.
 */
#include "tests/scenarios/scenario_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "sim/common/clock.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/host/machine.h"
#include "sim/host/nvme_placement.h"
#include "testing/eventually.h"

// The drivers' debug output so far (sim/kernel/kernel.h; that header does not
// mix with the Win32 one this file uses).
namespace sim::kernel {
std::string dbg_text();
}

namespace zelko::scenarios {
namespace {

// How often the guard looks, and how much of the service log a case that
// ends early prints.
constexpr auto kGuardStep = std::chrono::seconds(1);
constexpr size_t kLogTailLines = 40;
constexpr size_t kLogNoticeLines = 80;

// Walks back newline by newline until it has passed one more than `lines`, because the newline
// that ends the text counts as the first. With "a\nb\nc\n" and 2 lines it finds the newlines at 5,
// 3 and 1 and returns "b\nc\n". Text whose last line is unfinished gives that piece plus `lines`
// whole lines; text with too few newlines comes back whole.
std::string log_tail(const std::string& text, size_t lines) {
    if (text.empty()) {
        return text;  // nothing logged yet (a service that never started)
    }
    size_t at = text.size();
    for (size_t seen = 0; at > 0 && seen <= lines;) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) {
            return text;
        }
        ++seen;
    }
    return text.substr(at + 1);
}

// Decimal without leading zeros, which scenario_seed reads back to the same number when the
// printed value is given for a replay.
std::string seed_text(uint64_t seed) {
    return std::to_string(seed);
}

}  // namespace

uint64_t scenario_seed() {
    if (const char* given = std::getenv("ZELKO_SCENARIO_SEED"); given != nullptr && *given != 0) {
        // Base 0 takes the base from the prefix: 0x10 is 16, 010 is octal 8 and 10 is ten. A
        // variable that is set but empty counts as unset and gets a fresh seed.
        return std::strtoull(given, nullptr, 0);
    }
    std::random_device device;
    // random_device yields 32 bits a call, so two draws fill the 64-bit seed.
    return (uint64_t{device()} << 32) | device();
}

// Slots and controllers are tied by the slot number, which is the drive index plus one. Drive 5 is
// on the far half with place 1: slot 0000:80:02.0, number 6, NUMA node 1, and its controller at
// 0000:82:00.0 with serial SIMSCN005. The serials must stay distinct, since the fixture finds
// drives by them.
std::string scenario_machine_yaml() {
    std::string slots;
    std::string controllers;
    for (uint32_t i = 0; i < kScenarioDrives; ++i) {
        // Half the drives below each processor's root ports.
        const bool far = i >= kScenarioDrives / 2;
        const uint32_t place = far ? i - kScenarioDrives / 2 : i;
        slots += fmt::format("  - {{address: '0000:{:02x}:{:02x}.0', number: {}, numa_node: {}}}\n",
                             far ? 0x80 : 0x00, 1 + place, 1 + i, far ? 1 : 0);
        controllers += fmt::format(
            "  - {{address: '0000:{:02x}:00.0', slot: {}, nqn: 'nqn.2026-01.com.zelko.sim:scn-{}',"
            " serial: SIMSCN{:03}, model: SIM NVMe SSD 256MB, namespaces: [{{size: {}MiB}}]}}\n",
            (far ? 0x81 : 0x01) + place, 1 + i, i, i, kScenarioDriveBytes >> 20);
    }
    return "slots:\n" + slots + "nvme_controllers:\n" + controllers;
}

// The names become the keys of the report's faults object, so renaming one changes the report. The
// switch has no default, which lets a compiler warn when a new enumerator is not handled; a value
// outside the enumeration gives "?".
const char* fault_name(MemberFault fault) {
    switch (fault) {
        case MemberFault::error:
            return "error";
        case MemberFault::retryable_error:
            return "retryable_error";
        case MemberFault::transient_error:
            return "transient_error";
        case MemberFault::stall:
            return "stall";
        case MemberFault::vanish:
            return "vanish";
    }
    return "?";
}

// Opens the stream first and starts the reader in the body, when the mutex, condition variable and
// counts it uses are constructed. The reader blocks in Read until a change arrives and ends when
// Read returns false, on cancellation or at the end of the stream.
ChangeWatcher::ChangeWatcher(zkapi::ZelkoAsyncAPI::Stub& async)
    : stream_(async.ListenResourceChange(&context_, zkapi::Void())) {
    reader_ = std::thread([this] {
        zkapi::ResourceChangeInfo change;
        while (stream_->Read(&change)) {
            {
                std::lock_guard lock(mutex_);
                // One message can carry several types, and each entry adds one to its own count.
                for (int type : change.types()) {
                    ++counts_[type];
                }
            }
            changed_.notify_all();
        }
    });
}

// The order matters: the cancel makes a blocked Read return false, without which the join could
// wait forever. Finish comes after the join, when no Read is under way any more; its status is
// dropped, as a cancelled call is expected here.
ChangeWatcher::~ChangeWatcher() {
    context_.TryCancel();
    reader_.join();
    stream_->Finish();
}

uint64_t ChangeWatcher::count(zkapi::ResourceType type) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(type);
    // Looks up without inserting, so a type never announced reads as 0.
    return it == counts_.end() ? 0 : it->second;
}

// Take `seen` from count() before the action that should cause the announcement. If count() gave 3
// and the announcement arrives before this wait begins, the count is already 4 and the wait
// returns at once, so nothing is missed in between.
bool ChangeWatcher::wait_beyond(zkapi::ResourceType type, uint64_t seen) {
    constexpr auto kLimit = std::chrono::seconds(60);
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, zelko::testing::real_time_guard(kLimit),
                          [&] { return counts_[type] > seen; })) {
        return true;
    }
    std::printf("no announcement of %s beyond the %llu seen came in %lld s of real time\n",
                zkapi::ResourceType_Name(type).c_str(), static_cast<unsigned long long>(seen),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           zelko::testing::real_time_guard(kLimit))
                                           .count()));
    std::fflush(stdout);
    return false;
}

DiskVolume::~DiskVolume() {
    close();
}

// handle() gives out raw handles that are used after its lock is released, so no lane may have a
// transfer or flush under way when this runs. A second call finds the map empty and does nothing,
// which lets the destructor follow an explicit close.
void DiskVolume::close() {
    std::lock_guard lock(mutex_);
    for (const auto& [lane, handle] : handles_) {
        CloseHandle(handle);
    }
    handles_.clear();
}

void DiskVolume::reopen(std::string path) {
    // close() takes mutex_ itself and the mutex is not recursive, so the lock for the new path
    // comes only after it returns.
    close();
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

// Opens the lane's handle at its first use and keeps it for later ones. Each lane has a handle of
// its own because I/O on one synchronous handle is done one request after another, which would
// keep the lanes from overlapping.
HANDLE DiskVolume::handle(unsigned lane) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(lane);
    if (it == handles_.end()) {
        HANDLE opened =
            CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            // A failed open is not stored, so the lane's next use tries again, for instance once
            // the disk has appeared.
            return opened;
        }
        it = handles_.emplace(lane, opened).first;
    }
    return it->second;
}

std::string DiskVolume::first_failure() const {
    std::lock_guard lock(failure_mutex_);
    return first_failure_;
}

bool DiskVolume::opened() {
    return handle(0) != INVALID_HANDLE_VALUE;
}

// The path of both reads and writes. `ended` goes up before `in_flight` comes down, so a finishing
// transfer is for a moment counted in both and never in neither.
bool DiskVolume::transfer(unsigned lane, bool write, uint8_t* data, uint64_t offset,
                          uint32_t bytes) {
    ++progress_.in_flight;
    const bool ok = service_tests::positioned_transfer(handle(lane), write, data, offset, bytes);
    if (!ok) {
        // Read before taking the lock and formatting, since either may make calls that overwrite
        // the thread's last error.
        const DWORD error = GetLastError();
        std::lock_guard lock(failure_mutex_);
        if (first_failure_.empty()) {
            first_failure_ = fmt::format("{} of {} bytes at offset {:#x}: error {}",
                                         write ? "a write" : "a read", bytes, offset, error);
        }
    }
    ++progress_.ended;
    --progress_.in_flight;
    return ok;
}

bool DiskVolume::write(unsigned lane, uint64_t offset, const uint8_t* data, uint32_t bytes) {
    // The cast only lets writes share transfer(), whose buffer is writable for the sake of reads.
    return transfer(lane, true, const_cast<uint8_t*>(data), offset, bytes);
}

bool DiskVolume::read(unsigned lane, uint64_t offset, uint8_t* data, uint32_t bytes) {
    return transfer(lane, false, data, offset, bytes);
}

// Counted in progress_ like a transfer, so the guard also sees a flush that hangs. Its error goes
// into the same first_failure_, which keeps whichever failure came first.
bool DiskVolume::flush(unsigned lane) {
    ++progress_.in_flight;
    const bool ok = FlushFileBuffers(handle(lane)) != FALSE;
    if (!ok) {
        const DWORD error = GetLastError();
        std::lock_guard lock(failure_mutex_);
        if (first_failure_.empty()) {
            first_failure_ = fmt::format("a flush: error {}", error);
        }
    }
    ++progress_.ended;
    --progress_.in_flight;
    return ok;
}

// The seed is printed and flushed before anything can hang, so it is known even if the process is
// ended early. The trace sits in an optional member because it must outlive this function to
// appear in the failures of the test body. The stepper comes before the guard, so the guard's
// first reading of the machine's time is already on the virtual clock.
void ScenarioTest::SetUp() {
    ConsoleServiceTest::SetUp();
    seed_ = scenario_seed();
    row_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::printf("scenario %s seed %s (replay: ZELKO_SCENARIO_SEED=%s)\n", row_.c_str(),
                seed_text(seed_).c_str(), seed_text(seed_).c_str());
    std::fflush(stdout);
    trace_.emplace(__FILE__, __LINE__, "scenario seed " + seed_text(seed_));
    start_stepper();
    start_guard();
}

void ScenarioTest::TearDown() {
    if (HasFailure()) {
        // What the service said about it: its errors and warnings, then how
        // its log ends.
        const std::string text = log_text();
        std::string said;
        size_t kept = 0;
        // Collects from the start of the log, so when there are more than kLogNoticeLines notices
        // the earliest are kept; the tail printed after them shows how it ended. The min() turns a
        // last line without a newline into one that ends with the text.
        for (size_t at = 0; at < text.size() && kept < kLogNoticeLines;) {
            const size_t end = std::min(text.find('\n', at), text.size());
            const std::string_view line(text.data() + at, end - at);
            if (line.find("] [error] ") != std::string_view::npos ||
                line.find("] [warning] ") != std::string_view::npos) {
                said.append(line).append("\n");
                ++kept;
            }
            at = end + 1;
        }
        std::printf(
            "scenario %s seed %s: the service's errors and warnings:\n%s"
            "the service log's last lines:\n%s\nthe drivers' last debug lines:\n%s\n",
            row_.c_str(), seed_text(seed_).c_str(), said.c_str(),
            log_tail(text, kLogTailLines).c_str(),
            log_tail(sim::kernel::dbg_text(), kLogTailLines).c_str());
        std::fflush(stdout);
    }
    // Joins the helper threads while the machine still exists and adds the faults not yet counted
    // to the report's figures; the returned count is not needed here.
    faults_fired();
    // The service goes down while the stepper still moves time, because timeouts on the way down
    // count the machine's time, and while the guard still looks, so that a hang in the shutdown
    // ends the case too.
    if (console_running()) {
        stop_service();
    }
    stop_guard();
    stop_stepper();
    // Written after the guard has been joined, so the guard cannot be writing its own report of
    // the same case at the same time.
    write_report(!HasFailure());
    trace_.reset();
    ConsoleServiceTest::TearDown();
    // Asked again because the base class's TearDown may itself have added a failure.
    if (HasFailure()) {
        keep_root();
    }
}

void ScenarioTest::keep_root() {
    // The stress run keeps a failing case's root (drives, configuration,
    // logs) for a look afterwards.
    const char* keep = std::getenv("ZELKO_SCENARIO_KEEP_ROOT");
    if (keep != nullptr && *keep != 0) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(keep).parent_path(), error);
        // The same error object serves both calls: if the parent could not be created, the rename
        // fails too and its error is the one printed. A failed move is only reported and does not
        // change the case's result.
        std::filesystem::rename(root_.path(), keep, error);
        if (error) {
            std::fprintf(stderr, "scenario %s: the root stays unkept: %s\n", row_.c_str(),
                         error.message().c_str());
        }
    }
}

// Appends one JSON object on a line of its own, so cases in separate processes add to the same
// file. A stall and two vanishes give "faults":{"stall":1,"vanish":2},"faults_injected":3. Faults
// still armed are not in it until faults_fired() has counted them.
void ScenarioTest::write_report(bool passed) {
    uint64_t faults = 0;
    std::string kinds;
    for (const auto& [kind, count] : faults_injected_) {
        faults += count;
        kinds += fmt::format("{}\"{}\":{}", kinds.empty() ? "" : ",", kind, count);
    }
    std::ofstream report(ZELKO_SCENARIO_REPORT, std::ios::app);
    report << fmt::format(
        "{{\"row\":\"{}\",\"seed\":{},\"passed\":{},\"faults\":{{{}}},\"faults_injected\":{},"
        "\"bytes_written\":{},\"bytes_verified\":{},\"blocks_lost\":{},"
        "\"unexpected_io_errors\":{}}}\n",
        row_, seed_, passed ? "true" : "false", kinds, faults, bytes_written_, bytes_verified_,
        blocks_lost_, unexpected_io_errors_);
}

void ScenarioTest::start_stepper() {
    sim::Clock::use_virtual(true);
    // Must be set before the thread starts, or its loop could end at once.
    stepping_ = true;
    // The warps poll without end and hold time still, so the machine is
    // never idle by itself: time moves to the next deadline (20 ms at most)
    // once every other thread of the machine waits, and only then: a
    // timeout never fires while a drive, a driver's or the service's thread
    // that would answer it still has work left, however long the host makes
    // it wait for a processor.
    stepper_ = std::thread([this] {
        while (stepping_) {
            sim::Clock::step_when_idle_but_devices(std::chrono::milliseconds(20),
                                                   std::chrono::milliseconds(1));
        }
    });
}

// The flag is read between steps, so the join waits for the step under way. Real time returns only
// after the join, so that no step is made on a clock that is no longer virtual.
void ScenarioTest::stop_stepper() {
    stepping_ = false;
    stepper_.join();
    sim::Clock::use_virtual(false);
}

void ScenarioTest::start_guard() {
    guard_ = std::thread([this] {
        ScenarioWatch watch(std::chrono::steady_clock::now(), sim::Clock::now());
        std::unique_lock lock(guard_mutex_);
        // The wait gives up guard_mutex_ while it sleeps and holds it again during each look. It
        // returns false after each quiet second, which leads to a look, and true once guard_done_
        // is set, which ends the thread.
        while (!guard_wake_.wait_for(lock, kGuardStep, [&] { return guard_done_; })) {
            if (const auto reason = guard_look(watch)) {
                end_early(*reason);
            }
        }
    });
}

// Runs with guard_mutex_ held, which protects watched_gpus_. Only gathers the readings; the watch
// compares them with earlier looks and decides whether there is a reason to end the case. While no
// service runs the GPU pointer is null and the count of bad addresses is 0.
std::optional<std::string> ScenarioTest::guard_look(ScenarioWatch& watch) {
    const uint64_t bad_addresses = watched_gpus_ ? watched_gpus_->bad_addresses() : 0;
    // Whole lines of the log written since the last look.
    std::string fresh;
    const std::string text = log_text();
    if (text.size() > log_seen_) {
        // Stops at the last newline so the watch never gets half a line. With 100 bytes seen, 150
        // in the log and the last newline at 139, bytes 100 to 139 are handed on, log_seen_
        // becomes 140 and the remaining 10 bytes wait for a later look.
        const size_t end = text.rfind('\n');
        if (end != std::string::npos && end + 1 > log_seen_) {
            fresh = text.substr(log_seen_, end + 1 - log_seen_);
            log_seen_ = end + 1;
        }
    } else if (text.size() < log_seen_) {
        log_seen_ = 0;  // a new log (a restart rolled it over)
    }
    return watch.check(std::chrono::steady_clock::now(), sim::Clock::now(), bad_addresses, fresh,
                       progress_.in_flight.load(), progress_.ended.load());
}

// Runs on the guard's thread while the test's thread may still be blocked, so it joins nothing and
// tears nothing down. _Exit runs no destructors and flushes no streams: whatever should survive
// must be written out before it, as the flushes and the report's closed file are.
void ScenarioTest::end_early(const std::string& reason) {
    std::fflush(stdout);  // the case's own lines first (the process ends without flushing)
    std::fprintf(stderr,
                 "scenario %s seed %s ended early: %s\n"
                 "(replay: ZELKO_SCENARIO_SEED=%s)\nthe service log's last lines:\n%s\n"
                 "the drivers' last debug lines:\n%s\n"
                 "who holds the machine's time:\n%s",
                 row_.c_str(), seed_text(seed_).c_str(), reason.c_str(), seed_text(seed_).c_str(),
                 log_tail(log_text(), kLogTailLines).c_str(),
                 log_tail(sim::kernel::dbg_text(), kLogTailLines).c_str(),
                 sim::Clock::describe().c_str());
    std::fflush(stderr);
    write_report(false);
    keep_root();
    // The test's own thread may be blocked in the service for good: the
    // process ends here, failed.
    std::_Exit(1);
}

void ScenarioTest::stop_guard() {
    {
        // Set under the mutex so the change cannot fall between the guard's check of the flag and
        // its sleep. The notify then spares the join the rest of the second.
        std::lock_guard lock(guard_mutex_);
        guard_done_ = true;
    }
    guard_wake_.notify_all();
    guard_.join();
}

// The description is built anew on each call, so a restart has the same slots and serials as the
// first boot, less the pulled drives, whose slots stay but are empty. The change stream opens only
// once the service is ready to answer, and the guard gets the GPUs last, so it does not watch them
// during startup.
void ScenarioTest::start_service(const std::function<void()>& booted) {
    boot([this](sim::host::MachineDescription& description) {
        description =
            sim::host::parse_machine_description(scenario_machine_yaml(), "scenario machine");
        // Pulled drives stay out of their slots.
        std::erase_if(description.nvme_controllers, [&](const auto& drive) {
            return std::any_of(pulled_.begin(), pulled_.end(), [&](const auto& pulled) {
                return pulled.second.controller.serial == drive.controller.serial;
            });
        });
        description.virtport.reset();  // the boot started the adapter
    });
    if (booted) {
        booted();
    }
    ASSERT_NO_FATAL_FAILURE(run_console(++runs_));
    ASSERT_TRUE(service_ready()) << log_text();
    changes_ = std::make_unique<ChangeWatcher>(*async_);
    std::lock_guard lock(guard_mutex_);
    watched_gpus_ = machine_->gpus;
}

void ScenarioTest::stop_service() {
    {
        // The guard lets go of the GPUs before the machine goes down. Taking the mutex also waits
        // for a look in progress to finish with them.
        std::lock_guard lock(guard_mutex_);
        watched_gpus_.reset();
    }
    // The change stream ends first: the service gives a call still open when
    // it stops a grace of seconds to end by itself, and this one never would.
    changes_.reset();
    interrupt();
    api_.reset();
    async_.reset();
    channel_.reset();
    shut_machine_down();
}

// Expectations here do not end the function, because gtest's fatal assertions need a void return;
// the loop is therefore also bounded by the drives found. The ids come in the reply's order, and a
// row with an error still adds its id.
std::vector<int32_t> ScenarioTest::create_drives(uint32_t count) {
    std::vector<std::string> devices;
    {
        grpc::ClientContext context;
        zkapi::NVMeDriveListReply reply;
        EXPECT_TRUE(api_->NVMeDriveList(&context, zkapi::NVMeDriveListRequest(), &reply).ok());
        for (const auto& row : reply.nvme_drives()) {
            devices.push_back(row.nqn());
        }
    }
    // Sorting makes the choice independent of the order in which the API lists the drives, so a
    // replay takes the same ones.
    std::sort(devices.begin(), devices.end());
    EXPECT_GE(devices.size(), count);
    grpc::ClientContext context;
    zkapi::PhysicalDriveCreateRequest request;
    for (uint32_t i = 0; i < count && i < devices.size(); ++i) {
        request.add_nvme_devs(devices[i]);
    }
    request.set_restricted_size(kScenarioRestrictedBytes);
    zkapi::PhysicalDriveCreateReply reply;
    const grpc::Status status = api_->PhysicalDriveCreate(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<int32_t> ids;
    for (const auto& row : reply.pds()) {
        EXPECT_EQ(row.code(), 0) << row.error_message() << log_text();
        ids.push_back(row.pd_id());
    }
    return ids;
}

// Each call gets a ClientContext in a block of its own, since gRPC allows one context per call. A
// failed step is recorded but the later ones still run, so callers should check for failures
// before using the result.
GroupMade ScenarioTest::create_group_with_volume(zkapi::DriveGroupMode mode,
                                                 const std::vector<int32_t>& pds,
                                                 uint64_t volume_bytes) {
    GroupMade made;
    {
        grpc::ClientContext context;
        zkapi::DriveGroupCreateRequest request;
        request.set_mode(mode);
        for (int32_t id : pds) {
            request.add_pd_ids(static_cast<uint32_t>(id));
        }
        zkapi::DriveGroupCreateReply reply;
        const grpc::Status status = api_->DriveGroupCreate(&context, request, &reply);
        EXPECT_TRUE(status.ok()) << status.error_message() << log_text();
        made.dg_id = reply.dg_id();
        made.dg_uuid = reply.dg_uuid();
    }
    {
        grpc::ClientContext context;
        zkapi::VirtualDriveCreateRequest request;
        request.set_dg_id(made.dg_id);
        request.set_all_size(volume_bytes == 0);
        request.set_size(volume_bytes);
        zkapi::VirtualDriveCreateReply reply;
        const grpc::Status status = api_->VirtualDriveCreate(&context, request, &reply);
        EXPECT_TRUE(status.ok()) << status.error_message() << log_text();
        made.vd_id = reply.vd_id();
        made.vd_uuid = reply.vd_uuid();
    }
    made.dev_path = volume_path(made.vd_uuid);
    // The size is read back because a request for the whole group carries 0 bytes and says nothing
    // about the result. It stays 0 when the snapshot does not list the volume.
    const zkapi::ManagedResourcesInfo now = snapshot();
    for (const auto& vd : now.vds()) {
        if (vd.uuid() == made.vd_uuid) {
            made.volume_bytes = vd.block_num() * kScenarioBlock;  // 4 KiB blocks
        }
    }
    return made;
}

zkapi::DriveGroup ScenarioTest::group(uint64_t dg_uuid) {
    const zkapi::ManagedResourcesInfo now = snapshot();
    for (const auto& dg : now.dgs()) {
        if (dg.uuid() == dg_uuid) {
            return dg;
        }
    }
    return {};
}

zkapi::PhysicalDrive ScenarioTest::drive(uint64_t pd_uuid) {
    const zkapi::ManagedResourcesInfo now = snapshot();
    for (const auto& pd : now.pds()) {
        if (pd.uuid() == pd_uuid) {
            return pd;
        }
    }
    return {};
}

// create_drives returns ids while the fault, pull and replug methods take uuids; this turns one
// into the other.
uint64_t ScenarioTest::pd_uuid(int32_t pd_id) {
    const zkapi::ManagedResourcesInfo now = snapshot();
    for (const auto& pd : now.pds()) {
        if (pd.pd_id() == pd_id) {
            return pd.uuid();
        }
    }
    return 0;
}

// Gives false instead of recording a failure, so the caller must assert on it. Both clocks are
// read at the start because the pair tells hangs apart: much real time with little machine time
// means the machine's clock was held up, while much of both means the condition did not come
// about.
bool ScenarioTest::within(int seconds, const std::function<bool()>& ready,
                          const char* file, unsigned line) {
    const auto machine_start = sim::Clock::now();
    const auto start = std::chrono::steady_clock::now();
    if (zelko::testing::eventually(ready, std::chrono::seconds(seconds))) {
        return true;
    }
    std::printf("%s:%u: gave up waiting after %lld s of real time (%lld s of the machine's time)\n",
                file, line,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           sim::Clock::now() - machine_start)
                                           .count()));
    std::fflush(stdout);
    return false;
}

std::string ScenarioTest::volume_path(uint64_t vd_uuid) {
    std::string path;
    EXPECT_TRUE(zelko::testing::eventually([&] {
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& vd : now.vds()) {
            // A row may be listed before it has a disk, so a path without this prefix counts as
            // not ready. On giving up, a failure is recorded and the returned path is empty.
            if (vd.uuid() == vd_uuid && vd.dev_path().starts_with("\\\\.\\PHYSICALDRIVE")) {
                path = vd.dev_path();
                return true;
            }
        }
        return false;
    })) << "the volume "
        << vd_uuid << " has no disk";
    return path;
}

// With nth 5, a transient error hits write 5 alone, and an error hits write 5 and each one after
// it. For a stall or vanish the rule holds the write, and the helper acts on the drive once it
// sees one held. The rule is added before the helper starts, so there is something to wait for.
void ScenarioTest::arm_member_fault(uint64_t pd_uuid, MemberFault fault, uint64_t nth) {
    std::string serial;
    const zkapi::ManagedResourcesInfo now = snapshot();
    for (const auto& pd : now.pds()) {
        if (pd.uuid() == pd_uuid) {
            serial = pd.serial();
        }
    }
    auto armed = std::make_unique<Armed>();
    for (const auto& placement : machine_->nvme_controllers) {
        if (placement->controller() && placement->controller()->config().serial == serial) {
            armed->drive = placement->controller();
        }
    }
    ASSERT_TRUE(armed->drive) << "no drive with serial '" << serial << "' for " << pd_uuid;
    armed->fault = fault;
    sim::host::NvmeFault rule;
    rule.match.queue = sim::host::NvmeQueue::Io;
    rule.match.opcode = sim::host::kNvmeIoWrite;
    rule.match.nth = nth;
    rule.match.count = 0;  // that write and every later one
    if (fault == MemberFault::transient_error) {
        rule.status = sim::host::NvmeStatus::DataTransferError;
        rule.match.count = 1;
    } else if (fault == MemberFault::error || fault == MemberFault::retryable_error) {
        rule.status = sim::host::NvmeStatus::WriteFault;
        rule.do_not_retry = fault == MemberFault::error;
    } else {
        rule.hold = true;
    }
    armed->rule = armed->drive->add_fault(rule);
    if (rule.hold) {
        armed->helper_started = true;
        // The helper keeps this plain pointer. It stays valid when the unique_ptr moves into
        // armed_ and when that vector grows, since the Armed object itself does not move;
        // faults_fired() joins the helper before destroying it.
        Armed* at = armed.get();
        at->helper = std::thread([this, at] {
            // Looks in one-second steps so that the case can disarm it.
            while (!disarming_) {
                if (at->drive->wait_held(1, std::chrono::seconds(1))) {
                    at->fired = true;
                    if (at->fault == MemberFault::vanish) {
                        at->drive->vanish();
                    } else {
                        // The held write and every later command wait unanswered.
                        at->drive->stall();
                    }
                    return;
                }
            }
        });
    }
    armed_.push_back(std::move(armed));
}

// Stalls and vanishes are judged by what their helper recorded, the others by the drive's match
// count, which must be read before the rule is removed. Clearing armed_ keeps a later call, such
// as TearDown's, from counting a fault twice, while faults_injected_ adds up over the whole case.
uint64_t ScenarioTest::faults_fired() {
    // Tells helpers whose write never came to stop after their current wait. It goes back to false
    // only after they are all joined, so that faults armed later get helpers that wait.
    disarming_ = true;
    uint64_t fired = 0;
    for (auto& armed : armed_) {
        if (armed->helper.joinable()) {
            armed->helper.join();
        } else {
            armed->fired = armed->drive->fault_matches(armed->rule) >= 1;
        }
        if (armed->fired) {
            ++fired;
            ++faults_injected_[fault_name(armed->fault)];
        }
        if (!armed->helper_started) {
            armed->drive->remove_fault(armed->rule);
        }
    }
    armed_.clear();
    disarming_ = false;
    return fired;
}

// An empty result means the API lists no such drive; callers must check for it before matching
// serials.
std::string ScenarioTest::serial_of(uint64_t pd_uuid) {
    const zkapi::ManagedResourcesInfo now = snapshot();
    for (const auto& pd : now.pds()) {
        if (pd.uuid() == pd_uuid) {
            return pd.serial();
        }
    }
    return {};
}

void ScenarioTest::pull_member(uint64_t pd_uuid) {
    ASSERT_FALSE(pulled_.contains(pd_uuid)) << "drive " << pd_uuid << " is out already";
    const std::string serial = serial_of(pd_uuid);
    ASSERT_FALSE(serial.empty()) << "no drive " << pd_uuid;
    for (const auto& placement : machine_->nvme_controllers) {
        if (placement->controller()->config().serial == serial) {
            // Saved before the removal, as replug_member builds the new controller from these and
            // start_service leaves out the drives recorded here.
            pulled_[pd_uuid] = {placement->controller()->config(), placement->config()};
            placement->remove();
            return;
        }
    }
    FAIL() << "no drive with serial '" << serial << "' in the machine";
}

void ScenarioTest::replug_member(uint64_t pd_uuid) {
    if (!pulled_.contains(pd_uuid)) {
        ASSERT_NO_FATAL_FAILURE(pull_member(pd_uuid));
    }
    // A copy, because the entry is erased on the next line and `serial` refers into it. With the
    // entry gone, later boots include the drive again.
    const Pulled pulled = pulled_.at(pd_uuid);
    pulled_.erase(pd_uuid);
    const std::string& serial = pulled.controller.serial;
    // A new controller object: a vanished one never answers again. It opens
    // the same backing files, so it holds what the drive held.
    sim::host::NvmePlacementConfig where = pulled.placement;
    where.driver = sim::host::NvmeDriver::system;
    auto placement = std::make_shared<sim::host::NvmePlacement>(
        std::make_shared<sim::host::NvmeController>(pulled.controller), where);
    auto& placements = machine_->nvme_controllers;
    // After a restart without the drive there is no entry to replace, so the new one is appended.
    // Otherwise the old entry must go, or searches by serial could still find the removed
    // controller.
    const auto old = std::find_if(placements.begin(), placements.end(), [&](const auto& p) {
        return p->controller()->config().serial == serial;
    });
    if (old != placements.end()) {
        *old = placement;
    } else {
        placements.push_back(placement);
    }
    placement->install();
}

// Returns an empty verdict along with a recorded failure when the group's mode has no layout here
// or a member's drive is not found. It does not check the remaining members alone, because a
// drive's position in the list is its member number and a gap would shift the ones after it.
ImageVerdict ScenarioTest::member_images(uint64_t dg_uuid) {
    const zkapi::DriveGroup dg = group(dg_uuid);
    std::optional<MemberLayout> layout;
    switch (dg.mode()) {
        case zkapi::DGM_RAID1:
            layout = MemberLayout::mirror;
            break;
        case zkapi::DGM_RAID10:
            layout = MemberLayout::mirror_pairs;
            break;
        case zkapi::DGM_RAID5:
            layout = MemberLayout::parity;
            break;
        case zkapi::DGM_RAID6:
            layout = MemberLayout::double_parity;
            break;
        default:
            break;
    }
    ImageVerdict none;
    if (!layout) {
        ADD_FAILURE() << "group " << dg_uuid << " of mode " << zkapi::DriveGroupMode_Name(dg.mode())
                      << " has no redundancy to check";
        return none;
    }
    // Each member's drive, in the group's slot order.
    std::vector<std::shared_ptr<sim::host::NvmeController>> drives;
    for (const uint64_t pd_uuid : dg.pd_uuids()) {
        const std::string serial = serial_of(pd_uuid);
        std::shared_ptr<sim::host::NvmeController> drive;
        for (const auto& placement : machine_->nvme_controllers) {
            if (placement->controller() && !serial.empty() &&
                placement->controller()->config().serial == serial) {
                drive = placement->controller();
            }
        }
        if (!drive) {
            ADD_FAILURE() << "no drive for member " << pd_uuid << " (serial '" << serial << "')";
            return none;
        }
        drives.push_back(std::move(drive));
    }
    return check_member_images(*layout, static_cast<uint32_t>(drives.size()), dg.block_num(),
                               [&](uint32_t member, uint64_t first, uint32_t count, uint8_t* data) {
                                   const auto& drive = drives[member];
                                   // The check counts in volume blocks and the drive in its own.
                                   // On a drive with 512-byte blocks a 4 KiB block is 8 of them,
                                   // so 2 blocks from block 10 become 16 from 80.
                                   const uint32_t per_block = kScenarioBlock / drive->block_size(1);
                                   return drive->read(1, first * per_block, count * per_block,
                                                      data) == sim::host::NvmeStatus::Success;
                               });
}

// Verified bytes, lost blocks and read errors add up over the verdicts of a case: 100 and then 50
// bytes verified report 150. The bytes written are replaced instead, so the report shows the
// figure of the writer passed last.
void ScenarioTest::record_verdict(const Verdict& verdict, const VolumeWriter& writer) {
    bytes_written_ = writer.bytes_written();
    bytes_verified_ += verdict.bytes_verified;
    blocks_lost_ += verdict.blocks_lost;
    unexpected_io_errors_ += verdict.read_errors;
}

}  // namespace zelko::scenarios
