#include "zelkoserver/platform/wmi.h"

#include <objbase.h>
#include <wbemidl.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/settings.h"
#include "sim/win32/wmi.h"
#include "testing/log_capture.h"

namespace {

using sim::win32::WmiInstance;

constexpr const char* kCimv2 = "ROOT\\CIMV2";

class Wmi : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::win32::reset_settings();
        sim::Faults::reset();
        sim::win32::set_system_identity({"Acme Servers", "AS-2024", "Rev B", "2.17.1"});
    }
    void TearDown() override { expect_nothing_held(); }

    // Every query leaves COM uninitialised and every object and string freed.
    void expect_nothing_held() {
        EXPECT_EQ(sim::win32::com_thread_init_count(), 0);
        EXPECT_EQ(sim::win32::com_live_object_count(), 0u);
        EXPECT_EQ(sim::win32::live_bstr_count(), 0u);
    }

    zelko::testing::LogCapture log;
};

TEST_F(Wmi, EachSysinfoKeyReadsItsClassAndProperty) {
    struct Case {
        const char* key;
        const char* expected;
        const char* query;
    } cases[] = {
        {"sys_vendor", "Acme Servers", "SELECT * FROM Win32_ComputerSystem"},
        {"product_name", "AS-2024", "SELECT * FROM Win32_ComputerSystem"},
        {"product_version", "Rev B", "SELECT * FROM Win32_ComputerSystemProduct"},
        {"bios_version", "2.17.1", "SELECT * FROM Win32_BIOS"},
        // Any other key is a property of the computer system class.
        {"Name", "ZELKO-HOST", "SELECT * FROM Win32_ComputerSystem"},
    };
    for (const auto& c : cases) {
        std::string out = "before";
        EXPECT_EQ(get_sysinfo(out, c.key), 0) << c.key << log.dump();
        EXPECT_EQ(out, c.expected) << c.key;
        EXPECT_EQ(sim::win32::wmi_query_journal().back(), c.query) << c.key;
    }
}

TEST_F(Wmi, TheDefaultMachineHasAnIdentity) {
    sim::win32::reset_settings();
    const sim::win32::SystemIdentity defaults;
    std::string out;
    ASSERT_EQ(get_sysinfo(out, "sys_vendor"), 0);
    EXPECT_EQ(out, defaults.vendor);
    ASSERT_EQ(get_sysinfo(out, "bios_version"), 0);
    EXPECT_EQ(out, defaults.bios_version);
}

TEST_F(Wmi, KeysAreComparedExactly) {
    // In capitals the key is not in the table: it names a property of that
    // name, which the computer system class does not have.
    std::string out = "before";
    EXPECT_EQ(get_sysinfo(out, "SYS_VENDOR"), -1);
    EXPECT_EQ(out, "before");
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "Failed to get property SYS_VENDOR of Win32_ComputerSystem. Error code = "
                        "0x80041002"))
        << log.dump();
    EXPECT_TRUE(log.contains("Failed to get sysinfo SYS_VENDOR error: ")) << log.dump();

    // A class that has such a property answers it.
    sim::win32::wmi_set_instances(kCimv2, "Win32_ComputerSystem",
                                  {WmiInstance{{"Manufacturer", std::string("Acme Servers")},
                                               {"SYS_VENDOR", std::string("by that name")}}});
    EXPECT_EQ(get_sysinfo(out, "SYS_VENDOR"), 0);
    EXPECT_EQ(out, "by that name");
    EXPECT_EQ(get_sysinfo(out, "sys_vendor "), -1) << "a trailing blank is another key";
}

