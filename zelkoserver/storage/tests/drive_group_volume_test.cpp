#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/tests/group_fixture.h"

namespace {

using zelko::testing::GroupFixture;

zkapi::VirtualDriveConfig vd_config(int32_t vd_id, uint64_t offset, uint64_t blocks) {
    return zelko::testing::volume_record(vd_id, offset, blocks);
}

class DriveGroupVolumes : public GroupFixture {
  protected:
    // A RAID6 group of 6 members and 1000 blocks that keeps its head stripe
    // (4 blocks) back.
    void SetUp() override {
        GroupFixture::SetUp();
        group_ = make_group(zkapi::DGM_RAID6, make_members(6), 1000, zkapi::DGF_SKIP_HEAD_STRIPE);
        ASSERT_TRUE(group_);
    }

    struct Accounting {
        uint64_t used;
        uint64_t free;
        int32_t last;
        size_t count;
        bool operator==(const Accounting&) const = default;
    };
    Accounting accounting() const {
        return {group_->used_block_num, group_->free_block_num, group_->last_vd_id,
                group_->vds.size()};
    }

    std::shared_ptr<ZelkoDriveGroup> group_;
};

TEST_F(DriveGroupVolumes, VolumesFollowEachOtherFromTheHeadReservation) {
    EXPECT_EQ(group_->create_vd(vd_config(0, 0, 96)), nullptr);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG0: VD0 block offset 0 != 4")) << log_.dump();

    ZelkoVirtualDrive* vd0 = group_->create_vd(vd_config(0, 4, 96));
    ASSERT_NE(vd0, nullptr) << log_.dump();
    EXPECT_EQ(vd0->id_word, 0u);
    EXPECT_EQ(vd0->block_offset, 4u);
    EXPECT_EQ(vd0->dg, group_.get());
    EXPECT_FALSE(vd0->started);
    EXPECT_TRUE(
        log_.has(spdlog::level::info, "DG0: Create VD0 start, VD0 size: 96 blocks, 393216 bytes"));
    EXPECT_TRUE(log_.has(spdlog::level::info, "VD0: offb 4 lenb 96"));
    EXPECT_TRUE(
        log_.has(spdlog::level::info, "DG0: Create VD0 end, DG0 free: 900 blocks, 3686400 bytes"));

    ZelkoVirtualDrive* vd1 = group_->create_vd(vd_config(1, 100, 200));
    ASSERT_NE(vd1, nullptr);
    EXPECT_EQ(vd1->id_word, 1u);
    EXPECT_EQ(vd1->model, "SER0001");
    EXPECT_EQ(vd1->serial, "0123456789ABCDEF");
    EXPECT_EQ(vd1->fw_rev, "0.01");
    EXPECT_EQ(vd1->cache_dg_vd_id, -1);
    EXPECT_EQ(accounting(), (Accounting{300, 700, 1, 2}));
    EXPECT_EQ(group_->find_vd(0), vd0);
    EXPECT_EQ(group_->find_vd(1), vd1);
    EXPECT_EQ(group_->find_vd(2), nullptr);
    EXPECT_EQ(group_->used_block_num + group_->free_block_num, group_->block_num);
}

TEST_F(DriveGroupVolumes, IdWordCarriesGroupAndVolume) {
    auto group = make_group(zkapi::DGM_RAID1, make_members(2, 3, 10), 1000, 0, 3);
    ASSERT_TRUE(group);
    auto config = vd_config(5, 0, 10);
    config.set_dg_id(3);
    // The word keeps the group in the high half and the volume in the low.
    ZelkoVirtualDrive* vd = group->create_vd(config);
    ASSERT_NE(vd, nullptr) << log_.dump();
    EXPECT_EQ(vd->id_word, 0x00030005u);
    EXPECT_EQ(group->last_vd_id, 5);
}

TEST_F(DriveGroupVolumes, RefusedVolumesLeaveTheAccountingUnchanged) {
    ASSERT_NE(group_->create_vd(vd_config(0, 4, 96)), nullptr);
    const Accounting before = accounting();
    auto with = [](zkapi::VirtualDriveConfig config, auto change) {
        change(config);
        return config;
    };
    const struct Case {
        const char* name;
        zkapi::VirtualDriveConfig config;
        const char* log;
    } cases[] = {
        {"wrong offset", vd_config(1, 99, 10), "DG0: VD1 block offset 99 != 100"},
        {"duplicate id", vd_config(0, 100, 10), "DG0: VD0 exists already"},
        {"id 8", vd_config(8, 100, 10), "DG0: VD id 8 outside 0..7"},
        {"id -1", vd_config(-1, 100, 10), "DG0: VD id -1 outside 0..7"},
        {"past the end", vd_config(1, 100, 901),
         "DG0: VD1 of 901 blocks does not fit into 900 free blocks"},
        {"nqn of 223",
         with(vd_config(1, 100, 10), [](auto& c) { c.set_nqn(std::string(223, 'n')); }),
         "create_vd: Invalid nvme name size"},
        {"model of 41",
         with(vd_config(1, 100, 10), [](auto& c) { c.set_model(std::string(41, 'm')); }),
         "create_vd: Invalid nvme name size"},
        {"serial of 21",
         with(vd_config(1, 100, 10), [](auto& c) { c.set_serial(std::string(21, 's')); }),
         "create_vd: Invalid nvme name size"},
        {"fw_rev of 9",
         with(vd_config(1, 100, 10), [](auto& c) { c.set_fw_rev(std::string(9, 'f')); }),
         "create_vd: Invalid nvme name size"},
        {"empty nqn", with(vd_config(1, 100, 10), [](auto& c) { c.set_nqn(""); }),
         "create_vd: Invalid nvme name size"},
        {"empty model", with(vd_config(1, 100, 10), [](auto& c) { c.set_model(""); }),
         "create_vd: Invalid nvme name size"},
        {"empty serial", with(vd_config(1, 100, 10), [](auto& c) { c.set_serial(""); }),
         "create_vd: Invalid nvme name size"},
        {"empty fw_rev", with(vd_config(1, 100, 10), [](auto& c) { c.set_fw_rev(""); }),
         "create_vd: Invalid nvme name size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_EQ(group_->create_vd(c.config), nullptr);
        EXPECT_TRUE(log_.has(spdlog::level::err, c.log)) << log_.dump();
        EXPECT_EQ(accounting(), before);
    }

    // The longest identities and the last free block are accepted.
    auto longest = vd_config(1, 100, 900);
    longest.set_nqn(std::string(222, 'n'));
    longest.set_model(std::string(40, 'm'));
    longest.set_serial(std::string(20, 's'));
    longest.set_fw_rev(std::string(8, 'f'));
    ASSERT_NE(group_->create_vd(longest), nullptr) << log_.dump();
    EXPECT_EQ(accounting(), (Accounting{1000, 0, 1, 2}));
}

TEST_F(DriveGroupVolumes, DeletingTheLastReturnsItsBlocks) {
    ASSERT_NE(group_->create_vd(vd_config(0, 4, 96)), nullptr);
    ASSERT_NE(group_->create_vd(vd_config(1, 100, 200)), nullptr);
    EXPECT_EQ(group_->delete_vd(1), 0);
    EXPECT_EQ(accounting(), (Accounting{100, 900, 0, 1}));
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Delete VD1 end, DG free = 3686400 bytes"));
    // The next volume starts where the deleted one did.
    EXPECT_EQ(group_->create_vd(vd_config(1, 300, 10)), nullptr);
    EXPECT_NE(group_->create_vd(vd_config(1, 100, 10)), nullptr);

    log_.clear();
    EXPECT_EQ(group_->delete_vd(5), -1);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG0: Can not remove nonexistent VD5"));
    EXPECT_EQ(accounting(), (Accounting{110, 890, 1, 2}));

    EXPECT_EQ(group_->delete_vd(1), 0);
    EXPECT_EQ(group_->delete_vd(0), 0);
    EXPECT_EQ(accounting(), (Accounting{4, 996, -1, 0}));
}

TEST_F(DriveGroupVolumes, FindByBlockAtTheBoundaries) {
    EXPECT_EQ(group_->find_vd_by_block(4), nullptr);  // no volume yet
    ZelkoVirtualDrive* vd0 = group_->create_vd(vd_config(0, 4, 96));
    ZelkoVirtualDrive* vd1 = group_->create_vd(vd_config(1, 100, 200));
    ASSERT_NE(vd1, nullptr);
    const struct {
        uint64_t block;
        ZelkoVirtualDrive* vd;
    } cases[] = {
        {0, nullptr}, {3, nullptr},   {4, vd0},       {99, vd0},        {100, vd1},
        {299, vd1},   {300, nullptr}, {999, nullptr}, {~0ull, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group_->find_vd_by_block(c.block), c.vd) << c.block;
    }
}

TEST_F(DriveGroupVolumes, DevPathIsLookedUpUntilOneIsStored) {
    ZelkoVirtualDrive* vd = group_->create_vd(vd_config(0, 4, 96));
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->dev_path(), "N/A");  // no disk carries its NQN
    vd->refresh_dev_path();
    EXPECT_EQ(vd->stored_dev_path, "N/A");
    vd->stored_dev_path = "\\\\.\\PHYSICALDRIVE7";
    EXPECT_EQ(vd->dev_path(), "\\\\.\\PHYSICALDRIVE7");
}

}  // namespace
