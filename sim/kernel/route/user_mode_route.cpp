#include "sim/kernel/route/user_mode_route.h"

#include <atomic>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "sim/common/wait.h"
#include "sim/host/storage_machine.h"
#include "sim/host/virtport_adapter.h"
#include "sim/kernel/bridge.h"
#include "sim/win32/device_notification.h"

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

// A member adapter's way in from user mode. A request copies the port when it
// starts and may reach it late (the storage stack above may hold it), so the
// port outlives its adapter: the adapter's removal closes it first and waits
// for the requests still being handed to the adapter. A request that comes
// later fails as one on a device that went away, and none enters a freed
// adapter. What the adapter already holds its removal answers.
class MemberPort : public sim::host::StoragePortHandler {
  public:
    explicit MemberPort(void* adapter) : adapter_(adapter) {}

    void handle_storage_request(uint32_t code, uint8_t* buffer, uint32_t input_length,
                                uint32_t output_length, Done done) override {
        if (!enter()) {
            done(kNoSuchDevice, 0);
            return;
        }
        bridge::send_device_control(adapter_, code, buffer, input_length, output_length,
                                    [done](int32_t status, uint64_t information) {
                                        done(status, static_cast<size_t>(information));
                                    });
        leave();
    }

    // The adapter is being removed: no request enters from here on, and the
    // call returns once those entering have been handed over. On the wait of
    // the substitutes, so that a virtual clock sees the remover blocked
    // while a hand-over stalls for time to pass.
    void close() {
        std::unique_lock lock(sim::wait_mutex());
        closed_ = true;
        sim::wait_locked(lock, &entering_, [&] { return entering_ == 0; }, std::nullopt);
    }

  private:
    static constexpr int32_t kNoSuchDevice = static_cast<int32_t>(0xC000000E);

    bool enter() {
        std::lock_guard lock(sim::wait_mutex());
        if (closed_) {
            return false;
        }
        ++entering_;
        return true;
    }
    void leave() {
        std::lock_guard lock(sim::wait_mutex());
        if (--entering_ == 0) {
            sim::wake_locked(&entering_);
        }
    }

    void* adapter_;
    bool closed_ = false;  // guarded by sim::wait_mutex()
    int entering_ = 0;     // likewise
};

// The member ports by the adapter they reach, until its removal.
std::mutex g_ports_mutex;
std::multimap<void*, std::weak_ptr<MemberPort>>& member_ports() {
    static std::multimap<void*, std::weak_ptr<MemberPort>> table;
    return table;
}

void close_member_ports(void* adapter) {
    std::vector<std::shared_ptr<MemberPort>> closing;
    {
        std::lock_guard lock(g_ports_mutex);
        auto [first, last] = member_ports().equal_range(adapter);
        for (auto it = first; it != last; ++it) {
            if (auto port = it->second.lock()) {
                closing.push_back(std::move(port));
            }
        }
        member_ports().erase(first, last);
    }
    for (const auto& port : closing) {
        port->close();
    }
}

// A unit of a virtport adapter as its disk reaches it. Once the unit is
// removed, a handle still open on its disk gets SRB status NO_DEVICE.
class PortUnit : public sim::host::ScsiUnit {
  public:
    explicit PortUnit(const bridge::UnitInfo& info)
        : adapter_(info.adapter),
          target_(info.target),
          lun_(info.lun),
          max_transfer_(info.max_transfer) {}

    sim::host::ScsiReply execute(const std::vector<uint8_t>& cdb, void* buffer,
                                 uint32_t length) override {
        constexpr uint8_t kNoDevice = 0x08;
        if (gone_) {
            return {kNoDevice, 0, 0, {}};
        }
        const auto outcome = bridge::execute_scsi(adapter_, target_, lun_, cdb, buffer, length);
        return {outcome.srb_status, outcome.scsi_status, outcome.transferred, outcome.sense};
    }
    uint32_t max_transfer() const override { return max_transfer_; }
    void remove() { gone_ = true; }

  private:
    void* adapter_;
    uint8_t target_;
    uint8_t lun_;
    uint32_t max_transfer_;
    std::atomic<bool> gone_{false};
};

struct UnitDisk {
    std::shared_ptr<PortUnit> unit;
    std::shared_ptr<sim::host::Disk> disk;
};

std::mutex g_mutex;
std::map<std::tuple<void*, uint8_t, uint8_t>, UnitDisk>& unit_disks() {
    static std::map<std::tuple<void*, uint8_t, uint8_t>, UnitDisk> table;
    return table;
}

void on_unit(const bridge::UnitInfo& info, bool added) {
    if (info.driver != "virtport") {
        return;
    }
    std::lock_guard lock(g_mutex);
    const auto key = std::make_tuple(info.adapter, info.target, info.lun);
    if (added) {
        auto unit = std::make_shared<PortUnit>(info);
        sim::host::DiskConfig config;
        config.device_number = sim::host::free_disk_number();
        try {
            unit_disks()[key] = {unit, sim::host::add_port_unit_disk(unit, config)};
        } catch (const std::runtime_error& e) {
            // The disk class driver would not claim it either.
            std::fprintf(stderr, "unit %u/%u of %s is not a disk: %s\n", info.target, info.lun,
                         info.instance_id.c_str(), e.what());
        }
        return;
    }
    auto it = unit_disks().find(key);
    if (it != unit_disks().end()) {
        sim::host::remove_disk(*it->second.disk);
        it->second.unit->remove();
        unit_disks().erase(it);
    }
}
std::map<void*, sim::host::VirtportAdapter>& published() {
    static std::map<void*, sim::host::VirtportAdapter> table;
    return table;
}

void on_adapter(const bridge::AdapterInfo& info, bool added) {
    if (!added) {
        close_member_ports(info.adapter);
    }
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
    if (adapter == nullptr) {
        return nullptr;
    }
    auto port = std::make_shared<MemberPort>(adapter);
    std::lock_guard lock(g_ports_mutex);
    member_ports().emplace(adapter, port);
    return port;
}

void announce_drive_event(int32_t code, const std::string& nqn) {
    // The event the driver raises on its kernel interface about member drives.
    constexpr GUID kDriveEvent = {
        0x9d2104ef, 0x8e64, 0x4b61, {0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39}};
    std::vector<uint8_t> data(sizeof(code) + nqn.size() + 1, 0);
    std::memcpy(data.data(), &code, sizeof(code));
    std::memcpy(data.data() + sizeof(code), nqn.data(), nqn.size());
    std::lock_guard lock(g_mutex);
    for (const auto& [adapter, published_adapter] : published()) {
        sim::win32::announce_custom_event(published_adapter.device, kDriveEvent, data.data(),
                                          data.size());
    }
}

void connect_user_mode() {
    bridge::set_adapter_hook(on_adapter);
    bridge::set_unit_hook(on_unit);
}

void disconnect_user_mode() {
    bridge::set_adapter_hook(nullptr);
    bridge::set_unit_hook(nullptr);
}

}  // namespace sim::kernel::route
