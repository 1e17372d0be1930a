// The machine description: the built-in machine, files that describe one, and
// the files that are refused.
#include "sim/host/machine.h"

#include <windows.h>

#include <devpkey.h>
#include <shlobj.h>

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ntddstor.h"
#include "sim/common/root.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/win32/volume_list.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/settings.h"
#include "testing/temp_root.h"

namespace {

using sim::host::MachineDescriptionError;
using sim::host::parse_machine_description;
using sim::host::pci_address;

// Runs each test against a temporary root, with no machine installed and the settings at their
// defaults. The root is a member, so it exists before SetUp and is destroyed after TearDown, which
// lets clear_machine run while the folders are still there.
class MachineDescriptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::host::clear_machine();
        sim::win32::reset_settings();
    }
    void TearDown() override { sim::host::clear_machine(); }

    // The message a refused description gives.
    static std::string refusal(const std::string& yaml) {
        try {
            parse_machine_description(yaml, "machine.yaml");
        } catch (const MachineDescriptionError& e) {
            return e.what();
        }
        return "<accepted>";
    }

    zelko::testing::TempRoot root;
};

TEST_F(MachineDescriptionTest, TheBuiltInMachineInstallsWithoutAFile) {
    auto machine = sim::host::install_machine(sim::host::default_machine());
    ASSERT_TRUE(machine->virtport);
    EXPECT_TRUE(sim::win32::find_device_node(machine->virtport->instance_id));
    // Stops the test here on a wrong count, because slot 2 is indexed below.
    ASSERT_EQ(machine->slots.size(), 4u);
    EXPECT_EQ(machine->gpus->device_count(), 1);
    EXPECT_EQ(sim::win32::system_identity().product_name, "SIM-2U-NVME");
    // A drive is a folder of the temporary root named by its lower-case letter, so C:\Windows\INF
    // is c/Windows/INF under it.
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "c" / "Windows" / "INF"));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "c" / "Program Files"));

    // Each slot is a root port with its slot number, and a device node with
    // the location text the platform shows.
    const auto& slot = machine->slots[2];
    EXPECT_EQ(slot.config.address, pci_address(0, 0x80, 1, 0));
    EXPECT_EQ(slot.config.numa_node, 1);
    auto port = sim::host::find_pci_function(slot.config.address);
    ASSERT_TRUE(port);
    const uint8_t cap = sim::host::kSlotExpressCapability;
    EXPECT_EQ(port->read8(cap), sim::host::kPciCapabilityIdExpress);
    // Bit 8 of the PCI Express capabilities register, 2 bytes into the capability, says that the
    // port has a slot.
    EXPECT_NE(port->read16(cap + 2) & 0x0100, 0) << "slot implemented";
    // The slot capabilities register at offset 0x14 keeps the physical slot number in bits 31 to
    // 19. The slot at index 2 has number 3, so slot numbers here start at 1 while indexes start at
    // 0.
    EXPECT_EQ(port->read32(cap + 0x14) >> 19, 3u);
    auto node = sim::win32::find_device_node(slot.instance_id);
    ASSERT_TRUE(node);
    // The location text is decimal, so bus 0x80 shows as 128.
    EXPECT_EQ(node->text_property(DEVPKEY_Device_LocationInfo),
              "PCI bus 128, device 1, function 0");
}

