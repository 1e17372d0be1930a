// Where the kernel's device mappings and register accesses land: the
// machine's device ranges of the physical address space. Today these are the
// machine's ECAM windows, the only device ranges drivers map.
#include "sim/host/ecam.h"
#include "sim/kernel/internal.h"

namespace sim::kernel::detail {

bool device_range_covers(uint64_t physical, uint64_t length) {
    return sim::host::ecam_covers(physical, length);
}

bool device_read(uint64_t physical, uint32_t width, uint32_t* value) {
    return sim::host::ecam_read(physical, width, value);
}

bool device_write(uint64_t physical, uint32_t width, uint32_t value) {
    return sim::host::ecam_write(physical, width, value);
}

}  // namespace sim::kernel::detail
