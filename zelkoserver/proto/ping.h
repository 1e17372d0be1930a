#pragma once
// The Ping answer: the client's seed combined by exclusive-or with a fixed word
// that the service and its management clients share, so that a client can tell
// this service from another server listening on the same port. The word is part
// of the API contract; changing it breaks every client.
#include <cstdint>

namespace zkapi {

inline constexpr uint32_t ping_key = 0x5A454C4B;

constexpr uint32_t ping_reply_seed(uint32_t seed) {
    return seed ^ ping_key;
}

}  // namespace zkapi
