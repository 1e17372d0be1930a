// Portability layer of the device image.
//
// The engine's device code is one source compiled twice: by nvcc for the GPU
// (compute capability 8.6) and by g++ for the simulated GPU, where every warp
// runs on a host thread. Everything that differs between the two builds is a
// ZK_ macro or helper in this header; the device sources themselves carry no
// #ifdef for either build. Keep this header C++17-clean: nvcc compiles it too.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Shared math: function qualifiers, lane tiles, CPU vector clones.
//
// Used by the RAID arithmetic and layout headers, which serve the kernels and
// the host alike (the service's drive group computes the same geometry).
// ---------------------------------------------------------------------------

// ZK_HD: a function callable from device and host code.
#if defined(__CUDACC__)
#define ZK_HD __host__ __device__
#else
#define ZK_HD
#endif

// ZK_VECTOR_CLONES: lets g++ build the page loops of the RAID arithmetic once
// per vector instruction set and pick the widest one the CPU has when the
// program starts. The source stays plain C++ (no intrinsics); nvcc gets
// nothing, since a warp's lanes are the GPU's vector.
#if !defined(__CUDACC__) && defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ZK_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define ZK_VECTOR_CLONES
#endif

// ZK_LANE_WORDS: the 8-byte words one lane handles in one step of a page loop.
// On the GPU a lane takes 16 bytes, so a warp covers 512 contiguous bytes per
// step. On the CPU there is one lane, and a tile of 512 bytes gives the
// compiler a fixed-length inner loop it turns into vector instructions, with
// the accumulators held in registers.
#if defined(__CUDA_ARCH__)
#define ZK_LANE_WORDS 2u
#else
#define ZK_LANE_WORDS 64u
#endif

// ZK_UNROLL: fully unrolls a loop of constant trip count.
#if defined(__CUDA_ARCH__)
#define ZK_UNROLL _Pragma("unroll")
#elif defined(__CUDACC__)
#define ZK_UNROLL
#elif defined(__GNUC__) && !defined(__clang__)
#define ZK_UNROLL _Pragma("GCC unroll 64")
#else
#define ZK_UNROLL
#endif

// ---------------------------------------------------------------------------
// Device variables.
//
// ZK_DEVVAR(space, T, name, N) defines one variable of the image: N elements
// of T (N = 0: a single T), in global device memory (space `device`) or
// constant memory (space `constant`). Under nvcc that is a __device__ or
// __constant__ variable; under g++ a namespace-scope global, which the
// language zero-initialises as the image's variables start.
// ZK_VAR_TYPE(T, N) is the variable's C++ type, for sizeof.
// ---------------------------------------------------------------------------
#include <cstddef>

template <class T, std::size_t N>
struct ZkVarType {
    using type = T[N];
};
template <class T>
struct ZkVarType<T, 0> {
    using type = T;
};
#define ZK_VAR_TYPE(T, N) ZkVarType<T, N>::type

#if defined(__CUDACC__)
#define ZK_SPACE_device __device__
#define ZK_SPACE_constant __constant__
#else
#define ZK_SPACE_device
#define ZK_SPACE_constant
#endif
#define ZK_DEVVAR(space, T, name, N) ZK_SPACE_##space ZkVarType<T, N>::type name
