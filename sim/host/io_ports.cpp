/*
 * Keeps a mutex-guarded log of port writes in call order, of which port_writes returns a copy,
 * while port_read touches no state.
 */
#include "sim/host/io_ports.h"

#include <mutex>

namespace sim::host {
namespace {

std::mutex g_ports_mutex;
std::vector<PortWrite>& writes() {
    static std::vector<PortWrite> list;
    return list;
}

}  // namespace

uint32_t port_read(uint16_t, uint32_t width) {
    // One byte gives 0xFF; a shift by 32 would be undefined.
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

void port_write(uint16_t port, uint32_t width, uint32_t value) {
    std::lock_guard lock(g_ports_mutex);
    writes().push_back({port, width, value});
}

std::vector<PortWrite> port_writes() {
    std::lock_guard lock(g_ports_mutex);
    return writes();
}

void clear_port_writes() {
    std::lock_guard lock(g_ports_mutex);
    writes().clear();
}

}  // namespace sim::host
