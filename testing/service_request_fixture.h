#pragma once
// A stand-in for the miniport's service-request handler, attached to the
// kernel interface of the simulated adapter. It keeps a journal of the bytes
// each request brought and answers what the test scripted: a status word,
// output bytes, at once or later from another thread (pending).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/host/virtport_adapter.h"

namespace zelko::testing {

class ServiceRequestFixture : public sim::host::ServiceRequestHandler {
  public:
    struct Entry {
        uint32_t io_control_code;
        std::vector<uint8_t> input;  // the whole request buffer
        uint32_t output_length;

        // The fields of the 12-byte header and the payload behind it.
        uint32_t total_length() const;
        uint32_t command() const;
        uint32_t payload_length() const;
        std::vector<uint8_t> payload() const;
    };

    struct Answer {
        NTSTATUS status = STATUS_SUCCESS;
        // Written to the start of the output. Without bytes the buffer keeps
        // the request, as the buffered request does.
        std::vector<uint8_t> output;
        // Output bytes reported; by default the whole output length.
        std::optional<uint32_t> information;
        // Complete from another thread after the handler has returned.
        bool pending = false;
    };
    using Responder = std::function<Answer(const Entry&)>;

    // Attaches a fresh fixture to `adapter`.
    static std::shared_ptr<ServiceRequestFixture> attach(const sim::host::VirtportAdapter& adapter);
    ~ServiceRequestFixture() override;

    // The answer for one inner command; `respond` for any command without one.
    void answer(uint32_t command, Answer answer);
    void respond(Responder responder);

    std::vector<Entry> journal() const;
    Entry last() const;

    void handle_service_request(const std::shared_ptr<sim::win32::IoRequest>& request) override;

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> journal_;
    std::map<uint32_t, Answer> answers_;
    Responder responder_;
    std::vector<std::thread> completers_;
};

}  // namespace zelko::testing
