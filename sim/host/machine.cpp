// Installing a machine description into the substitutes in one step: the
// root folders, the system identity, the BMC, PCI functions and slots, the
// firmware tables, the virtual adapter, the GPUs, the disks, the NVMe
// controllers and the volumes; and clearing the machine again. Reading a
// description is machine_description.cpp and the files it names.
#include "sim/host/machine.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/common/root.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/host/io_ports.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/settings.h"
#include "sim/win32/volume_list.h"

namespace sim::host {

// Steps take effect one by one and stay in effect when a later one throws, so a caller that
// catches the error still has clear_machine to call.
std::shared_ptr<Machine> install_machine(const MachineDescription& description) {
    auto machine = std::make_shared<Machine>();
    machine->description = description;

    sim::win32::set_windows_folder(description.root.windows_folder);
    sim::win32::set_program_files_folder(description.root.program_files);
    std::vector<std::string> folders = {
        description.root.windows_folder,
        description.root.windows_folder + "\\System32",
        description.root.windows_folder + "\\INF",
        description.root.program_files,
    };
    folders.insert(folders.end(), description.root.folders.begin(), description.root.folders.end());
    for (const auto& folder : folders) {
        auto host = sim::host_path(folder);
        if (!host) {
            throw MachineDescriptionError(
                fmt::format("root: the folder '{}' does not lie below the root", folder));
        }
        // Creates missing parents and accepts folders that already exist, so the listed folders
        // may nest or repeat.
        std::filesystem::create_directories(*host);
    }

    sim::win32::set_system_identity(description.identity);
    sim::win32::set_processor_brand(description.cpu.brand);

    if (description.bmc) {
        machine->bmc = std::make_shared<SimBmc>(*description.bmc);
        install_ipmi_backend(machine->bmc);
    }
    if (description.cpu.sku) {
        auto die = std::make_shared<PciFunction>(kCpuDieAddress, kSimulatedVendorId, 0x0002);
        die->write8(kCpuSkuRegister, *description.cpu.sku);
        add_pci_function(std::move(die));
    }
    for (const auto& config : description.pci_functions) {
        auto function =
            std::make_shared<PciFunction>(config.address, config.vendor_id, config.device_id);
        // Registers are preset before the function is added, so a lookup cannot find it without
        // them.
        for (const auto& [offset, value] : config.registers) {
            function->write32(offset, value);
        }
        add_pci_function(std::move(function));
    }
    for (const auto& slot : description.slots) {
        machine->slots.push_back(add_pci_slot(slot));
    }
    // has_mcfg false wins over any entries given. With neither case taken no override is stored,
    // and the table follows the PCI functions in use. An empty entry list still makes a table, of
    // 44 header bytes and no windows.
    if (!description.has_mcfg) {
        set_firmware_table(kAcpiProvider, kMcfgTable, std::nullopt);
    } else if (description.mcfg) {
        set_mcfg_entries(*description.mcfg);
    }
    if (description.virtport) {
        machine->virtport = add_virtport_adapter(*description.virtport);
    }
    machine->gpus = sim::gpu::install(description.gpus);

    // Runtime errors from here on are rethrown as MachineDescriptionError; the steps above throw
    // theirs unchanged.
    try {
        std::shared_ptr<Disk> volume_c_disk;
        // Volume C needs a disk: either this one or, when nvme is set, one found in the controller
        // loop, so that address must belong to a listed controller.
        if (!description.system_disk.nvme) {
            machine->system_disk = add_disk(description.system_disk.disk.config);
            volume_c_disk = machine->system_disk;
        }
        // The order of these steps sets the disk numbers that description.volumes uses: with a
        // system disk of its own and two further disks, the first NVMe namespace is disk 3.
        for (const auto& d : description.disks) {
            machine->disks.push_back(add_disk(d.config));
        }
        for (const auto& n : description.nvme_controllers) {
            auto placement = std::make_shared<NvmePlacement>(
                std::make_shared<NvmeController>(n.controller), n.placement);
            placement->install();
            // An empty optional equals no address, so a system disk of its own is not replaced
            // here. The disk is taken before placement is moved into the list.
            if (description.system_disk.nvme == n.placement.address) {
                volume_c_disk = placement->disks().front();
            }
            machine->nvme_controllers.push_back(std::move(placement));
        }
        machine->volumes.push_back(
            add_volume({description.system_disk.volume_guid,
                        'C',
                        {{volume_c_disk->device_number(), 0, volume_c_disk->config().size_bytes}},
                        true}));
        for (const auto& v : description.volumes) {
            // Looked up by number among the devices, so disk 3 may be a plain disk or an NVMe
            // namespace. A number with no device gives an extent of size 0.
            auto disk = sim::win32::find_device("\\\\.\\PHYSICALDRIVE" + std::to_string(v.disk));
            const uint64_t size = disk ? disk->size() : 0;
            machine->volumes.push_back(add_volume({v.guid, v.drive_letter, {{v.disk, 0, size}}}));
        }
    } catch (const std::runtime_error& e) {
        throw MachineDescriptionError(fmt::format("cannot install the machine: {}", e.what()));
    }
    return machine;
}

void clear_machine() {
    sim::win32::clear_device_tree();
    sim::win32::clear_devices();
    sim::win32::clear_volume_entries();
    clear_pci_functions();
    // Comes after the PCI functions are cleared: the sync at its end rebuilds the default table,
    // which then lists segment 0 alone.
    reset_firmware_tables();
    clear_port_writes();
    install_ipmi_backend(nullptr);
    sim::win32::set_system_identity({});
    sim::win32::set_processor_brand(sim::win32::kDefaultProcessorBrand);
}

}  // namespace sim::host
