#pragma once
// The gRPC health-checking protocol as a management client speaks it, on
// bare messages (the protocol's schema is not built here): a request names
// the service in field 1 (text, empty for the server as a whole), an answer
// carries the serving status in field 1 (varint). `Check` answers once,
// `Watch` answers the status at once and again whenever it changes.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

namespace zelko::service_tests {

// The answers' statuses.
inline constexpr int kServing = 1;
inline constexpr int kNotServing = 2;

// The names a client checks: the server as a whole and each management service.
inline const std::vector<std::string> kHealthNames = {
    "", "zkapi.ZelkoAPIPublic", "zkapi.ZelkoAPIPrivate", "zkapi.ZelkoAsyncAPI"};

inline grpc::ByteBuffer health_request(const std::string& service) {
    std::string bytes;
    if (!service.empty()) {
        bytes.push_back(0x0A);  // field 1, length-delimited
        bytes.push_back(static_cast<char>(service.size()));
        bytes += service;
    }
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

// The status an answer carries; -1 when it is not a one-field answer.
inline int health_status_of(const grpc::ByteBuffer& answer) {
    std::vector<grpc::Slice> slices;
    if (!answer.Dump(&slices).ok()) {
        return -1;
    }
    std::string bytes;
    for (const auto& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    if (bytes.empty()) {
        return 0;  // UNKNOWN, the default value
    }
    if (bytes.size() != 2 || bytes[0] != 0x08) {
        return -1;
    }
    return bytes[1];
}

// One Check of `service`: its status, or the call's failure as -(code).
inline int check_health(const std::shared_ptr<grpc::Channel>& channel, const std::string& service) {
    const grpc::internal::RpcMethod method("/grpc.health.v1.Health/Check",
                                           grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    grpc::ByteBuffer answer;
    const grpc::Status status =
        grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
            channel.get(), method, &context, health_request(service), &answer);
    return status.ok() ? health_status_of(answer) : -static_cast<int>(status.error_code());
}

// One Watch of a service, open until the client or the server ends it.
class HealthWatch {
  public:
    HealthWatch(const std::shared_ptr<grpc::Channel>& channel, const std::string& service) {
        const grpc::internal::RpcMethod method("/grpc.health.v1.Health/Watch",
                                               grpc::internal::RpcMethod::SERVER_STREAMING);
        context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        reader_.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
            channel.get(), method, &context_, health_request(service)));
    }
    ~HealthWatch() { cancel(); }

    // The next status sent; -1 when the stream ended instead.
    int next() {
        grpc::ByteBuffer answer;
        return reader_->Read(&answer) ? health_status_of(answer) : -1;
    }
    void cancel() {
        if (reader_) {
            context_.TryCancel();
            reader_->Finish();
            reader_.reset();
        }
    }

  private:
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader_;
};

}  // namespace zelko::service_tests
