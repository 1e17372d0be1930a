// The device installer's records as the platform layer reads them: device
// nodes with any interface paths and any property values (type and bytes),
// walked by the disk and controller listings, and by the PCI placement and
// PDO-name lookups of every interface path found.
//
// Input: up to eight nodes, each an instance id, a setup class, a present
// flag, up to three interfaces (class, path, active flag) and up to eight
// properties (key, type, bytes). Classes and keys are chosen from the ones the
// platform reads unless the selector byte is 0xF0 or more, when the raw value
// follows.
//
// The seeds are the device tree of a small simulated machine: a slot, an NVMe
// controller on each driver and a SCSI disk.
#include <windows.h>

#include <devpkey.h>
#include <ntddstor.h>
#include <setupapi.h>

#include <cstring>
#include <set>

#include "fuzz/fuzz_support.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/pci.h"
#include "sim/host/pci_slot.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/storage_query.h"

namespace {

// A selector byte is an index into these tables, so reordering or inserting entries changes what
// stored corpus files mean.
const GUID kClasses[] = {GUID_DEVINTERFACE_DISK, GUID_DEVINTERFACE_STORAGEPORT};
const DEVPROPKEY kKeys[] = {DEVPKEY_Device_FriendlyName,  DEVPKEY_Device_LocationInfo,
                            DEVPKEY_Device_DriverDesc,    DEVPKEY_Device_DriverInfPath,
                            DEVPKEY_Device_PDOName,       DEVPKEY_Device_Parent,
                            DEVPKEY_Device_DeviceDesc};
constexpr DEVPROPTYPE kTypes[] = {DEVPROP_TYPE_STRING, DEVPROP_TYPE_UINT32};

// Selectors below 0xF0 wrap around the table, so nearly every byte gives a known value: with the
// seven keys, selector 9 picks entry 2. T is filled bytewise and so must be trivially copyable.
template <class T, size_t N>
T choose(zelko::fuzz::InputReader& in, const T (&known)[N]) {
    const uint8_t selector = in.u8();
    if (selector < 0xF0) {
        return known[selector % N];
    }
    // Near the end of the input fewer than sizeof(T) bytes may come back; only those are copied
    // and the rest of the value stays zero.
    T raw{};
    const std::string bytes = in.bytes(sizeof(T));
    std::memcpy(&raw, bytes.data(), bytes.size());
    return raw;
}

// The inverse of choose: a known value becomes its index, any other becomes 0xF0 and its raw
// bytes. Values are compared bytewise, and a table must stay below 240 entries so that no index
// reaches the raw range.
template <class T, size_t N>
void write_choice(zelko::fuzz::InputWriter& w, const T& value, const T (&known)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (std::memcmp(&known[i], &value, sizeof(T)) == 0) {
            w.u8(static_cast<uint8_t>(i));
            return;
        }
    }
    w.u8(0xF0).bytes(std::string_view(reinterpret_cast<const char*>(&value), sizeof(T)));
}

