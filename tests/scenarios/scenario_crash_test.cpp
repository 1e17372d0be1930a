// Crashes and power cuts. The service is killed (SIGKILL) at a chosen point
// in a child process: this case run again by its own program on the case's
// root, with what it is to do in its environment. The host files are in
// power-cut mode there, so the kill also loses what a disk's cache would
// lose (sim/win32/power_cut.h); the drives keep what they completed. The
// case itself then boots the service again on that root and checks what it
// finds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/common/root.h"
#include "sim/win32/power_cut.h"
#include "testing/eventually.h"
#include "tests/scenarios/scenario_fixture.h"
#include "zelkoapi_private.pb.h"

extern char** environ;

namespace zelko::scenarios {
namespace {

// What a child is given: the root it runs on and what it is to do.
constexpr const char* kChildRoot = "ZELKO_SCENARIO_CHILD_ROOT";
constexpr const char* kChildTask = "ZELKO_SCENARIO_CHILD_TASK";
// How a child ends when its kill never came.
constexpr int kChildNotKilled = 3;
// A real-time guard on a child; it fails the case instead of hanging it.
constexpr std::chrono::minutes kChildLimit{4};

std::string first_fault(const Verdict& verdict) {
    return verdict.faults.empty() ? std::string() : verdict.faults.front();
}

std::string status_text(int status) {
    if (WIFSIGNALED(status)) {
        return fmt::format("killed by signal {}", WTERMSIG(status));
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == kChildNotKilled
                   ? std::string("ended without reaching its kill")
                   : fmt::format("exited with {}", WEXITSTATUS(status));
    }
    return fmt::format("ended with status {:#x}", status);
}

// The steps of a configuration save, each by the call that a kill is armed
// on (the file's own count of it); none: the first member's metadata write.
struct SaveStep {
    const char* row;
    const char* name;
    const char* entry;
};
// The test run kills at the flush, the replace and the member's metadata
// write (the steps a save that skips its flush or writes in place gets
// wrong); the other steps are rows of the whole table ("Full/").
constexpr SaveStep kSaveSteps[] = {
    {"FlushOfTheTemporary", "the flush of the temporary file", "FlushFileBuffers:zelko.conf.tmp"},
    {"Replace", "the replace of the file by the temporary one", "MoveFileEx:zelko.conf.tmp"},
    {"MemberMetadataWrite", "the first member's metadata write", nullptr},
};
constexpr SaveStep kOtherSaveSteps[] = {
    {"DeleteOfALeftTemporary", "the delete of a temporary file left behind",
     "DeleteFile:zelko.conf.tmp"},
    {"CreateOfTheTemporary", "the create of the temporary file", "CreateFile:zelko.conf.tmp"},
    {"WriteOfTheTemporary", "the write of the temporary file", "WriteFile:zelko.conf.tmp"},
    {"WriteThroughOfTheReplace", "the write-through of the replace",
     "MoveFileEx.WriteThrough:zelko.conf.tmp"},
};

std::ostream& operator<<(std::ostream& out, const SaveStep& step) {
    return out << step.row;
}

// The volume the operation under test makes, next to the data volume.
constexpr uint64_t kDataVolumeBytes = 4ull << 20;
constexpr uint64_t kOperationVolumeBytes = 1ull << 20;

class ScenarioCrash : public ScenarioTest {
  protected:
    // What a child was given to do, when this process is one.
    static std::optional<std::string> child_task() {
        const char* root = std::getenv(kChildRoot);
        const char* task = std::getenv(kChildTask);
        if (root == nullptr || task == nullptr) {
            return std::nullopt;
        }
        return task;
    }

    // Moves this child onto the case's root, in power-cut mode, and boots.
    void child_boot() {
        // The child's own root gives way to the case's: its folder below
        // leads there, so that the fixture reads the case's service log.
        const std::filesystem::path root = std::getenv(kChildRoot);
        std::filesystem::remove_all(root_.path() / "c");
        std::filesystem::create_directory_symlink(root / "c", root_.path() / "c");
        sim::set_root_dir(root);
        sim::win32::enable_power_cut();
        ASSERT_NO_FATAL_FAILURE(start_service());
    }

    // Ends a child whose kill did not come.
    [[noreturn]] static void child_not_killed(const std::string& why) {
        std::printf("child: %s\n", why.c_str());
        std::fflush(stdout);
        std::_Exit(kChildNotKilled);
    }

    // Runs this case again as a child on this case's root with `task`, and
    // waits for it to end. Answers its wait status; `output` gets its output
    // and its part of the service log, which is taken out of the case's own
    // log again (the case counts its own runs' lines there).
    int run_child(const std::string& task, std::string& output) {
        const std::filesystem::path log =
            service_tests::logs_folder(root_.path()) / "zelko_server.log";
        std::error_code error;
        const uintmax_t log_before = std::filesystem::file_size(log, error);
        const std::filesystem::path out = root_.path() / "child.out";

        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string filter =
            fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> env_text;
        for (char** at = environ; *at != nullptr; ++at) {
            env_text.emplace_back(*at);
        }
        env_text.push_back(fmt::format("{}={}", kChildRoot, root_.path().string()));
        env_text.push_back(fmt::format("{}={}", kChildTask, task));
        env_text.push_back(fmt::format("ZELKO_SCENARIO_SEED={}", seed_));
        std::vector<char*> envp;
        for (auto& entry : env_text) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char* argv[] = {self.data(), filter.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            output = fmt::format("the child could not start: {}", spawned);
            return -1;
        }
        // Waits for its end with a guard in real time, without polling.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        bool ended = true;
        if (pidfd >= 0) {
            pollfd wait{pidfd, POLLIN, 0};
            const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                zelko::testing::real_time_guard(kChildLimit));
            ended = ::poll(&wait, 1, static_cast<int>(limit.count())) == 1;
            ::close(pidfd);
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        output = service_tests::read_text(out);
        const std::string text = log_text();
        if (text.size() > log_before) {
            output += "\nthe child's service log:\n" + text.substr(log_before);
            std::filesystem::resize_file(log, log_before, error);
        }
        if (!ended) {
            // Killed by the guard, not at its planned point.
            output = "the child did not end within its limit\n" + output;
            status = W_EXITCODE(kChildNotKilled, 0);
        }
        return status;
    }

