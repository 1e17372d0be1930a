#include "sim/host/nvme_registers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "sim/common/memory_watch.h"
#include "sim/common/register_hook.h"
#include "sim/host/pci_slot.h"

namespace sim::host {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kRegisterSpace = 0x40;
constexpr uint16_t kNoPost = 0xFFFF;
// The idle worker's back-off while back-offs are held: ended only by a wake.
constexpr auto kHeldBackoff = std::chrono::hours(24);

void put(uint8_t* at, uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A status a retry cannot mend, with do-not-retry.
uint16_t refuse(uint16_t status) {
    return static_cast<uint16_t>(status | kNvmeStatusDoNotRetry);
}

struct Segment {
    uint8_t* host;
    size_t length;
};

// The host view of `length` bytes at `address`, page by page (each piece is
// translated on its own: a buffer may span ranges that are neighbours).
bool add_segments(sim::phys::Address address, size_t length, std::vector<Segment>& out) {
    while (length > 0) {
        const size_t piece = std::min<uint64_t>(length, kPage - (address & (kPage - 1)));
        auto* host = static_cast<uint8_t*>(sim::phys::translate(address, piece));
        if (host == nullptr) {
            return false;
        }
        out.push_back({host, piece});
        address += piece;
        length -= piece;
    }
    return true;
}

// Resolves the data pointer of a command moving `length` bytes: PRP1 with
// its offset, then PRP2 as the second page or as a PRP list (whose last
// entry chains to the next list page when more entries follow). Answers a
// status: 0, data transfer error (a failure recorded by the address space)
// or PRP offset invalid.
uint16_t resolve_prps(uint64_t prp1, uint64_t prp2, size_t length, std::vector<Segment>& out) {
    constexpr uint16_t kTransferError = static_cast<uint16_t>(NvmeStatus::DataTransferError);
    constexpr uint16_t kPrpOffsetInvalid = 0x013;
    if (length == 0) {
        return 0;
    }
    const size_t first = std::min<uint64_t>(length, kPage - (prp1 & (kPage - 1)));
    if (!add_segments(prp1, first, out)) {
        return kTransferError;
    }
    size_t rest = length - first;
    if (rest == 0) {
        return 0;
    }
    if (rest <= kPage) {
        if ((prp2 & (kPage - 1)) != 0) {
            return refuse(kPrpOffsetInvalid);
        }
        return add_segments(prp2, rest, out) ? 0 : kTransferError;
    }
    if ((prp2 & 7) != 0) {
        return refuse(kPrpOffsetInvalid);
    }
    uint64_t list = prp2;
    while (rest > 0) {
        const uint64_t slots = (kPage - (list & (kPage - 1))) / 8;
        const uint64_t pages = (rest + kPage - 1) / kPage;
        const uint64_t here = pages <= slots ? pages : slots - 1;
        auto* entries = static_cast<const uint8_t*>(sim::phys::translate(list, (here + 1) * 8));
        if (entries == nullptr) {
            return kTransferError;
        }
        for (uint64_t i = 0; i < here; ++i) {
            uint64_t page = 0;
            std::memcpy(&page, entries + 8 * i, 8);
            if ((page & (kPage - 1)) != 0) {
                return refuse(kPrpOffsetInvalid);
            }
            const size_t piece = std::min<uint64_t>(rest, kPage);
            if (!add_segments(page, piece, out)) {
                return kTransferError;
            }
            rest -= piece;
        }
        if (rest > 0) {
            std::memcpy(&list, entries + 8 * here, 8);
            if ((list & 7) != 0) {
                return refuse(kPrpOffsetInvalid);
            }
        }
    }
    return 0;
}

// What the address space holds for the register range: the face by a weak
// reference, so that the range never keeps the face alive.
class RegisterProxy : public sim::phys::Device {
  public:
    explicit RegisterProxy(std::weak_ptr<NvmeRegisterFace> face) : face_(std::move(face)) {}
    uint64_t read(uint64_t offset, unsigned width) override {
        auto face = face_.lock();
        return face ? face->read(offset, width) : ~0ull >> (64 - 8 * width);
    }
    void write(uint64_t offset, unsigned width, uint64_t value) override {
        if (auto face = face_.lock()) {
            face->write(offset, width, value);
        }
    }

  private:
    std::weak_ptr<NvmeRegisterFace> face_;
};

}  // namespace

std::shared_ptr<NvmeRegisterFace> NvmeRegisterFace::create(
    std::shared_ptr<NvmeController> controller, uint64_t pci_address, NvmeRegisterConfig config) {
    std::shared_ptr<NvmeRegisterFace> face(
        new NvmeRegisterFace(std::move(controller), pci_address, config));
    face->attach();
    return face;
}

NvmeRegisterFace::NvmeRegisterFace(std::shared_ptr<NvmeController> controller,
                                   uint64_t pci_address, NvmeRegisterConfig config)
    : controller_(std::move(controller)), config_(config), never_ready_(config.never_ready) {
    if (config_.bar_size < 2 * kPage || (config_.bar_size & (config_.bar_size - 1)) != 0) {
        throw std::invalid_argument("NVMe BAR0 size must be a power of two of at least 8 KiB");
    }
    const auto& c = controller_->config();
    pci_ = std::make_shared<PciFunction>(pci_address, c.vendor_id, config_.device_id);
}

void NvmeRegisterFace::attach() {
    const auto& c = controller_->config();
    bar_ = sim::phys::allocate(config_.bar_size, config_.bar_size);
    // Configuration space: memory space and bus master on, class 01 08 02
    // (mass storage, non-volatile memory, NVM Express), a 64-bit BAR0, the
    // subsystem ids and MSI-X with its table and pending bits in BAR0.
    pci_->write16(kPciCommand, 0x0006);
    pci_->write8(0x09, 0x02);
    pci_->write8(0x0A, 0x08);
    pci_->write8(0x0B, 0x01);
    pci_->write32(0x10, static_cast<uint32_t>(bar_ & 0xFFFFFFF0u) | 0x4);
    pci_->write32(0x14, static_cast<uint32_t>(bar_ >> 32));
    pci_->write16(0x2C, c.subsystem_vendor_id);
    pci_->write16(0x2E, config_.device_id);
    const uint8_t msix = pci_->add_capability(0x11, 12);
    pci_->write16(msix + 2, static_cast<uint16_t>(config_.msix_vectors - 1));
    pci_->write32(msix + 4, static_cast<uint32_t>(config_.bar_size / 2));
    pci_->write32(msix + 8, static_cast<uint32_t>(config_.bar_size / 2 + kPage / 2));
    add_pci_function(pci_);
    // A configuration write from the bus waits for the transfer in progress:
    // once a write that clears bus mastering returns, nothing more lands in
    // host memory.
    std::weak_ptr<NvmeRegisterFace> face = weak_from_this();
    pci_->set_bus_write_handler(
        [face](PciFunction& function, uint32_t offset, uint32_t width, uint32_t value) {
            const auto f = face.lock();
            std::unique_lock<std::mutex> lock;
            if (f) {
                lock = std::unique_lock(f->mutex_);
            }
            function.write(offset, width, value);
        });

    // The doorbells: shared memory, so that the page can be mapped again.
    doorbell_length_ = config_.bar_size - kNvmeDoorbellOffset;
    // Submission queues can be 0 (admin) up to the granted I/O queues + 1.
    looked_queues_ = static_cast<uint32_t>(std::min<uint64_t>(
        c.nsqa + 2u, doorbell_length_ / (2ull * doorbell_stride())));
    looked_ = std::make_unique<std::atomic<uint32_t>[]>(looked_queues_);
    tails_.resize(looked_queues_);
    doorbell_fd_ = memfd_create("nvme doorbells", MFD_CLOEXEC);
    if (doorbell_fd_ < 0 || ftruncate(doorbell_fd_, static_cast<off_t>(doorbell_length_)) != 0) {
        throw std::runtime_error("cannot create the doorbell memory");
    }
    void* page = mmap(nullptr, doorbell_length_, PROT_READ | PROT_WRITE, MAP_SHARED, doorbell_fd_, 0);
    if (page == MAP_FAILED) {
        throw std::runtime_error("cannot map the doorbell memory");
    }
    doorbell_page_ = static_cast<uint8_t*>(page);
    const auto name = fmt::format("NVMe {} BAR0", pci_address_text(pci_->address()));
    registers_ = sim::phys::add_device(
        bar_, kNvmeDoorbellOffset, std::make_shared<RegisterProxy>(weak_from_this()), name);
    doorbells_ = sim::phys::add_memory(bar_ + kNvmeDoorbellOffset, doorbell_length_, doorbell_page_,
                                       name + " doorbells",
                                       sim::phys::SharedBacking{doorbell_fd_, 0});
    std::weak_ptr<NvmeRegisterFace> self = weak_from_this();
    watch_id_ = sim::phys::watch_registers([self](sim::phys::Address address, unsigned) {
        if (auto face = self.lock()) {
            face->on_register_call(address);
        }
    });
    if (config_.watch_doorbells) {
        idle_check_id_ = sim::Clock::add_idle_check([this] { return unseen_store(); });
    }
    worker_ = std::thread([this] { worker(); });
}

NvmeRegisterFace::~NvmeRegisterFace() {
    detach();
}

void NvmeRegisterFace::detach() {
    {
        std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        // First, so that every count the check made is there for the
        // worker to give back when it stops.
        if (idle_check_id_ != 0) {
            sim::Clock::remove_idle_check(idle_check_id_);
            idle_check_id_ = 0;
        }
        stop_ = true;
        ++generation_;
        work_.clear();
        rouse_worker();
    }
    if (watch_id_ != 0) {
        sim::phys::unwatch_registers(watch_id_);
    }
    // A command the worker runs may wait for a fault: it gives up.
    controller_->drop_waiting_commands();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    registers_.release();
    doorbells_.release();
    if (doorbell_page_ != nullptr) {
        munmap(doorbell_page_, doorbell_length_);
        doorbell_page_ = nullptr;
    }
    if (doorbell_fd_ >= 0) {
        close(doorbell_fd_);
        doorbell_fd_ = -1;
    }
    if (find_pci_function(pci_->address()) == pci_) {
        remove_pci_function(pci_->address());
    }
}

sim::phys::Address NvmeRegisterFace::sq_tail_doorbell(uint16_t qid) const {
    return bar_ + kNvmeDoorbellOffset + 2ull * qid * doorbell_stride();
}

sim::phys::Address NvmeRegisterFace::cq_head_doorbell(uint16_t qid) const {
    return bar_ + kNvmeDoorbellOffset + (2ull * qid + 1) * doorbell_stride();
}

void NvmeRegisterFace::connect_interrupts(NvmeInterruptSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void NvmeRegisterFace::set_never_ready(bool on) {
    std::lock_guard lock(mutex_);
    never_ready_ = on;
}

void NvmeRegisterFace::set_fatal(bool on) {
    std::lock_guard lock(mutex_);
    fatal_ = on;
}

bool NvmeRegisterFace::queue_exists(uint16_t qid) const {
    std::lock_guard lock(mutex_);
    return sqs_.count(qid) != 0 || cqs_.count(qid) != 0;
}

bool NvmeRegisterFace::submission_queue_exists(uint16_t qid) const {
    std::lock_guard lock(mutex_);
    return sqs_.count(qid) != 0;
}

uint64_t NvmeRegisterFace::commands_served() const {
    std::lock_guard lock(mutex_);
    return served_;
}

uint64_t NvmeRegisterFace::cap() const {
    return static_cast<uint64_t>(config_.mqes) | 1ull << 16 |
           static_cast<uint64_t>(config_.timeout) << 24 |
           static_cast<uint64_t>(config_.dstrd & 0xF) << 32 | 1ull << 37 |
           static_cast<uint64_t>(config_.mpsmin & 0xF) << 48 |
           static_cast<uint64_t>(config_.mpsmax & 0xF) << 52;
}

uint32_t NvmeRegisterFace::csts_locked() const {
    uint32_t csts = 0;
    if (enabled_ && !never_ready_ && sim::Clock::now() >= ready_at_) {
        csts |= kNvmeCstsReady;
    }
    if (fatal_) {
        csts |= kNvmeCstsFatal;
    }
    if (shutdown_) {
        csts |= kNvmeCstsShstComplete;
    }
    return csts;
}

uint64_t NvmeRegisterFace::read(uint64_t offset, unsigned width) {
    const uint64_t all_ones = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
    if (controller_->vanished()) {
        return all_ones;
    }
    if (offset + width > kRegisterSpace) {
        return 0;
    }
    std::array<uint8_t, kRegisterSpace> image{};
    {
        std::lock_guard lock(mutex_);
        put(&image[kNvmeRegCap], cap(), 8);
        put(&image[kNvmeRegVs], controller_->config().version, 4);
        put(&image[kNvmeRegIntms], intms_, 4);
        put(&image[kNvmeRegIntmc], intms_, 4);
        put(&image[kNvmeRegCc], cc_, 4);
        put(&image[kNvmeRegCsts], csts_locked(), 4);
        put(&image[kNvmeRegAqa], aqa_, 4);
        put(&image[kNvmeRegAsq], asq_, 8);
        put(&image[kNvmeRegAcq], acq_, 8);
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(image[offset + i]) << (8 * i);
    }
    return value;
}

void NvmeRegisterFace::write(uint64_t offset, unsigned width, uint64_t value) {
    if (controller_->vanished()) {
        return;
    }
    std::unique_lock lock(mutex_);
    // A detached face (its device removed) takes no writes: one that found
    // the register range just before the removal released it would reset
    // the queues over doorbell memory the removal unmaps.
    if (stop_) {
        return;
    }
    auto set64 = [&](uint64_t& reg, uint64_t base) {
        if (offset == base && width == 8) {
            reg = value;
        } else if (offset == base && width == 4) {
            reg = (reg & ~0xFFFFFFFFull) | (value & 0xFFFFFFFFull);
        } else if (offset == base + 4 && width == 4) {
            reg = (reg & 0xFFFFFFFFull) | value << 32;
        }
    };
    if (width == 4 && offset == kNvmeRegIntms) {
        intms_ |= static_cast<uint32_t>(value);
    } else if (width == 4 && offset == kNvmeRegIntmc) {
        intms_ &= ~static_cast<uint32_t>(value);
    } else if (width == 4 && offset == kNvmeRegCc) {
        write_cc_locked(static_cast<uint32_t>(value), lock);
    } else if (width == 4 && offset == kNvmeRegAqa) {
        aqa_ = static_cast<uint32_t>(value);
    } else if (offset >= kNvmeRegAsq && offset < kNvmeRegAsq + 8) {
        set64(asq_, kNvmeRegAsq);
    } else if (offset >= kNvmeRegAcq && offset < kNvmeRegAcq + 8) {
        set64(acq_, kNvmeRegAcq);
    }
}

void NvmeRegisterFace::write_cc_locked(uint32_t value, std::unique_lock<std::mutex>& lock) {
    const uint32_t old = cc_;
    cc_ = value;
    if ((old & kNvmeCcEnable) != 0 && (value & kNvmeCcEnable) == 0) {
        reset_locked();
        lock.unlock();
        controller_->drop_waiting_commands();
        // A controller reset takes the settable features back to their
        // defaults (a write cache switched off is on again).
        controller_->restore_default_features();
        controller_->unfix_queue_count();
        lock.lock();
        return;
    }
    if ((old & kNvmeCcEnable) == 0 && (value & kNvmeCcEnable) != 0) {
        const uint32_t sq_size = (aqa_ & 0xFFF) + 1;
        const uint32_t cq_size = ((aqa_ >> 16) & 0xFFF) + 1;
        enabled_ = true;
        shutdown_ = false;
        ready_at_ = sim::Clock::now() + config_.ready_delay;
        // An admin queue without memory, or not page aligned, is a fatal error.
        if (asq_ == 0 || acq_ == 0 || (asq_ & (kPage - 1)) != 0 || (acq_ & (kPage - 1)) != 0 ||
            sq_size < 2 || cq_size < 2) {
            fatal_ = true;
            return;
        }
        sqs_[0] = SubmissionQueue{asq_, sq_size, 0, 0, 0};
        cqs_[0] = CompletionQueue{acq_, cq_size, 0, 0, 1, 0, true};
        lock.unlock();
        controller_->unfix_queue_count();
        lock.lock();
    }
    if (enabled_ && ((value >> kNvmeCcShnShift) & 3) != 0) {
        shutdown_ = true;
    }
}

void NvmeRegisterFace::reset_locked() {
    enabled_ = false;
    shutdown_ = false;
    fatal_ = false;
    ++generation_;
    sqs_.clear();
    cqs_.clear();
    work_.clear();
    for (uint64_t at = 0; at + 4 <= doorbell_length_; at += 4) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(doorbell_page_ + at), 0u, __ATOMIC_RELEASE);
    }
    for (uint32_t q = 0; q < looked_queues_; ++q) {
        looked_[q].store(0);
    }
    rouse_worker();
}

