#include "zelkoserver/service/api_services.h"

#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/outside_text.h"

namespace {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// A number that names no value of `field`'s enumeration, as the refusal says it.
std::string not_a_value(const std::string& path, const FieldDescriptor& field, int number) {
    return "Invalid " + path + ": " + std::to_string(number) + " is not a value of " +
           field.enum_type()->name();
}

// The first enumeration field of `message` (nested messages, lists and maps
// included) whose number names no value of its enumeration: the wire carries
// any number there, and an operation would store or act on it as if it meant
// something.
std::optional<std::string> unknown_enum_value(const Message& message, const std::string& prefix) {
    const auto* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        const std::string path = prefix + field->name();
        if (field->is_repeated()) {
            const int count = reflection->FieldSize(message, field);
            for (int i = 0; i < count; ++i) {
                const std::string item = path + "[" + std::to_string(i) + "]";
                if (field->type() == FieldDescriptor::TYPE_ENUM) {
                    const int number = reflection->GetRepeatedEnumValue(message, field, i);
                    if (field->enum_type()->FindValueByNumber(number) == nullptr) {
                        return not_a_value(item, *field, number);
                    }
                } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                    if (auto found = unknown_enum_value(
                            reflection->GetRepeatedMessage(message, field, i), item + ".")) {
                        return found;
                    }
                }
            }
        } else if (field->type() == FieldDescriptor::TYPE_ENUM) {
            const int number = reflection->GetEnumValue(message, field);
            if (field->enum_type()->FindValueByNumber(number) == nullptr) {
                return not_a_value(path, *field, number);
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (auto found =
                    unknown_enum_value(reflection->GetMessage(message, field), path + ".")) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// The frame of every framed rpc: a strong reference for the call's length,
// or "server is closing" once the engine is gone. A request with an
// enumeration number that names nothing is refused before any operation
// sees it. The answer's message may quote the client's own text, so it is
// bounded and escaped here, for every operation at once.
template <typename Call>
grpc::Status framed(const std::weak_ptr<ZelkoService>& weak, const char* rpc,
                    const Message& request, Call&& call) {
    std::shared_ptr<ZelkoService> service = weak.lock();
    if (!service) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, kServerClosingText);
    }
    if (const auto refused = unknown_enum_value(request, "")) {
        spdlog::error("{}: {}", rpc, *refused);
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, *refused);
    }
    const grpc::Status status = call(*service);
    if (!needs_bounding(status.error_message(), kStatusTextLimit)) {
        return status;
    }
    return grpc::Status(status.error_code(),
                        bounded_text(status.error_message(), kStatusTextLimit),
                        status.error_details());
}

grpc::Status not_implemented() {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotImplementedText);
}

// The operations of the `mapped` rpcs, called inside the frame with the
// message built from the request; the temporaries live on this thread.
grpc::Status call_mapped_PhysicalDriveCreate(ZelkoService& service, grpc::ServerContext* context,
                                             const zkapi::PhysicalDriveCreateRequest* in,
                                             zkapi::PhysicalDriveCreateReply* out) {
    if (asks_for_sed(*in)) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotSupportedText);
    }
    const zkapi::PhysicalDriveCreateParameter parameter = pd_create_parameter(*in);
    return service.PhysicalDriveCreate(context, &parameter, out);
}

grpc::Status call_mapped_PhysicalDriveDelete(ZelkoService& service, grpc::ServerContext* context,
                                             const zkapi::PhysicalDriveDeleteRequest* in,
                                             zkapi::PhysicalDriveDeleteReply* out) {
    const zkapi::PhysicalDriveDeleteParameter parameter = pd_delete_parameter(*in);
    return service.PhysicalDriveDelete(context, &parameter, out);
}