    // The group optimal with every member online, within `seconds`.
    bool settled(uint64_t dg_uuid, int seconds) {
        return within(seconds, [&] {
            const zkapi::ManagedResourcesInfo now = snapshot();
            for (const auto& pd : now.pds()) {
                if (pd.dg_uuid() == dg_uuid && pd.state() != zkapi::PDS_ONLINE) {
                    return false;
                }
            }
            for (const auto& dg : now.dgs()) {
                if (dg.uuid() == dg_uuid) {
                    return dg.state() == zkapi::DGS_OPTIMAL;
                }
            }
            return false;
        });
    }

    // The group's and its members' states, for a failure.
    std::string states(uint64_t dg_uuid) {
        std::string text;
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& dg : now.dgs()) {
            if (dg.uuid() == dg_uuid) {
                text += fmt::format("group {}: {}", dg.dg_id(),
                                    zkapi::DriveGroupState_Name(dg.state()));
            }
        }
        for (const auto& pd : now.pds()) {
            if (pd.dg_uuid() == dg_uuid) {
                text += fmt::format(", member PD{}: {}", pd.pd_id(),
                                    zkapi::PhysicalDriveState_Name(pd.state()));
            }
        }
        return text + "\n";
    }

    std::set<uint64_t> volumes() {
        std::set<uint64_t> uuids;
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& vd : now.vds()) {
            uuids.insert(vd.uuid());
        }
        return uuids;
    }

    grpc::Status create_volume(int32_t dg_id) {
        grpc::ClientContext context;
        zkapi::VirtualDriveCreateRequest request;
        request.set_dg_id(dg_id);
        request.set_size(kOperationVolumeBytes);
        zkapi::VirtualDriveCreateReply reply;
        return api_->VirtualDriveCreate(&context, request, &reply);
    }

    // The drive of the member `pd_uuid`.
    std::shared_ptr<sim::host::NvmeController> member_drive(uint64_t pd_uuid) {
        std::string serial;
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& pd : now.pds()) {
            if (pd.uuid() == pd_uuid) {
                serial = pd.serial();
            }
        }
        for (const auto& placement : machine_->nvme_controllers) {
            if (placement->controller() && placement->controller()->config().serial == serial) {
                return placement->controller();
            }
        }
        return nullptr;
    }
};

class ScenarioSaveCut : public ScenarioCrash, public ::testing::WithParamInterface<SaveStep> {
  protected:
    // The child: boots on the case's root, arms the kill of the row's step and
    // makes a volume, whose save the kill ends.
    void save_child() {
        const SaveStep& step = GetParam();
        ASSERT_NO_FATAL_FAILURE(child_boot());
        const zkapi::ManagedResourcesInfo now = snapshot();
        ASSERT_EQ(now.dgs_size(), 1);
        const zkapi::DriveGroup& dg = now.dgs(0);
        std::thread killer;
        if (step.entry != nullptr) {
            sim::Faults::kill_call(step.entry, 1);
        } else {
            // A metadata write lies behind the part of the drive the service
            // uses; held there, it never completes: the process ends first.
            auto drive = member_drive(dg.pd_uuids(0));
            ASSERT_TRUE(drive);
            sim::host::NvmeFault rule;
            rule.match.queue = sim::host::NvmeQueue::Io;
            rule.match.opcode = sim::host::kNvmeIoWrite;
            rule.match.lba = kScenarioRestrictedBytes >> 9;
            rule.match.blocks = (kScenarioDriveBytes - kScenarioRestrictedBytes) >> 9;
            rule.hold = true;
            drive->add_fault(rule);
            killer = std::thread([drive] {
                if (drive->wait_held(1, std::chrono::minutes(3))) {
                    sim::Faults::kill_now();
                }
            });
        }
        const grpc::Status status = create_volume(dg.dg_id());
        if (killer.joinable()) {
            killer.detach();
        }
        child_not_killed(fmt::format("the volume was made ({}) and {} never came",
                                     status.ok() ? "ok" : status.error_message(), step.name));
    }
};

// A power cut during a configuration save (making a volume), at one step of
// the save per row: the service starts again with the configuration before
// or after the operation, never neither; no member is offline, the data
// volume reads as written, and the operation succeeds when made again.
TEST_P(ScenarioSaveCut, LeavesTheConfigurationBeforeOrAfterAndTheDataIntact) {
    if (child_task()) {
        save_child();
        return;
    }
    const SaveStep& step = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::vector<int32_t> pds = create_drives(2);
    ASSERT_EQ(pds.size(), 2u);
    const GroupMade made =
        create_group_with_volume(zkapi::DGM_RAID1, {pds[0], pds[1]}, kDataVolumeBytes);
    ASSERT_FALSE(made.dev_path.empty());
    ASSERT_TRUE(settled(made.dg_uuid, 180)) << states(made.dg_uuid) << log_text();
    DiskVolume disk(made.dev_path, progress_);
    VolumeWriter writer(disk, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 2, 64});
    writer.fill();
    writer.start(8);
    writer.wait();
    ASSERT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    disk.close();
    const std::set<uint64_t> before = volumes();
    ASSERT_EQ(before, std::set<uint64_t>{made.vd_uuid});
    ASSERT_NO_FATAL_FAILURE(stop_service());

    std::string output;
    const int status = run_child("save", output);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child " << status_text(status) << ":\n"
        << output;
    ++faults_injected_["kill"];

    // Start-up succeeds with the configuration before or after.
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::set<uint64_t> found = volumes();
    ASSERT_TRUE(found.contains(made.vd_uuid) && found.size() <= before.size() + 1)
        << "the configuration is neither the one before nor the one after the operation: "
        << found.size() << " volumes, the data volume " << made.vd_uuid
        << (found.contains(made.vd_uuid) ? " among them\n" : " not among them\n") << log_text();
    std::printf("killed at %s: the configuration after start-up is the one %s the operation\n",
                step.name, found.size() == before.size() ? "before" : "after");
    ASSERT_TRUE(settled(made.dg_uuid, 180)) << states(made.dg_uuid) << log_text();

    disk.reopen(volume_path(made.vd_uuid));
    const Verdict verdict = writer.verify(2);
    record_verdict(verdict, writer);
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.read_errors, 0u);
    EXPECT_EQ(verdict.blocks_checked, made.volume_bytes / kScenarioBlock);
    disk.close();

    const grpc::Status again = create_volume(made.dg_id);
    EXPECT_TRUE(again.ok()) << again.error_message() << log_text();
    EXPECT_EQ(volumes().size(), found.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScenarioSaveCut, ::testing::ValuesIn(kSaveSteps),
                         [](const auto& info) { return std::string(info.param.row); });
