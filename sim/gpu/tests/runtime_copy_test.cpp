// Copies, symbols and streams of the simulated runtime: what the engine host
// uploads lands in the image's own variables, a copy that names the wrong
// memory is refused before it writes a byte, and the records of launches and
// uploads keep what was asked, in order.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"

namespace {

// Offsets in the tests are counted back from this end: kListBytes - 8 is 65528, the last place
// where an 8-byte record fits.
constexpr size_t kListBytes = 65536;  // cc_event_list

// The fixture gives each memory its own fill: 0x11 in the device allocation, 0x22 in the host
// buffer and 0x33 in the event list. A stray copy in any direction then changes a byte pattern
// that the tests compare afterwards.
class EngineResourcesRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first, so that a fault armed by an earlier test cannot hit the calls below.
        sim::Faults::reset();
        ASSERT_EQ(rt->mem_alloc(allocation, 1024), 0);
        ASSERT_EQ(rt->mem_alloc(freed, 1024), 0);
        // Leaves an address that was valid once and no longer is, for the case of a copy to freed
        // memory.
        ASSERT_EQ(rt->mem_free(freed), 0);
        std::vector<uint8_t> fill(1024, 0x11);
        ASSERT_EQ(rt->memcpy_to_device(allocation, fill.data(), fill.size()), 0);
        // Fills the variable through its storage and not through the runtime. The storage belongs
        // to the image, so what an earlier test wrote there has to be overwritten.
        std::memset(list_storage(), 0x33, kListBytes);
        ASSERT_EQ(rt->get_symbol_address(DeviceSymbol::cc_event_list, list), 0);
    }

    static uint8_t* list_storage() {
        return static_cast<uint8_t*>(device_image_variable(DeviceSymbol::cc_event_list)->storage);
    }
    std::vector<uint8_t> allocation_bytes() {
        std::vector<uint8_t> bytes(1024);
        // EXPECT is used because the ASSERT macros of GoogleTest return without a value and do not
        // compile in a function that returns one.
        EXPECT_EQ(rt->memcpy_to_host(bytes.data(), allocation, bytes.size()), 0);
        return bytes;
    }

    // Members are initialised in the order they are declared, so the machine is installed before
    // gpu_runtime() is asked for the runtime on the next line.
    std::shared_ptr<sim::gpu::SimGpuMachine> machine = sim::gpu::install();
    std::shared_ptr<GpuRuntime> rt = gpu_runtime();
    DevicePtr allocation = 0;
    DevicePtr freed = 0;
    DevicePtr list = 0;
    std::vector<uint8_t> host = std::vector<uint8_t>(4096, 0x22);
};

// Writes through the runtime and reads the image's storage directly, then the other way round
// through the symbol copy. Both views must show the same bytes.
TEST_F(EngineResourcesRuntime, SymbolsAreTheImagesOwnVariables) {
    const DeviceImageVariable* nr = device_image_variable(DeviceSymbol::cc_event_nr);
    ASSERT_NE(nr, nullptr);
    EXPECT_EQ(nr->bytes, 4u);
    EXPECT_STREQ(nr->name, "cc_event_nr");
    const uint32_t value = 0xA5A5F00D;
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::cc_event_nr, &value, 4), 0);
    EXPECT_EQ(std::memcmp(nr->storage, &value, 4), 0);

    // Offsets count into the variable; the device address is the storage's.
    const uint64_t record = 0x0102030405060708;
    // The offset 65528 plus 8 bytes ends exactly at the variable's end, the largest offset this
    // record can have.
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, &record, 8, kListBytes - 8), 0);
    EXPECT_EQ(std::memcmp(list_storage() + kListBytes - 8, &record, 8), 0);
    // Translating the device address of the whole list must give back the storage pointer itself,
    // not a copy of it.
    EXPECT_EQ(machine->host_address(list, kListBytes), list_storage());
    uint64_t back = 0;
    ASSERT_EQ(rt->memcpy_from_symbol(&back, DeviceSymbol::cc_event_list, 8, kListBytes - 8), 0);
    EXPECT_EQ(back, record);

    // Every variable of the list is registered at its listed size.
    for (size_t i = 0; i < kDeviceSymbolCount; ++i) {
        const auto symbol = static_cast<DeviceSymbol>(i);
        const DeviceImageVariable* v = device_image_variable(symbol);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->bytes, device_symbol_info(symbol).bytes) << v->name;
        EXPECT_EQ(device_symbol_info(symbol).name, v->name);
    }
    // A fixed number, not one read from the table, so a change of the pool's size shows up here
    // even if table and image still agree.
    EXPECT_EQ(device_symbol_info(DeviceSymbol::pjob_pool).bytes, 136314904u);
    EXPECT_TRUE(device_symbol_info(DeviceSymbol::printfBufferLength).constant);
    EXPECT_FALSE(device_symbol_info(DeviceSymbol::printfBufferPtr).constant);
}

