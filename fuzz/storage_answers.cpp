// The storage stack's answers as the platform layer reads them: storage
// property descriptors (device, device identifiers), the protocol-specific
// answers of NVMe pass-through (identify controller and namespace, the SMART
// log page, features) and the disk length. A device at one path answers every
// request with the next answer of the input: a status, the byte count it
// reports and the bytes themselves.
//
// Input: the operation (one byte), then answers, each a status selector (one
// byte), the reported byte count (four bytes) and the bytes (a 16-bit length,
// then the bytes). Once the answers run out, every request fails.
//
// The seeds are recorded from the simulated disk and NVMe controller: the
// answers they give to each operation.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "fuzz/fuzz_support.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device.h"
#include "zelkoserver/platform/nvme_passthrough.h"
#include "zelkoserver/platform/storage_query.h"

namespace {

constexpr char kPath[] = "\\\\.\\FUZZDEVICE";
constexpr NTSTATUS kStatuses[] = {STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW,
                                  STATUS_INVALID_DEVICE_REQUEST, STATUS_IO_DEVICE_ERROR};

// Answers from the input.
class ScriptedDevice : public sim::win32::Device {
  public:
    explicit ScriptedDevice(zelko::fuzz::InputReader& in) : in_(in) {}
    DWORD open(DWORD, DWORD) override { return 0; }
    uint64_t size() const override { return 1 << 20; }
    void io_control(const std::shared_ptr<sim::win32::IoRequest>& request) override {
        if (in_.empty()) {
            request->complete(STATUS_INVALID_DEVICE_REQUEST);
            return;
        }
        const NTSTATUS status = kStatuses[in_.u8() % std::size(kStatuses)];
        const uint32_t information = in_.u32();
        const std::string bytes = in_.chunk();
        std::memcpy(request->buffer(), bytes.data(), std::min(bytes.size(), request->buffer_size()));
        request->complete(status, information);
    }

  private:
    zelko::fuzz::InputReader& in_;
};

// Forwards to a simulated device and writes its answers in the input form.
class RecordingDevice : public sim::win32::Device {
  public:
    RecordingDevice(std::shared_ptr<sim::win32::Device> inner, zelko::fuzz::InputWriter& out)
        : inner_(std::move(inner)), out_(out) {}
    DWORD open(DWORD access, DWORD flags) override { return inner_->open(access, flags); }
    uint64_t size() const override { return inner_->size(); }
    void io_control(const std::shared_ptr<sim::win32::IoRequest>& request) override {
        inner_->io_control(request);
        request->wait();
        const auto* known = std::find(std::begin(kStatuses), std::end(kStatuses), request->status());
        const size_t n = std::min<size_t>(request->information(), request->buffer_size());
        out_.u8(static_cast<uint8_t>(known == std::end(kStatuses) ? 2 : known - std::begin(kStatuses)))
            .u32(request->information())
            .chunk(std::string_view(reinterpret_cast<const char*>(request->buffer()), n));
    }

  private:
    std::shared_ptr<sim::win32::Device> inner_;
    zelko::fuzz::InputWriter& out_;
};

constexpr int kOperations = 6;

void run_operation(int operation) {
    std::string a, b, c, d, e;
    uint64_t size = 0;
    bool flag = true;
    uint64_t capabilities = 0;
    uint8_t log[kNvmeSmartLogDataSize] = {};
    switch (operation % kOperations) {
        case 0:
            (void)scsi_get_dev_info(kPath, a, b, size, flag);
            break;
        case 1:
            (void)zelko_os_nvme_get_info(kPath, a, b, c, d, size, e);
            break;
        case 2:
            (void)nvme_identify_by_path(kPath, capabilities);
            break;
        case 3:
            (void)nvme_get_smart_log_by_path(kPath, log);
            break;
        case 4:
            (void)nvme_get_vwc_by_path(kPath, flag);
            break;
        default:
            (void)get_disk_size(kPath, size);
            break;
    }
}

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    static const bool ready = (prepare_process(), true);
    (void)ready;
    sim::host::DiskConfig disk_config;
    disk_config.device_number = 7;
    disk_config.vendor = "SIM     ";
    disk_config.product = "SAS DISK        ";
    disk_config.revision = "0001";
    disk_config.size_bytes = 1 << 20;
    disk_config.identifiers = {sim::host::DiskIdentifier::naa({0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66})};
    const auto disk = sim::host::add_disk(disk_config);

    sim::host::NvmeControllerConfig controller_config;
    controller_config.subsystem_nqn = "nqn.2026-01.com.zelko.sim:fuzz";
    controller_config.model = "SIM NVMe";
    controller_config.serial = "SER-FUZZ";
    controller_config.namespaces.clear();
    sim::host::NvmeNamespaceConfig ns;
    ns.size_bytes = 64ull << 20;
    controller_config.namespaces.push_back(ns);
    const auto controller = sim::host::add_nvme_controller(
        std::make_shared<sim::host::NvmeController>(controller_config), {});

    std::vector<Seed> out;
    const char* names[kOperations] = {"disk-info", "nvme-info", "nvme-identify",
                                      "nvme-smart-log", "nvme-write-cache", "disk-size"};
    for (int operation = 0; operation < kOperations; ++operation) {
        InputWriter w;
        w.u8(static_cast<uint8_t>(operation));
        const bool on_disk = operation == 0 || operation == 5;
        auto inner = sim::win32::find_device(on_disk ? disk->interface_path()
                                                     : controller->interface_path());
        sim::win32::register_device(kPath, std::make_shared<RecordingDevice>(inner, w));
        run_operation(operation);
        out.push_back({names[operation], w.str()});
    }
    sim::win32::unregister_device(kPath);
    sim::host::remove_nvme_controller(*controller);
    sim::host::remove_disk(*disk);
    return out;
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (zelko::fuzz::prepare_process(), true);
    (void)ready;
    zelko::fuzz::InputReader in(data, size);
    const int operation = in.u8();
    sim::win32::register_device(kPath, std::make_shared<ScriptedDevice>(in));
    run_operation(operation);
    sim::win32::unregister_device(kPath);
    return 0;
}
