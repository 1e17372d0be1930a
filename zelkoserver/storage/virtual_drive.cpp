/*
 * Describes a volume to the kernel side and drives it through start, stop and resume, and finds
 * the disk under which the system shows it. create_params() joins the volume's own configuration
 * with the mode, state and members of its group, and start() sends the result. The flag started
 * changes only after the kernel call has succeeded, and the stored disk path is dropped at the
 * same moment. The group is read through the plain pointer dg without a null check, so it has to
 * outlive its volumes.
 */
#include "zelkoserver/storage/virtual_drive.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <windows.h>
#include <winioctl.h>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/storage/drive_group.h"

namespace {

std::string state_text(int32_t state) {
    return drive_group_state_name(static_cast<zkapi::DriveGroupState>(state));
}

bool is_active(int32_t state) {
    return dg_state_is_active(static_cast<zkapi::DriveGroupState>(state));
}

// Copies `text` into a fixed field padded with spaces, without a NUL.
template <size_t N>
void put_padded(char (&field)[N], const std::string& text) {
    // The spaces go in first, so a short text keeps them behind it; a text longer than the field
    // is cut.
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

// For RAID5 and RAID6 the hint is a multiple of 4 * d, where d is the number of data members. Four
// members with one parity give d = 3 and 372, while d = 18 is capped at 2048 and then rounded down
// to 28 * 72 = 2016. The check for d == 0 keeps the division from failing.
uint32_t vd_transfer_hint(int32_t mode, uint32_t n, uint32_t parity) {
    switch (mode) {
        case zkapi::DGM_RAID1:
            return 128;
        case zkapi::DGM_RAID0:
        case zkapi::DGM_RAID10:
            return std::min(128 * n, 2048u);
        case zkapi::DGM_RAID5:
        case zkapi::DGM_RAID6: {
            const uint32_t d = n > parity ? n - parity : 0;
            if (d == 0) {
                return 0;
            }
            return std::min(124 * d, 2048u) / (4 * d) * 4 * d;
        }
        default:
            return 0;
    }
}

// Gives the rounded-down base-2 logarithm less 2, held between 5 and 9: 372 gives 8 - 2 = 6 and
// 2048 gives 11 - 2 = 9. The early answer also covers a hint of 0 and keeps the unsigned
// subtraction from wrapping.
uint8_t vd_unit_shift(uint32_t x) {
    if (x < 256) {
        return 5;
    }
    uint32_t log2 = 0;
    while ((x >> (log2 + 1)) != 0) {
        ++log2;
    }
    return static_cast<uint8_t>(std::min(log2 - 2, 9u));
}

void vd_eui64_nguid(const std::string& serial, uint8_t (&eui64)[8], uint8_t (&nguid)[16]) {
    uint64_t v = 0;
    const char* end = serial.data() + serial.size();
    const auto [ptr, ec] = std::from_chars(serial.data(), end, v, 16);
    // The whole serial must be hexadecimal digits that fit 64 bits. With trailing text from_chars
    // still stores the digits it read, so v is set back to 0.
    if (serial.empty() || ec != std::errc() || ptr != end) {
        spdlog::error("Serial {} is no hexadecimal number; identifiers made from 0", serial);
        v = 0;
    }
    eui64[0] = 0x65;
    eui64[1] = 0xA1;
    eui64[2] = 0xD3;
    // The low 40 bits of the serial go in with the highest byte first: 0123456789ABCDEF ends in 67
    // 89 AB CD EF.
    for (int i = 0; i < 5; ++i) {
        eui64[3 + i] = static_cast<uint8_t>(v >> (32 - 8 * i));
    }
    const uint8_t head[5] = {0x00, 0xAB, 0xCD, 0xEF, 0x00};
    std::memcpy(nguid, head, 5);
    // The top 24 bits, 01 23 45 in the same example, have no room in eui64. Together with the copy
    // of eui64 behind them, nguid carries the full 64 bits.
    nguid[5] = static_cast<uint8_t>(v >> 56);
    nguid[6] = static_cast<uint8_t>(v >> 48);
    nguid[7] = static_cast<uint8_t>(v >> 40);
    std::memcpy(nguid + 8, eui64, 8);
}

// id_word holds the group in the upper 16 bits and the volume in the lower 16, so group 2 and
// volume 1 give 0x00020001. The mask keeps a negative vd_id from spilling into the group's half.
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

// Looks the disk up by its NQN when no usable path is stored, and does not keep what it finds. A
// failed lookup gives kNoDevPath.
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
    // A stored kNoDevPath counts as nothing stored, so the next call looks again for a disk that
    // appeared late.
    if (stored_dev_path.empty() || stored_dev_path == kNoDevPath) {
        stored_dev_path = dev_path();
    }
}

std::string ZelkoVirtualDrive::mapped_device_path() const {
    return fmt::format("/dev/mapper/dg{}vd{}", dg_id, vd_id);
}

// The role in a cache pair comes before any path: a cached volume shows its mapped device or an
// empty string, not the disk underneath.
std::string ZelkoVirtualDrive::display_dev_path(bool stored_only) const {
    if (cached_vd != nullptr) {
        return kStripeCachePath;
    }
    if (cache_vd != nullptr) {
        return started && stripe_cache_active ? mapped_device_path() : std::string();
    }
    return stored_only ? stored_dev_path : dev_path();
}

// Runs send with an open handle and closes it afterwards, so send must not close or keep it. If
// the disk can't be opened, send is not called and the caller learns nothing but the log line.
template <typename Send>
void ZelkoVirtualDrive::with_disk(Send send) const {
    const std::string path = dev_path();
    HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        spdlog::debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, dg_id, vd_id,
                      GetLastError());
        return;
    }
    send(disk);
    CloseHandle(disk);
}

