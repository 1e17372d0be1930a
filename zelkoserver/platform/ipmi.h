#pragma once
// The service's road to the baseboard management controller: raw IPMI
// requests over the in-band system interface. One backend is installed per
// process (the machine's IPMI device, or a simulated controller); none
// installed means every request fails.
//
// A connection is opened by the first request when none is open and stays
// open until `ipmi_close`; callers close it after every command, so a failed
// command never leaves a broken connection behind for the next one.
#include <cstddef>
#include <cstdint>
#include <memory>

// A request to one responder. Response data excludes the completion code.
struct IpmiRequest {
    uint8_t netfn = 0;
    uint8_t command = 0;
    uint8_t lun = 0;
    uint8_t responder = 0x20;  // the BMC's slave address
    uint8_t bus = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

class IpmiBackend {
  public:
    virtual ~IpmiBackend() = default;
    // 0, or a negative value when no connection can be made.
    virtual int open() = 0;
    // Sends on an open connection. `response_length`: in, the buffer's
    // capacity; out, the bytes received. 0 when an answer came (its
    // completion code in `completion`), negative when none could be had.
    virtual int request(const IpmiRequest& request, uint8_t* response, size_t* response_length,
                        uint8_t* completion) = 0;
    virtual void close() = 0;
};

// Installs the process's backend (null: none), closing an open connection of
// the one before.
void install_ipmi_backend(std::shared_ptr<IpmiBackend> backend);

// One raw command, opening the connection when none is open. Negative when
// the request could not be carried out; else 0 and the completion code.
int ipmi_cmdraw(const IpmiRequest& request, uint8_t* response, size_t* response_length,
                uint8_t* completion);
// Closes the connection when one is open.
void ipmi_close();

// The Linux kernel's IPMI device ("/dev/ipmi0" unless named otherwise).
std::shared_ptr<IpmiBackend> make_linux_ipmi_backend(const char* device = "/dev/ipmi0");
