// Consistency-check operations: the schedule, the default policy and the
// excluded groups, and starting and stopping a task. The check manager owns
// all of it; these only ask it, save what it changed, and relaunch the
// kernels when a task starts or stops so that the group records carry it.
#include <set>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/core/refusal.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"

namespace {

// The requested group ids as a set; duplicates collapse.
std::set<int32_t> id_set(const google::protobuf::RepeatedField<uint32_t>& dg_ids) {
    // The ids 3, 1, 3 become {1, 3}, in ascending order.
    std::set<int32_t> ids;
    for (const uint32_t dg_id : dg_ids) {
        // Requests carry unsigned ids while the group map and the manager use signed ones; an id
        // above 2147483647 turns negative here and is not refused at this point.
        ids.insert(static_cast<int32_t>(dg_id));
    }
    return ids;
}

}  // namespace

// Fills the reply from the manager and adds the current group uuids to the sub-tasks; it changes
// no stored state, so it neither saves nor relaunches.
grpc::Status ZelkoService::CCDescribe(grpc::ServerContext*, const zkapi::Void*,
                                      zkapi::CCDescribeReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        reply->set_schedule_mode(cc_manager->schedule_mode());
        reply->set_schedule_base_epoch(cc_manager->base_epoch());
        reply->set_cc_policy(cc_manager->policy());
        for (const int32_t dg_id : cc_manager->excluded_dgs()) {
            // Undoes the cast made in id_set, so a client reads back the number it sent.
            reply->add_excluded_dgs(static_cast<uint32_t>(dg_id));
        }
        reply->set_next_schedule_epoch(cc_manager->next_schedule_time());
        // A copy of the manager's task: the uuids filled in below reach only the reply. It is
        // always placed under key 0, the only key set here.
        zkapi::CCTask task = cc_manager->task();
        for (zkapi::CCSubTask& sub_task : *task.mutable_sub_tasks()) {
            // A deleted group's sub-task keeps the uuid it was stored with.
            auto it = dg_map.find(static_cast<int32_t>(sub_task.dg_id()));
            // A lookup with find rather than operator[], which would insert an empty entry for a
            // deleted group.
            if (it != dg_map.end()) {
                sub_task.set_dg_uuid(it->second->uuid);
            }
        }
        (*reply->mutable_cur_tasks())[0] = std::move(task);
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::CCSetExcludedDGs(grpc::ServerContext*,
                                            const zkapi::CCSetExcludedDGsRequest* request,
                                            zkapi::Void*) {
    return run_operation(Frame::lock_gate, [&] {
        // The ids are handed over as one set without a lookup in dg_map; an empty request passes
        // an empty set.
        cc_manager->set_excluded_dgs(id_set(request->dg_ids()));
        save_and_notify();
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::CCSetPolicy(grpc::ServerContext*,
                                       const zkapi::CCSetPolicyRequest* request, zkapi::Void*) {
    return run_operation(Frame::lock_gate, [&] {
        // Only the stored policy is touched, so there is a save but no relaunch. A manual task
        // brings its own policy in its request.
        cc_manager->set_policy(request->policy());
        save_and_notify();
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::CCSetScheduleMode(grpc::ServerContext*,
                                             const zkapi::CCSetScheduleModeRequest* request,
                                             zkapi::Void*) {
    return run_operation(Frame::lock_gate, [&] {
        // Mode and base time go to the manager in a single call, so a request that leaves the time
        // out passes 0 along with its mode.
        cc_manager->set_schedule_mode(request->mode(), static_cast<int64_t>(request->base_epoch()));
        save_and_notify();
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::CCStartManualTask(grpc::ServerContext*,
                                             const zkapi::CCStartManualTaskRequest* request,
                                             zkapi::Void*) {
    return run_operation(Frame::lock_gate, [&] {
        // The manager gets the group map as well, since it picks the groups that suit a check. Any
        // code other than the two tested below counts as started, so a new failure code needs its
        // own branch.
        const int rc =
            cc_manager->start_manual_task(id_set(request->dg_ids()), request->policy(), dg_map);
        if (rc == kErrBusy) {
            return refuse("", grpc::StatusCode::ALREADY_EXISTS,
                          "Failed to start manual CC: Another CC task is running.");
        }
        if (rc == kErrNotFound) {
            return refuse("", grpc::StatusCode::NOT_FOUND,
                          "Failed to start manual CC: No suitable DGs for CC.");
        }
        // Both refusals return earlier, so a start that was refused saves nothing and does not
        // disturb the kernels.
        save_and_notify();
        kick_gpu_thread(false);
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::CCStopCurrentTask(grpc::ServerContext*, const zkapi::Void*,
                                             zkapi::Void*) {
    return run_operation(Frame::lock_gate, [&] {
        // Every negative answer is reported as no running task, again before anything is saved or
        // relaunched.
        if (cc_manager->stop_current_task() < 0) {
            return refuse("", grpc::StatusCode::NOT_FOUND,
                          "Failed to stop current CC: No running CC task.");
        }
        save_and_notify();
        kick_gpu_thread(false);
        return grpc::Status::OK;
    });
}
