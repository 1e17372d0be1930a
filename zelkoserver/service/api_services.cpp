#include "zelkoserver/service/api_services.h"

#include "zelkoserver/core/zelko_service.h"

namespace {

// The frame of every framed rpc: a strong reference for the call's length,
// or "server is closing" once the engine is gone.
template <typename Call>
grpc::Status framed(const std::weak_ptr<ZelkoService>& weak, Call&& call) {
    std::shared_ptr<ZelkoService> service = weak.lock();
    if (!service) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, kServerClosingText);
    }
    return call(*service);
}

grpc::Status not_implemented() {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotImplementedText);
}

}  // namespace

// The body of each kind of rpc.
#define ZELKO_BODY_framed(rpc) \
    return framed(service_, [&](ZelkoService& s) { return s.rpc(context, in, out); });
#define ZELKO_BODY_not_available(rpc)                               \
    (void)context;                                                  \
    (void)in;                                                       \
    (void)out;                                                      \
    return framed(service_, [&](ZelkoService&) { return not_implemented(); });
#define ZELKO_BODY_not_implemented(rpc) \
    (void)context;                      \
    (void)in;                           \
    (void)out;                          \
    return not_implemented();

#define ZELKO_PUBLIC_DEFINE(rpc, request, reply, kind)                                     \
    grpc::Status ZelkoPublicService::rpc(grpc::ServerContext* context,                    \
                                         const zkapi::request* in, zkapi::reply* out) {   \
        ZELKO_BODY_##kind(rpc)                                                             \
    }
#define ZELKO_PRIVATE_DEFINE(rpc, request, reply, kind)                                    \
    grpc::Status ZelkoPrivateAPIService::rpc(grpc::ServerContext* context,                \
                                             const zkapi::request* in,                    \
                                             zkapi::reply* out) {                         \
        ZELKO_BODY_##kind(rpc)                                                             \
    }

ZELKO_PUBLIC_RPCS(ZELKO_PUBLIC_DEFINE)
ZELKO_PRIVATE_RPCS(ZELKO_PRIVATE_DEFINE)
