#pragma once
// A started virtport adapter with group 0 working (drives 0 and 7 of 2048
// blocks at offset 100 in a group of 4096) and a queue server playing the
// engine for the group, with the helpers engine-path tests share.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "testing/virtual_queue_server.h"
#include "zelkodriver/windows/virtport/tests/fixture.h"

namespace virtport::testing {

using zelko::testing::VirtualQueueServer;

constexpr ULONG64 kGroupBlocks = 4096;
constexpr ULONG64 kOffset = 100;
constexpr ULONG64 kDriveBlocks = 2048;

struct Done {
    bool called = false;
    storport::ScsiResult result{};
};

inline std::vector<UCHAR> Rw16(bool write, ULONG64 lba, ULONG count) {
    std::vector<UCHAR> cdb(16, 0);
    cdb[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; ++i) {
        cdb[2 + i] = static_cast<UCHAR>(lba >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        cdb[10 + i] = static_cast<UCHAR>(count >> (24 - 8 * i));
    }
    return cdb;
}

// A page-aligned buffer with room to start at an offset.
struct Buffer {
    explicit Buffer(size_t bytes, size_t shift = 0)
        : storage(static_cast<UCHAR*>(std::aligned_alloc(4096, Rounded(bytes)))),
          data(storage + shift),
          length(bytes) {
        std::memset(storage, 0, Rounded(bytes));
    }
    static size_t Rounded(size_t bytes) { return (bytes + 2 * 4096 - 1) / 4096 * 4096; }
    ~Buffer() { std::free(storage); }
    UCHAR* storage;
    UCHAR* data;
    size_t length;
};

class EngineFixture : public VirtportTest {
  protected:
    void SetUp() override {
        sim::zelkodriver::DmaShape shape;
        shape.kernel_data_pages = pool_pages_;
        shape.gpu_data_pages = 16;
        sim::zelkodriver::set_dma_shape(shape);
        VirtportTest::SetUp();
        // The tests count submissions and direct reads.
        sim::kernel::set_driver_parameter("virtport", "ENABLE_TEST_INFO", keep_test_counters_);
        Start();
        MakeWorking(0, {0, 7}, 512);
        DgRecord& dg = ext()->dg[0];
        dg.size_blocks = kGroupBlocks;
        for (ULONG v : {0u, 7u}) {
            dg.vd[v].offset_blocks = kOffset;
            dg.vd[v].size_blocks = kDriveBlocks;
            dg.vd[v].read_cache = 1;
            dg.vd[v].write_cache = 1;
        }
        LinkQueues(0);
        server_ = std::make_unique<VirtualQueueServer>(0, kGroupBlocks);
    }

    // Links a group's queues to their processors' contexts, as the group's
    // creation does.
    void LinkQueues(ULONG dg_id) {
        DgRecord& dg = ext()->dg[dg_id];
        for (ULONG q = 0; q < dg.queue_count; ++q) {
            InsertTailList(&ext()->cpu_ctx[q].queues, &dg.queues[q].link);
            dg.queues[q].linked = 1;
        }
    }

    // Walks queue 1's completions in its context's DPC, under the context's
    // lock as the driver does.
    void PollInDpc() {
        KeInsertQueueDpc(&ext()->cpu_ctx[0].dpc_urgent, reinterpret_cast<PVOID>(ULONG_PTR(1024)),
                         reinterpret_cast<PVOID>(ULONG_PTR(1)));
        KeFlushQueuedDpcs();
    }

    void TearDown() override {
        sim::zelkodriver::set_dma_shape(sim::zelkodriver::DmaShape{});
        server_.reset();
        VirtportTest::TearDown();
    }

    VdRecord& vd(ULONG v = 0) { return ext()->dg[0].vd[v]; }
    VirtQueue& queue() { return ext()->dg[0].queues[0]; }

    bool Send(const std::vector<UCHAR>& cdb, void* data, ULONG length, Done* done, UCHAR lun = 0,
              std::optional<ULONG> tag = std::nullopt) {
        return storport::send_scsi_async(
            adapter_, 0, lun, cdb, data, length,
            [done](const storport::ScsiResult& r) {
                done->called = true;
                done->result = r;
            },
            tag);
    }

    // The port resets the bus, at DISPATCH_LEVEL as Storport calls it.
    void ResetBus() {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_TRUE(VirtportHwResetBus(ext(), 0));
        KeLowerIrql(old);
    }

    // Serves queue 1 and walks its completions.
    ULONG ServeAndPoll(ULONG limit = 1024) {
        server_->serve(1);
        return PollCompletionQueue(&queue(), limit);
    }

    std::unique_ptr<VirtualQueueServer> server_;
    // The ENABLE_TEST_INFO setting the adapter starts with.
    ULONG keep_test_counters_ = 1;
    // Data pages of each kernel-pool node: room for the largest bounced
    // request and its list page, unless a suite sets another size in its
    // constructor.
    ULONG pool_pages_ = 1024;
};

// The same with the test's thread registered as a simulated thread: virtual
// time moves only when the test advances it or waits, so the driver's
// threads (retry threads, the activity monitor) take their turns when the
// test lets them.
class DrivenEngineFixture : public EngineFixture {
  protected:
    void SetUp() override {
        driving_ = std::make_unique<sim::Clock::Thread>();
        EngineFixture::SetUp();
    }
    void TearDown() override {
        EngineFixture::TearDown();
        driving_.reset();
    }

  private:
    std::unique_ptr<sim::Clock::Thread> driving_;
};

}  // namespace virtport::testing
