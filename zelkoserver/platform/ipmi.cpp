#include "zelkoserver/platform/ipmi.h"

#include <mutex>

namespace {

struct IpmiState {
    std::mutex mutex;
    std::shared_ptr<IpmiBackend> backend;
    bool open = false;
};

IpmiState& state() {
    static IpmiState s;
    return s;
}

}  // namespace

void install_ipmi_backend(std::shared_ptr<IpmiBackend> backend) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.open && s.backend) {
        s.backend->close();
    }
    s.open = false;
    s.backend = std::move(backend);
}

int ipmi_cmdraw(const IpmiRequest& request, uint8_t* response, size_t* response_length,
                uint8_t* completion) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.backend) {
        return -1;
    }
    if (!s.open) {
        if (s.backend->open() < 0) {
            return -1;
        }
        s.open = true;
    }
    return s.backend->request(request, response, response_length, completion);
}

void ipmi_close() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.open && s.backend) {
        s.backend->close();
    }
    s.open = false;
}
