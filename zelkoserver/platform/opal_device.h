#pragma once
// The TCG Opal client of one member drive, as the self-encrypting-drive probes
// use it. The storage objects provide the client (over IOCTL_SECURE_SEND and
// IOCTL_SECURE_RECV on the kernel interface) and install its factory; tests
// install a test double.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zelkoserver/platform/zelko_handle.h"

class CZelkoOpalDevice {
  public:
    virtual ~CZelkoOpalDevice() = default;

    // TCG Level 0 Discovery; 0 or the transport's non-zero error.
    virtual int Discovery0() = 0;
    // True when the last discovery showed a locking-enabled, locked drive.
    virtual bool IsLocked() = 0;
    // Unlocks reading and writing of the global range with `key`; 0 or a
    // non-zero error. Keeps the method status of the drive's response.
    virtual int UnlockGlobalRange(const std::string& key) = 0;
    // The Opal method status of the last response; non-zero before any.
    virtual int method_status() const = 0;

    // Builds the client of drive `drive_id` over the kernel interface; the
    // third argument is kept by the client. Null when no client is installed.
    using Factory = std::function<std::unique_ptr<CZelkoOpalDevice>(
        const std::shared_ptr<ZelkoHandle>& handle, uint32_t drive_id, int option)>;
    static std::unique_ptr<CZelkoOpalDevice> create(const std::shared_ptr<ZelkoHandle>& handle,
                                                    uint32_t drive_id, int option);
    static void set_factory(Factory factory);
};