// A volume made through the public rpc never has its disk's layout erased.
grpc::Status call_mapped_VirtualDriveCreate(ZelkoService& service, grpc::ServerContext* context,
                                            const zkapi::VirtualDriveCreateRequest* in,
                                            zkapi::VirtualDriveCreateReply* out) {
    return service.VirtualDriveCreate(context, in, out, /*force_clean=*/false);
}

// The ids are copied whatever the answer: 0 and 0 when the creation set none.
grpc::Status call_mapped_ExtendedVirtualDriveCreate(
    ZelkoService& service, grpc::ServerContext* context,
    const zkapi::ExtendedVirtualDriveCreateRequest* in,
    zkapi::ExtendedVirtualDriveCreateReply* out) {
    const zkapi::VirtualDriveCreateRequest request = vd_create_request(*in);
    zkapi::VirtualDriveCreateReply reply;
    const grpc::Status status =
        service.VirtualDriveCreate(context, &request, &reply, in->force_clean());
    out->set_vd_id(reply.vd_id());
    out->set_vd_uuid(reply.vd_uuid());
    return status;
}

}  // namespace

zkapi::PhysicalDriveCreateParameter pd_create_parameter(
    const zkapi::PhysicalDriveCreateRequest& request) {
    zkapi::PhysicalDriveCreateParameter parameter;
    for (const std::string& device : request.nvme_devs()) {
        parameter.add_nvme_devs(device);
        parameter.add_pd_ids(-1);
    }
    parameter.set_door_bell_forward(request.door_bell_forward());
    parameter.set_restricted_size(request.restricted_size());
    parameter.set_replace(false);
    parameter.set_uuid(0);
    parameter.set_no_metadata(false);
    return parameter;
}

bool asks_for_sed(const zkapi::PhysicalDriveCreateRequest& request) {
    return request.has_sed_key() || request.sed_init_type() != zkapi::PDIT_SED_NONE;
}

zkapi::PhysicalDriveDeleteParameter pd_delete_parameter(
    const zkapi::PhysicalDriveDeleteRequest& request) {
    zkapi::PhysicalDriveDeleteParameter parameter;
    parameter.mutable_pd_ids()->CopyFrom(request.pd_ids());
    parameter.set_replace(false);
    return parameter;
}

zkapi::VirtualDriveCreateRequest vd_create_request(
    const zkapi::ExtendedVirtualDriveCreateRequest& request) {
    zkapi::VirtualDriveCreateRequest out;
    out.set_name(request.name());
    out.set_dg_id(request.dg_id());
    out.set_size(request.size());
    out.set_all_size(request.all_size());
    out.set_description(request.description());
    return out;
}

// The body of each kind of rpc.
#define ZELKO_BODY_framed(rpc) \
    return framed(service_, #rpc, *in, [&](ZelkoService& s) { return s.rpc(context, in, out); });
#define ZELKO_BODY_mapped(rpc)    \
    return framed(service_, #rpc, *in, \
                  [&](ZelkoService& s) { return call_mapped_##rpc(s, context, in, out); });
#define ZELKO_BODY_not_implemented(rpc) \
    (void)context;                      \
    (void)in;                           \
    (void)out;                          \
    return not_implemented();

#define ZELKO_PUBLIC_DEFINE(rpc, request, reply, kind)                                           \
    grpc::Status ZelkoPublicService::rpc(grpc::ServerContext* context, const zkapi::request* in, \
                                         zkapi::reply* out) {                                    \
        ZELKO_BODY_##kind(rpc)                                                                   \
    }
#define ZELKO_PRIVATE_DEFINE(rpc, request, reply, kind)                                     \
    grpc::Status ZelkoPrivateAPIService::rpc(grpc::ServerContext* context,                  \
                                             const zkapi::request* in, zkapi::reply* out) { \
        ZELKO_BODY_##kind(rpc)                                                              \
    }

ZELKO_PUBLIC_RPCS(ZELKO_PUBLIC_DEFINE)
ZELKO_PRIVATE_RPCS(ZELKO_PRIVATE_DEFINE)