TEST_F(EngineResourcesRuntime, BadCopiesAreRefusedAndWriteNothing) {
    // An address from the wrong side: host memory passed where a device address is expected. The
    // next line is the reverse.
    const auto host_as_device = reinterpret_cast<DevicePtr>(host.data());
    void* device_as_host = reinterpret_cast<void*>(allocation);
    // The first value after the known symbols, so the lookup cannot find it.
    const auto unknown = static_cast<DeviceSymbol>(kDeviceSymbolCount);
    GpuStream stream;
    ASSERT_EQ(rt->stream_create(stream), 0);
    struct Case {
        std::string what;
        std::function<int()> copy;
        int code;
    };
    // Each case has one thing wrong and otherwise valid arguments, so the expected code can come
    // only from that fault. The bounds are tight: offset 1000 plus 25 bytes is 1025 in an
    // allocation of 1024, and reading 1024 bytes from offset 1 also ends one byte too far.
    const std::vector<Case> cases = {
        {"host pointer as device target",
         [&] { return rt->memcpy_to_device(host_as_device, host.data() + 8, 8); },
         sim::gpu::kInvalidValue},
        {"past the allocation's end",
         [&] { return rt->memcpy_to_device(allocation + 1000, host.data(), 25); },
         sim::gpu::kInvalidValue},
        {"freed allocation", [&] { return rt->memcpy_to_device(freed, host.data(), 8); },
         sim::gpu::kInvalidValue},
        {"device address as host source",
         [&] { return rt->memcpy_to_device(allocation, device_as_host, 8); },
         sim::gpu::kInvalidValue},
        {"null host source", [&] { return rt->memcpy_to_device(allocation, nullptr, 8); },
         sim::gpu::kInvalidValue},
        {"read past the allocation's end",
         [&] { return rt->memcpy_to_host(host.data(), allocation + 1, 1024); },
         sim::gpu::kInvalidValue},
        {"host pointer as device source",
         [&] { return rt->memcpy_to_host(host.data(), host_as_device, 8); },
         sim::gpu::kInvalidValue},
        {"device address as host target",
         [&] { return rt->memcpy_to_host(device_as_host, list, 8); }, sim::gpu::kInvalidValue},
        {"past the symbol's end",
         [&] {
             // 65528 + 16 is 65544, eight bytes past the end, although the offset itself is valid.
             return rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, host.data(), 16,
                                         kListBytes - 8);
         },
         sim::gpu::kInvalidValue},
        {"offset past the symbol",
         [&] {
             // An offset equal to the size leaves no room, so even a single byte is refused.
             return rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, host.data(), 1,
                                         kListBytes);
         },
         sim::gpu::kInvalidValue},
        {"larger than the symbol",
         [&] { return rt->memcpy_to_symbol(DeviceSymbol::cc_event_nr, host.data(), 8); },
         sim::gpu::kInvalidValue},
        {"read past the symbol's end",
         [&] {
             // 61441 + 4096 is 65537, one byte too many.
             return rt->memcpy_from_symbol(host.data(), DeviceSymbol::cc_event_list, 4096,
                                           kListBytes - 4095);
         },
         sim::gpu::kInvalidValue},
        {"device address as symbol source",
         [&] { return rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, device_as_host, 8); },
         sim::gpu::kInvalidValue},
        {"unknown symbol", [&] { return rt->memcpy_to_symbol(unknown, host.data(), 4); },
         sim::gpu::kInvalidSymbol},
        {"queued past the symbol's end",
         [&] {
             // 65528 + 9 is 65537. A queued copy is checked at the call, so the error comes back
             // at once and not when the stream runs.
             return rt->memcpy_to_symbol_async(DeviceSymbol::cc_event_list, host.data(), 9,
                                               kListBytes - 8, stream);
         },
         sim::gpu::kInvalidValue},
        {"queued read into a device address",
         [&] {
             return rt->memcpy_from_symbol_async(device_as_host, DeviceSymbol::cc_event_list, 8,
                                                 0, stream);
         },
         sim::gpu::kInvalidValue},
        {"unknown stream",
         [&] {
             // Symbol and host range are good here, so the call gets as far as the stream lookup
             // and fails there.
             return rt->memcpy_to_symbol_async(DeviceSymbol::cc_event_list, host.data(), 8, 0,
                                               GpuStream{stream.value + 100});
         },
         sim::gpu::kInvalidHandle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.copy(), c.code);
        // Read before any other runtime call, so that the code found belongs to this case.
        EXPECT_EQ(rt->get_last_error(), c.code);
        EXPECT_EQ(rt->get_last_error(), 0);  // reading it resets it
        // Had a refused copy been queued after all, it would have landed by now and the
        // comparisons below would see it.
        ASSERT_EQ(rt->stream_synchronize(stream), 0);
        EXPECT_EQ(allocation_bytes(), std::vector<uint8_t>(1024, 0x11));
        EXPECT_EQ(host, std::vector<uint8_t>(4096, 0x22));
        EXPECT_EQ(std::vector<uint8_t>(list_storage(), list_storage() + kListBytes),
                  std::vector<uint8_t>(kListBytes, 0x33));
    }
    ASSERT_EQ(rt->stream_destroy(stream), 0);
}