INSTANTIATE_TEST_SUITE_P(Full, ScenarioSaveCut, ::testing::ValuesIn(kOtherSaveSteps),
                         [](const auto& info) { return std::string(info.param.row); });

// The steps of a drive group's creation (RAID6 over five free drives), each
// by where the kill comes: a save step's call (its first from the arming on,
// the file's own count of it), or a command of one chosen drive, held until
// the kill. The drive commands of a creation: the erase of the partition
// tables (the first and the last 4 KiB of the reserve behind the usable
// area), the deallocation of the whole drive, the metadata area written back
// after it, then the group's save with each member's metadata (copy, then
// header).
enum class CreateHold {
    none,
    erase_head,       // the erase at byte 0
    erase_tail,       // the erase of the reserve's last 4 KiB
    deallocation,     // the dataset management command over the whole drive
    metadata_copy,    // a write of the metadata area's configuration copy
    metadata_header,  // a write of the metadata header
};
// Which of the held drive's commands the kill waits for.
enum class CreateWhen {
    first,            // the first one from the arming on
    after_the_save,   // the first once the configuration file names the group
};
struct CreateStep {
    const char* row;
    const char* name;
    const char* entry = nullptr;
    CreateHold hold = CreateHold::none;
    int member = 0;  // the chosen drive (in request order) whose command is held
    CreateWhen when = CreateWhen::first;
};
// The test run kills at the start of the group's save, when every chosen
// drive has been deallocated and nothing is saved yet (a deallocation that
// loses the metadata leaves all five offline there), and at the first
// member's first metadata header write: the write-back after its
// deallocation, which leaves a free drive with a blank header, or, where
// nothing is written back, its save's, which leaves a member with one. The
// other steps are rows of the whole table ("Full/").
constexpr CreateStep kCreateSteps[] = {
    {"SavesDeleteOfALeftTemporary", "the group's save, at the delete of a temporary file left",
     "DeleteFile:zelko.conf.tmp"},
    {"FirstMetadataHeaderWrite", "the first member's first metadata header write", nullptr,
     CreateHold::metadata_header},
};
constexpr CreateStep kOtherCreateSteps[] = {
    {"EraseOfTheHead", "the erase of the first member's first 4 KiB", nullptr,
     CreateHold::erase_head},
    {"EraseOfTheTail", "the erase of the last member's last 4 KiB of the reserve", nullptr,
     CreateHold::erase_tail, 4},
    {"Deallocation", "the deallocation of the first member", nullptr, CreateHold::deallocation},
    {"LastMembersDeallocation", "the deallocation of the last member", nullptr,
     CreateHold::deallocation, 4},
    {"FirstMetadataCopyWrite", "the first member's first metadata copy write", nullptr,
     CreateHold::metadata_copy},
    {"SavesCreateOfTheTemporary", "the group's save, at the create of the temporary file",
     "CreateFile:zelko.conf.tmp"},
    {"SavesWriteOfTheTemporary", "the group's save, at the write of the temporary file",
     "WriteFile:zelko.conf.tmp"},
    {"SavesFlushOfTheTemporary", "the group's save, at the flush of the temporary file",
     "FlushFileBuffers:zelko.conf.tmp"},
    {"SavesReplace", "the group's save, at the replace of the file",
     "MoveFileEx:zelko.conf.tmp"},
    {"SavesWriteThroughOfTheReplace", "the group's save, at the write-through of the replace",
     "MoveFileEx.WriteThrough:zelko.conf.tmp"},
    {"SavesMetadataCopyOfMember0", "the save's metadata copy write of the first member", nullptr,
     CreateHold::metadata_copy, 0, CreateWhen::after_the_save},
    {"SavesMetadataHeaderOfMember0", "the save's metadata header write of the first member",
     nullptr, CreateHold::metadata_header, 0, CreateWhen::after_the_save},
    {"SavesMetadataHeaderOfMember1", "the save's metadata header write of the second member",
     nullptr, CreateHold::metadata_header, 1, CreateWhen::after_the_save},
    {"SavesMetadataHeaderOfMember2", "the save's metadata header write of the third member",
     nullptr, CreateHold::metadata_header, 2, CreateWhen::after_the_save},
    {"SavesMetadataHeaderOfMember3", "the save's metadata header write of the fourth member",
     nullptr, CreateHold::metadata_header, 3, CreateWhen::after_the_save},
    {"SavesMetadataHeaderOfMember4", "the save's metadata header write of the fifth member",
     nullptr, CreateHold::metadata_header, 4, CreateWhen::after_the_save},
};

std::ostream& operator<<(std::ostream& out, const CreateStep& step) {
    return out << step.row;
}

constexpr uint32_t kCreateMembers = 5;

class ScenarioCreateCut : public ScenarioCrash, public ::testing::WithParamInterface<CreateStep> {
  protected:
    static std::filesystem::path config_path(const std::filesystem::path& root) {
        return root / "c/Program Files/OrvexRAID/conf/zelko.conf";
    }

