// The in-band system interface of the Linux kernel's IPMI driver: requests go
// to the BMC's system-interface address with the send ioctl and the answer is
// taken with the receive ioctl after a bounded poll.
#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "zelkoserver/platform/ipmi.h"

namespace {

// How long one request waits for its answer.
constexpr int kAnswerTimeoutMs = 5000;

class LinuxIpmiBackend : public IpmiBackend {
  public:
    explicit LinuxIpmiBackend(std::string device) : device_(std::move(device)) {}
    ~LinuxIpmiBackend() override { close(); }

    int open() override {
        if (fd_ >= 0) {
            return 0;
        }
        fd_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
        return fd_ >= 0 ? 0 : -1;
    }

    int request(const IpmiRequest& r, uint8_t* response, size_t* response_length,
                uint8_t* completion) override {
        if (fd_ < 0) {
            return -1;
        }
        ipmi_system_interface_addr address{};
        address.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
        address.channel = IPMI_BMC_CHANNEL;
        address.lun = r.lun;
        ipmi_req req{};
        req.addr = reinterpret_cast<unsigned char*>(&address);
        req.addr_len = sizeof(address);
        req.msgid = ++msgid_;
        req.msg.netfn = r.netfn;
        req.msg.cmd = r.command;
        req.msg.data = const_cast<unsigned char*>(r.data);
        req.msg.data_len = static_cast<unsigned short>(r.length);
        if (::ioctl(fd_, IPMICTL_SEND_COMMAND, &req) < 0) {
            return -1;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kAnswerTimeoutMs) <= 0 || !(p.revents & POLLIN)) {
            return -1;
        }
        unsigned char data[IPMI_MAX_MSG_LENGTH] = {};
        ipmi_addr from{};
        ipmi_recv recv{};
        recv.addr = reinterpret_cast<unsigned char*>(&from);
        recv.addr_len = sizeof(from);
        recv.msg.data = data;
        recv.msg.data_len = sizeof(data);
        if (::ioctl(fd_, IPMICTL_RECEIVE_MSG_TRUNC, &recv) < 0 || recv.msg.data_len < 1 ||
            recv.msgid != msgid_) {
            return -1;
        }
        *completion = data[0];
        const size_t got = static_cast<size_t>(recv.msg.data_len) - 1;
        const size_t n = got < *response_length ? got : *response_length;
        std::memcpy(response, data + 1, n);
        *response_length = n;
        return 0;
    }

    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    std::string device_;
    int fd_ = -1;
    long msgid_ = 0;
};

}  // namespace

std::shared_ptr<IpmiBackend> make_linux_ipmi_backend(const char* device) {
    return std::make_shared<LinuxIpmiBackend>(device);
}
