#include "sim/host/volume.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/host/storage_device.h"
#include "winioctl.h"

namespace sim::host {

Volume::Volume(VolumeConfig config) : config_(std::move(config)) {}

std::string Volume::name() const {
    return path() + "\\";
}
std::string Volume::path() const {
    return "\\\\?\\Volume" + config_.guid;
}
std::string Volume::journal_name() const {
    return "Volume" + config_.guid;
}

bool Volume::locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

bool Volume::mounted() const {
    std::lock_guard lock(mutex_);
    return mounted_;
}

void Volume::set_in_use(bool in_use) {
    std::lock_guard lock(mutex_);
    config_.in_use = in_use;
}

DWORD Volume::open(DWORD, DWORD) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        mounted_ = true;
    }
    return ERROR_SUCCESS;
}

void Volume::io_control(const std::shared_ptr<sim::win32::IoRequest>& request) {
    // Storage property queries of a volume on one disk go down to that disk,
    // as the storage stack passes them.
    if (request->code() == IOCTL_STORAGE_QUERY_PROPERTY && config_.extents.size() == 1) {
        if (auto disk = sim::win32::find_device(
                "\\\\.\\PHYSICALDRIVE" + std::to_string(config_.extents[0].disk_number))) {
            disk->io_control(request);
            return;
        }
    }
    const std::string name = journal_name();
    if (fail_storage_request(*request, name)) {
        return;
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    size_t information = 0;
    switch (request->code()) {
        case IOCTL_DISK_GET_LENGTH_INFO: {
            // A volume's length: what its extents hold.
            if (request->output_length() < sizeof(GET_LENGTH_INFORMATION)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            GET_LENGTH_INFORMATION length{};
            for (const auto& e : config_.extents) {
                length.Length.QuadPart += static_cast<LONGLONG>(e.length);
            }
            std::memcpy(request->buffer(), &length, sizeof(length));
            information = sizeof(length);
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
            if (request->output_length() < sizeof(VOLUME_DISK_EXTENTS)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            const size_t fit = (request->output_length() - offsetof(VOLUME_DISK_EXTENTS, Extents)) /
                               sizeof(DISK_EXTENT);
            const size_t n = std::min(fit, config_.extents.size());
            const auto count = static_cast<DWORD>(config_.extents.size());
            uint8_t* out = request->buffer();
            std::memcpy(out, &count, sizeof(count));
            for (size_t i = 0; i < n; ++i) {
                DISK_EXTENT e{};
                e.DiskNumber = config_.extents[i].disk_number;
                e.StartingOffset.QuadPart = static_cast<LONGLONG>(config_.extents[i].start);
                e.ExtentLength.QuadPart = static_cast<LONGLONG>(config_.extents[i].length);
                std::memcpy(out + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(e), &e,
                            sizeof(e));
            }
            information = offsetof(VOLUME_DISK_EXTENTS, Extents) + n * sizeof(DISK_EXTENT);
            status = n < config_.extents.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
            break;
        }
        case FSCTL_LOCK_VOLUME: {
            std::lock_guard lock(mutex_);
            if (config_.in_use || locked_) {
                status = STATUS_ACCESS_DENIED;
            } else {
                locked_ = true;
                status = STATUS_SUCCESS;
            }
            break;
        }
        case FSCTL_UNLOCK_VOLUME: {
            std::lock_guard lock(mutex_);
            status = locked_ ? STATUS_SUCCESS : STATUS_NOT_LOCKED;
            locked_ = false;
            break;
        }
        case FSCTL_DISMOUNT_VOLUME: {
            std::lock_guard lock(mutex_);
            mounted_ = false;
            status = STATUS_SUCCESS;
            break;
        }
        default:
            break;
    }
    complete_storage_request(*request, name, status, information);
}

}  // namespace sim::host