// Reads the fields in exactly the order write_node writes them; the two must change together. Past
// the end of the input the reader gives zeros, so a cut record still yields a node, with empty
// strings, the first known class and no further interfaces or properties.
sim::win32::DeviceNode read_node(zelko::fuzz::InputReader& in) {
    sim::win32::DeviceNode node;
    node.instance_id = in.chunk();
    node.class_guid = choose(in, kClasses);
    node.present = (in.u8() & 1) != 0;
    const int interfaces = in.u8() % 4;
    for (int i = 0; i < interfaces; ++i) {
        sim::win32::DeviceInterface interface;
        interface.class_guid = choose(in, kClasses);
        interface.path = in.chunk();
        interface.active = (in.u8() & 1) != 0;
        node.interfaces.push_back(std::move(interface));
    }
    // The remainder gives 0 to 8 properties, so a count byte of 8 stays 8 while 9 becomes 0.
    const int properties = in.u8() % 9;
    for (int i = 0; i < properties; ++i) {
        const DEVPROPKEY key = choose(in, kKeys);
        const DEVPROPTYPE type = choose(in, kTypes);
        const std::string bytes = in.chunk();
        node.set_property(key, type, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    return node;
}

// The counts are capped at what read_node can give back. A count byte of 4 interfaces would be
// read as 0, and the interface bytes after it would be taken for properties.
void write_node(zelko::fuzz::InputWriter& w, const sim::win32::DeviceNode& node) {
    w.chunk(node.instance_id);
    write_choice(w, node.class_guid, kClasses);
    w.u8(node.present ? 1 : 0);
    const size_t interfaces = std::min<size_t>(node.interfaces.size(), 3);
    w.u8(static_cast<uint8_t>(interfaces));
    for (size_t i = 0; i < interfaces; ++i) {
        write_choice(w, node.interfaces[i].class_guid, kClasses);
        w.chunk(node.interfaces[i].path);
        w.u8(node.interfaces[i].active ? 1 : 0);
    }
    const size_t properties = std::min<size_t>(node.properties.size(), 8);
    w.u8(static_cast<uint8_t>(properties));
    for (size_t i = 0; i < properties; ++i) {
        const auto& p = node.properties[i];
        write_choice(w, p.key, kKeys);
        write_choice(w, p.type, kTypes);
        w.chunk(std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
    }
}

// This simulated state belongs to the process and not to one caller, so seeds() empties it before
// building its machine and again afterwards, leaving nothing for the inputs run later.
void clear_machine() {
    sim::win32::clear_device_tree();
    sim::win32::clear_devices();
    sim::host::clear_pci_functions();
}

}  // namespace

namespace zelko::fuzz {

// Installs the small machine through the simulator, writes its device nodes out as one input and
// takes the machine down again. It is called several times in a replay process and its bytes are
// compared with the corpus file, so every value here is fixed.
std::vector<Seed> seeds() {
    prepare_process();
    clear_machine();
    const auto slot = sim::host::add_pci_slot({sim::host::pci_address(0, 0, 1, 0), 1, 0});
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> placed;
    const sim::host::NvmeDriver drivers[] = {sim::host::NvmeDriver::system,
                                             sim::host::NvmeDriver::zelkonvme};
    // The first pass places a controller on the system driver with device numbers from 10, the
    // second one on zelkonvme from 20; both stay clear of the SCSI disk's 40.
    for (int i = 0; i < 2; ++i) {
        sim::host::NvmeControllerConfig config;
        config.subsystem_nqn = "nqn.2026-01.com.zelko.sim:fuzz-" + std::to_string(i);
        config.model = "SIM NVMe";
        config.serial = "SER-" + std::to_string(i);
        // Emptied first, so that the 64 MiB namespace added below is the only one.
        config.namespaces.clear();
        sim::host::NvmeNamespaceConfig ns;
        ns.size_bytes = 64ull << 20;
        config.namespaces.push_back(ns);
        sim::host::NvmePlacementConfig placement;
        placement.address = sim::host::pci_address(0, 3 + i, 0, 0);
        placement.slot_instance_id = slot.instance_id;
        placement.driver = drivers[i];
        placement.first_device_number = static_cast<uint32_t>(10 * (i + 1));
        placed.push_back(std::make_shared<sim::host::NvmePlacement>(
            std::make_shared<sim::host::NvmeController>(config), placement));
        placed.back()->install();
    }
    sim::host::DiskConfig disk;
    disk.instance_id = "SCSI\\DISK&VEN_SIM&PROD_SAS_DISK\\4&1&0&000100";
    disk.friendly_name = "SIM SAS DISK";
    disk.device_number = 40;
    disk.vendor = "SIM     ";
    disk.product = "Disk            ";
    disk.revision = "0001";
    disk.size_bytes = 1 << 20;
    sim::host::add_disk(disk);

    InputWriter w;
    // The nodes have to be read while the machine is still installed, before the clean-up below.
    const auto nodes = sim::win32::device_nodes();
    // The target reads at most eight nodes, so any beyond that would be bytes it never looks at.
    for (size_t i = 0; i < nodes.size() && i < 8; ++i) {
        write_node(w, nodes[i]);
    }
    // The placements are released before the device state they were installed into is cleared.
    placed.clear();
    clear_machine();
    return {{"small-machine", w.str()}};
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The comma expression runs the set-up once, on the first input, before any platform code is
    // called.
    static const bool ready = (zelko::fuzz::prepare_process(), true);
    (void)ready;
    // Cleared before and after each input, so the result depends on this input alone and a failure
    // can be repeated from it.
    sim::win32::clear_device_tree();
    zelko::fuzz::InputReader in(data, size);
    // Stops at the end of the input, as the reader would otherwise go on giving blank nodes. An
    // empty input leaves the tree empty.
    for (int n = 0; n < 8 && !in.empty(); ++n) {
        sim::win32::add_device_node(read_node(in));
    }

    PathSet paths;
    (void)list_disk_paths(paths, false, false);
    (void)list_disk_paths(paths, true, true);
    (void)list_scsi_disk_paths(paths);
    (void)zelko_os_nvme_list(paths, false);
    (void)zelko_os_nvme_list(paths, true);
    // Adds the interface paths the listings may have left out, whatever their class, present flag
    // or active flag, so the lookups below get them too.
    for (const auto& node : sim::win32::device_nodes()) {
        for (const auto& interface : node.interfaces) {
            paths.insert(interface.path);
        }
    }
    for (const auto& path : paths) {
        uint64_t address = 0;
        (void)get_bdf_by_devpath(path, address);
        (void)get_slot_bdf_by_devpath(path, address);
        // A path read from the input can be up to 65535 bytes long, so the copy is limited to the
        // size of the fixed field, which starts out zeroed.
        BlkCreateParams params{};
        std::memcpy(params.path, path.data(), std::min(path.size(), sizeof(params.path)));
        (void)get_pdo_name(params);
    }
    sim::win32::clear_device_tree();
    return 0;
}
