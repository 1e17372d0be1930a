#pragma once
// The simulated machine's management instrumentation, as tests and the
// machine description arrange it: a repository of classes and their instances
// per namespace, and the machine's system identity, which fills the classes
// that describe the computer, its product and its firmware.
//
// Names of namespaces, classes and properties are compared without case, as
// the platform does.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim::win32 {

// The identity a small server reports. The machine description fills it;
// these are the defaults.
struct SystemIdentity {
    std::string vendor = "Simulated Systems";     // Win32_ComputerSystem.Manufacturer
    std::string product_name = "SIM-2U-NVME";     // Win32_ComputerSystem.Model
    std::string product_version = "1.0";          // Win32_ComputerSystemProduct.Version
    std::string bios_version = "SIM.01.00.0004";  // Win32_BIOS.SMBIOSBIOSVersion
};

// Replaces the identity classes of "ROOT\CIMV2" (Win32_ComputerSystem,
// Win32_ComputerSystemProduct, Win32_BIOS) with one instance each built from
// `identity`.
void set_system_identity(const SystemIdentity& identity);
SystemIdentity system_identity();

// A property value: null, text, a signed or unsigned 32-bit number, or a
// boolean (the variant types VT_NULL, VT_BSTR, VT_I4, VT_UI4, VT_BOOL).
using WmiValue = std::variant<std::monostate, std::string, int32_t, uint32_t, bool>;

struct NoCaseLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
using WmiInstance = std::map<std::string, WmiValue, NoCaseLess>;

// Defines (or redefines) a class with these instances; an empty list makes a
// class that exists and has no instances.
void wmi_set_instances(std::string_view name_space, std::string_view class_name,
                       std::vector<WmiInstance> instances);
// Removes a class; a query of it then fails as an invalid class.
void wmi_remove_class(std::string_view name_space, std::string_view class_name);
// Every query ExecQuery received, in order (tests check what was asked).
std::vector<std::string> wmi_query_journal();

// Bookkeeping for leak checks: COM initialisations still open on the calling
// thread, COM objects alive, BSTRs not freed, and whether the process's COM
// security has been set.
int com_thread_init_count();
size_t com_live_object_count();
size_t live_bstr_count();
bool com_security_initialized();

// Back to the default identity, no other classes, no COM state.
void reset_wmi();

}  // namespace sim::win32
