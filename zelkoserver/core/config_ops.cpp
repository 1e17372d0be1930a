// The stored-configuration operations: the LED configuration a client
// imports, reads back or clears, and the keys of self-encrypting drives.
#include <string>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/state/config_store.h"

namespace {

// A type of the enumeration that these operations do not manage (numbers
// outside it never reach them).
grpc::Status unknown_config_type(zkapi::ConfigType type) {
    const std::string name = zkapi::ConfigType_Name(type);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "Config type " + (name.empty() ? std::to_string(type) : name) +
                            " is not supported: only CT_LED and CT_SED");
}

}  // namespace

grpc::Status ZelkoService::ConfigEdit(grpc::ServerContext*,
                                      const zkapi::ConfigEditRequest* request,
                                      zkapi::ConfigEditReply*) {
    return run_operation(Frame::lock_gate, [&] {
        switch (request->type()) {
            case zkapi::CT_LED: {
                // A request without led_conf reads as an empty configuration.
                const zkapi::LedConfig& led = request->led_conf();
                // A configuration the manager refuses (logged there) is not
                // stored: the next start would only refuse it again.
                if (!led_manager->apply_config(led)) {
                    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                        "LED config refused");
                }
                config->set_led_config(led);
                break;
            }
            case zkapi::CT_SED: {
                // All keys or none: a key the store refuses (logged there,
                // without the key) puts back what was stored before.
                auto& stored = config->message();
                const bool had_keys = stored.has_sed_conf();
                const zkapi::SedConfig before = stored.sed_conf();
                for (const auto& [guid, keys] : request->sed_conf().key_map()) {
                    for (const auto& [range, key] : keys.range_key()) {
                        if (config->set_sed_key(guid, range, key) < 0) {
                            if (had_keys) {
                                *stored.mutable_sed_conf() = before;
                            } else {
                                stored.clear_sed_conf();
                            }
                            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                                "SED key refused");
                        }
                    }
                }
                break;
            }
            default:
                return unknown_config_type(request->type());
        }
        save_and_notify();
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::ConfigDescribe(grpc::ServerContext*,
                                          const zkapi::ConfigDescribeRequest* request,
                                          zkapi::ConfigDescribeReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        switch (request->type()) {
            case zkapi::CT_LED:
                if (!led_manager->config_set()) {
                    return grpc::Status(grpc::StatusCode::NOT_FOUND, "LED config does not exist");
                }
                *reply->mutable_led_conf() = config->message().led_conf();
                return grpc::Status::OK;
            case zkapi::CT_SED:
                // The drives that have keys, never the keys.
                for (const auto& entry : config->message().sed_conf().key_map()) {
                    reply->mutable_sed_reply()->add_guids(entry.first);
                }
                return grpc::Status::OK;
            default:
                return unknown_config_type(request->type());
        }
    });
}

grpc::Status ZelkoService::ConfigDelete(grpc::ServerContext*,
                                        const zkapi::ConfigDeleteRequest* request,
                                        zkapi::ConfigDeleteReply*) {
    return run_operation(Frame::lock_gate, [&] {
        switch (request->type()) {
            case zkapi::CT_LED:
                led_manager->clear_config();
                config->message().clear_led_conf();
                break;
            case zkapi::CT_SED: {
                const zkapi::SedDeleteRequest& which = request->sed_req();
                if (which.flags() == 1) {
                    config->message().mutable_sed_conf()->clear_key_map();
                } else {
                    // Only the global range (0) is addressed.
                    if (!config->has_sed_key(which.guid(), 0)) {
                        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                                            which.guid() + " not found in SED key map");
                    }
                    config->delete_sed_key(which.guid(), 0);
                }
                break;
            }
            default:
                return unknown_config_type(request->type());
        }
        save_and_notify();
        return grpc::Status::OK;
    });
}
