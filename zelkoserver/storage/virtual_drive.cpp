#include "zelkoserver/storage/virtual_drive.h"

#include "zelkoserver/platform/device_enum.h"

ZelkoVirtualDrive::ZelkoVirtualDrive(ZelkoDriveGroup* group,
                                     const zkapi::VirtualDriveConfig& config,
                                     std::shared_ptr<ZelkoHandle> kernel_handle)
    : dg(group),
      dg_id(config.dg_id()),
      vd_id(config.vd_id()),
      id_word((static_cast<uint32_t>(config.dg_id()) << 16) |
              (static_cast<uint32_t>(config.vd_id()) & 0xFFFF)),
      block_offset(config.block_offset()),
      block_num(config.block_num()),
      nqn(config.nqn()),
      model(config.model()),
      serial(config.serial()),
      fw_rev(config.fw_rev()),
      kernel(std::move(kernel_handle)),
      cache_dg_vd_id(config.cache_dg_vd_id()) {}

std::string ZelkoVirtualDrive::dev_path() const {
    if (!stored_dev_path.empty() && stored_dev_path != kNoDevPath) {
        return stored_dev_path;
    }
    std::string path;
    if (get_own_disk_path_by_wwid(nqn, path) != 0) {
        path = kNoDevPath;
    }
    return path;
}

void ZelkoVirtualDrive::refresh_dev_path() {
    if (stored_dev_path.empty() || stored_dev_path == kNoDevPath) {
        stored_dev_path = dev_path();
    }
}
