// Virtual-drive editing: the one attribute, "stripecache", puts another
// volume in front of a volume as its stripe cache, or ("none") removes it.
// Every link of a pair (both volumes, the two service maps, the served
// volume's record) changes together, and only once the platform step worked.
#include <cerrno>
#include <cstring>
#include <sstream>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/storage_query.h"
#include "zelkoserver/state/config_source.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

// The size test uses a strict less-than, so a cache of exactly 1073741824 bytes is accepted and
// one of 1073741823 bytes is refused.
constexpr uint64_t kMinCacheBytes = 1ull << 30;
// The one removal result that gets its own message, with the share flushed so far; other nonzero
// results end in the general failure text.
constexpr int kFlushIncomplete = -11;

// Whether a volume is offered as a fabric target. Nothing here exports a
// volume, so none is.
bool volume_exported(const ZelkoVirtualDrive&) {
    return false;
}

// What the store writes back of a live volume: its cache link and its
// exported flag.
class LiveVdFields : public VirtualDriveConfigSource {
  public:
    explicit LiveVdFields(const ZelkoVirtualDrive& vd) : vd_(vd) {}
    // Reads the volume at the moment of the call, so a link must be set or cleared on the volume
    // before this object is handed to the store. With no cache the `cache` field stays unset,
    // which is how a removed link reaches the record.
    Fields config_fields() const override {
        Fields fields;
        fields.dg_id = vd_.dg_id;
        fields.vd_id = vd_.vd_id;
        if (vd_.cache_vd != nullptr) {
            fields.cache = CacheLink{vd_.cache_vd->dg_id, vd_.cache_vd->vd_id};
        }
        fields.exported = volume_exported(vd_);
        return fields;
    }

  private:
    // A reference, not a copy: the object must not outlive the volume. The callers here build it
    // as a temporary for a single update_vd call.
    const ZelkoVirtualDrive& vd_;
};

std::string vd_name(int32_t dg, int32_t vd) {
    return "DG" + std::to_string(dg) + "/VD" + std::to_string(vd);
}

std::string vd_state_text(const ZelkoVirtualDrive& vd) {
    return drive_group_state_name(static_cast<zkapi::DriveGroupState>(vd.state()));
}

}  // namespace

