// The machine description (YAML) of the simulated machine as it is read
// before anything is installed. A description that cannot be used must be
// refused with MachineDescriptionError; any other exception escapes the
// target and counts as a defect.
#include "fuzz/fuzz_support.h"
#include "sim/host/machine.h"

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    return {
        {"every-section", R"(root: {windows: 'C:\Windows', program_files: 'C:\Program Files', folders: ['C:\data']}
system: {vendor: Simulated Systems, product_name: SIM-1U, product_version: '1.0', bios_version: SIM.01}
virtport: {present: true, interface_active: true}
slots:
  - {address: '0000:00:01.0', number: 1, numa_node: 0, attention_indicator: true, power_indicator: true}
  - {address: '0000:80:01.0', number: 2, numa_node: 1}
pci_functions: [{address: '0000:ff:1e.3', vendor_id: 0x8086, device_id: 0x1234, registers: {0x94: 0x0}}]
gpus: [{name: SIM GPU, serial: G1, pci: '0000:65:00.0', compute_capability: '8.6', multiprocessors: 84, memory: 24GiB}]
nvme_controllers:
  - {address: '0000:01:00.0', slot: 1, nqn: 'nqn.2026-01.com.zelko.sim:a', serial: S1, model: M,
     driver: zelkonvme, compatible: [system, zelkonvme], namespaces: [{size: 1GiB}, {size: 512MiB}]}
  - {address: '0000:81:00.0', slot: 2, numa_node: 1, nqn: '', namespaces: [{size: 1GiB}]}
disks: [{vendor: SIM, product: SAS DISK, revision: '0001', serial: D1, bus: sas, size: 1GiB, naa: 5000c500a1b2c3d4}]
system_disk: {nvme: '0000:81:00.0', volume_guid: '{5a4c0000-0000-4000-8000-0000000000d0}'}
volumes: [{guid: '{5a4c0000-0000-4000-8000-0000000000d1}', drive_letter: D, disk: 1}]
)"},
        {"no-virtport", "virtport: false\ngpus: []\nslots: []\n"},
        {"system-disk", "system_disk: {disk: {vendor: SIM, product: BOOT, bus: sata, size: 2GiB}}\n"},
        {"empty", ""},
    };
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto description = sim::host::parse_machine_description(
            std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.yaml");
        (void)description;
    } catch (const sim::host::MachineDescriptionError&) {
    }
    return 0;
}
