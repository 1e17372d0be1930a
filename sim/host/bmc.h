#pragma once
// The simulated machine's baseboard management controller, reached by the
// service as its IPMI backend. It answers the three OEM commands of servers
// whose BMC drives the slot LEDs:
//   netfn 0x06 cmd 0x59, data 00 DD 02 00     Get System Info, OEM parameter:
//                                              the server generation at answer byte 10
//   netfn 0x30 cmd 0xD5, data 01 G 06 ...      drive map: bay (byte 7) and slot
//                                              (byte 8) of the PCI function in data
//                                              bytes 6 (bus) and 7 (device << 3 | function);
//                                              0xFF 0xFF for a function it does not know
//   netfn 0x30 cmd 0xD5, data 00 H 0E ...      set drive state: the state word
//                                              (data 10, 11) of bay data[8], slot data[9]
// and completion code 0xC1 (invalid command) to anything else. Every request
// is recorded. Each command can be scripted to answer a completion code, to
// fail in transport, or to answer fewer bytes than it should.
//
// State: all of it under the controller's mutex.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zelkoserver/platform/ipmi.h"

namespace sim::host {

struct BmcDrive {
    uint64_t address = 0;  // the drive controller's PCI address
    uint8_t bay = 0;
    uint8_t slot = 0;
};

struct BmcConfig {
    uint8_t generation = 0x31;
    std::vector<BmcDrive> drives;
};

// The commands as the controller tells them apart.
enum class BmcCommand { system_info, drive_map, set_drive_state, other };

struct BmcRequest {
    uint8_t netfn;
    uint8_t command;
    std::vector<uint8_t> data;
    bool operator==(const BmcRequest&) const = default;
};

struct BmcScript {
    std::optional<uint8_t> completion;    // answered instead of 0
    bool transport_failure = false;       // the request fails before an answer
    std::optional<size_t> answer_length;  // answer only this many bytes
};

class SimBmc : public IpmiBackend {
  public:
    explicit SimBmc(BmcConfig config) : config_(std::move(config)) {}

    int open() override;
    int request(const IpmiRequest& request, uint8_t* response, size_t* response_length,
                uint8_t* completion) override;
    void close() override;

    void script(BmcCommand command, BmcScript script);
    void set_generation(uint8_t generation);

    std::vector<BmcRequest> requests() const;
    void clear_requests();
    // State words set per (bay, slot).
    std::map<std::pair<uint8_t, uint8_t>, uint16_t> states() const;
    int opens() const;
    int closes() const;
    bool is_open() const;

  private:
    mutable std::mutex mutex_;
    BmcConfig config_;
    std::map<BmcCommand, BmcScript> scripts_;
    std::vector<BmcRequest> requests_;
    std::map<std::pair<uint8_t, uint8_t>, uint16_t> states_;
    int opens_ = 0;
    int closes_ = 0;
    bool open_ = false;
};

}  // namespace sim::host
