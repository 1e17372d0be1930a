#include "testing/service_request_fixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelko::testing {
namespace {

uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    if (offset + 4 <= bytes.size()) {
        std::memcpy(&v, bytes.data() + offset, 4);
    }
    return v;
}

void apply(sim::win32::IoRequest& request, const ServiceRequestFixture::Answer& answer) {
    const size_t n = std::min(answer.output.size(), request.buffer_size());
    if (n > 0) {
        std::memcpy(request.buffer(), answer.output.data(), n);
    }
    request.complete(answer.status, answer.information.value_or(request.output_length()));
}

}  // namespace

uint32_t ServiceRequestFixture::Entry::total_length() const {
    return u32_at(input, 0);
}
uint32_t ServiceRequestFixture::Entry::command() const {
    return u32_at(input, 4);
}
uint32_t ServiceRequestFixture::Entry::payload_length() const {
    return u32_at(input, 8);
}
std::vector<uint8_t> ServiceRequestFixture::Entry::payload() const {
    const size_t n = std::min<size_t>(payload_length(), input.size() > 12 ? input.size() - 12 : 0);
    return {input.begin() + 12, input.begin() + 12 + static_cast<ptrdiff_t>(n)};
}

std::shared_ptr<ServiceRequestFixture> ServiceRequestFixture::attach(
    const sim::host::VirtportAdapter& adapter) {
    auto fixture = std::make_shared<ServiceRequestFixture>();
    adapter.device->set_handler(fixture);
    return fixture;
}

ServiceRequestFixture::~ServiceRequestFixture() {
    for (auto& t : completers_) {
        t.join();
    }
}

void ServiceRequestFixture::answer(uint32_t command, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(answer);
}

void ServiceRequestFixture::respond(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<ServiceRequestFixture::Entry> ServiceRequestFixture::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

ServiceRequestFixture::Entry ServiceRequestFixture::last() const {
    std::lock_guard lock(mutex_);
    if (journal_.empty()) {
        throw std::logic_error("no service request was received");
    }
    return journal_.back();
}

void ServiceRequestFixture::handle_service_request(
    const std::shared_ptr<sim::win32::IoRequest>& request) {
    Entry entry{request->code(),
                {request->buffer(), request->buffer() + request->input_length()},
                request->output_length()};
    Answer answer;
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        journal_.push_back(entry);
        auto it = answers_.find(entry.command());
        if (it != answers_.end()) {
            answer = it->second;
        } else {
            responder = responder_;
        }
    }
    if (responder) {
        answer = responder(entry);
    }
    if (!answer.pending) {
        apply(*request, answer);
        return;
    }
    request->mark_pending();
    std::lock_guard lock(mutex_);
    completers_.emplace_back([request, answer] { apply(*request, answer); });
}

}  // namespace zelko::testing
