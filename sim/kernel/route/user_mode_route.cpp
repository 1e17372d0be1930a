#include "sim/kernel/route/user_mode_route.h"

#include <map>
#include <mutex>

#include "sim/host/virtport_adapter.h"
#include "sim/kernel/bridge.h"

namespace sim::kernel::route {
namespace {

class MiniportHandler : public sim::host::ServiceRequestHandler {
  public:
    explicit MiniportHandler(void* adapter) : adapter_(adapter) {}

    void handle_service_request(const std::shared_ptr<sim::win32::IoRequest>& request) override {
        bridge::send_service_request(
            adapter_, request->buffer(), request->input_length(), request->output_length(),
            [request](int32_t status, uint64_t information) {
                request->complete(status, static_cast<size_t>(information));
            });
    }

  private:
    void* adapter_;
};

class MemberPort : public sim::host::StoragePortHandler {
  public:
    explicit MemberPort(void* adapter) : adapter_(adapter) {}

    void handle_storage_request(uint32_t code, uint8_t* buffer, uint32_t input_length,
                                uint32_t output_length, Done done) override {
        bridge::send_device_control(adapter_, code, buffer, input_length, output_length,
                                    [done](int32_t status, uint64_t information) {
                                        done(status, static_cast<size_t>(information));
                                    });
    }

  private:
    void* adapter_;
};

std::mutex g_mutex;
std::map<void*, sim::host::VirtportAdapter>& published() {
    static std::map<void*, sim::host::VirtportAdapter> table;
    return table;
}

void on_adapter(const bridge::AdapterInfo& info, bool added) {
    if (info.driver != "virtport") {
        return;
    }
    std::lock_guard lock(g_mutex);
    if (added) {
        sim::host::VirtportAdapterConfig config;
        config.instance_id = info.instance_id;
        auto adapter = sim::host::add_virtport_adapter(config);
        adapter.device->set_handler(std::make_shared<MiniportHandler>(info.adapter));
        published()[info.adapter] = adapter;
        return;
    }
    auto it = published().find(info.adapter);
    if (it != published().end()) {
        it->second.device->set_handler(nullptr);
        sim::host::remove_virtport_adapter(it->second);
        published().erase(it);
    }
}

}  // namespace

std::shared_ptr<sim::host::StoragePortHandler> member_port(void* adapter) {
    return adapter == nullptr ? nullptr : std::make_shared<MemberPort>(adapter);
}

void connect_user_mode() {
    bridge::set_adapter_hook(on_adapter);
}

void disconnect_user_mode() {
    bridge::set_adapter_hook(nullptr);
}

}  // namespace sim::kernel::route
