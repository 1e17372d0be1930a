#pragma once
// virtport with a bound service process, and a sender of service commands as
// the kernel interface delivers them.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "fixture.h"

namespace virtport::testing {

inline constexpr NTSTATUS kNotWorking = ntstatus(0xC000009D);
inline constexpr NTSTATUS kBusy = ntstatus(0xC0000708);
inline constexpr NTSTATUS kSlotTaken = ntstatus(0xC0000264);

struct Reply {
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<UCHAR> buffer;
};

class ServiceTest : public VirtportTest {
  protected:
    void SetUp() override {
        VirtportTest::SetUp();
        Start();
        service_ = sim::kernel::create_process(kServiceImage);
        sim::kernel::set_default_process(service_);
    }
    void TearDown() override {
        sim::kernel::set_default_process(nullptr);
        VirtportTest::TearDown();
    }

    // Sends `code` with `payload` in a request of `input` bytes (the framing
    // of header, payload and spare bytes when 0) and `output` answer bytes.
    // The header's payload length is that of the input unless given.
    Reply Send(ULONG code, std::vector<UCHAR> payload = {}, ULONG input = 0, ULONG output = 0,
               std::optional<ULONG> payload_length = std::nullopt) {
        if (input == 0) {
            input = static_cast<ULONG>(payload.size()) + 16;
        }
        std::vector<UCHAR> buffer(std::max(input, output) + 16, 0);
        const ULONG header[3] = {input, code,
                                 payload_length.value_or(input >= 16 ? input - 16 : 0)};
        std::memcpy(buffer.data(), header, sizeof(header));
        const size_t copied = std::min<size_t>(payload.size(), input > 12 ? input - 12 : 0);
        if (copied > 0) {
            std::memcpy(buffer.data() + 12, payload.data(), copied);
        }
        Reply reply{};
        reply.status =
            storport::service_request(adapter_, buffer.data(), input, output, &reply.information);
        reply.buffer = buffer;
        return reply;
    }

    static std::vector<UCHAR> Words(std::initializer_list<ULONG> words, size_t size = 0) {
        std::vector<UCHAR> bytes(std::max(size, words.size() * 4), 0);
        size_t at = 0;
        for (ULONG word : words) {
            std::memcpy(bytes.data() + at, &word, 4);
            at += 4;
        }
        return bytes;
    }

    PEPROCESS service_ = nullptr;
};

}  // namespace virtport::testing
