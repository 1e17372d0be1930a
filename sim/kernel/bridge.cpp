#include "sim/kernel/bridge.h"

#include <future>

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

void set_unit_hook(UnitHook hook) {
    if (!hook) {
        storport::set_unit_hook(nullptr);
        return;
    }
    storport::set_unit_hook(
        [hook](storport::Adapter* adapter, const storport::Unit& unit, bool added) {
            hook(UnitInfo{adapter, storport::driver_name(adapter), storport::instance_id(adapter),
                          unit.target, unit.lun,
                          storport::unit_max_transfer(adapter, unit.target, unit.lun)},
                 added);
        });
}

ScsiOutcome execute_scsi(void* adapter, uint8_t target, uint8_t lun,
                         const std::vector<uint8_t>& cdb, void* buffer, uint32_t length) {
    auto answer = std::make_shared<std::promise<ScsiOutcome>>();
    auto outcome = answer->get_future();
    const bool started =
        storport::send_scsi_async(static_cast<storport::Adapter*>(adapter), target, lun, cdb,
                                  buffer, length, [answer](const storport::ScsiResult& result) {
                                      answer->set_value({result.srb_status, result.scsi_status,
                                                         result.transferred, result.sense});
                                  });
    if (!started) {
        return {SRB_STATUS_BUSY, 0, 0, {}};
    }
    return outcome.get();
}

}  // namespace sim::kernel::bridge
