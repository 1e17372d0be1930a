// Where the kernel's device mappings and register accesses land: the device
// ranges of the machine's one physical address space.
#include "sim/common/phys_memory.h"
#include "sim/kernel/internal.h"

namespace sim::kernel::detail {

bool device_range_covers(uint64_t physical, uint64_t length) {
    for (const auto& range : sim::phys::ranges()) {
        if (range.device && physical >= range.base && physical - range.base < range.length &&
            length <= range.length - (physical - range.base)) {
            return true;
        }
    }
    return false;
}

bool device_read(uint64_t physical, uint32_t width, uint32_t* value) {
    const auto read = sim::phys::read(physical, width);
    if (!read) {
        return false;
    }
    *value = static_cast<uint32_t>(*read);
    return true;
}

bool device_write(uint64_t physical, uint32_t width, uint32_t value) {
    return sim::phys::write(physical, width, value);
}

}  // namespace sim::kernel::detail
