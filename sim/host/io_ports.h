#pragma once
// The machine's x86 I/O port space. No device of the machine sits behind a
// port: reads answer all ones of their width, writes go nowhere and are
// recorded so that tests can see them.
#include <cstdint>
#include <vector>

namespace sim::host {

uint32_t port_read(uint16_t port, uint32_t width);
void port_write(uint16_t port, uint32_t width, uint32_t value);

struct PortWrite {
    uint16_t port;
    uint32_t width;
    uint32_t value;
    bool operator==(const PortWrite&) const = default;
};
std::vector<PortWrite> port_writes();
void clear_port_writes();

}  // namespace sim::host