// The work of one stream must run in the order it was queued, and only streams that were created
// are counted, not the default one.
TEST_F(EngineResourcesRuntime, AStreamRunsItsWorkInOrderAndStreamsAreCounted) {
    GpuStream first;
    GpuStream second;
    ASSERT_EQ(rt->stream_create(first), 0);
    ASSERT_EQ(rt->stream_create(second), 0);
    EXPECT_NE(first.value, second.value);
    EXPECT_EQ(machine->live_streams(), 2u);

    // Write, read, write again, read again, many times over: each read sees
    // exactly the write queued before it.
    std::vector<uint64_t> written(200);
    std::vector<uint64_t> read(200, 0);
    for (size_t i = 0; i < written.size(); ++i) {
        // Each round writes a different value to the same slot, from 0x1000 to 0x10C7. A read that
        // ran before its write, or after the next one, would return a neighbour's value.
        written[i] = 0x1000 + i;
        ASSERT_EQ(rt->memcpy_to_symbol_async(DeviceSymbol::cc_event_list, &written[i], 8, 0, first),
                  0);
        ASSERT_EQ(rt->memcpy_from_symbol_async(&read[i], DeviceSymbol::cc_event_list, 8, 0, first),
                  0);
    }
    // The reads fill the vector from the stream's thread, so it may be compared only after this
    // wait.
    ASSERT_EQ(rt->stream_synchronize(first), 0);
    EXPECT_EQ(read, written);

    uint64_t late = 0;
    const uint64_t value = 77;
    ASSERT_EQ(rt->memcpy_to_symbol_async(DeviceSymbol::cc_event_list, &value, 8, 8, second), 0);
    ASSERT_EQ(rt->memcpy_from_symbol_async(&late, DeviceSymbol::cc_event_list, 8, 8, second), 0);
    // Waits without naming a stream, and must still cover the work queued on the second one.
    ASSERT_EQ(rt->device_synchronize(), 0);
    EXPECT_EQ(late, 77u);

    // The default stream runs its work at once.
    uint64_t now = 0;
    // No synchronize follows: the value has to be there when the call returns.
    ASSERT_EQ(rt->memcpy_from_symbol_async(&now, DeviceSymbol::cc_event_list, 8, 8, GpuStream{}),
              0);
    EXPECT_EQ(now, 77u);

    ASSERT_EQ(rt->stream_destroy(first), 0);
    ASSERT_EQ(rt->stream_destroy(second), 0);
    EXPECT_EQ(machine->live_streams(), 0u);
    // A destroyed handle stays invalid for both destroy and synchronize. The last check shows that
    // the default stream cannot be destroyed either.
    EXPECT_EQ(rt->stream_destroy(first), sim::gpu::kInvalidHandle);
    EXPECT_EQ(rt->stream_synchronize(first), sim::gpu::kInvalidHandle);
    EXPECT_EQ(rt->stream_destroy(GpuStream{}), sim::gpu::kInvalidHandle);
}

