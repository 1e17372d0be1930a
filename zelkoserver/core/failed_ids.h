#pragma once
// The per-id refusals of the deletion operations: logged at warning level
// behind the operation's tag, and answered as one row of the reply.
#include <cstdint>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoapi_public.pb.h"

inline void add_failed_id(zkapi::FailedIDStatus* row, const char* tag, uint32_t id, uint32_t code,
                          const std::string& text) {
    spdlog::warn("{}{}", tag, text);
    row->set_id(id);
    row->set_code(code);
    row->set_error_message(text);
}