const uint32_t* NvmeRegisterFace::doorbell_word(uint32_t index) const {
    const uint64_t at = static_cast<uint64_t>(index) * doorbell_stride();
    return reinterpret_cast<const uint32_t*>(doorbell_page_ + at);
}

void NvmeRegisterFace::rouse_worker() {
    changed_.notify_all();
    __atomic_fetch_add(&rouse_, 1u, __ATOMIC_SEQ_CST);
    memory_watch::stored(&rouse_);
}

uint32_t NvmeRegisterFace::doorbell_value(uint32_t index) const {
    const uint64_t at = static_cast<uint64_t>(index) * doorbell_stride();
    if (at + 4 > doorbell_length_) {
        return 0xFFFFFFFF;
    }
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(doorbell_page_ + at), __ATOMIC_ACQUIRE);
}

void NvmeRegisterFace::fetch_locked() {
    if (stop_) {
        return;
    }
    // The tails as read now. The idle check sees them as looked at only once
    // the work they bring counts on the clock (below), so that time cannot
    // jump between the look and the count.
    for (uint32_t q = 0; q < looked_queues_; ++q) {
        tails_[q] = doorbell_value(2u * q);
    }
    fetch_tails_locked();
    for (uint32_t q = 0; q < looked_queues_; ++q) {
        looked_[q].store(tails_[q]);
    }
}