TEST_F(MachineDescriptionTest, AFileDescribesEverySection) {
    const std::string path = (root.path() / "machine.yaml").string();
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before the file is loaded. The quotes around '2.1' and '9.0' mark them as texts, and
    // the single-quoted Windows paths keep their backslashes as they are.
    std::ofstream(path) << R"(
root:
  windows: 'D:\WinNT'
  program_files: 'D:\Programs'
  folders: ['D:\data\drives']
system:
  vendor: Example Works
  product_name: EX-1U
  product_version: '2.1'
  bios_version: EX.02
virtport:
  present: false
  description: Zelko Virtual NVMe Controller
slots:
  - {address: '0001:17:02.0', number: 12, numa_node: 1, attention_indicator: false}
pci_functions:
  - address: 0000:ff:1e.3
    vendor_id: 0x1234
    device_id: 0x00ff
    registers: {0x94: 0x12345678}
gpus:
  - name: Second GPU
    pci: 0000:ca:00.0
    compute_capability: '9.0'
    memory: 80GiB
    driver_model: mcdm
    compute_mode: prohibited
    uuid: 00112233-4455-6677-8899-aabbccddeeff
)";
    const auto m = sim::host::load_machine_description(path);
    EXPECT_EQ(m.identity.vendor, "Example Works");
    EXPECT_EQ(m.identity.product_version, "2.1");
    ASSERT_TRUE(m.virtport);
    // An adapter marked as not present still has a description, unlike `virtport: false` further
    // down, which leaves none.
    EXPECT_FALSE(m.virtport->present);
    ASSERT_EQ(m.slots.size(), 1u);
    EXPECT_EQ(m.slots[0].address, pci_address(1, 0x17, 2, 0));
    EXPECT_FALSE(m.slots[0].attention_indicator);
    ASSERT_EQ(m.gpus.size(), 1u);
    EXPECT_EQ(m.gpus[0].pci_bus, 0xCA);
    EXPECT_EQ(m.gpus[0].major, 9);
    // 80GiB is read in binary units, 80 * 2^30 bytes.
    EXPECT_EQ(m.gpus[0].total_global_memory, 80ull << 30);
    EXPECT_EQ(m.gpus[0].driver_model, GpuDriverModel::mcdm);
    // The last byte of the uuid text, ff, must land in the last of the 16 bytes.
    EXPECT_EQ(m.gpus[0].uuid[15], 0xFF);

    // The checks so far cover the parsed values; those from here on look at what installing them
    // does to folders, settings, PCI functions and device nodes.
    auto machine = sim::host::install_machine(m);
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "d" / "data" / "drives"));
    EXPECT_EQ(sim::win32::windows_folder(), "D:\\WinNT");
    char folder[MAX_PATH] = {};
    // The system folder is not in the file: it has to follow from the Windows folder, D:\WinNT.
    // FALSE asks the shell not to create it.
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, folder, CSIDL_SYSTEM, FALSE));
    EXPECT_STREQ(folder, "D:\\WinNT\\System32");
    // A register given in the file must read back through the function's configuration space at
    // the same offset.
    EXPECT_EQ(sim::host::find_pci_function(pci_address(0, 0xff, 0x1e, 3))->read32(0x94),
              0x12345678u);
    // A segment other than 0 changes the form of the location text, and bus 0x17 is again shown in
    // decimal, as 23.
    EXPECT_EQ(sim::win32::find_device_node(machine->slots[0].instance_id)
                  ->text_property(DEVPKEY_Device_LocationInfo),
              "PCI segment 1, bus 23, device 2, function 0");
    EXPECT_EQ(machine->gpus->config(0).name, "Second GPU");

    // An empty file is the built-in machine; `virtport: false` leaves the adapter out.
    EXPECT_EQ(parse_machine_description("", "empty.yaml").slots.size(), 4u);
    EXPECT_FALSE(parse_machine_description("virtport: false", "x.yaml").virtport);
    EXPECT_TRUE(parse_machine_description("gpus: []", "x.yaml").gpus.empty());
}

TEST_F(MachineDescriptionTest, TheExampleFileInstalls) {
    // The build supplies the folder of the machine files. The counts and indexes below mirror that
    // file, so a change to its controllers, namespaces or volumes has to be made here too.
    const auto file = std::filesystem::path(ZELKO_MACHINES_DIR) / "two_socket_server.yaml";
    auto machine = sim::host::install_machine(sim::host::load_machine_description(file));
    ASSERT_EQ(machine->nvme_controllers.size(), 6u);
    EXPECT_EQ(machine->nvme_controllers[3]->driver(), sim::host::NvmeDriver::zelkonvme);
    EXPECT_EQ(machine->nvme_controllers[4]->disks().size(), 2u);
    EXPECT_FALSE(machine->system_disk);
    // Disk numbers start at 0, so those seven disks take 0 to 6 and the volume's disk gets 7.
    EXPECT_EQ(machine->volumes[0]->config().extents[0].disk_number, 7u)
        << "after the SAS disk and six namespaces";
}