// An armed fault must stop the operation before it has any effect, and its code must come back
// unchanged both from the call and as the last error.
TEST_F(EngineResourcesRuntime, ArmedCopiesFailWithTheirCodeAndWriteNothing) {
    for (const char* name : {"gpu.memcpy_to_symbol", "gpu.memcpy_to_device",
                             "gpu.memcpy_to_symbol_async", "gpu.device_synchronize",
                             "gpu.stream_create"}) {
        SCOPED_TRACE(name);
        sim::Faults::fail_call(name, 1, 42);
        int rc = 0;
        // A std::string, so that the comparisons below look at the text and not at pointers.
        const std::string op = name;
        GpuStream stream;
        if (op == "gpu.memcpy_to_symbol") {
            rc = rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, host.data(), 8);
        } else if (op == "gpu.memcpy_to_device") {
            rc = rt->memcpy_to_device(allocation, host.data(), 8);
        } else if (op == "gpu.memcpy_to_symbol_async") {
            rc = rt->memcpy_to_symbol_async(DeviceSymbol::cc_event_list, host.data(), 8, 0,
                                            GpuStream{});
        } else if (op == "gpu.device_synchronize") {
            rc = rt->device_synchronize();
        } else {
            rc = rt->stream_create(stream);
        }
        EXPECT_EQ(rc, 42);
        EXPECT_EQ(rt->get_last_error(), 42);
        // This reads through memcpy_to_host, which is not among the armed operations. It also
        // comes after the last error has been read.
        EXPECT_EQ(allocation_bytes(), std::vector<uint8_t>(1024, 0x11));
        // The armed symbol copies aim at the start of the list, so its first byte shows whether
        // one of them wrote.
        EXPECT_EQ(list_storage()[0], 0x33);
        // Matters most for stream_create: a failed call must not leave a stream behind.
        EXPECT_EQ(machine->live_streams(), 0u);
    }
}


