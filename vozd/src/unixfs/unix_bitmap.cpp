// The allocation bitmap base of the Unix-like drivers.
#include "vozd/src/unixfs/unix_bitmap.h"

#include <algorithm>

#include "core/api/result.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "voz/vozd/src/unixfs/unixbitmap";

constexpr bitmap_operations kOperations = {&CUnixBitmap::WrapRead, &CUnixBitmap::WrapWrite};

}  // namespace

api::IBaseLog* CUnixBitmap::GetLog() const {
    const CUnixSuperBlock* super = GetSuper();
    return super != nullptr ? super->GetLog() : nullptr;
}

Result CUnixBitmap::LogError(Result code, int line) const {
    api::IBaseLog* log = GetLog();
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

Result CUnixBitmap::Read(void* buffer, uint64_t offset, uint64_t count) {
    if (buffer == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return IterateReadWrite(nullptr, buffer, offset, count, false);
}

Result CUnixBitmap::Write(const void* buffer, uint64_t offset, uint64_t count) {
    if (buffer == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return IterateReadWrite(buffer, nullptr, offset, count, true);
}

Result CUnixBitmap::IterateReadWrite(const void* src, void* dst, uint64_t offset, uint64_t count,
                                     bool write) {
    if (write ? src == nullptr : dst == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t windowBytes = GetBitsPerWnd() / 8;
    if (windowBytes == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint8_t* from = static_cast<const uint8_t*>(src);
    uint8_t* to = static_cast<uint8_t*>(dst);
    while (count > 0) {
        const uint64_t at = offset % windowBytes;
        const uint64_t n = std::min(count, windowBytes - at);
        const uint64_t window = offset / windowBytes;
        const Result rc = write ? WriteBlockInternal(from, uint32_t(at), uint32_t(n), window)
                                : ReadBlockInternal(to, uint32_t(at), uint32_t(n), window);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (write) {
            from += n;
        } else {
            to += n;
        }
        offset += n;
        count -= n;
    }
    return api::kOk;
}

int32_t CUnixBitmap::WrapRead(void* context, uint64_t& offset, size_t count, void* dst) {
    if (context == nullptr) {
        return api::kErrInvalid;
    }
    return static_cast<CUnixBitmap*>(context)->Read(dst, offset, count);
}

int32_t CUnixBitmap::WrapWrite(void* context, uint64_t& offset, size_t count, const void* src) {
    if (context == nullptr) {
        return api::kErrInvalid;
    }
    return static_cast<CUnixBitmap*>(context)->Write(src, offset, count);
}

const bitmap_operations* CUnixBitmap::Operations() {
    return &kOperations;
}

Result CUnixBitmap::GetAllocRange(uint64_t first, uint64_t count, uint64_t* start,
                                  uint64_t* length) const {
    if (start == nullptr || length == nullptr || count > UINT64_MAX - first) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t end = first + count;
    // Where the run of used (or free) units from pos ends. Probes double
    // while they succeed, so long uniform runs take few queries.
    const auto scan = [this, end](uint64_t pos, bool used) {
        uint64_t probe = 1;
        while (pos < end) {
            if (probe > end - pos) {
                probe = end - pos;  // the rest of the range in one probe
            }
            if (used ? IsUsedInternal(pos, probe) : IsFreeInternal(pos, probe)) {
                pos += probe;
                if (probe <= UINT64_MAX / 2) {
                    probe *= 2;
                }
            } else if (probe > 1) {
                probe = 1;
            } else {
                break;
            }
        }
        return pos;
    };
    uint64_t runStart = first;
    uint64_t runEnd = scan(first, true);
    if (runEnd == first) {
        runStart = scan(first, false);
        runEnd = runStart < end ? scan(runStart, true) : end;
    }
    *start = runStart;
    *length = runEnd - runStart;
    return api::kOk;
}

}  // namespace VOZD
