// The driver side of an IOKit user client: what IOServiceOpen connects to
// and the IOConnectCall* functions reach. A driver answers the methods it
// has; the rest are unsupported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "iokit/io_return.h"

namespace plat::iokit {

// Delivers the completion of an asynchronous method to its caller's
// notification port: the result and the values that go with it.
using AsyncCompletion = std::function<void(IOReturn result, const uint64_t* args, uint32_t count)>;

class UserClient {
public:
    virtual ~UserClient() = default;

    virtual IOReturn CallStructMethod(uint32_t /*selector*/, const void* /*input*/,
                                      size_t /*input_size*/, void* /*output*/,
                                      size_t* /*output_size*/) {
        return kIOReturnUnsupported;
    }
    virtual IOReturn CallScalarMethod(uint32_t /*selector*/, const uint64_t* /*input*/,
                                      uint32_t /*input_count*/, uint64_t* /*output*/,
                                      uint32_t* /*output_count*/) {
        return kIOReturnUnsupported;
    }
    // On success the driver calls `completion` once, later, from a thread of
    // its own; on failure it never does.
    virtual IOReturn CallAsyncScalarMethod(uint32_t /*selector*/, const uint64_t* /*input*/,
                                           uint32_t /*input_count*/, uint64_t* /*output*/,
                                           uint32_t* /*output_count*/,
                                           AsyncCompletion /*completion*/) {
        return kIOReturnUnsupported;
    }
    // The connection closed (IOServiceClose); running work may still complete.
    virtual void Close() {}
};

}  // namespace plat::iokit
