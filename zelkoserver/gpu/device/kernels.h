#pragma once
// The image's kernels as the host launches them: name and the most threads a
// block may have (0: not bounded). The kernels' definitions use the same
// bounds, the runtime layer takes names and bounds from this list, and the
// image's registration table is built from it.
//
// ZK_KERNELS(X) calls X(name, bound) per kernel.
#define ZK_KERNELS(X)          \
    X(gpu_pool_init, 512)      \
    X(gpu_ipc_init, 512)       \
    X(gpu_param_init, 0)       \
    X(gpu_state_init, 512)     \
    X(gpu_nvme_main, 384)      \
    X(gpu_k2, 1024)

// Launch shapes of the persistent kernels.
inline constexpr unsigned kPrimaryThreads = 384;     // 12 warps per block
inline constexpr unsigned kSecondaryThreads = 1024;  // 32 warps per block
inline constexpr unsigned kSecondaryGrid = 3;
inline constexpr unsigned kPrimarySharedBytes = 37376;
inline constexpr unsigned kSecondarySharedBytes = 15808;
// The initialisation kernels' grid.
inline constexpr unsigned kInitGrid = 4;
inline constexpr unsigned kInitThreads = 512;