void ZelkoVirtualDrive::clean_layout() const {
    with_disk([](HANDLE disk) {
        // A synchronous DeviceIoControl needs this variable even though its value is not used.
        DWORD returned = 0;
        if (!DeviceIoControl(disk, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0,
                             &returned, nullptr)) {
            spdlog::debug("Clean VD failed. LastError={}", GetLastError());
        }
    });
}

void ZelkoVirtualDrive::enable_write_back() const {
    with_disk([](HANDLE disk) {
        // The request carries the whole structure, so the read cache has to be named too or it
        // would be sent as off.
        DISK_CACHE_INFORMATION cache{};
        cache.ParametersSavable = TRUE;
        cache.ReadCacheEnabled = TRUE;
        cache.WriteCacheEnabled = TRUE;
        DWORD returned = 0;
        if (!DeviceIoControl(disk, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof(cache),
                             nullptr, 0, &returned, nullptr)) {
            spdlog::debug("Enable disk wb failed. LastError={}", GetLastError());
        }
    });
}

VdCreateParams ZelkoVirtualDrive::create_params() const {
    VdCreateParams params{};
    params.block_offset = block_offset;
    params.block_num = block_num;
    params.dg_id = static_cast<uint32_t>(dg_id);
    params.vd_id = static_cast<uint32_t>(vd_id);
    const int32_t group_state = dg->state;
    params.healthy = group_state == zkapi::DGS_OPTIMAL || group_state == zkapi::DGS_INIT ||
                             group_state == zkapi::DGS_RESYNC
                         ? 1
                         : 0;
    const auto n = static_cast<uint32_t>(dg->members.size());
    const auto parity = static_cast<uint32_t>(dg->parity_count);
    params.transfer_hint = vd_transfer_hint(dg->mode, n, parity);
    if ((dg->mode == zkapi::DGM_RAID5 || dg->mode == zkapi::DGM_RAID6) && n > parity) {
        // Counts the data members less one, 4 - 1 - 1 = 2 for four members with one parity. The
        // check n > parity above keeps the unsigned result from wrapping; in other modes the field
        // stays 0.
        params.data_members_less1 = n - parity - 1;
    }
    // At most one byte less than the field is copied, so the zeroed structure leaves a closing
    // NUL.
    std::memcpy(params.nqn, nqn.data(), std::min(nqn.size(), sizeof params.nqn - 1));
    put_padded(params.model, model);
    put_padded(params.serial, serial);
    put_padded(params.fw_rev, fw_rev);
    vd_eui64_nguid(serial, params.eui64, params.nguid);
    params.unit_shift = vd_unit_shift(params.transfer_hint);
    params.redundant = dg->mode != zkapi::DGM_RAID0 ? 1 : 0;
    bool any_kmem = false;
    for (const auto& member : dg->members) {
        any_kmem = any_kmem || member->force_kmem;
    }
    params.no_force_kmem = any_kmem ? 0 : 1;
    return params;
}