TEST_F(MachineDescriptionTest, RefusedDescriptionsSayWhatAndWhere) {
    // `message` is a part of the expected text, not all of it. Where it starts with the file name
    // it also pins the line, counted from 1; where it leaves that out, just the place and the
    // reason are checked.
    struct Case {
        const char* yaml;
        const char* message;
    };
    // Addresses are compared after parsing, so '00:01.0' equals '0000:00:01.0', and across
    // sections as well as within one. A case without a `slots` section still meets the built-in
    // slots, which is why a lone GPU or controller at 00:01.0 is a duplicate. '00:20.0' fails
    // because a PCI device number has five bits and ends at 1f. The unclosed list checks just the
    // file name, since the rest of that message is left open.
    const Case cases[] = {
        {"disks_and_more: 1", "machine.yaml:1: machine: unknown key 'disks_and_more'"},
        {"virtport: false\n[] : []", "machine.yaml:2: machine: a section name must be a text"},
        {"{a: 1}: x", "machine.yaml:1: machine: a section name must be a text"},
        {"slots:\n  - {address: '00:01.0'}\n  - {address: '00:02.0', numa: 1}",
         "machine.yaml:3: slots[1]: unknown key 'numa' (known: address, number, numa_node"},
        {"slots:\n  - {address: '00:01.0'}\n  - {address: '0000:00:01.0'}",
         "machine.yaml:3: slots[1]: duplicate PCI address 0000:00:01.0 (also slots[0])"},
        {"slots:\n  - {address: '00:01.0'}\npci_functions:\n  - {address: '00:01.0'}",
         "machine.yaml:4: pci_functions[0]: duplicate PCI address 0000:00:01.0 (also slots[0])"},
        {"gpus:\n  - {pci: '0000:00:01.0'}",
         "gpus[0]: duplicate PCI address 0000:00:01.0 (also slots"},
        {"slots:\n  - {address: '00:20.0'}", "'00:20.0' is not a PCI address"},
        {"slots:\n  - {address: 'zz:00.0'}", "'zz:00.0' is not a PCI address"},
        {"slots:\n  - {number: 3}", "slots[0]: needs an address"},
        {"slots: {address: '00:01.0'}", "slots: expected a list"},
        {"system: [1, 2]", "system: expected a map"},
        {"system: {vendor: [a]}", "system.vendor: expected a text"},
        {"virtport: {present: perhaps}", "virtport.present: expected true or false"},
        {"gpus:\n  - {memory: 12 parsecs}", "gpus[0].memory: expected a size"},
        {"gpus:\n  - {driver_model: fast}", "expected wddm, wdm or mcdm, not 'fast'"},
        {"slots:\n  - {address: '00:03.0', number: 99999}", "slots[0].number: expected a number"},
        {"slots: [", "machine.yaml:"},
        {"- just\n- a list", "machine: expected a map of sections"},
        {"nvme_controllers:\n  - {address: '00:01.0', slot: 1, namespaces: [{size: 1G}]}",
         "machine.yaml:2: nvme_controllers[0]: duplicate PCI address 0000:00:01.0 (also "
         "slots[0])"},
        {"nvme_controllers:\n  - {address: '05:00.0', namespaces: [{size: 1G}]}\n"
         "  - {address: '05:00.0', namespaces: [{size: 1G}]}",
         "machine.yaml:3: nvme_controllers[1]: duplicate PCI address 0000:05:00.0 (also "
         "nvme_controllers[0])"},
        {"nvme_controllers:\n  - {address: '09:00.0', slot: 9, namespaces: [{size: 1G}]}",
         "machine.yaml:2: nvme_controllers[0]: no slot 9"},
        {"nvme_controllers:\n  - address: '09:00.0'\n    namespaces:\n      - {size: 1G, "
         "backing_file: 'C:\\gone.img'}",
         "machine.yaml:4: nvme_controllers[0].namespaces[0]: backing file 'C:\\gone.img' does "
         "not exist"},
        {"disks:\n  - {size: 1G, backing_file: 'C:\\gone.img'}",
         "disks[0]: backing file 'C:\\gone.img' does not exist"},
        {"nvme_controllers:\n  - {address: '09:00.0', namespaces: [{size: 1G, speed: 3}]}",
         "nvme_controllers[0].namespaces[0]: unknown key 'speed'"},
        {"nvme_controllers:\n  - {address: '09:00.0'}", "nvme_controllers[0]: needs namespaces"},
        {"nvme_controllers:\n  - {address: '09:00.0', driver: zelkonvme, compatible: [system], "
         "namespaces: [{size: 1G}]}",
         "nvme_controllers[0]: its driver is not among its compatible drivers"},
        {"nvme_controllers:\n  - {address: '09:00.0', driver: fast, namespaces: [{size: 1G}]}",
         "expected system or zelkonvme, not 'fast'"},
        {"system_disk: {nvme: '09:00.0'}", "system_disk: no NVMe controller at 0000:09:00.0"},
        {"volumes:\n  - {guid: '{00000000-1111-2222-3333-444444444444}', disk: 99}",
         "machine.yaml:2: volumes[0]: no disk 99"},
        {"volumes:\n  - {guid: '{00000000-1111-2222-3333-444444444444}', drive_letter: C, disk: 1}",
         "volumes[0]: drive letter C is taken"},
        {"volumes:\n  - {guid: 'nope', disk: 1}", "volumes[0]: guid: expected"},
    };
    // A mismatch does not end the loop, so one run reports each case that fails, with its YAML and
    // both messages.
    for (const auto& c : cases) {
        const std::string message = refusal(c.yaml);
        EXPECT_NE(message.find(c.message), std::string::npos)
            << c.yaml << "\n  gave: " << message << "\n  wanted: " << c.message;
    }
    // A file that cannot be found is reported with the same exception type as a bad description,
    // so callers need one handler for both.
    EXPECT_THROW(sim::host::load_machine_description(root.path() / "nothing.yaml"),
                 MachineDescriptionError);
}

}  // namespace
