#pragma once
// The transport of the self-encrypting-drive client: TCG IF-SEND and IF-RECV
// of one drive, carried to the kernel driver as IOCTL_SECURE_SEND and
// IOCTL_SECURE_RECV service requests on the kernel interface; the kernel side
// issues the NVMe Security Send or Receive to the drive.
//
// Answers are Win32 error codes, 0 for success. The handle belongs to the
// caller (borrowed): the transport opens only when it is valid at
// construction and never closes it.
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoserver/platform/zelko_handle.h"

class COpalInvoker {
  public:
    virtual ~COpalInvoker() = default;
    virtual int Open() = 0;
    virtual int Close() = 0;
    virtual int IfRecvAta(uint8_t* data, uint32_t length, uint8_t protocol, uint16_t com_id) = 0;
    virtual int IfSendScsi(const uint8_t* data, uint32_t length, uint8_t protocol,
                           uint16_t com_id) = 0;
    virtual int IfSendNvme(uint32_t instance_id, const uint8_t* data, uint32_t length,
                           uint8_t protocol, uint16_t com_id) = 0;
    virtual int IfSendAta(const uint8_t* data, uint32_t length, uint8_t protocol,
                          uint16_t com_id) = 0;
    virtual int IfRecvScsi(uint8_t* data, uint32_t length, uint8_t protocol, uint16_t com_id) = 0;
    virtual int IfRecvNvme(uint32_t instance_id, uint8_t* buffer, uint32_t length,
                           uint8_t protocol, uint16_t com_id) = 0;
};

class COpalWinInvoker : public COpalInvoker {
  public:
    explicit COpalWinInvoker(std::shared_ptr<ZelkoHandle> handle);
    int Open() override;
    int Close() override;
    int IfRecvAta(uint8_t* data, uint32_t length, uint8_t protocol, uint16_t com_id) override;
    int IfSendScsi(const uint8_t* data, uint32_t length, uint8_t protocol,
                   uint16_t com_id) override;
    int IfSendNvme(uint32_t instance_id, const uint8_t* data, uint32_t length, uint8_t protocol,
                   uint16_t com_id) override;
    int IfSendAta(const uint8_t* data, uint32_t length, uint8_t protocol,
                  uint16_t com_id) override;
    int IfRecvScsi(uint8_t* data, uint32_t length, uint8_t protocol, uint16_t com_id) override;
    int IfRecvNvme(uint32_t instance_id, uint8_t* buffer, uint32_t length, uint8_t protocol,
                   uint16_t com_id) override;

  private:
    bool handle_valid() const;
    // One request on the handle; 0 or the request's Win32 error.
    int send(uint32_t command, const void* payload, uint32_t payload_length, void* output,
             uint32_t output_size) const;

    // The ATA and SCSI forms under their pass-through `code`.
    int pass_through(uint32_t code, const uint8_t* data, uint32_t length, uint8_t* output,
                     uint32_t output_size, uint8_t protocol, uint16_t com_id) const;

    std::string device_path_;
    std::shared_ptr<ZelkoHandle> handle_;
    bool borrowed_ = true;
    bool open_ = false;
};

// Windows ERROR_DEVICE_NOT_CONNECTED: the transport is closed or has no handle.
inline constexpr int kOpalErrorDeviceNotConnected = 1167;