    // The chosen drives: every free drive, by id.
    std::vector<zkapi::PhysicalDrive> free_drives() {
        std::vector<zkapi::PhysicalDrive> drives;
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& pd : now.pds()) {
            if (pd.state() == zkapi::PDS_UNCONFIGURED_GOOD) {
                drives.push_back(pd);
            }
        }
        std::sort(drives.begin(), drives.end(),
                  [](const auto& a, const auto& b) { return a.pd_id() < b.pd_id(); });
        return drives;
    }

    static grpc::Status create_raid6(zkapi::ZelkoAPIPublic::Stub& api,
                                     const std::vector<zkapi::PhysicalDrive>& drives,
                                     zkapi::DriveGroupCreateReply& reply) {
        grpc::ClientContext context;
        zkapi::DriveGroupCreateRequest request;
        request.set_mode(zkapi::DGM_RAID6);
        for (const auto& pd : drives) {
            request.add_pd_ids(static_cast<uint32_t>(pd.pd_id()));
        }
        return api.DriveGroupCreate(&context, request, &reply);
    }

    // The byte range of a member drive that the row's command touches.
    static std::pair<uint64_t, uint64_t> held_range(CreateHold hold, uint64_t drive_bytes) {
        constexpr uint64_t kReserve = 64ull << 20;
        constexpr uint64_t kPage = 4096;
        switch (hold) {
            case CreateHold::erase_head:
                return {0, kPage};
            case CreateHold::erase_tail:
                return {kScenarioRestrictedBytes + kReserve - kPage, kPage};
            case CreateHold::deallocation:
                return {0, drive_bytes};
            case CreateHold::metadata_copy:
                return {kScenarioRestrictedBytes + kPage, 2ull << 20};
            case CreateHold::metadata_header:
                return {kScenarioRestrictedBytes, kPage};
            case CreateHold::none:
                break;
        }
        return {0, 0};
    }

    // The child: boots on the case's root, arms the kill of the row's step
    // and creates the group, which the kill ends.
    void create_child() {
        const CreateStep& step = GetParam();
        ASSERT_NO_FATAL_FAILURE(child_boot());
        const std::vector<zkapi::PhysicalDrive> chosen = free_drives();
        ASSERT_EQ(chosen.size(), kCreateMembers);
        if (step.entry != nullptr) {
            sim::Faults::kill_call(step.entry, 1);
        } else {
            auto drive = member_drive(chosen[static_cast<size_t>(step.member)].uuid());
            ASSERT_TRUE(drive);
            const uint32_t block = drive->block_size(1);
            const auto [offset, bytes] = held_range(step.hold, drive->namespace_size(1));
            sim::host::NvmeFault rule;
            rule.match.queue = sim::host::NvmeQueue::Io;
            rule.match.opcode = step.hold == CreateHold::deallocation
                                    ? sim::host::kNvmeIoDatasetManagement
                                    : sim::host::kNvmeIoWrite;
            rule.match.lba = offset / block;
            rule.match.blocks = bytes / block;
            rule.match.count = 0;
            rule.hold = true;
            drive->add_fault(rule);
            // Each held command waits while the file is looked at: a save
            // replaces the file before it writes any drive's metadata.
            const std::filesystem::path config = config_path(std::getenv(kChildRoot));
            const CreateWhen when = step.when;
            std::thread([drive, config, when] {
                while (drive->wait_held(1, std::chrono::minutes(3))) {
                    zkapi::ZelkoConfig stored;
                    const bool saved = stored.ParseFromString(service_tests::read_text(config)) &&
                                       stored.dg_map_size() > 0;
                    if (when == CreateWhen::first || saved) {
                        sim::Faults::kill_now();
                    }
                    drive->release(drive->held().front().id);
                }
            }).detach();
        }
        zkapi::DriveGroupCreateReply reply;
        const grpc::Status status = create_raid6(*api_, chosen, reply);
        child_not_killed(fmt::format("the group was made ({}) and {} never came",
                                     status.ok() ? "ok" : status.error_message(), step.name));
    }
};

// A crash during a drive group's creation, at one step of it per row: the
// service starts again with every chosen drive usable, either a member of
// the group (its configuration was saved), online as the group settles, or
// the free drive it was, which a new creation then takes. None is offline.
TEST_P(ScenarioCreateCut, LeavesEveryChosenDriveAMemberOrFree) {
    if (child_task()) {
        create_child();
        return;
    }
    const CreateStep& step = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::vector<int32_t> pds = create_drives(kCreateMembers);
    ASSERT_EQ(pds.size(), kCreateMembers);
    std::set<uint64_t> chosen;
    for (const int32_t id : pds) {
        chosen.insert(pd_uuid(id));
    }
    ASSERT_NO_FATAL_FAILURE(stop_service());

    std::string output;
    const int status = run_child("create", output);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child " << status_text(status) << ":\n"
        << output;
    ++faults_injected_["kill"];

    // The start-up's check of the drives' metadata has judged them all by
    // the time the service is ready.
    ASSERT_NO_FATAL_FAILURE(start_service());
    const zkapi::ManagedResourcesInfo after = snapshot();
    std::string drives_found;
    size_t offline = 0;
    for (const auto& pd : after.pds()) {
        if (chosen.contains(pd.uuid())) {
            drives_found += fmt::format(" PD{}: {};", pd.pd_id(),
                                        zkapi::PhysicalDriveState_Name(pd.state()));
            offline += pd.state() == zkapi::PDS_OFFLINE ? 1 : 0;
        }
    }
    ASSERT_EQ(offline, 0u) << "killed at " << step.name << ":" << drives_found << "\n"
                           << log_text();
    ASSERT_LE(after.dgs_size(), 1) << drives_found << "\n" << log_text();
    if (after.dgs_size() == 1) {
        // Saved: the group of exactly the chosen drives, each a member.
        const zkapi::DriveGroup& dg = after.dgs(0);
        EXPECT_EQ(std::set<uint64_t>(dg.pd_uuids().begin(), dg.pd_uuids().end()), chosen);
        std::printf("killed at %s: the group was saved\n", step.name);
        ASSERT_TRUE(settled(dg.uuid(), 300))
            << "killed at " << step.name << ":" << drives_found << "\n"
            << states(dg.uuid()) << log_text();
        return;
    }
    // Not saved: every chosen drive is free and good, and a new creation
    // takes them all.
    std::printf("killed at %s: the group was not saved\n", step.name);
    const std::vector<zkapi::PhysicalDrive> free = free_drives();
    std::set<uint64_t> free_uuids;
    for (const auto& pd : free) {
        free_uuids.insert(pd.uuid());
    }
    ASSERT_EQ(free_uuids, chosen) << "killed at " << step.name << ":" << drives_found << "\n"
                                  << log_text();
    zkapi::DriveGroupCreateReply reply;
    const grpc::Status made = create_raid6(*api_, free, reply);
    ASSERT_TRUE(made.ok()) << made.error_message() << "\n" << log_text();
    EXPECT_TRUE(settled(reply.dg_uuid(), 300)) << states(reply.dg_uuid()) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Rows, ScenarioCreateCut, ::testing::ValuesIn(kCreateSteps),
                         [](const auto& info) { return std::string(info.param.row); });
