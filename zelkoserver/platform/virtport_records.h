#pragma once
// Answer records of virtport beyond the command protocol.
#include <cstdint>

#pragma pack(push, 1)

// Answer of IOCTL_GET_TEST_INFO: request counters kept while virtport's
// test-information setting is on.
struct TestInfo {
    uint32_t counter[4];
};
static_assert(sizeof(TestInfo) == 16);

#pragma pack(pop)
