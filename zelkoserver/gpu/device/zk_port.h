#pragma once
// Portability layer of the device image: the image's sources are written once
// and compile both with nvcc for the GPU and with g++ for the simulated GPU.
// Each concept the device code needs gets one macro here, with its meaning in
// both builds. Keep to C++17 and to what nvcc accepts in device code.
#include <cstddef>

// ---- Device variables ------------------------------------------------------
// ZK_DEVVAR(space, type, name, count) defines one variable of the image:
// `count` elements of `type` (count 0: a single `type`), in global device
// memory (space `device`) or constant memory (space `constant`). Under nvcc
// that is a __device__ or __constant__ variable; under g++ a namespace-scope
// global, which the language zero-initialises as the image's variables start.
// ZK_VAR_TYPE(type, count) is the variable's C++ type, for sizeof.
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
