// The service in console mode on the built-in machine, driven as a
// management client over gRPC: health, drives, a RAID5 group and a volume,
// the change stream, data through the volume's disk, Ctrl-C, and a restart
// of the machine on the same root that brings the same resources and the
// data back. The machine runs by itself on the real clock.
#include <windows.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "host_fixture.h"
#include "sim/boot/machine_boot.h"
#include "sim/common/clock.h"
#include "sim/host/machine.h"
#include "sim/win32/console.h"
#include "sim/win32/settings.h"
#include "testing/eventually.h"
#include "zelkoapi_async_service.grpc.pb.h"
#include "zelkoapi_public_service.grpc.pb.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::service_tests {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 256;  // 1 MiB written and read back

// Block `i` of the test pattern: every 8-byte word names the block and its place.
std::vector<uint8_t> pattern() {
    std::vector<uint8_t> data(size_t{kBlocks} * kBlock);
    for (size_t word = 0; word < data.size() / 8; ++word) {
        const uint64_t value = 0x5A00000000000000ull | word;
        std::memcpy(data.data() + word * 8, &value, 8);
    }
    return data;
}

class ApiEndToEndTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        sim::Clock::use_virtual(false);
        sim::host::clear_machine();
        sim::win32::reset_settings();
        std::filesystem::create_directories(root_.path() / "c/Program Files/OrvexRAID/conf");
        std::filesystem::create_directories(root_.path() / "c/Program Files/OrvexRAID/logs");
        sim::win32::console::start_signal_delivery();
    }
    void TearDown() override {
        if (console_.joinable()) {
            raise(SIGINT);
            console_.join();
        }
        shut_machine_down();
        sim::win32::console::stop_signal_delivery();
        sim::host::clear_machine();
        HostTest::TearDown();
    }

    // The built-in machine with its GPU already in the compute driver
    // model, as the program boots it.
    void boot() {
        boot_machine([](sim::host::MachineDescription& description) {
            for (auto& gpu : description.gpus) {
                gpu.driver_model = GpuDriverModel::mcdm;
                gpu.pending_driver_model = GpuDriverModel::mcdm;
            }
            // As the program's machine: the engine's doorbell stores reach
            // the drives without a register call.
            for (auto& controller : description.nvme_controllers) {
                controller.placement.registers.watch_doorbells = true;
            }
        });
    }

    // "debug" on a thread of the test until it has listened `runs` times in all.
    void run_console(size_t runs) {
        reset_service_host();
        const int port = free_port();
        g_server_port = port;
        console_ = std::thread([this] { code_ = run({"debug"}); });
        ASSERT_TRUE(zelko::testing::eventually([&] {
            return logged_count("Server listening on 127.0.0.1:") >= runs;
        })) << log_text();
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
        api_ = zkapi::ZelkoAPIPublic::NewStub(channel_);
        async_ = zkapi::ZelkoAsyncAPI::NewStub(channel_);
    }
    void interrupt() {
        raise(SIGINT);
        console_.join();
        EXPECT_EQ(code_, 0);
    }

    // The health service's answer for the whole server: SERVING is field 1 = 1.
    std::string health() {
        grpc::GenericStub stub(channel_);
        grpc::ClientContext context;
        grpc::ByteBuffer request;  // HealthCheckRequest{service: ""}: no bytes
        grpc::Slice empty("");
        request = grpc::ByteBuffer(&empty, 1);
        grpc::ByteBuffer response;
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        grpc::Status status;
        stub.UnaryCall(&context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request,
                       &response, [&](grpc::Status s) {
                           std::lock_guard lock(mutex);
                           status = s;
                           finished = true;
                           done.notify_all();
                       });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
        EXPECT_TRUE(status.ok()) << status.error_message();
        std::vector<grpc::Slice> slices;
        response.Dump(&slices);
        std::string bytes;
        for (const auto& slice : slices) {
            bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
        }
        return bytes;
    }

    zkapi::ManagedResourcesInfo snapshot() {
        grpc::ClientContext context;
        zkapi::ManagedResourcesInfo info;
        EXPECT_TRUE(async_->ManagedResources(&context, zkapi::Void(), &info).ok());
        return info;
    }

    // The volume's disk. The volume queries are not served yet, so its path
    // is taken from the engine of this process.
    HANDLE open_volume_disk() {
        std::string path;
        EXPECT_TRUE(zelko::testing::eventually([&] {
            std::lock_guard host(g_host_mutex);
            if (g_service == nullptr) {
                return false;
            }
            std::lock_guard core(g_service->core_mutex);
            const auto group = g_service->dg_map.find(0);
            if (group == g_service->dg_map.end() || group->second->vds.empty()) {
                return false;
            }
            path = group->second->vds.begin()->second.dev_path();
            return path.starts_with("\\\\.\\PHYSICALDRIVE");
        }));
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    bool transfer(HANDLE disk, bool write, uint8_t* data, uint64_t offset, uint32_t bytes) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD moved = 0;
        const BOOL ok = write ? WriteFile(disk, data, bytes, &moved, &at)
                              : ReadFile(disk, data, bytes, &moved, &at);
        return ok != 0 && moved == bytes;
    }

    std::thread console_;
    std::atomic<int> code_{-1};
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<zkapi::ZelkoAPIPublic::Stub> api_;
    std::unique_ptr<zkapi::ZelkoAsyncAPI::Stub> async_;
};

