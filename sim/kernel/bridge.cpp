#include "sim/kernel/bridge.h"

#include "sim/kernel/storport_host.h"

namespace sim::kernel::bridge {

void set_adapter_hook(AdapterHook hook) {
    if (!hook) {
        storport::set_interface_hook(nullptr);
        return;
    }
    storport::set_interface_hook([hook](storport::Adapter* adapter, bool added) {
        hook(AdapterInfo{adapter, storport::driver_name(adapter), storport::instance_id(adapter)},
             added);
    });
}

void send_service_request(void* adapter, void* buffer, uint32_t input_length,
                          uint32_t output_length, ServiceDone done) {
    storport::service_request_async(
        static_cast<storport::Adapter*>(adapter), buffer, input_length, output_length,
        [done](NTSTATUS status, ULONG_PTR information) { done(status, information); });
}

void send_device_control(void* adapter, uint32_t code, void* buffer, uint32_t input_length,
                         uint32_t output_length, ServiceDone done) {
    storport::device_control_async(
        static_cast<storport::Adapter*>(adapter), code, buffer, input_length, output_length,
        UserMode, [done](NTSTATUS status, ULONG_PTR information, const std::vector<UCHAR>&) {
            done(status, information);
        });
}

}  // namespace sim::kernel::bridge
