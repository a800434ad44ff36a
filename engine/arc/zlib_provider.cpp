#include "zlib_provider.h"

#include <zlib.h>

#include <limits>

namespace arc {

namespace {

constexpr uLong kMaxLength = std::numeric_limits<uLong>::max();

}  // namespace

int CCompressZlib::zlibLevel() const {
    return m_levelSet ? static_cast<int>(m_level) : Z_DEFAULT_COMPRESSION;
}

uint32_t CCompressZlib::Compress(const void* source, size_t sourceLength, void* destination,
                                 size_t capacity, size_t* produced) {
    if (!CheckBuffers(source, destination, __LINE__)) {
        return api::kErrInvalid;
    }
    if (sourceLength > kMaxLength) {
        m_log->Error(Z_BUF_ERROR, __FILE__, __LINE__);
        return api::kCompressFailed;
    }
    uLongf out = capacity > kMaxLength ? kMaxLength : static_cast<uLongf>(capacity);
    int rc = compress2(static_cast<Bytef*>(destination), &out, static_cast<const Bytef*>(source),
                       static_cast<uLong>(sourceLength), zlibLevel());
    if (rc != Z_OK) {
        m_log->Error(rc, __FILE__, __LINE__);
        return api::kCompressFailed;
    }
    if (produced != nullptr) {
        *produced = out;
    }
    return api::kOk;
}

uint32_t CCompressZlib::Decompress(const void* source, size_t sourceLength, void* destination,
                                   size_t capacity, size_t* produced) {
    if (!CheckBuffers(source, destination, __LINE__)) {
        return api::kErrInvalid;
    }
    if (sourceLength > kMaxLength) {
        m_log->Error(Z_BUF_ERROR, __FILE__, __LINE__);
        return api::kCompressFailed;
    }
    uLongf out = capacity > kMaxLength ? kMaxLength : static_cast<uLongf>(capacity);
    int rc = uncompress(static_cast<Bytef*>(destination), &out, static_cast<const Bytef*>(source),
                        static_cast<uLong>(sourceLength));
    if (rc != Z_OK) {
        m_log->Error(rc, __FILE__, __LINE__);
        return api::kCompressFailed;
    }
    if (produced != nullptr) {
        *produced = out;
    }
    return api::kOk;
}

}  // namespace arc
