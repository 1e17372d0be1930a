/*
 * Calls the service's request handlers directly and gives tests three views of the outcome: the
 * live objects, the stored configuration and the IPC page counters. Creating a group checks its
 * own status, while the edit helpers hand theirs back so that a test can also expect a refusal. To
 * count the requests caused by one operation, a test empties the journal first and takes the
 * counts afterwards.
 */
#pragma once
// The engine ready on the simulated machine with some of the built-in drives
// taken in as physical drives, and the requests of the editing and
// replacement operations as a client sends them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {

class EditOpsTest : public EngineServiceTest {
  protected:
    // The ASSERT ends only this helper, so a caller that must not go on after a failed create has
    // to check for a fatal failure itself.
    void create_dg(zkapi::DriveGroupMode mode, const std::vector<uint32_t>& ids) {
        zkapi::DriveGroupCreateRequest request;
        request.set_mode(mode);
        request.set_init_type(zkapi::DGIT_FORCE_CLEAN);
        for (uint32_t id : ids) {
            request.add_pd_ids(id);
        }
        zkapi::DriveGroupCreateReply reply;
        const grpc::Status status = service_->DriveGroupCreate(&context_, &request, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message() << log_.dump();
    }
    grpc::Status edit_pd(int32_t pd_id, const std::string& attr, const std::string& val) {
        zkapi::PhysicalDriveEditRequest request;
        request.set_pd_id(pd_id);
        request.set_attr(attr);
        request.set_val(val);
        zkapi::PhysicalDriveEditReply reply;
        return service_->PhysicalDriveEdit(&context_, &request, &reply);
    }
    grpc::Status edit_dg(int32_t dg_id, const std::string& attr, const std::string& val) {
        zkapi::DriveGroupEditRequest request;
        request.set_dg_id(dg_id);
        request.set_attr(attr);
        request.set_val(val);
        zkapi::DriveGroupEditReply reply;
        return service_->DriveGroupEdit(&context_, &request, &reply);
    }

    // Takes a drive index, which nqn_of turns into the map key, whereas edit_pd and stored_pd take
    // a drive id. A drive that was not taken in makes at() throw instead of adding an empty entry.
    ZelkoPhysicalDrive& pd(int i) { return *locked_state().pd_map.at(nqn_of(i)); }
    ZelkoDriveGroup& dg(int32_t id) { return *locked_state().dg_map.at(id); }
    const zkapi::PhysicalDriveConfig& stored_pd(int32_t id) const {
        return config_->message().pd_map_v3().at(id);
    }
    uint64_t epoch() const { return config_->message().config_epoch(); }
    uint64_t kicks() const { return ipc_load(service_->ipc_page->kick_count); }
    // A finished cycle sets launched_version to the kick count, even when there was no group to
    // launch, so equality means that no kick is still waiting.
    bool kernels_current() const {
        return ipc_load(service_->ipc_page->launched_version) == kicks();
    }
    // The service requests that reached virtport since the last call, counted
    // by command code.
    std::map<uint32_t, size_t> take_command_counts() {
        // A command that was not sent has no entry, and requests A, A, B give {A: 2, B: 1}.
        std::map<uint32_t, size_t> counts;
        for (const auto& record : take_journal()) {
            ++counts[record.command];
        }
        return counts;
    }

    grpc::ServerContext context_;
};

}  // namespace zelko::e2e
