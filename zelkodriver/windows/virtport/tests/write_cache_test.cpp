// The write-cache setting: MODE SELECT(6) with the caching page, and the
// member drives' volatile write caches following the group's drives. The
// member drives here are device objects of a stand-in member driver that
// records each "NvmeMini" request and answers with a status of the test's
// choice.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <zelkodriver_dll.h>

#include "zelkodriver/windows/virtport/tests/engine_fixture.h"

namespace virtport::testing {
namespace {

constexpr ULONG kEnableVwc = 0xE1232030;
constexpr ULONG kDisableVwc = 0xE1232034;
constexpr NTSTATUS kRefused = static_cast<NTSTATUS>(0xC0000001);
constexpr UCHAR kRcd = 0x01;
constexpr UCHAR kWce = 0x04;

struct MemberCall {
    PDEVICE_OBJECT device;
    ULONG code;
    ULONG dg;
    bool operator==(const MemberCall&) const = default;
};

std::mutex g_mutex;
std::vector<MemberCall> g_calls;
std::map<PDEVICE_OBJECT, NTSTATUS> g_answers;

// The stand-in member driver: a well-formed 32-byte "NvmeMini" request is
// recorded; every request is completed at once with the device's answer.
NTSTATUS MemberDispatch(PDEVICE_OBJECT device, PIRP irp) {
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const auto* request = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS answer = STATUS_INVALID_DEVICE_REQUEST;
    if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_MINIPORT &&
        location->Parameters.DeviceIoControl.InputBufferLength == 32 && request != nullptr &&
        std::memcmp(request + 4, "NvmeMini", 8) == 0) {
        MemberCall call{device, 0, 0};
        std::memcpy(&call.code, request + 16, 4);
        std::memcpy(&call.dg, request + 28, 4);
        std::lock_guard lock(g_mutex);
        g_calls.push_back(call);
        answer = g_answers.count(device) != 0 ? g_answers[device] : STATUS_SUCCESS;
    }
    irp->IoStatus.Status = answer;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return answer;
}

// The SRB status without its flag bits (an error carries sense).
UCHAR StatusOf(const Done& done) {
    return done.result.srb_status & 0x3F;
}

std::vector<UCHAR> ModeSelect6(ULONG list, bool pf = true) {
    return {0x15, static_cast<UCHAR>(pf ? 0x10 : 0), 0, 0, static_cast<UCHAR>(list), 0};
}

// A parameter list: the header, `descriptors` bytes of block descriptors,
// then the pages.
std::vector<UCHAR> ParameterList(std::vector<std::vector<UCHAR>> pages, UCHAR descriptors = 0) {
    std::vector<UCHAR> list = {0, 0, 0, descriptors};
    list.resize(list.size() + descriptors, 0xEE);
    for (const auto& page : pages) {
        list.insert(list.end(), page.begin(), page.end());
    }
    return list;
}

std::vector<UCHAR> Page(UCHAR code, UCHAR flags, UCHAR length = 10) {
    std::vector<UCHAR> page(2 + length, 0);
    page[0] = code;
    page[1] = length;
    if (length > 0) {
        page[2] = flags;
    }
    return page;
}

class WriteCacheTest : public DrivenEngineFixture {
  protected:
    void SetUp() override {
        DrivenEngineFixture::SetUp();
        std::lock_guard lock(g_mutex);
        g_calls.clear();
        g_answers.clear();
    }

    // A registered member drive with drive id `id`.
    PDEVICE_OBJECT Register(LONG id) {
        if (member_driver_ == nullptr) {
            member_driver_ = sim::kernel::create_driver_object("\\Driver\\zelkonvme");
            member_driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MemberDispatch;
        }
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(
            IoCreateDevice(member_driver_, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device),
            STATUS_SUCCESS);
        RegisterMemberDrive(id, device);
        return device;
    }

    static std::vector<MemberCall> Calls() {
        std::lock_guard lock(g_mutex);
        return g_calls;
    }
    static void ClearCalls() {
        std::lock_guard lock(g_mutex);
        g_calls.clear();
    }

