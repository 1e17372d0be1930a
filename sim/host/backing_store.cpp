#include "sim/host/backing_store.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/common/root.h"

namespace sim::host {

BackingStore::BackingStore(const std::string& windows_path, uint64_t size) : size_(size) {
    auto host = sim::host_path(windows_path);
    if (!host) {
        throw std::runtime_error("backing file outside the root folder: " + windows_path);
    }
    host_path_ = *host;
    std::error_code ec;
    std::filesystem::create_directories(host_path_.parent_path(), ec);
    fd_ = ::open(host_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::runtime_error("cannot open backing file " + host_path_.string() + ": " +
                                 std::strerror(errno));
    }
    const off_t current = ::lseek(fd_, 0, SEEK_END);
    if (current < 0 || (static_cast<uint64_t>(current) < size &&
                        ::ftruncate(fd_, static_cast<off_t>(size)) != 0)) {
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error("cannot size backing file " + host_path_.string() + ": " +
                                 std::strerror(err));
    }
}

BackingStore::~BackingStore() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool BackingStore::in_range(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
}

int BackingStore::read(uint64_t offset, void* buffer, size_t length) const {
    if (!in_range(offset, length)) {
        return EINVAL;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, length - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            // Past the end of a file that was shorter than the store: zeroes.
            std::memset(static_cast<char*>(buffer) + done, 0, length - done);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int BackingStore::write(uint64_t offset, const void* buffer, size_t length) {
    if (!in_range(offset, length)) {
        return EINVAL;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + done, length - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int BackingStore::discard(uint64_t offset, uint64_t length) {
    if (!in_range(offset, length)) {
        return EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return 0;
    }
    // File systems without hole punching: write the zeroes.
    std::vector<char> zeroes(1 << 20, 0);
    while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, zeroes.size()));
        if (int err = write(offset, zeroes.data(), n)) {
            return err;
        }
        offset += n;
        length -= n;
    }
    return 0;
}

int BackingStore::flush() {
    return ::fdatasync(fd_) == 0 ? 0 : errno;
}

}  // namespace sim::host