void NvmeRegisterFace::fetch_tails_locked() {
    // Fetching an entry is a read of host memory: none without bus mastering.
    if (!enabled_ || fatal_ || (csts_locked() & kNvmeCstsReady) == 0 || controller_->vanished() ||
        !pci_->bus_master()) {
        return;
    }
    for (auto& [qid, cq] : cqs_) {
        const uint32_t head = doorbell_value(2u * qid + 1);
        if (head < cq.size) {
            cq.head = head;
        }
    }
    bool fetched = false;
    for (auto& [qid, sq] : sqs_) {
        const uint32_t tail = qid < looked_queues_ ? tails_[qid] : doorbell_value(2u * qid);
        if (tail >= sq.size) {
            continue;  // an invalid doorbell value is ignored
        }
        if (auto stalled = stalled_queues_.find(qid); stalled != stalled_queues_.end() && stalled->second) {
            continue;
        }
        while (sq.fetched != tail) {
            auto* entry =
                static_cast<const uint8_t*>(sim::phys::translate(sq.base + 64ull * sq.fetched, 64));
            if (entry == nullptr) {
                break;
            }
            Work work{qid, {}, generation_};
            std::memcpy(work.entry, entry, 64);
            work_.push_back(work);
            sq.fetched = (sq.fetched + 1) % sq.size;
            sq.head = sq.fetched;
            ++fetched_by_queue_[qid];
            fetched = true;
        }
    }
    if (fetched) {
        // Work for an idle worker: it counts as running from here, before
        // the thread that stored the doorbell can go on to sleep. The count
        // comes first: the idle check trusts `worker_counted_`.
        if (!worker_counted_.load()) {
            sim::Clock::starting_thread();
            handed_counts_.fetch_add(1);
            worker_counted_.store(true);
        }
        rouse_worker();
    }
}

