// The tarvex disk I/O driver of the simulated Mac, reached through the user
// client of its service class "com_veridan_software_TarvexService":
//
//   selector 0  struct method, 65 bytes in: a NUL-terminated BSD name in 64
//               bytes ("disk2", "disk0s3"), then 1 for read-write or 0 for
//               read-only. Opens that medium for the connection.
//   selector 1  asynchronous read, 3 scalars: buffer address, length, byte
//   selector 2  offset on the medium; asynchronous write, the same.
//               The completion carries the result and one value, the bytes
//               moved.
//   selector 3  asynchronous synchronize, no scalars: the drive's cache is
//               emptied, so that every write that completed before is on
//               the medium when it completes (the result, no value).
//
// It works on the image files directly, past device locks, as the real
// driver works past a refused device open; its writes and synchronizes
// reach the simulated drive's power cut and cache as a device's do
// (dev/dev.h). One call may be outstanding per
// connection: a second gets kIOReturnBusy. Transfers run on the driver's
// own work thread, which also delivers the completions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "iokit/io_user_client.h"

namespace plat::kext {

inline constexpr const char kTarvexBundleId[] = "com.veridan-software.tarvex.kext";
inline constexpr const char kTarvexServiceClass[] = "com_veridan_software_TarvexService";

enum TarvexSelector : uint32_t {
    kTarvexOpenMedia = 0,
    kTarvexRead = 1,
    kTarvexWrite = 2,
    kTarvexSynchronize = 3,
};
// The input of selector 0.
struct TarvexOpenInput {
    char name[64];  // NUL-terminated BSD name
    uint8_t writable;
};
static_assert(sizeof(TarvexOpenInput) == 65);
static_assert(offsetof(TarvexOpenInput, name) == 0);
static_assert(offsetof(TarvexOpenInput, writable) == 64);
inline constexpr size_t kTarvexOpenInputSize = sizeof(TarvexOpenInput);

std::shared_ptr<iokit::UserClient> OpenTarvexUserClient(uint32_t type, IOReturn* result);

// Holds the driver's work thread so that calls stay outstanding (tests of
// the one-call-per-handle rule); Resume lets them run.
void HoldTarvexTransfers();
void ResumeTarvexTransfers();

}  // namespace plat::kext
