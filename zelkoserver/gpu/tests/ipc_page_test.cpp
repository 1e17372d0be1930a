// The host's side of the IPC page: the start reset, the kick, the commit of
// the staged group table and the stop condition the kernels run under.
#include "zelkoserver/gpu/ipc_page.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

class IpcPage : public ::testing::Test {
  protected:
    void SetUp() override { std::memset(&page, 0x5C, sizeof(page)); }

    void set_members(uint8_t (&record)[kDriveGroupRecordBytes], uint8_t count) {
        record[4] = count;
    }

    alignas(4096) IPCPage page;
};

TEST_F(IpcPage, ResetLeavesBgDgMinusOneAndEveryOtherByteZero) {
    ipc_reset(page);
    EXPECT_EQ(page.bg_dg, -1);
    auto* bytes = reinterpret_cast<uint8_t*>(&page);
    EXPECT_EQ(bytes[2760], 0xFF);
    EXPECT_EQ(bytes[2761], 0xFF);
    for (size_t i = 0; i < sizeof(page); ++i) {
        if (i != 2760 && i != 2761) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
    // A freshly reset page lets the kernels run: nothing kicked, no assertion.
    EXPECT_TRUE(ipc_kernels_may_run(page));
}

TEST_F(IpcPage, AKickEndsTheRunAndTheCommitResumesIt) {
    ipc_reset(page);
    ipc_kick(page);
    EXPECT_EQ(page.kick_count, 1u);
    EXPECT_EQ(page.launched_version, 0u);
    EXPECT_FALSE(ipc_kernels_may_run(page));
    ipc_kick(page);  // a second kick before the commit
    ipc_commit(page);
    EXPECT_EQ(page.launched_version, 2u);
    EXPECT_TRUE(ipc_kernels_may_run(page));

    page.gpu_assert = 3;
    EXPECT_FALSE(ipc_kernels_may_run(page));
    page.gpu_assert = 0;
    page.assert_reported = 1;
    EXPECT_FALSE(ipc_kernels_may_run(page));
    ipc_clear_assert(page);
    EXPECT_TRUE(ipc_kernels_may_run(page));
}

TEST_F(IpcPage, CommitReportsEachNewlyActiveGroupOnceAndCopiesTheStagedTable) {
    ipc_reset(page);
    struct Case {
        const char* what;
        uint8_t live;
        uint8_t staged;
        bool newly_active;
    };
    const Case cases[kIpcDriveGroups] = {
        {"inactive stays inactive", 0, 0, false},
        {"becomes active", 0, 3, true},
        {"stays active", 4, 4, false},
        {"becomes inactive", 2, 0, false},
    };
    for (uint32_t g = 0; g < kIpcDriveGroups; ++g) {
        set_members(page.dgs[g], cases[g].live);
        set_members(page.staged_dgs[g], cases[g].staged);
        page.staged_dgs[g][287] = static_cast<uint8_t>(0x40 + g);
    }
    const uint32_t first = ipc_commit(page);
    for (uint32_t g = 0; g < kIpcDriveGroups; ++g) {
        SCOPED_TRACE(cases[g].what);
        EXPECT_EQ((first >> g) & 1, cases[g].newly_active ? 1u : 0u);
        EXPECT_EQ(std::memcmp(page.dgs[g], page.staged_dgs[g], kDriveGroupRecordBytes), 0);
        EXPECT_EQ(page.dgs[g][287], 0x40 + g);
    }
    // The next commit with nothing restaged: nobody is new again.
    EXPECT_EQ(ipc_commit(page), 0u);
}

}  // namespace