INSTANTIATE_TEST_SUITE_P(Full, ScenarioCreateCut, ::testing::ValuesIn(kOtherCreateSteps),
                         [](const auto& info) { return std::string(info.param.row); });

// A crash during writes: the service is killed while the writers run, at the
// k-th completed write (k from the seed), with writes in flight; or, during a
// rebuild, in a save that follows a round of writes. With the volume's write cache on (as
// a new volume has it) a completed write is durable once a flush of the
// volume completed after it; with it off, once it completed.
enum class CrashPhase {
    plain,     // every member online
    degraded,  // a member failed under the writers first and stays out
    rebuild,   // then a spare took its place and is being rebuilt
};

struct WriteCrashRow {
    const char* name;
    zkapi::DriveGroupMode mode;
    uint32_t members;
    bool write_cache;
    CrashPhase phase = CrashPhase::plain;
};
// The test run crashes a RAID5 group during plain writes; the other rows
// are rows of the whole table ("Full/").
constexpr WriteCrashRow kWriteCrashRows[] = {
    {"Raid5x3CacheOn", zkapi::DGM_RAID5, 3, true},
};
constexpr WriteCrashRow kOtherWriteCrashRows[] = {
    {"Raid1x2CacheOn", zkapi::DGM_RAID1, 2, true},
    {"Raid5x3RebuildCacheOn", zkapi::DGM_RAID5, 3, true, CrashPhase::rebuild},
    {"Raid1x2DegradedCacheOn", zkapi::DGM_RAID1, 2, true, CrashPhase::degraded},
    {"Raid5x3DegradedCacheOn", zkapi::DGM_RAID5, 3, true, CrashPhase::degraded},
    {"Raid5x3DegradedCacheOff", zkapi::DGM_RAID5, 3, false, CrashPhase::degraded},
    {"Raid1x2RebuildCacheOff", zkapi::DGM_RAID1, 2, false, CrashPhase::rebuild},
    {"Raid0x3CacheOn", zkapi::DGM_RAID0, 3, true},
    {"Raid6x4CacheOn", zkapi::DGM_RAID6, 4, true},
    {"Raid6x4DegradedCacheOff", zkapi::DGM_RAID6, 4, false, CrashPhase::degraded},
    {"Raid6x4RebuildCacheOn", zkapi::DGM_RAID6, 4, true, CrashPhase::rebuild},
    {"Raid10x4CacheOff", zkapi::DGM_RAID10, 4, false},
    {"Raid10x4DegradedCacheOn", zkapi::DGM_RAID10, 4, true, CrashPhase::degraded},
    {"Raid10x4RebuildCacheOff", zkapi::DGM_RAID10, 4, false, CrashPhase::rebuild},
};

bool parity_mode(zkapi::DriveGroupMode mode) {
    return mode == zkapi::DGM_RAID5 || mode == zkapi::DGM_RAID6;
}

// The data blocks of one row of the group (a block per member and row).
uint64_t row_blocks(const WriteCrashRow& row) {
    switch (row.mode) {
        case zkapi::DGM_RAID5:
            return row.members - 1;
        case zkapi::DGM_RAID6:
            return row.members - 2;
        case zkapi::DGM_RAID0:
        case zkapi::DGM_RAID10:
            return row.members;
        default:
            return 1;
    }
}

// Where on a member the rebuild of a crash row is held: a row past the
// volume, which the writers never reach.
constexpr uint64_t kHeldRebuildOffset = 28ull << 20;

std::ostream& operator<<(std::ostream& out, const WriteCrashRow& row) {
    return out << row.name;
}

constexpr uint64_t kWriteCrashVolumeBytes = 8ull << 20;

