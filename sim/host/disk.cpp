/*
 * Presents one simulated disk to the simulated Windows storage stack, backed by a sparse file, an
 * NVMe namespace or a SCSI unit. Each constructor settles size and sector size, then lets
 * finish_config() derive the names, so config_ is complete before the first request and only read
 * afterwards. Reads and writes are checked and clipped by transfer_length(), then go to whichever
 * backend is set. io_control() picks a handler by control code and completes the request in one
 * place with the resulting status and byte count. mutex_ guards just attributes_ and cache_, the
 * two settings that requests can change, and is not held during transfers.
 */
#include "sim/host/disk.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "ntddstor.h"
#include "sim/host/storage_device.h"
#include "sim/host/virtport_adapter.h"
#include "winioctl.h"

namespace sim::host {
namespace {

// Strips trailing spaces only; leading and inner ones stay. A text of nothing but spaces becomes
// empty.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Makes a device-id word: padding goes first so that it does not turn into underscores, then inner
// spaces become '_' and letters upper case. "Acme Disk  " gives "ACME_DISK".
std::string id_word(std::string text) {
    text = trimmed(std::move(text));
    for (auto& c : text) {
        // std::toupper is undefined for negative values, so a char above 0x7F must pass through
        // unsigned char first.
        c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Appends a zero-terminated text and answers its offset.
uint32_t append_text(std::vector<uint8_t>& answer, const std::string& text) {
    // The offset counts from the start of the answer, so it can go straight into a descriptor
    // field as long as the fixed part was reserved before the first text.
    const auto at = static_cast<uint32_t>(answer.size());
    answer.insert(answer.end(), text.begin(), text.end());
    answer.push_back(0);
    return at;
}

// Copies as much of `answer` as the output holds; a caller that cannot hold
// the fixed header gets nothing.
NTSTATUS answer_into(sim::win32::IoRequest& request, const std::vector<uint8_t>& answer,
                     size_t header, size_t* information) {
    // Only an output shorter than the header fails. A longer one that is still too short gets a
    // cut answer with success, so a caller can pass 8 bytes, read the full size from the header
    // and ask again with a larger buffer.
    if (request.output_length() < header) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const size_t n = std::min<size_t>(answer.size(), request.output_length());
    std::memcpy(request.buffer(), answer.data(), n);
    *information = n;
    return STATUS_SUCCESS;
}

// Reads up to 8 bytes, most significant first: 00 00 02 00 gives 512. The caller must make sure
// that the bytes exist.
uint64_t big_endian(const uint8_t* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

// The inverse of big_endian(): fills from the last byte backwards, so 512 in 4 bytes becomes 00 00
// 02 00. Higher bits that do not fit in the field are dropped, and `bytes` must not exceed 8.
void put_big_endian(uint8_t* p, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        p[bytes - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Cuts a field out of a reply and tolerates short data: a start past the end gives an empty text,
// and a length past the end is clipped. Padding spaces are kept.
std::string text_of(const std::vector<uint8_t>& data, size_t at, size_t length) {
    if (at >= data.size()) {
        return {};
    }
    return std::string(
        data.begin() + static_cast<std::ptrdiff_t>(at),
        data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + length)));
}

// SCSI operation codes a port unit's disk sends.
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kServiceActionIn16 = 0x9E;
constexpr uint8_t kReadCapacity16 = 0x10;

// Builds a 6-byte INQUIRY. Bit 0 of byte 1 asks for the vital product data page in byte 2; bytes 3
// and 4 hold the reply length, high byte first.
std::vector<uint8_t> inquiry_cdb(bool vpd, uint8_t page, uint16_t length) {
    return {kInquiry,
            static_cast<uint8_t>(vpd ? 1 : 0),
            page,
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0};
}

}  // namespace

// These factories pair the code set with the identifier type, and each describes the device itself
// rather than a port or target. Binary names are taken as raw bytes.
DiskIdentifier DiskIdentifier::naa(std::vector<uint8_t> bytes) {
    return {StorageIdCodeSetBinary, StorageIdTypeFCPHName, StorageIdAssocDevice, std::move(bytes)};
}
DiskIdentifier DiskIdentifier::eui64(std::vector<uint8_t> bytes) {
    return {StorageIdCodeSetBinary, StorageIdTypeEUI64, StorageIdAssocDevice, std::move(bytes)};
}
// The text's bytes are stored without a terminating zero, because the descriptor carries the
// length on its own.
DiskIdentifier DiskIdentifier::t10(const std::string& text) {
    return {StorageIdCodeSetAscii, StorageIdTypeVendorId, StorageIdAssocDevice,
            std::vector<uint8_t>(text.begin(), text.end())};
}
DiskIdentifier DiskIdentifier::scsi_name(const std::string& text) {
    return {StorageIdCodeSetUtf8, StorageIdTypeScsiNameString, StorageIdAssocDevice,
            std::vector<uint8_t>(text.begin(), text.end())};
}

// attributes_ is initialised from config_, not from the parameter, which has been moved from by
// then. This relies on config_ being declared before attributes_ in the class.
Disk::Disk(DiskConfig config) : config_(std::move(config)), attributes_(config_.attributes) {
    if (config_.backing_file.empty()) {
        config_.backing_file = fmt::format("C:\\sim\\disk\\disk{}.img", config_.device_number);
    }
    // Rounds the size down to whole sectors, so 1000 bytes with 512-byte sectors become 512.
    // Clipped transfers at the end of the disk thus stay sector aligned. The sector size must not
    // be zero.
    config_.size_bytes = config_.size_bytes / config_.sector_size * config_.sector_size;
    store_ = std::make_shared<BackingStore>(config_.backing_file, config_.size_bytes);
    finish_config();
}

Disk::Disk(DiskConfig config, std::shared_ptr<NvmeController> controller, uint32_t nsid)
    : config_(std::move(config)),
      controller_(std::move(controller)),
      nsid_(nsid),
      attributes_(config_.attributes) {
    // The namespace decides the geometry, so the size and sector size in the caller's config are
    // overwritten. No backing store is opened, hence the cleared path.
    config_.size_bytes = controller_->namespace_size(nsid);
    config_.sector_size = controller_->block_size(nsid);
    config_.backing_file.clear();
    finish_config();
}

Disk::Disk(DiskConfig config, std::shared_ptr<ScsiUnit> unit)
    : config_(std::move(config)), unit_(std::move(unit)), attributes_(config_.attributes) {
    config_.backing_file.clear();
    // Must run before finish_config(), which builds the instance id and friendly name from the
    // vendor and product that the unit reports.
    identify_unit();
    finish_config();
}

// Asks in turn for the standard INQUIRY data, the serial number page, the identifier page and the
// capacity. The first and last are required and throw when missing; a unit without the two pages
// just ends up with no serial number or no identifiers.
void Disk::identify_unit() {
    // Sends `cdb` for `data`, trimmed to what the unit transferred; false
    // when the unit refused it.
    auto ask = [&](const std::vector<uint8_t>& cdb, std::vector<uint8_t>& data) {
        const ScsiReply reply =
            unit_->execute(cdb, data.data(), static_cast<uint32_t>(data.size()));
        if (reply.srb_status != kSrbStatusSuccess) {
            return false;
        }
        // Shrinking to the transferred count lets the callers' size checks tell real reply bytes
        // from the zeroes the buffer started with. The minimum keeps a larger reported count from
        // growing the buffer.
        data.resize(std::min<size_t>(reply.transferred, data.size()));
        return true;
    };
    std::vector<uint8_t> standard(96);
    // The revision field ends at byte 36, so a shorter reply cannot hold all three texts.
    if (!ask(inquiry_cdb(false, 0, 96), standard) || standard.size() < 36) {
        throw std::runtime_error("the unit does not answer INQUIRY");
    }
    config_.vendor = text_of(standard, 8, 8);
    config_.product = text_of(standard, 16, 16);
    config_.revision = text_of(standard, 32, 4);

    std::vector<uint8_t> serial(255);
    // The caller's serial is dropped even when the unit has none, so the disk does not report an
    // identity that the unit did not give.
    config_.serial.clear();
    if (ask(inquiry_cdb(true, 0x80, 255), serial) && serial.size() >= 4) {
        // Byte 3 is the page's length and the text starts at byte 4. text_of() clips a length that
        // claims more than was received.
        config_.serial = text_of(serial, 4, serial[3]);
    }
    // Each designator: code set, association and type, its length, its bytes.
    std::vector<uint8_t> ids(255);
    config_.identifiers.clear();
    if (ask(inquiry_cdb(true, 0x83, 255), ids) && ids.size() >= 4) {
        // The page's own length excludes its 4-byte header. Limiting it to the received bytes
        // keeps the walk inside the buffer when the page is longer than the 255 bytes asked for.
        const size_t end = std::min<size_t>(4 + big_endian(ids.data() + 2, 2), ids.size());
        // Each step needs a full 4-byte designator header before it reads the length. A designator
        // at 4 with 8 bytes of data puts the next one at 16. One that runs past the end stops the
        // walk, and those already collected are kept.
        for (size_t at = 4; at + 4 <= end;) {
            const size_t length = ids[at + 3];
            if (at + 4 + length > end) {
                break;
            }
            DiskIdentifier id;
            id.code_set = ids[at] & 0x0F;
            id.type = ids[at + 1] & 0x0F;
            id.association = (ids[at + 1] >> 4) & 0x03;
            id.bytes.assign(ids.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            ids.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
            config_.identifiers.push_back(std::move(id));
            at += 4 + length;
        }
    }

    std::vector<uint8_t> capacity(32);
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = kServiceActionIn16;
    cdb[1] = kReadCapacity16;
    // Bytes 10 to 13 of the command hold the allocation length, here 32.
    put_big_endian(cdb.data() + 10, capacity.size(), 4);
    if (!ask(cdb, capacity) || capacity.size() < 12) {
        throw std::runtime_error("the unit does not answer READ CAPACITY (16)");
    }
    // The unit reports the address of its last block, not the number of blocks. A last block of
    // 2097151 with 512-byte blocks means 2097152 * 512 bytes, which is 1 GiB.
    const uint64_t last = big_endian(capacity.data(), 8);
    const auto block = static_cast<uint32_t>(big_endian(capacity.data() + 8, 4));
    // The limits come before the arithmetic below: a last block of UINT64_MAX would wrap to zero
    // blocks, and the division shows whether the size in bytes would overflow 64 bits. The block
    // size must also be a power of two.
    if (block == 0 || !std::has_single_bit(block) || last == UINT64_MAX ||
        last + 1 > UINT64_MAX / block) {
        throw std::runtime_error("the unit's capacity cannot be a disk's");
    }
    config_.sector_size = block;
    config_.size_bytes = (last + 1) * block;
}

// Expects an offset and length already aligned and clipped by transfer_length(), since both are
// divided by the sector size to fill the command. The commands go out one after another in
// ascending order, and the first failure ends the transfer.
DWORD Disk::unit_transfer(bool write, uint64_t offset, void* buffer, DWORD n, DWORD* moved) {
    *moved = 0;
    const uint32_t sector = config_.sector_size;
    // At least one sector per command; no known limit moves it all at once.
    uint64_t limit = unit_->max_transfer() / sector * sector;
    // A limit of 0 means the unit states none, so one command takes everything. Otherwise the
    // limit is rounded down to whole sectors: with 512-byte sectors, 1000 becomes 512 and 2048
    // bytes take four commands. A limit below one sector would round to 0 and the loop would never
    // advance, so one sector is used instead.
    if (unit_->max_transfer() == 0) {
        limit = n;
    } else if (limit == 0) {
        limit = sector;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    DWORD done = 0;
    while (done < n) {
        const auto chunk = static_cast<DWORD>(std::min<uint64_t>(n - done, limit));
        std::vector<uint8_t> cdb(16, 0);
        cdb[0] = write ? kWrite16 : kRead16;
        // READ (16) and WRITE (16) count in blocks: bytes 2 to 9 hold the first block, bytes 10 to
        // 13 the number of blocks.
        put_big_endian(cdb.data() + 2, (offset + done) / sector, 8);
        put_big_endian(cdb.data() + 10, chunk / sector, 4);
        if (unit_->execute(cdb, bytes + done, chunk).srb_status != kSrbStatusSuccess) {
            return ERROR_IO_DEVICE;
        }
        done += chunk;
    }
    *moved = done;
    return ERROR_SUCCESS;
}

// Fills in only the names left empty, so values given by the caller win. The interface path comes
// last because it is made from the final instance id. Vendor "ACME", product "X" and device number
// 100 give "SCSI\DISK&VEN_ACME&PROD_X\4&0&0&000100".
void Disk::finish_config() {
    if (config_.instance_id.empty()) {
        config_.instance_id =
            fmt::format("SCSI\\DISK&VEN_{}&PROD_{}\\4&0&0&{:06}", id_word(config_.vendor),
                        id_word(config_.product), config_.device_number);
    }
    if (config_.friendly_name.empty()) {
        config_.friendly_name = config_.vendor.empty()
                                    ? config_.product
                                    : id_word(config_.vendor) + " " + config_.product;
    }
    // A new disk reads through its cache and writes through to the media.
    cache_.ReadCacheEnabled = TRUE;
    if (config_.pdo_name.empty()) {
        // The number is offset by 0x30 and written in hexadecimal, so disk 2 becomes
        // "\Device\00000032".
        config_.pdo_name = fmt::format("\\Device\\{:08X}", 0x30 + config_.device_number);
    }
    interface_path_ = sim::host::interface_path(config_.instance_id, GUID_DEVINTERFACE_DISK);
}

std::string Disk::physical_path() const {
    return fmt::format("\\\\.\\PHYSICALDRIVE{}", config_.device_number);
}

std::string Disk::journal_name() const {
    return fmt::format("PHYSICALDRIVE{}", config_.device_number);
}

// Takes the mutex itself, and std::mutex is not recursive, so it must not be called with mutex_
// held. The same goes for cache_information().
uint64_t Disk::attributes() const {
    std::lock_guard lock(mutex_);
    return attributes_;
}

DISK_CACHE_INFORMATION Disk::cache_information() const {
    std::lock_guard lock(mutex_);
    return cache_;
}

// Writes through write(), so the read-only check and the choice of backend apply here as for any
// other write. If the second write fails, the start of the disk has already been zeroed.
NTSTATUS Disk::delete_layout() {
    // MBR and GPT header are one sector each; the GPT's entries take 16 KiB.
    // The backup copy at the end is the entries followed by the header.
    constexpr uint64_t kEntryBytes = 16384;
    const uint64_t sector = config_.sector_size;
    // Rounds the entries up to whole sectors, as write() requires. With 512-byte sectors the head
    // is 1024 + 16384 = 17408 bytes and the tail 512 + 16384 = 16896. On a disk smaller than that,
    // both are cut to the disk's size and overlap, which does no harm to zeroes.
    const uint64_t entries = (kEntryBytes + sector - 1) / sector * sector;
    const uint64_t head = std::min(config_.size_bytes, 2 * sector + entries);
    const uint64_t tail = std::min(config_.size_bytes, sector + entries);
    const std::vector<uint8_t> zeroes(static_cast<size_t>(std::max(head, tail)), 0);
    for (const auto& [offset, length] :
         {std::pair{uint64_t{0}, head}, std::pair{config_.size_bytes - tail, tail}}) {
        DWORD done = 0;
        const DWORD err = write(offset, zeroes.data(), static_cast<DWORD>(length), &done);
        if (err == ERROR_WRITE_PROTECT) {
            return STATUS_MEDIA_WRITE_PROTECTED;
        }
        // write() may report success with a shorter count when it clips, so the count is compared
        // too.
        if (err != ERROR_SUCCESS || done != length) {
            return STATUS_IO_DEVICE_ERROR;
        }
    }
    return STATUS_SUCCESS;
}

DWORD Disk::transfer_length(uint64_t offset, DWORD length, DWORD* moved) const {
    *moved = 0;
    // Alignment is checked before the end of the disk, so an unaligned request fails even when it
    // lies wholly past the end.
    if (offset % config_.sector_size != 0 || length % config_.sector_size != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // On a 1 MiB disk, 1024 bytes at offset 1048064 are cut to 512. At or past the end the count
    // stays 0 with success. Testing the offset first keeps the subtraction from wrapping.
    if (offset < config_.size_bytes) {
        *moved = static_cast<DWORD>(std::min<uint64_t>(length, config_.size_bytes - offset));
    }
    return ERROR_SUCCESS;
}

// Shared by read() and write() for the controller and the backing store; the callables supply only
// the direction. A port unit does not come through here, because its transfers must be split into
// commands.
template <typename OnController, typename OnStore>
DWORD Disk::transfer(uint64_t offset, DWORD length, DWORD* done, OnController on_controller,
                     OnStore on_store) {
    *done = 0;
    DWORD n = 0;
    if (DWORD err = transfer_length(offset, length, &n)) {
        return err;
    }
    // Nothing left to move counts as success, and the backend is not called with a zero length.
    if (n == 0) {
        return ERROR_SUCCESS;
    }
    if (controller_) {
        // The shift replaces a division and so needs a sector size that is a power of two. With
        // 4096 the shift is 12, and offset 8192 becomes block 2.
        const uint32_t shift = static_cast<uint32_t>(std::countr_zero(config_.sector_size));
        if (on_controller(offset >> shift, n >> shift) != NvmeStatus::Success) {
            return ERROR_IO_DEVICE;
        }
    } else if (on_store(n) != 0) {
        return ERROR_IO_DEVICE;
    }
    *done = n;
    return ERROR_SUCCESS;
}

DWORD Disk::read(uint64_t offset, void* buffer, DWORD length, DWORD* done) {
    if (unit_) {
        DWORD n = 0;
        *done = 0;
        if (DWORD err = transfer_length(offset, length, &n)) {
            return err;
        }
        return unit_transfer(false, offset, buffer, n, done);
    }
    // The store callable receives the clipped count, so it must use `n` and not the requested
    // `length`.
    return transfer(
        offset, length, done,
        [&](uint64_t lba, uint32_t blocks) {
            return controller_->read(nsid_, lba, blocks, buffer);
        },
        [&](DWORD n) { return store_->read(offset, buffer, n); });
}

DWORD Disk::write(uint64_t offset, const void* buffer, DWORD length, DWORD* done) {
    *done = 0;
    // The attribute is checked before the range, so a read-only disk answers ERROR_WRITE_PROTECT
    // even for an unaligned or empty write. The lock is released before the data moves, so a later
    // attribute change does not stop a write already under way.
    if ((attributes() & DISK_ATTRIBUTE_READ_ONLY) != 0) {
        return ERROR_WRITE_PROTECT;
    }
    if (unit_) {
        DWORD n = 0;
        if (DWORD err = transfer_length(offset, length, &n)) {
            return err;
        }
        // The unit only reads a write's buffer.
        return unit_transfer(true, offset, const_cast<void*>(buffer), n, done);
    }
    return transfer(
        offset, length, done,
        [&](uint64_t lba, uint32_t blocks) {
            return controller_->write(nsid_, lba, blocks, buffer);
        },
        [&](DWORD n) { return store_->write(offset, buffer, n); });
}

bool Disk::select_caching(bool write_cache, bool read_cache) {
    constexpr uint8_t kModeSelect6 = 0x15;
    constexpr uint8_t kPageFormat = 0x10;
    constexpr uint8_t kCachingPage = 0x08;
    constexpr uint8_t kCachingPageLength = 10;
    // The mode parameter header (no block descriptors), then the page.
    std::vector<uint8_t> list(4 + 2 + kCachingPageLength, 0);
    list[4] = kCachingPage;
    list[5] = kCachingPageLength;
    // The two bits have opposite senses: 0x04 enables the write cache, while 0x01 disables the
    // read cache. Write cache off with read cache on gives 0.
    list[6] = static_cast<uint8_t>((write_cache ? 0x04 : 0) | (read_cache ? 0 : 0x01));
    const std::vector<uint8_t> cdb = {
        kModeSelect6, kPageFormat, 0, 0, static_cast<uint8_t>(list.size()), 0};
    return unit_->execute(cdb, list.data(), static_cast<uint32_t>(list.size())).srb_status ==
           kSrbStatusSuccess;
}

DWORD Disk::flush() {
    if (unit_) {
        // A zero block address and a zero block count ask the unit to flush its whole medium.
        const std::vector<uint8_t> cdb = {kSynchronizeCache10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return unit_->execute(cdb, nullptr, 0).srb_status == kSrbStatusSuccess ? ERROR_SUCCESS
                                                                               : ERROR_IO_DEVICE;
    }
    if (controller_) {
        return controller_->flush(nsid_) == NvmeStatus::Success ? ERROR_SUCCESS : ERROR_IO_DEVICE;
    }
    return store_->flush() == 0 ? ERROR_SUCCESS : ERROR_IO_DEVICE;
}

// Every case that breaks out of the switch reaches the single completion call at the end, so a new
// case must set `status`, and `information` when it returns data, rather than return. A code
// without a case keeps STATUS_INVALID_DEVICE_REQUEST.
void Disk::io_control(const std::shared_ptr<sim::win32::IoRequest>& request) {
    const std::string name = journal_name();
    // Comes first so that a fault set for this disk takes effect before the request can change any
    // state. When it answers true, the request is not completed again here.
    if (fail_storage_request(*request, name)) {
        return;
    }
    size_t information = 0;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    switch (request->code()) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
            status = query_property(*request, &information);
            break;
        case IOCTL_STORAGE_SET_PROPERTY: {
            STORAGE_PROPERTY_SET set{};
            // Copies no more than the caller supplied; the rest stays zero. PropertyId can
            // therefore be read before the length check below turns down inputs shorter than 8
            // bytes.
            std::memcpy(&set, request->buffer(),
                        std::min<size_t>(sizeof(set), request->input_length()));
            const bool protocol = set.PropertyId == StorageAdapterProtocolSpecificProperty ||
                                  set.PropertyId == StorageDeviceProtocolSpecificProperty;
            status = request->input_length() < 8 ? STATUS_INVALID_PARAMETER
                     : protocol && controller_
                         ? nvme_protocol_set(*controller_, *request, &information)
                         : STATUS_NOT_SUPPORTED;
            break;
        }
        case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
            status = manage_data_set(*request);
            break;
        case IOCTL_DISK_GET_LENGTH_INFO: {
            if (request->output_length() < sizeof(GET_LENGTH_INFORMATION)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            GET_LENGTH_INFORMATION info{};
            info.Length.QuadPart = static_cast<LONGLONG>(config_.size_bytes);
            std::memcpy(request->buffer(), &info, sizeof(info));
            information = sizeof(info);
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            if (request->output_length() < sizeof(STORAGE_DEVICE_NUMBER)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            // The zero is the partition number, which stands for the whole disk.
            const STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, config_.device_number, 0};
            std::memcpy(request->buffer(), &number, sizeof(number));
            information = sizeof(number);
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
            SET_DISK_ATTRIBUTES set{};
            if (request->input_length() < sizeof(set)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            std::memcpy(&set, request->buffer(), sizeof(set));
            if (set.Version != sizeof(SET_DISK_ATTRIBUTES)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            std::lock_guard lock(mutex_);
            // Only bits in the mask change. With attributes 1, mask 2 and value 2 the result is 3;
            // a bit set in the value but not in the mask is ignored.
            attributes_ =
                (attributes_ & ~set.AttributesMask) | (set.Attributes & set.AttributesMask);
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_DISK_SET_CACHE_INFORMATION: {
            if (request->input_length() < sizeof(DISK_CACHE_INFORMATION)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            DISK_CACHE_INFORMATION wanted{};
            std::memcpy(&wanted, request->buffer(), sizeof(wanted));
            // A port unit is told as the disk class tells it: MODE SELECT(6)
            // with the caching page (WCE, RCD).
            if (unit_ &&
                !select_caching(wanted.WriteCacheEnabled != 0, wanted.ReadCacheEnabled != 0)) {
                status = STATUS_IO_DEVICE_ERROR;
                break;
            }
            // The settings are stored only after a port unit has accepted them, so a refused
            // change leaves the old answer in place. The lock ends with this case's block, before
            // the request is completed.
            std::lock_guard lock(mutex_);
            cache_ = wanted;
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_DISK_GET_CACHE_INFORMATION: {
            if (request->output_length() < sizeof(DISK_CACHE_INFORMATION)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            const DISK_CACHE_INFORMATION cache = cache_information();
            std::memcpy(request->buffer(), &cache, sizeof(cache));
            information = sizeof(cache);
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
            status = delete_layout();
            break;
        default:
            break;
    }
    complete_storage_request(*request, name, status, information);
}

// Support is decided before the query type is looked at, so an exists query for an unsupported
// property gets STATUS_NOT_SUPPORTED. Protocol properties count as supported only with a
// controller, which is what allows the dereference further down.
NTSTATUS Disk::query_property(sim::win32::IoRequest& request, size_t* information) {
    if (request.input_length() < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
        return STATUS_INVALID_PARAMETER;
    }
    STORAGE_PROPERTY_QUERY query{};
    // The query is copied out first because the answer is written to the same request buffer.
    std::memcpy(&query, request.buffer(), offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    const bool protocol = query.PropertyId == StorageAdapterProtocolSpecificProperty ||
                          query.PropertyId == StorageDeviceProtocolSpecificProperty;
    const bool supported = query.PropertyId == StorageDeviceProperty ||
                           query.PropertyId == StorageDeviceIdProperty ||
                           (protocol && controller_ != nullptr);
    if (!supported) {
        return STATUS_NOT_SUPPORTED;
    }
    if (query.QueryType == PropertyExistsQuery) {
        // An exists query is answered by the status alone; no bytes are returned.
        return STATUS_SUCCESS;
    }
    if (query.QueryType != PropertyStandardQuery) {
        return STATUS_INVALID_PARAMETER;
    }
    if (protocol) {
        return nvme_protocol_query(*controller_, request, information);
    }
    return query.PropertyId == StorageDeviceProperty ? device_descriptor(request, information)
                                                     : device_id_descriptor(request, information);
}

NTSTATUS Disk::device_descriptor(sim::win32::IoRequest& request, size_t* information) {
    // Space for the fixed part is reserved first so that the text offsets come out right; `d` is
    // copied over it at the end, once offsets and size are known. If the fixed part takes 40
    // bytes, vendor "NVMe" lands at 40 and the next text at 45. An offset of 0 means that the text
    // is absent.
    std::vector<uint8_t> answer(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
    STORAGE_DEVICE_DESCRIPTOR d{};
    d.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    d.DeviceType = 0;  // direct-access block device
    d.CommandQueueing = 1;
    d.BusType = config_.bus_type;
    d.VendorIdOffset = config_.vendor.empty() ? 0 : append_text(answer, config_.vendor);
    d.ProductIdOffset = config_.product.empty() ? 0 : append_text(answer, config_.product);
    d.ProductRevisionOffset = config_.revision.empty() ? 0 : append_text(answer, config_.revision);
    d.SerialNumberOffset = config_.serial.empty() ? 0 : append_text(answer, config_.serial);
    d.Size = static_cast<DWORD>(answer.size());
    std::memcpy(answer.data(), &d, sizeof(d));
    return answer_into(request, answer, 8, information);
}

NTSTATUS Disk::device_id_descriptor(sim::win32::IoRequest& request, size_t* information) {
    std::vector<uint8_t> answer(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers), 0);
    for (const auto& id : config_.identifiers) {
        const size_t at = answer.size();
        // Rounds each entry up to a multiple of 4 so that the next one starts aligned. With a
        // 16-byte entry header, 8 bytes of identifier give 27 & ~3 = 24. IdentifierSize keeps the
        // unpadded length, and NextOffset is the distance to the next entry, set on the last one
        // too.
        const size_t next = (offsetof(STORAGE_IDENTIFIER, Identifier) + id.bytes.size() + 3) & ~3u;
        answer.resize(at + next, 0);
        STORAGE_IDENTIFIER head{};
        head.CodeSet = id.code_set;
        head.Type = id.type;
        head.IdentifierSize = static_cast<WORD>(id.bytes.size());
        head.NextOffset = static_cast<WORD>(next);
        head.Association = id.association;
        std::memcpy(answer.data() + at, &head, offsetof(STORAGE_IDENTIFIER, Identifier));
        std::memcpy(answer.data() + at + offsetof(STORAGE_IDENTIFIER, Identifier), id.bytes.data(),
                    id.bytes.size());
    }
    // Version, total size and number of identifiers, written last because the size is known only
    // after the loop. The size covers the full answer even when the caller's buffer cuts it short.
    const DWORD head[3] = {sizeof(STORAGE_DEVICE_ID_DESCRIPTOR), static_cast<DWORD>(answer.size()),
                           static_cast<DWORD>(config_.identifiers.size())};
    std::memcpy(answer.data(), head, sizeof(head));
    return answer_into(request, answer, 8, information);
}

NTSTATUS Disk::manage_data_set(sim::win32::IoRequest& request) {
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES dsm{};
    if (request.input_length() < sizeof(dsm)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&dsm, request.buffer(), sizeof(dsm));
    if (dsm.Action != DeviceDsmAction_Trim) {
        return STATUS_NOT_SUPPORTED;
    }
    if ((attributes() & DISK_ATTRIBUTE_READ_ONLY) != 0) {
        return STATUS_MEDIA_WRITE_PROTECTED;
    }
    std::vector<DEVICE_DATA_SET_RANGE> ranges;
    if ((dsm.Flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) != 0) {
        ranges.push_back({0, config_.size_bytes});
    } else {
        // The sum is made in 64 bits, since two large 32-bit values could wrap to a small end and
        // pass the check against the input length.
        const uint64_t end =
            static_cast<uint64_t>(dsm.DataSetRangesOffset) + dsm.DataSetRangesLength;
        if (end > request.input_length() ||
            dsm.DataSetRangesLength % sizeof(DEVICE_DATA_SET_RANGE)) {
            return STATUS_INVALID_PARAMETER;
        }
        ranges.resize(dsm.DataSetRangesLength / sizeof(DEVICE_DATA_SET_RANGE));
        std::memcpy(ranges.data(), request.buffer() + dsm.DataSetRangesOffset,
                    dsm.DataSetRangesLength);
    }
    // Every range is checked before the first one is discarded, so a bad range late in the list
    // leaves the data untouched. The start is compared with the disk size before the subtraction,
    // which would otherwise wrap.
    for (const auto& r : ranges) {
        const auto start = static_cast<uint64_t>(r.StartingOffset);
        if (r.StartingOffset < 0 || start % config_.sector_size ||
            r.LengthInBytes % config_.sector_size || start > config_.size_bytes ||
            r.LengthInBytes > config_.size_bytes - start) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (controller_) {
        if ((dsm.Flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) != 0) {
            return controller_->deallocate_all(nsid_) == NvmeStatus::Success
                       ? STATUS_SUCCESS
                       : STATUS_IO_DEVICE_ERROR;
        }
        const uint32_t shift = static_cast<uint32_t>(std::countr_zero(config_.sector_size));
        std::vector<NvmeRange> blocks;
        for (const auto& r : ranges) {
            uint64_t lba = static_cast<uint64_t>(r.StartingOffset) >> shift;
            uint64_t count = r.LengthInBytes >> shift;
            // A block count in NvmeRange is given as 32 bits, so longer ranges are split:
            // 0x100000000 blocks become one range of 0xFFFFFFFF and one of 1. A range of zero
            // length adds nothing.
            while (count > 0) {
                const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFFu));
                blocks.push_back({lba, n});
                lba += n;
                count -= n;
            }
        }
        return controller_->deallocate(nsid_, blocks) == NvmeStatus::Success
                   ? STATUS_SUCCESS
                   : STATUS_IO_DEVICE_ERROR;
    }
    for (const auto& r : ranges) {
        // Ranges are discarded one by one, so a failure leaves the earlier ones already discarded.
        if (store_->discard(static_cast<uint64_t>(r.StartingOffset), r.LengthInBytes) != 0) {
            return STATUS_IO_DEVICE_ERROR;
        }
    }
    return STATUS_SUCCESS;
}

// Leaves size and sector size at their defaults, since the Disk constructor for namespaces takes
// both from the controller. The instance id and friendly name are set here, so finish_config()
// keeps them.
DiskConfig nvme_namespace_disk_config(const NvmeController& controller, uint32_t nsid,
                                      uint32_t device_number) {
    const auto& c = controller.config();
    DiskConfig config;
    config.device_number = device_number;
    config.vendor = "NVMe";
    config.product = nvme_padded(c.model, 40);
    config.revision = nvme_padded(c.firmware, 8);
    config.serial = nvme_padded(c.serial, 20);
    config.bus_type = BusTypeNvme;
    // The namespace id is written in hexadecimal and the device number in six decimal digits:
    // namespace 10 on disk 3 ends in "\5&a&0&000003".
    config.instance_id = fmt::format("SCSI\\DISK&VEN_NVME&PROD_{}\\5&{:x}&0&{:06}",
                                     id_word(c.model).substr(0, 40), nsid, device_number);
    config.friendly_name = "NVMe " + trimmed(c.model);
    config.identifiers.push_back(
        DiskIdentifier::t10("NVMe    " + nvme_padded(c.model, 40) + nvme_padded(c.serial, 20)));
    for (const auto& ns : c.namespaces) {
        // An EUI-64 of all zeroes means that the namespace has none, so no identifier is added for
        // it.
        if (ns.nsid == nsid &&
            std::any_of(ns.eui64.begin(), ns.eui64.end(), [](uint8_t b) { return b != 0; })) {
            config.identifiers.push_back(
                DiskIdentifier::eui64(std::vector<uint8_t>(ns.eui64.begin(), ns.eui64.end())));
        }
    }
    return config;
}

}  // namespace sim::host
