#pragma once
// Reads of the machine's identity through the management instrumentation.
// Each answers 0, or -1 when a step fails (logged); the out text changes only
// on success.
#include <string>

struct IWbemLocator;
struct IWbemServices;

// One system attribute by key: "sys_vendor", "product_name",
// "product_version", "bios_version", or any other key as a property of
// Win32_ComputerSystem.
int get_sysinfo(std::string& out, const std::string& key);

// Property `property` of every instance of `class_name` in `name_space`; the
// last instance whose value is text wins. No instance, or no text, leaves
// `out` as it was and answers 0.
int wmi_query(const std::u16string& name_space, const std::u16string& property,
              const std::string& class_name, std::string& out);

// Creates a locator and connects it to `name_space`. On success both
// interfaces are held by the caller; on failure nothing is held and COM has
// been uninitialised on this thread.
int wmi_connect(IWbemLocator*& locator, IWbemServices*& services, const std::u16string& name_space);
