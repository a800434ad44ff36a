/*
 * Packs and unpacks raw LZ4 blocks, which carry no length, so the caller must supply a large
 * enough destination. Both types share Compress and Decompress; Compress calls the virtual
 * DoCompress, the one step where fast and high compression differ. Failed compression is logged as
 * an error, failed decompression as a warning, and both return kCompressFailed without touching
 * the produced length.
 */
#include "lz4_provider.h"

#include <lz4.h>
#include <lz4hc.h>

#include <climits>

namespace arc {

namespace {

// The block API counts in int: longer sources are refused, larger
// destinations are used up to INT_MAX.
int ClampCapacity(size_t capacity) {
    // Claiming less room than there is does no harm, while a plain cast of a larger size could
    // turn negative.
    return capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
}

}  // namespace

int CCompressLz4::DoCompress(const char* source, char* destination, int sourceLength,
                             int capacity) {
    return LZ4_compress_default(source, destination, sourceLength, capacity);
}

int CCompressLz4HC::DoCompress(const char* source, char* destination, int sourceLength,
                               int capacity) {
    // Clamped while still unsigned, so 1000 becomes the library's maximum and 0xFFFFFFFF cannot
    // become a negative level.
    int level = m_level > LZ4HC_CLEVEL_MAX ? LZ4HC_CLEVEL_MAX : static_cast<int>(m_level);
    return LZ4_compress_HC(source, destination, sourceLength, capacity, level);
}

uint32_t CCompressLz4::Compress(const void* source, size_t sourceLength, void* destination,
                                size_t capacity, size_t* produced) {
    if (!CheckBuffers(source, destination, __LINE__)) {
        return api::kErrInvalid;
    }
    // Stays 0 for a source above LZ4's limit, which then takes the same failure path as output
    // that does not fit.
    int n = 0;
    if (sourceLength <= LZ4_MAX_INPUT_SIZE) {
        n = DoCompress(static_cast<const char*>(source), static_cast<char*>(destination),
                       static_cast<int>(sourceLength), ClampCapacity(capacity));
    }
    if (n <= 0) {
        m_log->Error(-1, __FILE__, __LINE__);
        return api::kCompressFailed;
    }
    if (produced != nullptr) {
        *produced = static_cast<size_t>(n);
    }
    return api::kOk;
}

uint32_t CCompressLz4::Decompress(const void* source, size_t sourceLength, void* destination,
                                  size_t capacity, size_t* produced) {
    if (!CheckBuffers(source, destination, __LINE__)) {
        return api::kErrInvalid;
    }
    // Stays -1 when the source length does not fit an int, so the cast below is never reached with
    // such a value.
    int n = -1;
    if (sourceLength <= INT_MAX) {
        n = LZ4_decompress_safe(static_cast<const char*>(source), static_cast<char*>(destination),
                                static_cast<int>(sourceLength), ClampCapacity(capacity));
    }
    // An empty result counts as a failure too.
    if (n <= 0) {
        m_log->Trace(api::kLogWarning, 0, "LZ4_decompress_safe error");
        return api::kCompressFailed;
    }
    if (produced != nullptr) {
        *produced = static_cast<size_t>(n);
    }
    return api::kOk;
}

}  // namespace arc