    // MODE SELECT(6) on drive `lun` of group 0 setting WCE as `on` (RCD
    // clear); the work item, when one was queued, runs before the answer
    // is looked at.
    Done SetCache(UCHAR lun, bool on) {
        std::vector<UCHAR> list = ParameterList({Page(0x08, on ? kWce : 0)});
        Done done;
        EXPECT_TRUE(
            Send(ModeSelect6(ULONG(list.size())), list.data(), ULONG(list.size()), &done, lun));
        sim::kernel::run_pending();
        EXPECT_TRUE(done.called);
        return done;
    }

    PDRIVER_OBJECT member_driver_ = nullptr;
};

TEST_F(WriteCacheTest, TheCachingPageIsFoundOnlyWhereTheParameterListHoldsIt) {
    Register(3);
    struct Case {
        const char* name;
        bool pf;
        std::vector<UCHAR> list;
        ULONG list_length;  // CDB byte 4
        UCHAR status;
        UCHAR read_cache;
        ULONG transferred;
    };
    const auto caching = Page(0x08, kRcd);
    const auto control = Page(0x0A, kRcd);
    const auto list = ParameterList({caching});
    const Case cases[] = {
        {"PF clear", false, list, ULONG(list.size()), SRB_STATUS_INVALID_REQUEST, 1,
         ULONG(list.size())},
        {"3 bytes", true, {0, 0, 0}, 3, SRB_STATUS_SUCCESS, 1, 4},
        {"no buffer", true, {}, 16, SRB_STATUS_SUCCESS, 1, 4},
        {"another page only", true, ParameterList({control}), 16, SRB_STATUS_SUCCESS, 1, 16},
        {"caching page of another length", true, ParameterList({Page(0x08, kRcd, 18)}), 24,
         SRB_STATUS_SUCCESS, 1, 24},
        {"caching page past the list's end", true, list, ULONG(list.size() - 1), SRB_STATUS_SUCCESS,
         1, ULONG(list.size())},
        {"a page of length 0 ends the walk", true, ParameterList({Page(0x0A, 0, 0), caching}),
         ULONG(4 + 2 + caching.size()), SRB_STATUS_SUCCESS, 1, ULONG(4 + 2 + caching.size())},
        {"behind block descriptors", true, ParameterList({caching}, 8), ULONG(list.size() + 8),
         SRB_STATUS_SUCCESS, 0, ULONG(list.size() + 8)},
        {"behind another page", true, ParameterList({control, caching}), 28, SRB_STATUS_SUCCESS, 0,
         28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vd().read_cache = 1;
        std::vector<UCHAR> data = c.list;
        Done done;
        ASSERT_TRUE(Send(ModeSelect6(c.list_length, c.pf), data.empty() ? nullptr : data.data(),
                         ULONG(data.size()), &done));
        sim::kernel::run_pending();
        ASSERT_TRUE(done.called);
        EXPECT_EQ(StatusOf(done), c.status);
        EXPECT_EQ(done.result.transferred, c.transferred);
        EXPECT_EQ(vd().read_cache, c.read_cache);
        // WCE is clear in every list, but only a caching page that was
        // found could have turned the write cache off.
        EXPECT_EQ(vd().write_cache, c.read_cache == 0 ? 0 : 1);
        vd().write_cache = 1;
    }
}

TEST_F(WriteCacheTest, MembersCachesStayOnExactlyWhileEveryDriveOfTheGroupHasItsCacheOn) {
    const PDEVICE_OBJECT first = Register(3);
    const PDEVICE_OBJECT second = Register(9);
    const ULONG group = ext()->dg[0].id;
    struct Step {
        UCHAR lun;
        bool on;
        std::vector<ULONG> codes;  // sent to each member, in order
        UCHAR write_cache_0, write_cache_7;
    };
    const Step steps[] = {
        {0, false, {kDisableVwc}, 0, 1},  // the first drive off: the members follow
        {7, false, {}, 0, 0},             // the second: only its flag
        {7, true, {}, 0, 1},              // on again while drive 0 is off: only the flag
        {0, true, {kEnableVwc}, 1, 1},    // the last drive on: the members follow
        {0, true, {}, 1, 1},              // no change
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "drive " << int(s.lun) << (s.on ? " on" : " off"));
        ClearCalls();
        const Done done = SetCache(s.lun, s.on);
        EXPECT_EQ(StatusOf(done), SRB_STATUS_SUCCESS);
        std::vector<MemberCall> expected;
        for (ULONG code : s.codes) {
            expected.push_back({first, code, group});
            expected.push_back({second, code, group});
        }
        EXPECT_EQ(Calls(), expected);
        EXPECT_EQ(vd(0).write_cache, s.write_cache_0);
        EXPECT_EQ(vd(7).write_cache, s.write_cache_7);
    }
}

TEST_F(WriteCacheTest, TheWorkItemAnswersWhatTheMembersDid) {
    enum Setup { kNoMembers, kMembers, kSecondRefuses, kShuttingDown, kGroupNotWorking };
    struct Case {
        const char* name;
        Setup setup;
        bool on;
        UCHAR status;
        UCHAR write_cache;
        std::vector<ULONG> codes;  // sent to each member, in order
    };
    const Case cases[] = {
        {"no member registered", kNoMembers, false, SRB_STATUS_SUCCESS, 0, {}},
        {"disable", kMembers, false, SRB_STATUS_SUCCESS, 0, {kDisableVwc}},
        {"enable", kMembers, true, SRB_STATUS_SUCCESS, 1, {kEnableVwc}},
        {"a refused disable turns the caches on again",
         kSecondRefuses,
         false,
         SRB_STATUS_ERROR,
         1,
         {kDisableVwc, kEnableVwc}},
        {"a refused enable keeps the drive's cache on",
         kSecondRefuses,
         true,
         SRB_STATUS_SUCCESS,
         1,
         {kEnableVwc}},
        {"shutting down", kShuttingDown, false, SRB_STATUS_SUCCESS, 1, {}},
        {"group no longer working", kGroupNotWorking, false, SRB_STATUS_SUCCESS, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCalls();
        std::vector<PDEVICE_OBJECT> members;
        if (c.setup != kNoMembers) {
            members = {Register(3), Register(9)};
        }
        if (c.setup == kSecondRefuses) {
            std::lock_guard lock(g_mutex);
            g_answers[members[1]] = kRefused;
        }
        vd(0).write_cache = c.on ? 0 : 1;
        const ULONG items_before = storport::miniport_work_item_count(adapter_);

        std::vector<UCHAR> list = ParameterList({Page(0x08, c.on ? kWce : 0)});
        Done done;
        ASSERT_TRUE(Send(ModeSelect6(ULONG(list.size())), list.data(), ULONG(list.size()), &done));
        EXPECT_FALSE(done.called);  // waits for its work item
        if (c.setup == kShuttingDown) {
            ext()->shutting_down = 1;
        }
        if (c.setup == kGroupNotWorking) {
            ext()->dg[0].state = kDgDeleting;
        }
        sim::kernel::run_pending();
        ext()->shutting_down = 0;
        ext()->dg[0].state = kDgWorking;

        ASSERT_TRUE(done.called);
        EXPECT_EQ(StatusOf(done), c.status);
        EXPECT_EQ(vd(0).write_cache, c.write_cache);
        std::vector<MemberCall> expected;
        for (ULONG code : c.codes) {
            for (PDEVICE_OBJECT member : members) {
                expected.push_back({member, code, ext()->dg[0].id});
            }
        }
        EXPECT_EQ(Calls(), expected);
        // The work item and its context are gone.
        EXPECT_EQ(storport::miniport_work_item_count(adapter_), items_before);
        if (c.setup != kNoMembers) {
            EXPECT_EQ(zelko_unregister_pci_nvme(3, 0), STATUS_SUCCESS);
            EXPECT_EQ(zelko_unregister_pci_nvme(9, 0), STATUS_SUCCESS);
        }
    }
}

TEST_F(WriteCacheTest, AWorkItemThatCannotBeQueuedChangesNothing) {
    Register(3);
    for (const char* fault : {"ExtFunctionInitializeWorkItem", "ExtFunctionQueueWorkItem"}) {
        SCOPED_TRACE(fault);
        sim::Faults::reset();
        sim::Faults::fail_always(fault, 1);
        const Done done = SetCache(0, false);
        EXPECT_EQ(StatusOf(done), SRB_STATUS_ERROR);
        EXPECT_EQ(vd(0).write_cache, 1);
        EXPECT_TRUE(Calls().empty());
        EXPECT_EQ(storport::miniport_work_item_count(adapter_), 0u);
    }
}

}  // namespace
}  // namespace virtport::testing