// What the runtime records once asked to: accepted launches with what the
// hook takes from their arguments, uploads into the image's variables by
// symbol or by address, and host-memory unregistrations, in one order;
// nothing before it is turned on, nothing refused, no copy elsewhere.
TEST_F(EngineResourcesRuntime, RecordsKeepWhatWasLaunchedAndUploadedInOrder) {
    int min_queue_length = 7;
    int primary_blocks = 3;
    // A launch takes pointers to the argument values, so the variables have to stay alive and can
    // be changed between launches.
    void* args[] = {&min_queue_length, &primary_blocks};
    const uint32_t word = 1;
    // These two calls succeed while recording is off and must leave no trace in the lists.
    ASSERT_EQ(rt->launch(DeviceKernel::gpu_param_init, 1, 1, 0, GpuStream{}, args), 0);
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::cc_event_nr, &word, 4), 0);
    EXPECT_TRUE(machine->launch_records().empty());
    EXPECT_TRUE(machine->upload_records().empty());

    // The hook copies the values out while the launch is being recorded. Keeping the pointers
    // would show later changes of the variables. For other kernels it returns nothing.
    machine->record_activity(true, [](DeviceKernel kernel, void** launched) {
        std::vector<std::byte> taken;
        if (kernel == DeviceKernel::gpu_param_init) {
            taken.resize(2 * sizeof(int));
            std::memcpy(taken.data(), launched[0], sizeof(int));
            std::memcpy(taken.data() + sizeof(int), launched[1], sizeof(int));
        }
        return taken;
    });
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, host.data(), 16, 64), 0);
    // A copy by address into the middle of a variable has to be recorded as that symbol at offset
    // 100.
    ASSERT_EQ(rt->memcpy_to_device(list + 100, host.data(), 4), 0);
    ASSERT_EQ(rt->memcpy_to_device(allocation, host.data(), 8), 0);  // not a variable
    // Both of these are refused, one for an offset at the list's end and one for a grid of 0, so
    // neither may appear in the records.
    ASSERT_NE(rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, host.data(), 16, kListBytes), 0);
    ASSERT_NE(rt->launch(DeviceKernel::gpu_param_init, 0, 1, 0, GpuStream{}, args), 0);
    // Changed from 7 so that the record proves it holds the value at this launch and not the one
    // from the launch before recording.
    min_queue_length = 9;
    ASSERT_EQ(rt->launch(DeviceKernel::gpu_param_init, 1, 1, 0, GpuStream{}, args), 0);
    GpuStream stream;
    ASSERT_EQ(rt->stream_create(stream), 0);
    ASSERT_EQ(rt->memcpy_to_symbol_async(DeviceSymbol::cc_event_nr, &word, 4, 0, stream), 0);
    // The upload was recorded when it was queued, so its record does not depend on the stream
    // still existing.
    ASSERT_EQ(rt->stream_destroy(stream), 0);
    std::vector<uint8_t> pinned(4096);
    ASSERT_EQ(rt->host_register(pinned.data(), pinned.size(), 0), 0);
    ASSERT_EQ(rt->host_unregister(pinned.data()), 0);
    // The range is no longer registered. The refused second call must add no record.
    ASSERT_NE(rt->host_unregister(pinned.data()), 0);

    const auto launches = machine->launch_records();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].kernel, DeviceKernel::gpu_param_init);
    EXPECT_EQ(launches[0].grid, 1u);
    EXPECT_EQ(launches[0].block, 1u);
    EXPECT_EQ(launches[0].shared_bytes, 0u);
    ASSERT_EQ(launches[0].taken.size(), 2 * sizeof(int));
    int taken[2] = {};
    std::memcpy(taken, launches[0].taken.data(), sizeof(taken));
    // 9 and 3 are the values behind the two pointers at the time of the recorded launch, in the
    // order the hook took them.
    EXPECT_EQ(taken[0], 9);
    EXPECT_EQ(taken[1], 3);

    const auto uploads = machine->upload_records();
    // Three of the five copies made while recording: the one into the plain allocation and the
    // refused one are missing.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].symbol, DeviceSymbol::cc_event_list);
    EXPECT_EQ(uploads[0].offset, 64u);
    EXPECT_EQ(uploads[0].bytes, 16u);
    EXPECT_EQ(uploads[1].symbol, DeviceSymbol::cc_event_list);
    EXPECT_EQ(uploads[1].offset, 100u);
    EXPECT_EQ(uploads[1].bytes, 4u);
    EXPECT_EQ(uploads[2].symbol, DeviceSymbol::cc_event_nr);
    EXPECT_EQ(uploads[2].offset, 0u);

    const auto unregisters = machine->unregister_records();
    ASSERT_EQ(unregisters.size(), 1u);
    EXPECT_EQ(unregisters[0].host, pinned.data());
    // The launch went to the default stream and was finished when the call returned, so no warp
    // was running at this point.
    EXPECT_EQ(unregisters[0].running_warps, 0u);

    // One order over the three kinds.
    EXPECT_LT(uploads[1].sequence, launches[0].sequence);
    EXPECT_LT(launches[0].sequence, uploads[2].sequence);
    EXPECT_LT(uploads[2].sequence, unregisters[0].sequence);

    // Off again: nothing more is kept, what was kept stays.
    machine->record_activity(false);
    // An accepted launch with recording off. The count below must stay at the one record kept
    // earlier.
    ASSERT_EQ(rt->launch(DeviceKernel::gpu_param_init, 1, 1, 0, GpuStream{}, args), 0);
    EXPECT_EQ(machine->launch_records().size(), 1u);
}

}  // namespace
