#pragma once
// The inner commands of the service-request protocol with virtport. Each code
// is built like a device I/O control code on the controller device type,
// buffered, any access: 0x40000 + 4 * function.
#include <cstdint>

#include <winioctl.h>

namespace zelko_command_detail {
constexpr uint32_t code(uint32_t function) {
    return CTL_CODE(FILE_DEVICE_CONTROLLER, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
}  // namespace zelko_command_detail

inline constexpr uint32_t IOCTL_GET_DMA_POOL = zelko_command_detail::code(0x900);
inline constexpr uint32_t IOCTL_MAP_ADDRESS = zelko_command_detail::code(0x901);
inline constexpr uint32_t IOCTL_UNMAP_ADDRESS = zelko_command_detail::code(0x902);
inline constexpr uint32_t IOCTL_GET_PREALLOC_MEMORY = zelko_command_detail::code(0x903);
inline constexpr uint32_t IOCTL_QUERY_PCI_NVME = zelko_command_detail::code(0x904);
inline constexpr uint32_t IOCTL_PCI_NVME_DEALLOC = zelko_command_detail::code(0x905);
inline constexpr uint32_t IOCTL_PCI_NVME_RESET = zelko_command_detail::code(0x906);
inline constexpr uint32_t IOCTL_ALLOC_PD_QP_ID = zelko_command_detail::code(0x907);
inline constexpr uint32_t IOCTL_FREE_PD_QP_ID = zelko_command_detail::code(0x908);
inline constexpr uint32_t IOCTL_BLK_CREATE = zelko_command_detail::code(0x909);
inline constexpr uint32_t IOCTL_BLK_DESTROY = zelko_command_detail::code(0x90A);
inline constexpr uint32_t IOCTL_BLK_RESET = zelko_command_detail::code(0x90B);
inline constexpr uint32_t IOCTL_DG_CREATE = zelko_command_detail::code(0x90C);
inline constexpr uint32_t IOCTL_DG_DESTROY = zelko_command_detail::code(0x90D);
inline constexpr uint32_t IOCTL_VD_CREATE = zelko_command_detail::code(0x90E);
inline constexpr uint32_t IOCTL_VD_DESTROY = zelko_command_detail::code(0x90F);
inline constexpr uint32_t IOCTL_VD_PAUSE = zelko_command_detail::code(0x910);
inline constexpr uint32_t IOCTL_VD_RESUME = zelko_command_detail::code(0x911);
inline constexpr uint32_t IOCTL_GET_CPU_NR = zelko_command_detail::code(0x913);
inline constexpr uint32_t IOCTL_DESTROY_ALL = zelko_command_detail::code(0x914);
inline constexpr uint32_t IOCTL_DG_RESET = zelko_command_detail::code(0x915);
inline constexpr uint32_t IOCTL_DBLFW_SETUP = zelko_command_detail::code(0x916);
inline constexpr uint32_t IOCTL_DBLFW_CLEAR = zelko_command_detail::code(0x917);
inline constexpr uint32_t IOCTL_GET_DRIVER_VERSION = zelko_command_detail::code(0x918);
inline constexpr uint32_t IOCTL_FORCEKMEM_SET = zelko_command_detail::code(0x919);
inline constexpr uint32_t IOCTL_FORCEKMEM_UNSET = zelko_command_detail::code(0x91A);
inline constexpr uint32_t IOCTL_PCI_INTERNAL_IO = zelko_command_detail::code(0x91B);
inline constexpr uint32_t IOCTL_SECURE_SEND = zelko_command_detail::code(0x91D);
inline constexpr uint32_t IOCTL_SECURE_RECV = zelko_command_detail::code(0x91E);
inline constexpr uint32_t IOCTL_SET_DG_ID = zelko_command_detail::code(0x91F);
inline constexpr uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = zelko_command_detail::code(0x920);
inline constexpr uint32_t IOCTL_DG_RESUME = zelko_command_detail::code(0x921);
inline constexpr uint32_t IOCTL_GET_TEST_INFO = zelko_command_detail::code(0x922);
inline constexpr uint32_t IOCTL_PORT_READ = zelko_command_detail::code(0xD11);
inline constexpr uint32_t IOCTL_PORT_WRITE = zelko_command_detail::code(0xD12);
inline constexpr uint32_t IOCTL_PCI_CONFIG_READ = zelko_command_detail::code(0xD13);
inline constexpr uint32_t IOCTL_PCI_CONFIG_WRITE = zelko_command_detail::code(0xD14);

static_assert(IOCTL_GET_DMA_POOL == 0x42400);
static_assert(IOCTL_GET_CPU_NR == 0x4244C);
static_assert(IOCTL_GET_TEST_INFO == 0x42488);
static_assert(IOCTL_PORT_READ == 0x43444);
static_assert(IOCTL_PCI_CONFIG_WRITE == 0x43450);
