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

#include "boot/machine_boot.h"
#include "console_service_fixture.h"
#include "health_client.h"
#include "sim/common/clock.h"
#include "sim/host/machine.h"
#include "sim/win32/console.h"
#include "sim/win32/settings.h"
#include "testing/eventually.h"
#include "zelkoapi_async_service.grpc.pb.h"
#include "zelkoapi_public_service.grpc.pb.h"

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

class ApiEndToEndTest : public ConsoleServiceTest {
  protected:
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

    // The volume's disk, as a client finds it: the group's volume numbers,
    // then the volume's description (its disk arrives a moment after the
    // volume, so the path becomes a disk's path then).
    HANDLE open_volume_disk() {
        std::string path;
        EXPECT_TRUE(zelko::testing::eventually([&] {
            grpc::ClientContext list_context;
            zkapi::VirtualDriveListIDRequest list;
            list.set_dg_id(0);
            zkapi::VirtualDriveListIDReply numbers;
            if (!api_->VirtualDriveListID(&list_context, list, &numbers).ok() ||
                numbers.vd_ids_size() != 1) {
                return false;
            }
            grpc::ClientContext describe_context;
            zkapi::VirtualDriveDescribeRequest describe;
            describe.set_dg_id(0);
            describe.set_vd_id(static_cast<int32_t>(numbers.vd_ids(0)));
            zkapi::VirtualDriveDescribeReply described;
            if (!api_->VirtualDriveDescribe(&describe_context, describe, &described).ok()) {
                return false;
            }
            path = described.virtual_drive().dev_path();
            return path.starts_with("\\\\.\\PHYSICALDRIVE");
        })) << log_text();
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    bool transfer(HANDLE disk, bool write, uint8_t* data, uint64_t offset, uint32_t bytes) {
        return positioned_transfer(disk, write, data, offset, bytes);
    }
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

    // The volume queries and edit, the drive and group edits and the stored
    // configuration, each reaching its operation over the wire.
    {
        grpc::ClientContext context;
        zkapi::VirtualDriveListRequest request;
        request.set_all(true);
        zkapi::VirtualDriveListReply reply;
        ASSERT_TRUE(api_->VirtualDriveList(&context, request, &reply).ok());
        ASSERT_EQ(reply.virtual_drives_size(), 1);
        EXPECT_EQ(reply.virtual_drives(0).uuid(), volume.vd_uuid());
    }
    {
        // Nothing to take away: the operation's own refusal.
        grpc::ClientContext context;
        zkapi::VirtualDriveEditRequest request;
        request.set_dg_id(0);
        request.set_vd_id(volume.vd_id());
        request.set_attr("stripecache");
        request.set_value("none");
        zkapi::VirtualDriveEditReply reply;
        const grpc::Status status = api_->VirtualDriveEdit(&context, request, &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
        EXPECT_EQ(status.error_message(), "No stripe cache configured");
    }
    auto locating = [&](int32_t pd_id) {
        grpc::ClientContext context;
        zkapi::PhysicalDriveDescribeRequest request;
        request.set_pd_id(pd_id);
        zkapi::PhysicalDriveDescribeReply reply;
        EXPECT_TRUE(api_->PhysicalDriveDescribe(&context, request, &reply).ok());
        return reply.physical_drive_detail().is_locating();
    };
    {
        grpc::ClientContext context;
        zkapi::PhysicalDriveEditRequest request;
        request.set_pd_id(1);
        request.set_attr("locating");
        request.set_val("start");
        zkapi::PhysicalDriveEditReply reply;
        ASSERT_TRUE(api_->PhysicalDriveEdit(&context, request, &reply).ok());
        EXPECT_TRUE(locating(1));
    }
    {
        grpc::ClientContext context;
        zkapi::DriveGroupEditRequest request;
        request.set_dg_id(0);
        request.set_attr("locating");
        request.set_val("stop");
        zkapi::DriveGroupEditReply reply;
        ASSERT_TRUE(api_->DriveGroupEdit(&context, request, &reply).ok());
        EXPECT_FALSE(locating(1));
    }
    {
        // A drive's key is stored, listed by its drive only, and deleted.
        auto described_guids = [&] {
            grpc::ClientContext context;
            zkapi::ConfigDescribeRequest request;
            request.set_type(zkapi::CT_SED);
            zkapi::ConfigDescribeReply reply;
            EXPECT_TRUE(api_->ConfigDescribe(&context, request, &reply).ok());
            return std::vector<std::string>(reply.sed_reply().guids().begin(),
                                            reply.sed_reply().guids().end());
        };
        grpc::ClientContext edit_context;
        zkapi::ConfigEditRequest edit;
        edit.set_type(zkapi::CT_SED);
        (*(*edit.mutable_sed_conf()->mutable_key_map())[devices[0]].mutable_range_key())[0] =
            "drive key";
        zkapi::ConfigEditReply edited;
        ASSERT_TRUE(api_->ConfigEdit(&edit_context, edit, &edited).ok());
        EXPECT_EQ(described_guids(), std::vector<std::string>{devices[0]});

        grpc::ClientContext delete_context;
        zkapi::ConfigDeleteRequest remove;
        remove.set_type(zkapi::CT_SED);
        remove.mutable_sed_req()->set_guid(devices[0]);
        zkapi::ConfigDeleteReply removed;
        ASSERT_TRUE(api_->ConfigDelete(&delete_context, remove, &removed).ok());
        EXPECT_TRUE(described_guids().empty());
    }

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
    ASSERT_TRUE(service_ready()) << log_text();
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

// What a management client sees of the server's start and shutdown: each
// service's health SERVING once the engine is ready; a change stream that it
// cancels itself ends CANCELLED and leaves the server; at the shutdown every
// health name turns NOT_SERVING and the change stream still open is ended by
// the server at once with UNAVAILABLE "server is closing", not cut off later
// by the shutdown's grace.
TEST_F(ApiEndToEndTest, HealthAndChangeStreamsFollowTheServerFromStartToShutdown) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_console(1));
    std::vector<std::unique_ptr<HealthWatch>> watches;
    for (const std::string& name : kHealthNames) {
        EXPECT_EQ(check_health(channel_, name), kServing) << "'" << name << "'";
        watches.push_back(std::make_unique<HealthWatch>(channel_, name));
        EXPECT_EQ(watches.back()->next(), kServing) << "'" << name << "'";
    }

    grpc::ClientContext kept_context;
    auto kept = async_->ListenResourceChange(&kept_context, zkapi::Void());
    grpc::ClientContext cancelled_context;
    auto cancelled = async_->ListenResourceChange(&cancelled_context, zkapi::Void());
    ASSERT_TRUE(zelko::testing::eventually([&] {
        return logged_count("[ResourceUpdateNotifier] Listener added.") >= 2;
    })) << log_text();
    cancelled_context.TryCancel();
    zkapi::ResourceChangeInfo change;
    while (cancelled->Read(&change)) {
    }
    EXPECT_EQ(cancelled->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // The server finished its side too: the stream left the notifier.
    ASSERT_TRUE(zelko::testing::eventually([&] {
        return logged_count("[ResourceUpdateNotifier] Listener removed.") >= 1;
    })) << log_text();

    // Ctrl-C; the run is joined below, once the client has looked.
    sim::win32::console::raise_event(CTRL_C_EVENT);
    for (size_t i = 0; i < watches.size(); ++i) {
        EXPECT_EQ(watches[i]->next(), kNotServing) << "'" << kHealthNames[i] << "'";
        // The health service keeps its watches open after that; a client
        // that heard NOT_SERVING goes, so the shutdown need not wait.
        watches[i]->cancel();
    }
    while (kept->Read(&change)) {
    }
    const grpc::Status ended = kept->Finish();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(ended.error_message(), "server is closing");
    interrupt();
}

}  // namespace
}  // namespace zelko::service_tests
