#pragma once
// An operation's refusal, the one way the core's operations answer one: the
// status with its text, and the same text in the log behind the operation's
// tag ("CreateDG: ", or none) at `level`. spdlog::level::off answers a
// refusal without a log line (a mistake of the caller that the operation
// does not record).
#include <string>

#include <grpcpp/support/status.h>
#include <spdlog/spdlog.h>

inline grpc::Status refuse(const char* tag, grpc::StatusCode code, const std::string& text,
                           spdlog::level::level_enum level = spdlog::level::err) {
    if (level != spdlog::level::off) {
        spdlog::log(level, "{}{}", tag, text);
    }
    return grpc::Status(code, text);
}
