#pragma once
// The holder of one open operating-system handle, shared by everything that
// uses it. The kernel interface is opened once and lives behind a
// shared_ptr<ZelkoHandle>; it closes when the last owner lets go.
#include <memory>

#include <windows.h>

class ZelkoHandle {
  public:
    virtual HANDLE get() = 0;
    virtual ~ZelkoHandle() = default;
};

class ZelkoWinHandle : public ZelkoHandle {
  public:
    // `handle` was opened successfully; the destructor closes it untested.
    explicit ZelkoWinHandle(HANDLE handle) : handle_(handle) {}
    ZelkoWinHandle(const ZelkoWinHandle&) = delete;
    ZelkoWinHandle& operator=(const ZelkoWinHandle&) = delete;
    ~ZelkoWinHandle() override;

    HANDLE get() override { return handle_; }

  private:
    HANDLE handle_;
};

// Takes a newly created holder and answers its shared owner.
std::shared_ptr<ZelkoHandle> make_shared_handle(ZelkoWinHandle* handle);

// Closes the handle in `slot` unless it is null or INVALID_HANDLE_VALUE, and
// leaves INVALID_HANDLE_VALUE there.
void close_handle(HANDLE* slot);
