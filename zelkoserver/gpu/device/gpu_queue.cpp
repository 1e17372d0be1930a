// The engine's device variables and their registration with the host's
// runtime layer. Under nvcc the variables live in device memory and the
// registered storage is their host-side handle; under g++ they are the
// simulated GPU's memory for them.
#include "zelkoserver/gpu/device/host_variables.h"
#include "zelkoserver/gpu/device_image.h"

#define ZK_DEFINE_HOST_VARIABLE(name, type, count, space, bytes) \
    ZK_DEVVAR(space, type, name, count);
ZK_HOST_VARIABLES(ZK_DEFINE_HOST_VARIABLE)
#undef ZK_DEFINE_HOST_VARIABLE

namespace {

const DeviceImageVariable kImageVariables[] = {
#define ZK_REGISTER_HOST_VARIABLE(name, type, count, space, bytes) \
    {DeviceSymbol::name, #name, static_cast<void*>(&name), \
     sizeof(name)},
    ZK_HOST_VARIABLES(ZK_REGISTER_HOST_VARIABLE)
#undef ZK_REGISTER_HOST_VARIABLE
};

[[maybe_unused]] const bool kRegistered =
    (register_device_image(kImageVariables, sizeof(kImageVariables) / sizeof(kImageVariables[0])),
     true);

}  // namespace
