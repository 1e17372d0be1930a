#pragma once
// Where a controller's storage-port path sends its requests while a driver's
// adapter serves the controller (plain types: the kernel side implements it).
// The handler answers each request once through `done`, with the status word
// and the output byte count, at once or later from any thread, having left
// the answer in `buffer` (the request's system buffer of max(input, output)
// bytes).
#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim::host {

class StoragePortHandler {
  public:
    using Done = std::function<void(int32_t status, size_t information)>;
    virtual ~StoragePortHandler() = default;
    virtual void handle_storage_request(uint32_t code, uint8_t* buffer, uint32_t input_length,
                                        uint32_t output_length, Done done) = 0;
};

}  // namespace sim::host
