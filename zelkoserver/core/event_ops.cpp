// Event log operations: listing a time range, purging old events, and handing
// out the event catalogue.
#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/state/event_catalogue.h"
#include "zelkoserver/state/event_db.h"

// Builds the reply from a local vector, so a failed query answers INTERNAL with no rows, while a
// range that matches nothing is OK with an empty list. The body uses event_db without testing it
// and therefore needs an open event log, unlike EventJson.
grpc::Status ZelkoService::EventList(grpc::ServerContext*, const zkapi::EventListRequest* request,
                                     zkapi::EventListReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        // Selected by time range and minimum severity; the event-type list
        // of the request is not a filter.
        std::vector<EventRecord> records;
        // Any nonzero result counts as failure here, positive ones included; EventDelete fails on
        // negative results alone.
        if (event_db->list_events(request->starttime(), request->endtime(), request->severity(),
                                  records) != 0) {
            constexpr const char* kText = "Failed to retrieve events from Event DB";
            spdlog::error(kText);
            return grpc::Status(grpc::StatusCode::INTERNAL, kText);
        }
        for (const EventRecord& record : records) {
            zkapi::EventInfo* info = reply->add_event_list();
            info->set_id(record.id);
            info->set_epoch(record.epoch);
            info->set_severity(static_cast<zkapi::EventSeverity>(record.severity));
            info->set_message_version(record.message_version);
            info->set_event_type(static_cast<uint64_t>(record.event_type));
            info->mutable_event_keys()->insert(record.keys.begin(), record.keys.end());
        }
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::EventDelete(grpc::ServerContext*,
                                       const zkapi::EventDeleteRequest* request, zkapi::Void*) {
    return run_operation(Frame::lock_gate, [&] {
        // Both limits go to the event log unchanged. A result of zero or more is success, and
        // since the reply is Void the caller never learns the number.
        if (event_db->purge_events(request->epoch(), request->entries()) < 0) {
            constexpr const char* kText = "Failed to purge events from Event DB";
            spdlog::error(kText);
            return grpc::Status(grpc::StatusCode::INTERNAL, kText);
        }
        return grpc::Status::OK;
    });
}

// Works with or without an open event log, which is why it runs under Frame::lock and tests
// event_db itself. The catalogue is copied into a local first, so the reply is filled after
// run_operation has returned.
grpc::Status ZelkoService::EventJson(grpc::ServerContext*, const zkapi::EventJsonRequest*,
                                     zkapi::EventJsonReply* reply) {
    EventCatalogueMap catalogue;
    grpc::Status status = run_operation(Frame::lock, [&] {
        if (event_db) {
            catalogue = event_db->catalogue();
            return grpc::Status::OK;
        }
        // No open event log (before start or after stop): the catalogue as
        // the event log would load it.
        EventTypeMap event_types;
        // event_types is filled because the loader asks for it; it is dropped on return and just
        // the catalogue goes into the reply.
        if (!load_event_catalogue(event_types, catalogue)) {
            return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to load event catalogue");
        }
        return grpc::Status::OK;
    });
    // On failure the reply map stays untouched.
    if (!status.ok()) {
        return status;
    }
    reply->mutable_eventjson_map()->insert(catalogue.begin(), catalogue.end());
    return grpc::Status::OK;
}
