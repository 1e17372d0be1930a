// The host build's storage behind zk_port.h: the simulated GPU's services and
// the context of the warp a host thread runs. Not part of the device image's
// nvcc build.
#include "zelkoserver/gpu/device/zk_port.h"

ZkHostServices& zk_host_services() {
    static ZkHostServices services;
    return services;
}

ZkWarpCtx& zk_warp_ctx() {
    thread_local ZkWarpCtx ctx;
    return ctx;
}
