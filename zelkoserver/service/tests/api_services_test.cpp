// The public and private services' own logic: the frame once the engine is
// gone, and the rpcs that answer "not implemented" without it.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/service/api_services.h"

namespace zelko::service_tests {
namespace {

enum class Kind { framed, not_available, not_implemented };

struct Answer {
    std::string rpc;
    Kind kind;
    grpc::Status status;
    size_t reply_size;
};

// Calls every rpc of both services once, as the table in api_services.h
// lists them, and collects the answers.
template <typename Service>
void call_all(Service& service, std::vector<Answer>& answers);

#define ZELKO_CALL(rpc, request, reply, kind)                                   \
    {                                                                          \
        grpc::ServerContext context;                                           \
        zkapi::request in;                                                     \
        zkapi::reply out;                                                      \
        grpc::Status status = service.rpc(&context, &in, &out);                \
        answers.push_back({#rpc, Kind::kind, status, out.ByteSizeLong()});     \
    }

template <>
void call_all(ZelkoPublicService& service, std::vector<Answer>& answers) {
    ZELKO_PUBLIC_RPCS(ZELKO_CALL)
}

template <>
void call_all(ZelkoPrivateAPIService& service, std::vector<Answer>& answers) {
    ZELKO_PRIVATE_RPCS(ZELKO_CALL)
}

#undef ZELKO_CALL

TEST(ApiServicesTest, EngineGoneAnswersServerIsClosingExceptTheNotImplementedOnes) {
    std::weak_ptr<ZelkoService> gone;  // no engine behind it
    ZelkoPublicService public_service(gone);
    ZelkoPrivateAPIService private_service(gone);
    std::vector<Answer> answers;
    call_all(public_service, answers);
    call_all(private_service, answers);
    ASSERT_EQ(answers.size(), 58u + 3u);
    size_t not_implemented = 0;
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.rpc);
        if (answer.kind == Kind::not_implemented) {
            ++not_implemented;
            EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
            EXPECT_EQ(answer.status.error_message(), "This method is not implemented yet");
        } else {
            EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNAVAILABLE);
            EXPECT_EQ(answer.status.error_message(), "server is closing");
        }
        EXPECT_TRUE(answer.status.error_details().empty());
        EXPECT_EQ(answer.reply_size, 0u);
    }
    // DGStartCopyback, DGStopCopyback, seven Controller rpcs, MDDriveImport.
    EXPECT_EQ(not_implemented, 10u);
}

}  // namespace
}  // namespace zelko::service_tests