class ScenarioWriteCrash : public ScenarioCrash,
                           public ::testing::WithParamInterface<WriteCrashRow> {
  protected:
    static std::filesystem::path journal_path(const std::filesystem::path& root) {
        return root / "writes.journal";
    }

    // A flush of the volume in the journal: every write completed before it is durable.
    static constexpr VolumeWriter::WriteEvent kFlushMark{true, ~0ull, 0, 0};

    // The member the child fails, and at which of its writes from the moment
    // it is armed: from the seed, so that the case knows it too.
    struct Victim {
        int slot;
        uint64_t nth;
    };
    Victim victim() const {
        std::mt19937_64 choose(seed_ ^ 0x76696374696dull);
        const int slot = static_cast<int>(choose() % GetParam().members);
        return {slot, 1 + choose() % 16};
    }

    grpc::Status edit_group(int32_t dg_id, const std::string& attr, const std::string& val) {
        grpc::ClientContext context;
        zkapi::DriveGroupEditRequest request;
        request.set_dg_id(dg_id);
        request.set_attr(attr);
        request.set_val(val);
        zkapi::DriveGroupEditReply reply;
        return api_->DriveGroupEdit(&context, request, &reply);
    }

    std::optional<zkapi::PhysicalDrive> drive_row(uint64_t pd_uuid) {
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& pd : now.pds()) {
            if (pd.uuid() == pd_uuid) {
                return pd;
            }
        }
        return std::nullopt;
    }

    // The rebuild position of drive `pd_uuid` in the configuration file on
    // this case's root, as the service left it.
    uint64_t stored_rebuild_pos(uint64_t pd_uuid) {
        zkapi::ZelkoConfig stored;
        const std::string bytes =
            service_tests::read_text(root_.path() / "c/Program Files/OrvexRAID/conf/zelko.conf");
        EXPECT_TRUE(stored.ParseFromString(bytes)) << bytes.size() << " bytes";
        for (const auto& [id, record] : stored.pd_map_v3()) {
            if (record.uuid() == pd_uuid) {
                return record.rebuild_pos();
            }
        }
        ADD_FAILURE() << "no drive " << pd_uuid << " in the stored configuration";
        return 0;
    }

    // The child's spare takes the failed member's place and is rebuilt while
    // `writes` runs, then up to a row past the volume, where the rebuild's
    // reads of a member that stays are held. Then a management change of the
    // group saves its members' records, the rebuild's position among them,
    // and the kill comes as that save writes the spare's metadata, once the
    // configuration file holds the position.
    void crash_held_rebuild(const zkapi::DriveGroup& dg, int victim_slot,
                            const std::function<void()>& writes) {
        int32_t spare = -1;
        uint64_t spare_uuid = 0;
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& pd : now.pds()) {
            if (pd.state() == zkapi::PDS_UNCONFIGURED_GOOD) {
                spare = pd.pd_id();
                spare_uuid = pd.uuid();
            }
        }
        ASSERT_GE(spare, 0) << "no drive for a spare";
        auto spare_drive = member_drive(spare_uuid);
        ASSERT_TRUE(spare_drive);
        const uint32_t block = spare_drive->block_size(1);
        // The rebuild yields to the writes while they run (a held read would
        // hold the member's flushes).
        auto set_speed = [&](const char* speed) {
            const grpc::Status status = edit_group(dg.dg_id(), "rebuild_speed", speed);
            ASSERT_TRUE(status.ok()) << status.error_message();
        };
        ASSERT_NO_FATAL_FAILURE(set_speed("low"));
        {
            grpc::ClientContext context;
            zkapi::PhysicalDriveEditRequest request;
            request.set_pd_id(spare);
            request.set_attr("hotspare");
            request.set_val("global");
            zkapi::PhysicalDriveEditReply reply;
            const grpc::Status status = api_->PhysicalDriveEdit(&context, request, &reply);
            ASSERT_TRUE(status.ok()) << status.error_message();
        }
        const bool joined = within(180, [&] {
            const auto row = drive_row(spare_uuid);
            return row && row->state() == zkapi::PDS_REBUILD;
        });
        if (!joined) {
            child_not_killed("the spare never joined the group: " + states(dg.uuid()));
        }
        writes();
        // Then it goes on at full speed up to its held row (the save of the
        // speed comes first: a held read holds the member's metadata write).
        ASSERT_NO_FATAL_FAILURE(set_speed("high"));
        // A member the rebuild reads: a RAID10 member's copy lies on its
        // pair's other member (j with n-1-j).
        const int n = dg.pd_uuids_size();
        const int survivor =
            GetParam().mode == zkapi::DGM_RAID10 ? n - 1 - victim_slot : (victim_slot + 1) % n;
        auto drive = member_drive(dg.pd_uuids(survivor));
        ASSERT_TRUE(drive);
        sim::host::NvmeFault rule;
        rule.match.queue = sim::host::NvmeQueue::Io;
        rule.match.opcode = sim::host::kNvmeIoRead;
        rule.match.lba = kHeldRebuildOffset / block;
        rule.match.blocks = (kScenarioRestrictedBytes - kHeldRebuildOffset) / block;
        rule.match.count = 0;
        rule.hold = true;
        drive->add_fault(rule);
        const bool held = within(180, [&] {
            const auto row = drive_row(spare_uuid);
            return row && row->state() == zkapi::PDS_REBUILD && row->rebuild_cur_pos() > 0 &&
                   row->rebuild_cur_pos() != ~0ull && !drive->held().empty();
        });
        if (!held) {
            child_not_killed("the spare's rebuild never reached its held row: " +
                             states(dg.uuid()));
        }
        // The metadata lies behind the part of the drive the service uses.
        sim::host::NvmeFault metadata;
        metadata.match.queue = sim::host::NvmeQueue::Io;
        metadata.match.opcode = sim::host::kNvmeIoWrite;
        metadata.match.lba = kScenarioRestrictedBytes / block;
        metadata.match.blocks = (kScenarioDriveBytes - kScenarioRestrictedBytes) / block;
        metadata.hold = true;
        spare_drive->add_fault(metadata);
        std::thread killer([spare_drive] {
            if (spare_drive->wait_held(1, std::chrono::minutes(3))) {
                sim::Faults::kill_now();
            }
        });
        killer.detach();
        const grpc::Status status = edit_group(dg.dg_id(), "locating", "start");
        child_not_killed(fmt::format("the group's save ({}) never wrote the spare's metadata",
                                     status.ok() ? "ok" : status.error_message()));
    }

    // The child: fills the volume, then writes at random with four threads
    // in rounds, each round followed by a flush of the volume, until the
    // kill. Each write goes to the journal as it is issued and as it
    // completes, and each flush once it completed; the kill comes after the
    // k-th completion was noted, with writes in flight. In a degraded row a
    // member fails under the first rounds, and the kill is armed once the
    // group has let it go; in a rebuild row a spare is then being rebuilt
    // under a round of writes, and the kill comes with a save after it.
    void write_child() {
        ASSERT_NO_FATAL_FAILURE(child_boot());
        const zkapi::ManagedResourcesInfo now = snapshot();
        ASSERT_EQ(now.vds_size(), 1);
        const zkapi::VirtualDrive vd = now.vds(0);
        const std::string path = volume_path(vd.uuid());
        DiskVolume disk(path, progress_);
        VolumeWriter writer(disk, {vd.uuid(), seed_, vd.block_num(), 4, 128});
        const int journal = ::open(journal_path(std::getenv(kChildRoot)).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(journal, 0);
        auto note = [journal](const VolumeWriter::WriteEvent& event) {
            if (::write(journal, &event, sizeof event) != sizeof event) {
                child_not_killed("the journal cannot be written");
            }
        };
        std::mt19937_64 random(seed_);
        const uint64_t kill_at = std::uniform_int_distribution<uint64_t>(4, 64)(random);
        std::atomic<bool> armed{false};
        uint64_t completions = 0;  // under the writer's lock, as the journal is called
        writer.set_journal([&](const VolumeWriter::WriteEvent& event) {
            note(event);
            if (event.completed && armed && ++completions == kill_at) {
                sim::Faults::kill_now();
            }
        });
        HANDLE flusher =
            CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(flusher, INVALID_HANDLE_VALUE);
        if (!GetParam().write_cache) {
            DISK_CACHE_INFORMATION cache{};
            cache.ReadCacheEnabled = TRUE;
            cache.WriteCacheEnabled = FALSE;
            DWORD moved = 0;
            ASSERT_TRUE(DeviceIoControl(flusher, IOCTL_DISK_SET_CACHE_INFORMATION, &cache,
                                        sizeof cache, nullptr, 0, &moved, nullptr))
                << GetLastError();
        }
        writer.fill();
        ASSERT_TRUE(FlushFileBuffers(flusher));
        note(kFlushMark);
        auto round = [&] {
            writer.start(4);
            writer.wait();
            if (!FlushFileBuffers(flusher)) {
                child_not_killed(fmt::format("a flush failed: {}", GetLastError()));
            }
            note(kFlushMark);
        };
        const CrashPhase phase = GetParam().phase;
        if (phase != CrashPhase::plain) {
            const zkapi::DriveGroup dg = snapshot().dgs(0);
            const Victim chosen = victim();
            ASSERT_NO_FATAL_FAILURE(
                arm_member_fault(dg.pd_uuids(chosen.slot), MemberFault::error, chosen.nth));
            const bool degraded = within(180, [&] {
                round();
                const auto state = group(dg.uuid()).state();
                return state == zkapi::DGS_DEGRADED || state == zkapi::DGS_PARTIALLY_DEGRADED;
            });
            if (!degraded || writer.writes_failed() != 0) {
                child_not_killed(
                    fmt::format("the member did not fail as planned ({} writes failed: "
                                "{}): {}",
                                writer.writes_failed(), disk.first_failure(), states(dg.uuid())));
            }
            if (phase == CrashPhase::rebuild) {
                crash_held_rebuild(dg, chosen.slot, [&] {
                    round();
                    if (writer.writes_failed() != 0) {
                        child_not_killed("a write failed: " + disk.first_failure());
                    }
                });
                return;
            }
        }
        armed = true;
        for (;;) {
            round();
        }
    }

    // Runs a manual consistency check of the group; answers what it found
    // ("" when nothing), or why it did not end.
    std::string manual_check(int32_t dg_id, uint64_t dg_uuid) {
        {
            grpc::ClientContext context;
            zkapi::CCStartManualTaskRequest request;
            request.add_dg_ids(static_cast<uint32_t>(dg_id));
            request.set_policy(zkapi::CCP_NONE);
            zkapi::Void reply;
            const grpc::Status status = api_->CCStartManualTask(&context, request, &reply);
            if (!status.ok()) {
                return "the check did not start: " + status.error_message();
            }
        }
        if (!within(300, [&] { return logged("CC task finished"); })) {
            return "the check did not end";
        }
        grpc::ClientContext context;
        zkapi::CCDescribeReply reply;
        if (!api_->CCDescribe(&context, zkapi::Void(), &reply).ok()) {
            return "the check cannot be described";
        }
        std::string found = "the check did not cover the group";
        for (const auto& [id, task] : reply.cur_tasks()) {
            for (const auto& sub : task.sub_tasks()) {
                if (sub.dg_uuid() == dg_uuid) {
                    found = sub.aborted() || sub.nr_cc_errors() != 0 || sub.nr_ic_errors() != 0
                                ? fmt::format("aborted {}, {} consistency errors, {} other errors",
                                              sub.aborted(), sub.nr_cc_errors(), sub.nr_ic_errors())
                                : "";
                }
            }
        }
        return found;
    }
};

