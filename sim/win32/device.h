#pragma once
// The simulated device namespace: objects that device paths ("\\.\X",
// "\\?\X") open. A device is never a file: opening one with CREATE_ALWAYS
// truncates nothing. Later layers (disks, controllers, the kernel interface)
// register their devices here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/win32/io_request.h"
#include "win32/base.h"

namespace sim::win32 {

class Device {
  public:
    virtual ~Device() = default;

    // Called on every open; a non-zero Win32 error refuses it.
    virtual DWORD open(DWORD desired_access, DWORD flags_and_attributes);
    // Reads or writes at a byte offset; answer 0 or a Win32 error.
    virtual DWORD read(uint64_t offset, void* buffer, DWORD length, DWORD* done);
    virtual DWORD write(uint64_t offset, const void* buffer, DWORD length, DWORD* done);
    virtual DWORD flush();
    // Size in bytes for positioning from the end; 0 when it has none.
    virtual uint64_t size() const;
    // The NUMA node the device is attached to.
    virtual USHORT numa_node() const { return 0; }
    // Device I/O control. The device completes `request` (IoRequest::complete)
    // before it returns or later from any thread; see io_request.h. The default
    // completes with STATUS_INVALID_DEVICE_REQUEST.
    virtual void io_control(const std::shared_ptr<IoRequest>& request);
};

// Registers `device` under `path` (compared without case); replaces an
// earlier registration of the same path.
void register_device(std::string_view path, std::shared_ptr<Device> device);
void unregister_device(std::string_view path);
std::shared_ptr<Device> find_device(std::string_view path);
void clear_devices();

}  // namespace sim::win32
