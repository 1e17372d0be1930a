#include "sim/host/bmc.h"

#include <algorithm>
#include <cstring>

namespace sim::host {
namespace {

constexpr uint8_t kInvalidCommand = 0xC1;

BmcCommand classify(const IpmiRequest& r) {
    if (r.netfn == 0x06 && r.command == 0x59 && r.length >= 4 && r.data[1] == 0xDD) {
        return BmcCommand::system_info;
    }
    if (r.netfn == 0x30 && r.command == 0xD5 && r.length >= 8 && r.data[0] == 0x01 &&
        r.data[2] == 0x06) {
        return BmcCommand::drive_map;
    }
    if (r.netfn == 0x30 && r.command == 0xD5 && r.length >= 12 && r.data[0] == 0x00 &&
        r.data[2] == 0x0E) {
        return BmcCommand::set_drive_state;
    }
    return BmcCommand::other;
}

}  // namespace

int SimBmc::open() {
    std::lock_guard lock(mutex_);
    ++opens_;
    open_ = true;
    return 0;
}

void SimBmc::close() {
    std::lock_guard lock(mutex_);
    ++closes_;
    open_ = false;
}

int SimBmc::request(const IpmiRequest& r, uint8_t* response, size_t* response_length,
                    uint8_t* completion) {
    std::lock_guard lock(mutex_);
    if (!open_) {
        return -1;
    }
    requests_.push_back({r.netfn, r.command, std::vector<uint8_t>(r.data, r.data + r.length)});
    const BmcCommand command = classify(r);
    BmcScript script;
    if (auto it = scripts_.find(command); it != scripts_.end()) {
        script = it->second;
    }
    if (script.transport_failure) {
        return -1;
    }
    std::vector<uint8_t> answer;
    uint8_t code = 0;
    switch (command) {
        case BmcCommand::system_info:
            answer.assign(16, 0x00);
            answer[0] = 0x11;  // parameter revision
            answer[10] = config_.generation;
            break;
        case BmcCommand::drive_map: {
            answer.assign(12, 0x00);
            answer[7] = 0xFF;
            answer[8] = 0xFF;
            const uint8_t bus = r.data[6];
            const uint8_t device_function = r.data[7];
            for (const auto& d : config_.drives) {
                if (((d.address >> 16) & 0xFF) == bus &&
                    (((d.address >> 8) & 0x1F) << 3 | (d.address & 7)) == device_function) {
                    answer[7] = d.bay;
                    answer[8] = d.slot;
                }
            }
            break;
        }
        case BmcCommand::set_drive_state:
            states_[{r.data[8], r.data[9]}] = static_cast<uint16_t>(r.data[10] | (r.data[11] << 8));
            break;
        case BmcCommand::other:
            code = kInvalidCommand;
            break;
    }
    if (script.completion) {
        code = *script.completion;
    }
    if (script.answer_length) {
        answer.resize(std::min(answer.size(), *script.answer_length));
    }
    const size_t n = std::min(answer.size(), *response_length);
    if (n > 0) {
        std::memcpy(response, answer.data(), n);
    }
    *response_length = n;
    *completion = code;
    return 0;
}

void SimBmc::script(BmcCommand command, BmcScript script) {
    std::lock_guard lock(mutex_);
    scripts_[command] = script;
}

void SimBmc::set_generation(uint8_t generation) {
    std::lock_guard lock(mutex_);
    config_.generation = generation;
}

std::vector<BmcRequest> SimBmc::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void SimBmc::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::map<std::pair<uint8_t, uint8_t>, uint16_t> SimBmc::states() const {
    std::lock_guard lock(mutex_);
    return states_;
}

int SimBmc::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int SimBmc::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

bool SimBmc::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace sim::host
