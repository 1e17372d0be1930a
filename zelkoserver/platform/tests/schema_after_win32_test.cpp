// The platform layer includes the Win32 headers and the generated schema
// headers in the same files. The Win32 headers must define no macro that
// breaks the generated classes, such as one named `interface`.
#include <windows.h>

#include "zelkoapi_async.pb.h"
#include "zelkoapi_private.pb.h"
#include "zelkoapi_public.pb.h"

#include <gtest/gtest.h>

namespace {

TEST(SchemaAfterWin32, FieldsNamedLikeWindowsMacrosCompileAndWork) {
    zkapi::ExportedTargetConfig config;
    config.mutable_iface_ip()->set_interface("eth0");
    zkapi::ExportedTargetInfo info;
    info.mutable_iface_ip()->set_interface("eth1");
    zkapi::ExportTarget target;
    target.set_interface("eth2");
    zkapi::AMDSgpioLedPattern pattern;
    pattern.set_error(1);
    EXPECT_EQ(config.iface_ip().interface(), "eth0");
    EXPECT_EQ(info.iface_ip().interface(), "eth1");
    EXPECT_EQ(target.interface(), "eth2");
    EXPECT_EQ(pattern.error(), 1u);
}

}  // namespace