bool NvmeRegisterFace::unseen_store() {
    if (worker_counted_.load()) {
        return false;  // the worker looks again before it stops counting
    }
    for (uint32_t q = 0; q < looked_queues_; ++q) {
        if (doorbell_value(2u * q) != looked_[q].load()) {
            handed_counts_.fetch_add(1);
            rouse_worker();
            return true;
        }
    }
    return false;
}

void NvmeRegisterFace::wait_served(std::unique_lock<std::mutex>& lock) {
    // A command that waits for a fault (held, stalled) does not wake this
    // wait, hence the short steps. They are real time, and only guard the
    // hand-over between the caller and the worker.
    // The worker holds time while it serves; a registered caller does not
    // hold it as well meanwhile, or a command's latency (a sleep of the
    // worker's) would never end. The worker wakes the caller (counts it as
    // running again) once it has served everything, so that time cannot
    // move between the end of the command and the caller's turn.
    std::optional<sim::Clock::Blocked> blocked;
    auto forget = [&] {
        if (blocked) {
            std::erase(served_waiters_, &*blocked);
            blocked.reset();
        }
    };
    while (!stop_ && !(work_.empty() && !running_)) {
        if (running_ && !controller_->held().empty()) {
            break;
        }
        if (blocked && std::find(served_waiters_.begin(), served_waiters_.end(), &*blocked) ==
                           served_waiters_.end()) {
            // Woken, but more work came meanwhile: blocked again.
            blocked.reset();
        }
        if (!blocked) {
            blocked.emplace();
            served_waiters_.push_back(&*blocked);
        }
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    forget();
}

void NvmeRegisterFace::on_register_call(sim::phys::Address address) {
    if (address < bar_ + kNvmeDoorbellOffset || address >= bar_ + config_.bar_size) {
        return;
    }
    std::unique_lock lock(mutex_);
    fetch_locked();
    if (std::this_thread::get_id() != worker_.get_id()) {
        wait_served(lock);
    }
}

void NvmeRegisterFace::stall_queue(uint16_t qid, bool stalled) {
    std::unique_lock lock(mutex_);
    stalled_queues_[qid] = stalled;
    if (!stalled) {
        fetch_locked();
    }
}

uint64_t NvmeRegisterFace::commands_fetched(uint16_t qid) const {
    std::lock_guard lock(mutex_);
    auto it = fetched_by_queue_.find(qid);
    return it == fetched_by_queue_.end() ? 0 : it->second;
}

void NvmeRegisterFace::scan_doorbells() {
    std::unique_lock lock(mutex_);
    fetch_locked();
    if (std::this_thread::get_id() != worker_.get_id()) {
        wait_served(lock);
    }
}

void NvmeRegisterFace::worker() {
    std::unique_lock lock(mutex_);
    // Registered with the clock while there is work (see the header).
    std::optional<sim::Clock::Thread> counted;
    auto take_counts = [&] {
        for (int n = handed_counts_.exchange(0); n > 0; --n) {
            if (!counted) {
                counted.emplace(sim::Clock::Thread::Adopt{});
            } else {
                sim::Clock::Thread given_back{sim::Clock::Thread::Adopt{}};
            }
        }
    };
    auto idle = std::chrono::microseconds(20);
    while (true) {
        if (config_.watch_doorbells && !stop_ && work_.empty()) {
            // Stores made while serving, or seen by the clock's idle check.
            fetch_locked();
        }
        take_counts();
        if (stop_ || work_.empty()) {
            worker_counted_.store(false);
            counted.reset();
            if (stop_) {
                return;
            }
            if (config_.watch_doorbells) {
                // Sleeps on the submission tails as the fetch above read
                // them and on `rouse_`: a store its writer announces
                // (sim/common/memory_watch.h), work another thread fetched,
                // a count the idle check handed over or the stop wake it at
                // once. A store nobody announces is seen when the back-off
                // ends (20 us, doubling to 1 ms while idle; never while
                // back-offs are held).
                watched_.clear();
                watched_.push_back(
                    memory_watch::Watched{&rouse_, __atomic_load_n(&rouse_, __ATOMIC_ACQUIRE)});
                for (const auto& entry : sqs_) {
                    const uint16_t qid = entry.first;
                    if (qid < looked_queues_ && watched_.size() < memory_watch::kMostWords) {
                        watched_.push_back(
                            memory_watch::Watched{doorbell_word(2u * qid), tails_[qid]});
                    }
                }
                lock.unlock();
                const bool woken = memory_watch::wait(
                    watched_.data(), watched_.size(),
                    config_.hold_backoffs ? std::chrono::nanoseconds(kHeldBackoff) : idle);
                lock.lock();
                idle = woken ? std::chrono::microseconds(20)
                             : std::min<std::chrono::microseconds>(idle * 2,
                                                                   std::chrono::milliseconds(1));
            } else {
                changed_.wait(lock, [&] { return stop_ || !work_.empty(); });
            }
            continue;
        }
        const Work work = work_.front();
        work_.pop_front();
        if (work.generation != generation_) {
            continue;
        }
        // The back-off counts idleness since the last command, however the
        // command was seen: more commands are likely to follow it soon.
        idle = std::chrono::microseconds(20);
        running_ = true;
        lock.unlock();
        const auto [status, dw0] = run(work);
        lock.lock();
        std::optional<uint16_t> vector;
        NvmeInterruptSink sink;
        if (status != kNoPost && work.generation == generation_ && !stop_ && pci_->bus_master()) {
            auto sq = sqs_.find(work.sqid);
            auto cq = sq == sqs_.end() ? cqs_.end() : cqs_.find(sq->second.cqid);
            if (cq != cqs_.end()) {
                auto& c = cq->second;
                auto* entry =
                    static_cast<uint8_t*>(sim::phys::translate(c.base + 16ull * c.tail, 16));
                if (entry != nullptr) {
                    uint32_t cid = 0;
                    std::memcpy(&cid, work.entry, 4);
                    cid >>= 16;
                    put(entry, dw0, 4);
                    put(entry + 4, 0, 4);
                    put(entry + 8, sq->second.head | static_cast<uint32_t>(work.sqid) << 16, 4);
                    const uint32_t dw3 = cid | static_cast<uint32_t>(c.phase) << 16 |
                                         static_cast<uint32_t>(status) << 17;
                    __atomic_store_n(reinterpret_cast<uint32_t*>(entry + 12), dw3, __ATOMIC_RELEASE);
                    // A poller sleeping on the entry (an engine warp) looks now.
                    sim::memory_watch::stored(entry + 12);
                    c.tail = (c.tail + 1) % c.size;
                    if (c.tail == 0) {
                        c.phase ^= 1;
                    }
                    if (c.interrupts && !(c.vector < 32 && (intms_ >> c.vector) & 1)) {
                        vector = c.vector;
                        sink = sink_;
                    }
                }
            }
        }
        // The interrupt is raised before the command counts as served.
        if (vector && sink) {
            lock.unlock();
            sink(*vector);
            lock.lock();
        }
        ++served_;
        running_ = false;
        if (work_.empty()) {
            for (sim::Clock::Blocked* waiter : served_waiters_) {
                waiter->wake();
            }
            served_waiters_.clear();
        }
        changed_.notify_all();
    }
}

std::pair<uint16_t, uint32_t> NvmeRegisterFace::run(const Work& work) {
    uint32_t dw[16];
    std::memcpy(dw, work.entry, sizeof(dw));
    const auto opcode = static_cast<uint8_t>(dw[0]);
    const bool admin = work.sqid == 0;
    const uint64_t prp1 = dw[6] | static_cast<uint64_t>(dw[7]) << 32;
    const uint64_t prp2 = dw[8] | static_cast<uint64_t>(dw[9]) << 32;

    if (admin && (opcode == kNvmeAdminDeleteSq || opcode == kNvmeAdminCreateSq ||
                  opcode == kNvmeAdminDeleteCq || opcode == kNvmeAdminCreateCq)) {
        return run_queue_admin(opcode, dw, work.generation);
    }
    if (admin && opcode == kNvmeAdminSetFeatures &&
        static_cast<uint8_t>(dw[10]) == kNvmeFeatureNumberOfQueues) {
        std::lock_guard lock(mutex_);
        if (sqs_.size() > 1 || cqs_.size() > 1) {
            return {refuse(kNvmeStatusSequenceError), 0};
        }
    }

    NvmeCommand command;
    command.queue = admin ? NvmeQueue::Admin : NvmeQueue::Io;
    command.qid = work.sqid;
    command.opcode = opcode;
    command.nsid = dw[1];
    command.cdw10 = dw[10];
    command.cdw11 = dw[11];
    command.cdw12 = dw[12];
    command.cdw13 = dw[13];
    command.cdw14 = dw[14];
    command.cdw15 = dw[15];

    // How much data moves, and which way.
    size_t length = 0;
    bool to_host = false;
    if (admin) {
        if (opcode == kNvmeAdminIdentify) {
            length = kNvmeIdentifySize;
            to_host = true;
        } else if (opcode == kNvmeAdminGetLogPage) {
            const uint64_t dwords = ((dw[10] >> 16) | (dw[11] & 0xFFFF) << 16) + 1ull;
            length = dwords * 4;
            to_host = true;
        } else if (opcode == kNvmeAdminSetFeatures &&
                   static_cast<uint8_t>(dw[10]) == kNvmeFeatureTimestamp) {
            length = 8;
        } else if (opcode == kNvmeAdminSecuritySend || opcode == kNvmeAdminSecurityReceive) {
            length = dw[11];
            to_host = opcode == kNvmeAdminSecurityReceive;
        }
    } else {
        if (opcode == kNvmeIoRead || opcode == kNvmeIoWrite) {
            const uint32_t block = controller_->block_size(command.nsid);
            length = static_cast<size_t>((dw[12] & 0xFFFF) + 1) * block;
            to_host = opcode == kNvmeIoRead;
        } else if (opcode == kNvmeIoDatasetManagement) {
            length = ((dw[10] & 0xFF) + 1) * 16;
        }
    }
    // Reads and writes use the worker's buffer as it stands: a read that
    // succeeds fills all of it, a write's data is copied in first. Other
    // commands get zeroes, as their answers fill only the fields they set.
    std::vector<uint8_t> zeroed;
    std::span<uint8_t> buffer;
    if (!admin && (opcode == kNvmeIoRead || opcode == kNvmeIoWrite)) {
        if (io_buffer_.size() < length) {
            io_buffer_.resize(length);
        }
        buffer = {io_buffer_.data(), length};
    } else {
        zeroed.resize(length);
        buffer = zeroed;
    }
    std::vector<Segment> segments;
    {
        // Host memory is reached only under the mutex, for a command of the
        // current generation: a reset (the driver's disable) takes the same
        // mutex, and once it has returned the driver may complete the
        // commands it had sent and free their pages. Without bus mastering
        // the data (and the PRP list) cannot be reached, nor can a
        // completion be posted.
        std::lock_guard lock(mutex_);
        if (work.generation != generation_ || stop_ || (length > 0 && !pci_->bus_master())) {
            return {kNoPost, 0};
        }
        if (const uint16_t status = resolve_prps(prp1, prp2, length, segments); status != 0) {
            return {status, 0};
        }
        if (!to_host) {
            size_t at = 0;
            for (const auto& s : segments) {
                std::memcpy(buffer.data() + at, s.host, s.length);
                at += s.length;
            }
        }
    }
    const NvmeCompletion done = controller_->execute(command, buffer);
    if (done.removed) {
        return {kNoPost, 0};
    }
    if (to_host && done.ok()) {
        std::lock_guard lock(mutex_);
        // A command the controller was reset under transfers nothing, nor
        // does one whose function lost bus mastering while it ran.
        if (work.generation != generation_ || stop_ || !pci_->bus_master()) {
            return {kNoPost, 0};
        }
        size_t at = 0;
        for (const auto& s : segments) {
            std::memcpy(s.host, buffer.data() + at, s.length);
            at += s.length;
        }
    }
    return {done.status, done.dw0};
}

std::pair<uint16_t, uint32_t> NvmeRegisterFace::run_queue_admin(uint8_t opcode, const uint32_t* dw,
                                                                 uint64_t generation) {
    const auto& c = controller_->config();
    const uint16_t qid = static_cast<uint16_t>(dw[10]);
    const uint32_t size = (dw[10] >> 16) + 1;
    const bool contiguous = (dw[11] & 1) != 0;
    const uint64_t prp1 = dw[6] | static_cast<uint64_t>(dw[7]) << 32;
    bool fix = false;
    std::pair<uint16_t, uint32_t> answer{0, 0};
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) {
            return {kNoPost, 0};
        }
        auto check_memory = [&](uint32_t entry_size) -> uint16_t {
            if ((prp1 & (kPage - 1)) != 0) {
                return refuse(0x013);
            }
            if (sim::phys::translate(prp1, static_cast<uint64_t>(size) * entry_size) == nullptr) {
                return static_cast<uint16_t>(NvmeStatus::DataTransferError);
            }
            return 0;
        };
        if (opcode == kNvmeAdminCreateCq) {
            const bool interrupts = (dw[11] & 2) != 0;
            const uint16_t vector = static_cast<uint16_t>(dw[11] >> 16);
            if (qid == 0 || qid > c.ncqa + 1u || cqs_.count(qid) != 0) {
                answer.first = refuse(kNvmeStatusInvalidQid);
            } else if (size < 2 || size > config_.mqes + 1u) {
                answer.first = refuse(kNvmeStatusInvalidQsize);
            } else if (!contiguous) {
                answer.first = refuse(static_cast<uint16_t>(NvmeStatus::InvalidField));
            } else if (interrupts && vector >= config_.msix_vectors) {
                answer.first = refuse(kNvmeStatusInvalidVector);
            } else if (const uint16_t bad = check_memory(16); bad != 0) {
                answer.first = bad;
            } else {
                cqs_[qid] = CompletionQueue{prp1, size, 0, 0, 1, vector, interrupts};
                fix = true;
            }
        } else if (opcode == kNvmeAdminCreateSq) {
            const uint16_t cqid = static_cast<uint16_t>(dw[11] >> 16);
            if (qid == 0 || qid > c.nsqa + 1u || sqs_.count(qid) != 0) {
                answer.first = refuse(kNvmeStatusInvalidQid);
            } else if (cqid == 0 || cqs_.count(cqid) == 0) {
                answer.first = refuse(kNvmeStatusInvalidCq);
            } else if (size < 2 || size > config_.mqes + 1u) {
                answer.first = refuse(kNvmeStatusInvalidQsize);
            } else if (!contiguous) {
                answer.first = refuse(static_cast<uint16_t>(NvmeStatus::InvalidField));
            } else if (const uint16_t bad = check_memory(64); bad != 0) {
                answer.first = bad;
            } else {
                sqs_[qid] = SubmissionQueue{prp1, size, 0, 0, cqid};
                fix = true;
            }
        } else if (opcode == kNvmeAdminDeleteSq) {
            if (qid == 0 || sqs_.erase(qid) == 0) {
                answer.first = refuse(kNvmeStatusInvalidQid);
            }
        } else if (opcode == kNvmeAdminDeleteCq) {
            const bool used = std::any_of(sqs_.begin(), sqs_.end(),
                                          [&](const auto& sq) { return sq.second.cqid == qid; });
            if (qid == 0 || cqs_.count(qid) == 0) {
                answer.first = refuse(kNvmeStatusInvalidQid);
            } else if (used) {
                answer.first = refuse(kNvmeStatusInvalidQueueDeletion);
            } else {
                cqs_.erase(qid);
            }
        }
    }
    if (fix) {
        controller_->fix_queue_count();
    }
    return answer;
}

}  // namespace sim::host