TEST_F(Wmi, InstancesDecideTheAnswer) {
    struct Case {
        const char* name;
        std::vector<WmiInstance> instances;
        const char* expected;
    } cases[] = {
        {"no instance leaves the text", {}, "before"},
        {"one instance", {{{"Version", std::string("v1")}}}, "v1"},
        {"the last of several wins",
         {{{"Version", std::string("v1")}}, {{"Version", std::string("v2")}}},
         "v2"},
        {"a null value is not text", {{{"Version", std::monostate{}}}}, "before"},
        {"a number is not text", {{{"Version", int32_t{7}}}}, "before"},
        {"an empty text is text", {{{"Version", std::string()}}}, ""},
        {"text before a null stays",
         {{{"Version", std::string("v1")}}, {{"Version", std::monostate{}}}},
         "v1"},
        {"non-ASCII text arrives as UTF-8",
         {{{"Version", std::string("R\xC3\xA9v \xE2\x82\xAC")}}},
         "R\xC3\xA9v \xE2\x82\xAC"},
    };
    for (auto& c : cases) {
        sim::win32::wmi_set_instances(kCimv2, "Win32_ComputerSystemProduct", c.instances);
        std::string out = "before";
        EXPECT_EQ(wmi_query(u"ROOT\\CIMV2", u"Version", "Win32_ComputerSystemProduct", out), 0)
            << c.name << log.dump();
        EXPECT_EQ(out, c.expected) << c.name;
        expect_nothing_held();
    }
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "Property Version of Win32_ComputerSystemProduct is not text (variant "
                        "type 1)"))
        << log.dump();
}

TEST_F(Wmi, AFailureAtEachStepAnswersMinusOneAndHoldsNothing) {
    struct Case {
        const char* entry;
        HRESULT code;
        const char* message;
    } cases[] = {
        {"CoInitializeEx", E_OUTOFMEMORY,
         "Failed to initialize COM library. Error code = 0x8007000e"},
        {"CoCreateInstance", REGDB_E_CLASSNOTREG,
         "Failed to create IWbemLocator object. Error code = 0x80040154"},
        {"IWbemLocator::ConnectServer", WBEM_E_ACCESS_DENIED,
         "Could not connect. Error code = 0x80041003"},
        {"CoSetProxyBlanket", E_ACCESSDENIED,
         "Could not set proxy blanket. Error code = 0x80070005"},
        {"IWbemServices::ExecQuery", WBEM_E_INVALID_CLASS,
         "Query for operating system name failed.. Error code = 0x80041010"},
        {"IEnumWbemClassObject::Next", WBEM_E_TRANSPORT_FAILURE,
         "Failed to enumerate Win32_BIOS objects. Error code = 0x80041015"},
        {"IWbemClassObject::Get", WBEM_E_FAILED,
         "Failed to get property SMBIOSBIOSVersion of Win32_BIOS. Error code = 0x80041001"},
    };
    for (const auto& c : cases) {
        log.clear();
        sim::Faults::fail_call(c.entry, 1, c.code);
        std::string out = "before";
        EXPECT_EQ(get_sysinfo(out, "bios_version"), -1) << c.entry;
        EXPECT_EQ(out, "before") << c.entry;
        EXPECT_TRUE(log.has(spdlog::level::err, c.message)) << c.entry << "\n" << log.dump();
        EXPECT_TRUE(log.contains("Failed to get sysinfo bios_version error: ")) << c.entry;
        expect_nothing_held();
    }
    // Nothing stays broken.
    std::string out;
    EXPECT_EQ(get_sysinfo(out, "bios_version"), 0);
    EXPECT_EQ(out, "2.17.1");
}

TEST_F(Wmi, AFailureOnALaterInstanceLeavesTheText) {
    sim::win32::wmi_set_instances(
        kCimv2, "Win32_BIOS",
        {{{"SMBIOSBIOSVersion", std::string("1")}}, {{"SMBIOSBIOSVersion", std::string("2")}}});
    sim::Faults::fail_call("IEnumWbemClassObject::Next", 2, WBEM_E_TRANSPORT_FAILURE);
    std::string out = "before";
    EXPECT_EQ(get_sysinfo(out, "bios_version"), -1);
    EXPECT_EQ(out, "before");
}