TEST_F(ApiEndToEndTest, Raid5VolumeOverTheApiKeepsItsDataAcrossARestart) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_console(1));
    EXPECT_EQ(health(), std::string("\x08\x01", 2));

    // Every change reaches an open stream.
    grpc::ClientContext stream_context;
    auto stream = async_->ListenResourceChange(&stream_context, zkapi::Void());

    std::vector<std::string> devices;
    {
        grpc::ClientContext context;
        zkapi::NVMeDriveListReply reply;
        ASSERT_TRUE(api_->NVMeDriveList(&context, zkapi::NVMeDriveListRequest(), &reply).ok());
        for (const auto& row : reply.nvme_drives()) {
            devices.push_back(row.nqn());
        }
    }
    ASSERT_GE(devices.size(), 3u);
    std::sort(devices.begin(), devices.end());
    {
        grpc::ClientContext context;
        zkapi::PhysicalDriveCreateRequest request;
        for (int i = 0; i < 3; ++i) {
            request.add_nvme_devs(devices[i]);
        }
        zkapi::PhysicalDriveCreateReply reply;
        ASSERT_TRUE(api_->PhysicalDriveCreate(&context, request, &reply).ok());
        ASSERT_EQ(reply.pds_size(), 3);
        for (const auto& row : reply.pds()) {
            ASSERT_EQ(row.code(), 0) << row.error_message() << log_text();
        }
    }
    zkapi::DriveGroupCreateReply group;
    {
        grpc::ClientContext context;
        zkapi::DriveGroupCreateRequest request;
        request.set_mode(zkapi::DGM_RAID5);
        for (uint32_t id : {0u, 1u, 2u}) {
            request.add_pd_ids(id);
        }
        const grpc::Status status = api_->DriveGroupCreate(&context, request, &group);
        ASSERT_TRUE(status.ok()) << status.error_message() << log_text();
    }
    zkapi::VirtualDriveCreateReply volume;
    {
        grpc::ClientContext context;
        zkapi::VirtualDriveCreateRequest request;
        request.set_dg_id(0);
        request.set_size(64ull << 20);
        const grpc::Status status = api_->VirtualDriveCreate(&context, request, &volume);
        ASSERT_TRUE(status.ok()) << status.error_message() << log_text();
    }
    // The notifier's passes merge what changed since the last one.
    std::set<int> announced;
    zkapi::ResourceChangeInfo change;
    while (!(announced.contains(zkapi::ZELKO_PD) && announced.contains(zkapi::ZELKO_DG) &&
             announced.contains(zkapi::ZELKO_VD))) {
        ASSERT_TRUE(stream->Read(&change));
        announced.insert(change.types().begin(), change.types().end());
    }

    const zkapi::ManagedResourcesInfo before = snapshot();
    ASSERT_EQ(before.pds_size(), 3);
    ASSERT_EQ(before.dgs_size(), 1);
    ASSERT_EQ(before.vds_size(), 1);
    EXPECT_EQ(before.dgs(0).uuid(), group.dg_uuid());
    EXPECT_EQ(before.vds(0).uuid(), volume.vd_uuid());

    std::vector<uint8_t> written = pattern();
    {
        HANDLE disk = open_volume_disk();
        ASSERT_NE(disk, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(transfer(disk, true, written.data(), 8 * kBlock, kBlocks * kBlock));
        std::vector<uint8_t> read(written.size());
        ASSERT_TRUE(transfer(disk, false, read.data(), 8 * kBlock, kBlocks * kBlock));
        EXPECT_TRUE(read == written);
        CloseHandle(disk);
    }

    // Ctrl-C with the stream still open ends the run.
    interrupt();
    stream_context.TryCancel();
    stream->Finish();

    // The machine restarts on the same root: the same resources, and the
    // data through the volume's disk.
    shut_machine_down();
    boot();
    ASSERT_NO_FATAL_FAILURE(run_console(2));
    ASSERT_TRUE(zelko::testing::eventually([&] {
        grpc::ClientContext context;
        zkapi::ServiceStatusReply status;
        return api_->ServiceStatus(&context, zkapi::ServiceStatusRequest(), &status).ok() &&
               status.service_ready();
    })) << log_text();
    const zkapi::ManagedResourcesInfo after = snapshot();
    ASSERT_EQ(after.pds_size(), 3);
    ASSERT_EQ(after.dgs_size(), 1);
    ASSERT_EQ(after.vds_size(), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(after.pds(i).uuid(), before.pds(i).uuid());
        EXPECT_EQ(after.pds(i).state(), before.pds(i).state());
    }
    EXPECT_EQ(after.dgs(0).uuid(), group.dg_uuid());
    EXPECT_EQ(after.vds(0).uuid(), volume.vd_uuid());
    // An orderly stop leaves the group clean: no resynchronisation.
    EXPECT_NE(after.dgs(0).state(), zkapi::DGS_RESYNC);
    EXPECT_EQ(after.dgs(0).state(), before.dgs(0).state());
    {
        HANDLE disk = open_volume_disk();
        ASSERT_NE(disk, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> read(written.size());
        ASSERT_TRUE(transfer(disk, false, read.data(), 8 * kBlock, kBlocks * kBlock));
        EXPECT_TRUE(read == written);
        CloseHandle(disk);
    }
    interrupt();
}

}  // namespace
}  // namespace zelko::service_tests
