#pragma once
// The one dispatch on how an rcmd is carried out (RaidCmd::kind): the plain
// walk, a parity job, or a unit of the background task. Every place where
// the kind decides what happens next goes through here: carrying a job on,
// the end of its member commands, a member command that failed for good or
// was abandoned, and the rcmd's end. The layers below never look at the
// kind; the layers above (intake, control, the step) never look at it either.
#include "zelkoserver/gpu/device/engine_background.h"

namespace zk_io {

// Carries the rcmd's job on from where it stands; the caller holds
// `pending`. True when the hold was given up (member commands are out, or
// the job ended), false when the rcmd must be retried from the warp's
// deferred ring.
ZK_DEVICE inline bool job_continue(IPCPage* page, uint32_t warp_id, uint32_t id) {
    switch (rcmd_at(id).kind) {
        case kJobParity: return parity_continue(page, warp_id, id);
        case kJobBackground: return bg_unit_continue(page, warp_id, id);
        default: return walk_continue(page, warp_id, id);
    }
}

// Whether a parity job or a unit ran its last phase.
ZK_DEVICE inline bool job_phases_done(uint32_t id) {
    return rcmd_at(id).kind == kJobBackground ? bg_unit_done(id) : parity_job_done(id);
}

// The rcmd is done with its members: a virtual command is posted, a unit
// goes back to the control warp.
ZK_DEVICE inline void job_finished(IPCPage* page, uint32_t warp_id, uint32_t id) {
    if (rcmd_at(id).kind == kJobBackground) {
        bg_unit_finished(id);
        return;
    }
    finish_command(page, warp_id, id);
}

// One of the rcmd's member commands ended (or its walk let go of its hold).
// The warp that drops `pending` to 0 carries the job on: a parity job or a
// unit whose phase ended goes to its next phase here, anything else is done.
ZK_DEVICE inline void job_member_ended(IPCPage* page, uint32_t warp_id, uint32_t id) {
    RaidCmd& rc = rcmd_at(id);
    if (!release_hold(rc)) return;
    if (rc.kind != kJobWalk && zk_load(rc.state) != kRcSubmitting && !job_phases_done(id)) {
        // A phase of the job ended: this warp carries it on.
        zk_store(rc.pending, 1u);
        zk_store(rc.state, uint32_t{kRcSubmitting});
        if (!job_continue(page, warp_id, id)) defer(warp_id, id);
        return;
    }
    job_finished(page, warp_id, id);
}

// A member command failed for good (`status` masked). A parity job or a unit
// loses the column and decides itself between a lost column and the
// command's status; the walk has its copies' rules. True when the command
// went to another copy with its slot.
ZK_DEVICE inline bool job_member_failed(IPCPage* page, uint32_t warp_id, MemberQueue& mq,
                                        MemberSlot& slot, uint32_t id, uint16_t status) {
    RaidCmd& rc = rcmd_at(id);
    switch (rc.kind) {
        case kJobParity: parity_failed_column(id, slot.tag); return false;
        case kJobBackground: bg_failed_column(id, slot.tag); return false;
        default: return walk_member_failed(page, warp_id, mq, slot, rc, status);
    }
}

// A member command was abandoned (its member went missing). A unit loses the
// column; so does a parity job, which plans its rows again from the other
// members, unless the drain deadline passed and nothing more goes out. Any
// other command gets the status of a command that lost a member.
ZK_DEVICE inline void job_member_abandoned(IPCPage* page, uint32_t id, uint32_t tag) {
    RaidCmd& rc = rcmd_at(id);
    switch (rc.kind) {
        case kJobBackground: bg_failed_column(id, tag); return;
        case kJobParity:
            if (zk_load(io().drain_expired) == 0) {
                parity_failed_column(id, tag);
                return;
            }
            break;
        default: break;
    }
    abandoned_command_status(page, rc);
}

// One member completion of an engine queue: settled in its slot, then
// handed to the rcmd's job.
ZK_DEVICE inline void complete_member(IPCPage* page, uint32_t warp_id, uint32_t inst, uint32_t qi,
                                      uint32_t cid, uint16_t status) {
    uint32_t id = 0;
    const MemberEnd end = settle_member_completion(page, inst, qi, cid, status, id);
    if (end == kMemberEndNone) return;
    EngineIo& s = io();
    MemberQueue& mq = s.member_queues[inst][kFirstEngineQid - 1 + qi];
    MemberSlot& slot = s.slots[inst][qi][cid];
    if (end == kMemberEndFailed && job_member_failed(page, warp_id, mq, slot, id, status)) return;
    free_slot(mq, slot);
    job_member_ended(page, warp_id, id);
}

}  // namespace zk_io