// After the kill the configuration loads with the same group, members and
// volume; the members are online; a redundant group resyncs to optimal and a
// manual check then finds nothing; every block holds its last completed write
// (or one issued after it, whole). A member that failed before the kill stays
// out and the group degraded. A parity group without full redundancy at the
// kill (degraded, or rebuilding a member) is held failed until it is forced
// online; a rebuild then goes on from the position last saved, writing
// nothing on the spare below it.
TEST_P(ScenarioWriteCrash, ConfigurationLoadsAndEveryCompletedWriteReadsBack) {
    if (child_task()) {
        write_child();
        return;
    }
    const WriteCrashRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service());
    const uint32_t spares = row.phase == CrashPhase::rebuild ? 1 : 0;
    const std::vector<int32_t> pds = create_drives(row.members + spares);
    ASSERT_EQ(pds.size(), row.members + spares);
    const std::vector<int32_t> members(pds.begin(), pds.begin() + row.members);
    const GroupMade made = create_group_with_volume(row.mode, members, kWriteCrashVolumeBytes);
    ASSERT_FALSE(made.dev_path.empty());
    ASSERT_TRUE(settled(made.dg_uuid, 180)) << states(made.dg_uuid) << log_text();
    const std::set<uint64_t> volumes_before = volumes();
    const zkapi::DriveGroup group_before = group(made.dg_uuid);
    std::optional<zkapi::PhysicalDrive> spare;
    const zkapi::ManagedResourcesInfo before = snapshot();
    for (const auto& pd : before.pds()) {
        if (spares != 0 && pd.pd_id() == pds.back()) {
            spare = pd;
        }
    }
    ASSERT_EQ(spare.has_value(), spares != 0);
    ASSERT_NO_FATAL_FAILURE(stop_service());

    std::string output;
    const int status = run_child("write", output);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child " << status_text(status) << ":\n"
        << output;
    ++faults_injected_["kill"];
    std::set<uint64_t> members_after(group_before.pd_uuids().begin(),
                                     group_before.pd_uuids().end());
    const uint64_t victim_uuid =
        row.phase == CrashPhase::plain ? 0 : group_before.pd_uuids(victim().slot);
    if (row.phase != CrashPhase::plain) {
        ++faults_injected_["error"];
    }

    // A rebuild stopped by the kill: its position as last saved, and a watch
    // on the spare's writes below it from the service's first command on.
    uint64_t stored_pos = 0;
    std::shared_ptr<sim::host::NvmeController> spare_drive;
    uint64_t below_stored = 0;
    if (spare) {
        members_after.erase(victim_uuid);
        members_after.insert(spare->uuid());
        stored_pos = stored_rebuild_pos(spare->uuid());
        ASSERT_TRUE(stored_pos > 0 && stored_pos != ~0ull)
            << "the rebuild's position was not saved: " << stored_pos << "\n"
            << output;
        std::printf("the rebuild's stored position: sector %llu\n",
                    static_cast<unsigned long long>(stored_pos));
    }
    ASSERT_NO_FATAL_FAILURE(start_service([&] {
        if (!spare) {
            return;
        }
        for (const auto& placement : machine_->nvme_controllers) {
            if (placement->controller()->config().serial == spare->serial()) {
                spare_drive = placement->controller();
            }
        }
        ASSERT_TRUE(spare_drive);
        sim::host::NvmeFault count_only;
        count_only.match.queue = sim::host::NvmeQueue::Io;
        count_only.match.opcode = sim::host::kNvmeIoWrite;
        count_only.match.lba = 0;
        count_only.match.blocks = stored_pos * 512 / spare_drive->block_size(1);
        count_only.match.count = 0;
        below_stored = spare_drive->add_fault(count_only);
    }));
    EXPECT_EQ(volumes(), volumes_before) << log_text();
    const zkapi::DriveGroup group_after = group(made.dg_uuid);
    ASSERT_EQ(group_after.uuid(), made.dg_uuid) << "the group is gone\n" << log_text();
    EXPECT_EQ(std::set<uint64_t>(group_after.pd_uuids().begin(), group_after.pd_uuids().end()),
              members_after);

    // A parity group found without full redundancy after an unclean end
    // cannot be resynchronised: the service holds it failed until it is
    // forced online.
    auto forced_online = [&] {
        const bool failed =
            within(60, [&] { return group(made.dg_uuid).state() == zkapi::DGS_FAILED; });
        ASSERT_TRUE(failed) << states(made.dg_uuid) << log_text();
        if (spare) {
            // The spare's position is the stored one until the rebuild goes on.
            const auto pd = drive_row(spare->uuid());
            ASSERT_TRUE(pd);
            EXPECT_EQ(pd->state(), zkapi::PDS_REBUILD);
            EXPECT_EQ(pd->rebuild_cur_pos(), stored_pos);
        }
        const grpc::Status forced = edit_group(made.dg_id, "marker", "forced_online");
        ASSERT_TRUE(forced.ok()) << forced.error_message() << log_text();
    };
    if (row.phase == CrashPhase::degraded) {
        if (parity_mode(row.mode)) {
            ASSERT_NO_FATAL_FAILURE(forced_online());
        }
        // The failed member stays out, the others are online.
        const bool degraded = within(120, [&] {
            const auto state = group(made.dg_uuid).state();
            if (state != zkapi::DGS_DEGRADED && state != zkapi::DGS_PARTIALLY_DEGRADED) {
                return false;
            }
            const zkapi::ManagedResourcesInfo now = snapshot();
            for (const auto& pd : now.pds()) {
                if (pd.dg_uuid() != made.dg_uuid) {
                    continue;
                }
                const bool out =
                    pd.state() == zkapi::PDS_FAILED || pd.state() == zkapi::PDS_MISSING;
                if (pd.uuid() == victim_uuid ? !out : pd.state() != zkapi::PDS_ONLINE) {
                    return false;
                }
            }
            return true;
        });
        ASSERT_TRUE(degraded) << states(made.dg_uuid) << log_text();
    } else {
        if (spare && parity_mode(row.mode)) {
            ASSERT_NO_FATAL_FAILURE(forced_online());
        }
        ASSERT_TRUE(settled(made.dg_uuid, 300)) << states(made.dg_uuid) << log_text();
        if (spare && parity_mode(row.mode)) {
            // The rebuild went on from its stored position: the spare took
            // no write below it. (A mirror's resynchronisation after the
            // crash copies the whole group again, the spare's rebuild with
            // it.)
            EXPECT_EQ(spare_drive->fault_matches(below_stored), 0u)
                << "the rebuild started below its stored position " << stored_pos;
        }
        if (row.mode != zkapi::DGM_RAID0) {
            EXPECT_EQ(manual_check(made.dg_id, made.dg_uuid), "") << log_text();
        }
    }

    DiskVolume disk(volume_path(made.vd_uuid), progress_);
    VolumeWriter writer(disk, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 128});
    const std::string journal = service_tests::read_text(journal_path(root_.path()));
    VolumeWriter::WriteEvent event;
    ASSERT_GT(journal.size(), sizeof event);
    // A completed write is durable once a flush completed after it (with
    // the write cache on) or once it completed (with it off).
    std::vector<VolumeWriter::WriteEvent> completed;
    std::map<uint64_t, VolumeWriter::WriteEvent> undurable;  // by sequence
    for (size_t at = 0; at + sizeof event <= journal.size(); at += sizeof event) {
        std::memcpy(&event, journal.data() + at, sizeof event);
        if (event.first == kFlushMark.first) {
            for (const auto& durable : completed) {
                writer.replay(durable);
                undurable.erase(durable.sequence);
            }
            completed.clear();
        } else if (event.completed && row.write_cache) {
            completed.push_back(event);
        } else {
            writer.replay(event);
            if (event.completed) {
                undurable.erase(event.sequence);
            } else {
                undurable[event.sequence] = event;
            }
        }
    }
    // A parity group that went on without redundancy keeps no record of
    // the rows a write was changing at the kill: their blocks (the written
    // ones and the others of the row alike) may be lost.
    if (row.phase == CrashPhase::degraded && parity_mode(row.mode)) {
        const uint64_t per_row = row_blocks(row);
        for (const auto& [sequence, write] : undurable) {
            const uint64_t first_row = write.first / per_row;
            const uint64_t end_row = (write.first + write.count + per_row - 1) / per_row;
            writer.excuse(first_row * per_row, (end_row - first_row) * per_row);
        }
    }
    const Verdict verdict = writer.verify(2);
    record_verdict(verdict, writer);
    std::printf("%llu writes not durable at the kill; %llu blocks of their rows lost\n",
                static_cast<unsigned long long>(undurable.size()),
                static_cast<unsigned long long>(verdict.blocks_excused));
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.read_errors, 0u);
    EXPECT_EQ(verdict.blocks_checked, made.volume_bytes / kScenarioBlock);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScenarioWriteCrash, ::testing::ValuesIn(kWriteCrashRows),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Full, ScenarioWriteCrash, ::testing::ValuesIn(kOtherWriteCrashRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelko::scenarios