TEST_F(Wmi, RealFailuresOfTheSubstituteAreReported) {
    struct Case {
        const char16_t* name_space;
        const char* class_name;
        const char* message;
    } cases[] = {
        {u"ROOT\\NOWHERE", "Win32_BIOS", "Could not connect. Error code = 0x8004100e"},
        {u"ROOT\\CIMV2", "Win32_NoSuchClass",
         "Query for operating system name failed.. Error code = 0x80041010"},
    };
    for (const auto& c : cases) {
        std::string out = "before";
        EXPECT_EQ(wmi_query(c.name_space, u"Name", c.class_name, out), -1) << c.class_name;
        EXPECT_TRUE(log.has(spdlog::level::err, c.message)) << log.dump();
        EXPECT_EQ(out, "before");
        expect_nothing_held();
    }

    // A thread that holds COM in the other threading model cannot query.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    std::string out = "before";
    EXPECT_EQ(get_sysinfo(out, "sys_vendor"), -1);
    EXPECT_TRUE(
        log.has(spdlog::level::err, "Failed to initialize COM library. Error code = 0x80010106"));
    CoUninitialize();
}

TEST_F(Wmi, ConnectAnswersBothInterfacesOrNothing) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    ASSERT_EQ(wmi_connect(locator, services, u"ROOT\\CIMV2"), 0);
    ASSERT_NE(locator, nullptr);
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(sim::win32::com_thread_init_count(), 1) << "COM stays initialised on success";
    services->Release();
    locator->Release();
    CoUninitialize();

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    sim::Faults::fail_call("CoSetProxyBlanket", 1, E_FAIL);
    EXPECT_EQ(wmi_connect(locator, services, u"ROOT\\CIMV2"), -1);
    EXPECT_EQ(locator, nullptr);
    EXPECT_EQ(services, nullptr);
    EXPECT_EQ(sim::win32::com_thread_init_count(), 0) << "uninitialised on failure";
}

// COM security belongs to the process and can be set once: the queries after
// the first must not fail on it. Runs in a fresh process (another test may
// have set the security of this one); answers the number of the first step
// that went wrong, or 0.
int security_once_scenario() {
    zelko::testing::LogCapture log;
    sim::win32::reset_settings();
    sim::win32::set_system_identity({"Acme Servers", "AS-2024", "Rev B", "2.17.1"});
    sim::Faults::fail_call("CoInitializeSecurity", 1, E_OUTOFMEMORY);
    std::string out = "before";
    if (get_sysinfo(out, "sys_vendor") != -1 || out != "before") {
        return 1;
    }
    if (!log.has(spdlog::level::err, "Failed to initialize security. Error code = 0x8007000e")) {
        return 2;
    }
    if (sim::win32::com_thread_init_count() != 0 || sim::win32::com_live_object_count() != 0) {
        return 3;
    }
    // The next query tries again; after that it is not asked for any more.
    for (int i = 0; i < 3; ++i) {
        if (get_sysinfo(out, "product_name") != 0 || out != "AS-2024") {
            return 4;
        }
    }
    if (sim::Faults::calls("CoInitializeSecurity") != 2 ||
        !sim::win32::com_security_initialized()) {
        return 5;
    }
    return 0;
}

TEST_F(Wmi, SecurityIsSetOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(security_once_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Wmi, SecuritySetElsewhereInTheProcessIsAccepted) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    CoUninitialize();
    std::string out;
    EXPECT_EQ(get_sysinfo(out, "product_version"), 0) << log.dump();
    EXPECT_EQ(out, "Rev B");
}

TEST_F(Wmi, QueriesFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::string> answers(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (get_sysinfo(answers[t], t % 2 ? "sys_vendor" : "bios_version") != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << t << log.dump();
        EXPECT_EQ(answers[t], t % 2 ? "Acme Servers" : "2.17.1");
    }
}

}  // namespace
