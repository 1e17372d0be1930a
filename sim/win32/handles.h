#pragma once
// The handle table of the simulated host: every HANDLE the substitutes give
// out names one object here until CloseHandle drops it.
#include <cstddef>
#include <memory>

#include "win32/base.h"

namespace sim::win32 {

class KernelObject {
  public:
    virtual ~KernelObject() = default;
};

HANDLE insert_handle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookup_handle(HANDLE handle);
template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookup_handle(handle));
}
// Drops the handle; false when it names nothing.
bool remove_handle(HANDLE handle);
// How many handles are open (tests check that none leaked).
size_t open_handle_count();

}  // namespace sim::win32