// An answer of 0 does not mean that the volume runs: an inactive group or one with DGF_ZERO_INIT
// is skipped with 0 as well, so callers have to look at started.
int ZelkoVirtualDrive::start() {
    spdlog::info("DG{}: Start VD{} start", dg_id, vd_id);
    if (started) {
        spdlog::warn("DG{}: VD{} already started", dg_id, vd_id);
        return 0;
    }
    if (!is_active(dg->state)) {
        spdlog::warn("DG{}: Cannot start VD{} in state {}", dg_id, vd_id, state_text(dg->state));
        return 0;
    }
    if ((dg->flags & zkapi::DGF_ZERO_INIT) != 0) {
        spdlog::info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id, vd_id,
                     state_text(dg->state));
        return 0;
    }
    VdCreateParams params = create_params();
    const int answer = ioctl_vd_create(kernel, &params);
    if (answer != 0) {
        spdlog::error("DG{}: Can not start VD{}: {}", dg_id, vd_id, answer);
        return answer;
    }
    // The path belonged to the earlier run, so the next lookup has to find the disk afresh.
    stored_dev_path.clear();
    started = true;
    spdlog::info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
    return 0;
}

int ZelkoVirtualDrive::stop() {
    spdlog::info("DG{}: Stop VD{} start", dg_id, vd_id);
    if (!started) {
        spdlog::warn("DG{}: VD{} has not started yet", dg_id, vd_id);
        return 0;
    }
    const int answer = ioctl_vd_destroy(kernel, id_word);
    // On failure started and the stored path stay as they were, so stop() can be called again.
    if (answer != 0) {
        spdlog::error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, answer);
        return answer;
    }
    stored_dev_path.clear();
    started = false;
    spdlog::info("DG{}: Stop VD{} end", dg_id, vd_id);
    return 0;
}

int ZelkoVirtualDrive::resume() {
    spdlog::debug("DG{}: Resume VD{} start", dg_id, vd_id);
    if (!started) {
        spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
        return 0;
    }
    if (!is_active(dg->state)) {
        spdlog::warn("DG{}: Cannot resume VD{} in state {}", dg_id, vd_id, state_text(dg->state));
        return 0;
    }
    if ((dg->flags & zkapi::DGF_ZERO_INIT) != 0) {
        spdlog::info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id, vd_id,
                     state_text(dg->state));
        return 0;
    }
    // Bit 32 tells whether the group is optimal or initialising; for group 2 and volume 1 the word
    // is then 0x100020001. The flag has to be 64 bits wide for this shift. DGS_RESYNC does not set
    // it, although create_params() counts that state as healthy.
    const uint64_t flag = dg->state == zkapi::DGS_OPTIMAL || dg->state == zkapi::DGS_INIT ? 1 : 0;
    const int answer = ioctl_vd_resume(kernel, flag << 32 | id_word);
    if (answer < 0) {
        spdlog::error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, answer);
        return answer;
    }
    spdlog::debug("DG{}: Resume VD{} end", dg_id, vd_id);
    return 0;
}

// A cache that is not optimal hides the group's own state. The call follows cache_vd from volume
// to volume, so these links must not form a ring.
int32_t ZelkoVirtualDrive::state() const {
    if (cache_vd != nullptr) {
        const int32_t cache_state = cache_vd->state();
        if (cache_state != zkapi::DGS_OPTIMAL) {
            return cache_state;
        }
    }
    return dg->state;
}

int ZelkoVirtualDrive::check() const {
    spdlog::debug("DG{}: Checking VD{}", dg_id, vd_id);
    if (!started) {
        spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
        return 0;
    }
    if (cache_vd != nullptr || cached_vd != nullptr) {
        // Paired with a stripe cache: only the cache's open count can tell
        // it is unused, and that is not asked here, so it counts as busy.
        return -16;
    }
    return 0;
}

// Only logs: a volume that is still started is not stopped here, so stop() has to come before.
void ZelkoVirtualDrive::destroy_running() const {
    if (started) {
        spdlog::error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
    }
}