grpc::Status ZelkoService::VirtualDriveEdit(grpc::ServerContext*,
                                            const zkapi::VirtualDriveEditRequest* request,
                                            zkapi::VirtualDriveEditReply*) {
    return run_operation(Frame::lock_gate, [&] {
        // Refusals are logged behind one of two tags, as each row of the
        // refusal table names it.
        auto refuse = [](grpc::StatusCode code, const std::string& text,
                         spdlog::level::level_enum level = spdlog::level::err,
                         const char* tag = "EditVD: ") {
            // The tag goes to the log alone; the client receives the bare text with the status
            // code.
            spdlog::log(level, "{}{}", tag, text);
            return grpc::Status(code, text);
        };
        const int32_t dg = request->dg_id();
        const auto found = dg_map.find(dg);
        if (found == dg_map.end()) {
            return refuse(grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(dg) + " not found",
                          spdlog::level::warn);
        }
        // Built before the lookup because the refusal for a missing volume already needs it.
        const std::string name = vd_name(dg, request->vd_id());
        ZelkoVirtualDrive* vd = found->second->find_vd(request->vd_id());
        if (vd == nullptr) {
            return refuse(grpc::StatusCode::NOT_FOUND, name + " not found", spdlog::level::warn);
        }
        if (request->attr() != "stripecache") {
            return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                          "Unknown VD attribute " + request->attr(), spdlog::level::err,
                          "Edit VD: ");
        }
        const std::string& value = request->value();

        // Removal asks nothing about the volume's state, so a cache can also be taken off a volume
        // that is no longer active. The state checks below apply to adding one.
        if (value == "none") {
            // Kept in a local because `vd->cache_vd` is cleared below, before the cache's own back
            // link and map entry are undone.
            ZelkoVirtualDrive* cache = vd->cache_vd;
            if (cache == nullptr) {
                return refuse(grpc::StatusCode::NOT_FOUND, "No stripe cache configured");
            }
            float progress = 0;
            int rc = 0;
            // Force skips starting a flush and passes false with no progress pointer. The normal
            // path starts the flush first and attempts the removal only if that start answered 0.
            if (request->force()) {
                rc = vd->remove_stripe_cache(false, nullptr);
            } else {
                rc = vd->start_cache_flush();
                if (rc == 0) {
                    rc = vd->remove_stripe_cache(true, &progress);
                }
            }
            // `progress` is a fraction, so 0.25 is printed as 25%. No link has been touched yet,
            // so the volume still counts as cached after this refusal.
            if (rc == kFlushIncomplete) {
                std::ostringstream text;
                text << "Cached data have not been completely flushed: " << progress * 100 << "%";
                return refuse(grpc::StatusCode::INTERNAL, text.str());
            }
            // Catches a flush that could not be started as well as a removal that failed, since
            // both leave their result in `rc`.
            if (rc != 0) {
                return refuse(grpc::StatusCode::INTERNAL, "Failed to remove stripe cache");
            }
            // The two maps use different keys: `cache_vds_by_vd_id` goes by the served volume's
            // identity word, `cached_vds_by_cache_id` by the cache's. The pointers and entries are
            // all cleared before update_vd, which reads `cache_vd` through LiveVdFields and would
            // otherwise store the old link again.
            vd->cache_vd = nullptr;
            cache_vds_by_vd_id.erase(vd->id_word);
            cache->cached_vd = nullptr;
            cached_vds_by_cache_id.erase(cache->id_word);
            config->update_vd(LiveVdFields(*vd));
            save_and_notify();
            return grpc::Status::OK;
        }

        // Adding a cache needs both volumes active; the candidate gets the same test further down,
        // once it has been found.
        if (!dg_state_is_active(static_cast<zkapi::DriveGroupState>(vd->state()))) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          name + " not in active state: " + vd_state_text(*vd));
        }
        if (vd->cache_vd != nullptr) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          name + " has configured stripe-cache already");
        }
        if (volume_exported(*vd)) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          name + " can not configure stripe-cache that is already exported.");
        }
        // The request names the cache by device path, so every group's volumes are compared with
        // it. The first match is kept, and the pointer leads into the group's own table, which
        // nothing here adds to or removes from.
        ZelkoVirtualDrive* candidate = nullptr;
        for (auto& [group_id, group] : dg_map) {
            for (auto& [number, other] : group->vds) {
                if (candidate == nullptr && other.dev_path() == value) {
                    candidate = &other;
                }
            }
        }
        if (candidate != nullptr && volume_exported(*candidate)) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          value + " can not configure stripe-cache that is already exported.",
                          spdlog::level::warn);
        }
        // The null case is tested after this one, which is harmless to the comparison: `vd` is
        // known to be non-null here, so a missing candidate cannot be mistaken for the volume
        // itself.
        if (candidate == vd) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          "Cannot add self as the stripe cache", spdlog::level::err, "Edit VD: ");
        }
        if (candidate == nullptr) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          "Failed to find the corresponding VD of " + value, spdlog::level::err,
                          "Edit VD: ");
        }
        // A cache serves one volume at a time. The back link shows whether it is taken and also
        // supplies the name of the volume it serves for the message.
        if (const ZelkoVirtualDrive* served = candidate->cached_vd; served != nullptr) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          value + " has already been set as the strip-cache for " +
                              vd_name(served->dg_id, served->vd_id));
        }
        if (!dg_state_is_active(static_cast<zkapi::DriveGroupState>(candidate->state()))) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          vd_name(candidate->dg_id, candidate->vd_id) +
                              " is not in active state: " + vd_state_text(*candidate),
                          spdlog::level::err, "Edit VD: ");
        }
        uint64_t size = 0;
        // The size is asked of the device behind the path, not taken from the volume's block
        // count. The error text comes from `errno`, so no other call should be put between the
        // query and this message.
        if (get_disk_size(value, size) != 0) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          "Failed to open " + value + ": " + std::strerror(errno));
        }
        if (size < kMinCacheBytes) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          "sripe cache cannot be smaller than 1 GiB");
        }
        // The disk-size query tells nothing of rotation, so no cache is
        // refused as a spinning disk here.
        if (value.find("/dev/zvd") == std::string::npos) {
            return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                          value + " is not a ZELKO virtual drive");
        }
        // The link goes in before the platform step, which is handed a flag but not the cache. If
        // the step fails the link is taken back; left in place, it would make the next attempt
        // fail as already configured.
        vd->cache_vd = candidate;
        if (vd->setup_stripe_cache(true) < 0) {
            vd->cache_vd = nullptr;
            return refuse(grpc::StatusCode::INTERNAL, "Failed to add stripe cache");
        }
        // The back link and both map entries follow only after success, so a failed setup has just
        // one pointer to undo. VirtualDriveDelete relies on the entry keyed by the cache's
        // identity word to refuse deleting a volume in use as a cache.
        candidate->cached_vd = vd;
        cached_vds_by_cache_id[candidate->id_word] = vd;
        cache_vds_by_vd_id[vd->id_word] = candidate;
        config->update_vd(LiveVdFields(*vd));
        save_and_notify();
        return grpc::Status::OK;
    });
}
