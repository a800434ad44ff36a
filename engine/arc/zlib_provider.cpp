#include "zlib_provider.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace arc {

namespace {

constexpr uLong kMaxLength = std::numeric_limits<uLong>::max();
constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();

voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
    if (size != 0 && items > std::numeric_limits<size_t>::max() / size) {
        return Z_NULL;
    }
    return static_cast<api::IBaseMemoryManager*>(opaque)->Malloc(size_t{items} * size, uint32_t{0});
}

void ZFree(voidpf opaque, voidpf address) {
    static_cast<api::IBaseMemoryManager*>(opaque)->Free(address);
}

// uncompress()'s reading of the end: a stream that ended is Z_OK; a
// dictionary it asks for, or a source that ran out while the target had
// room, is damaged data. An empty target was lent one byte, and any stop
// short of the end there is damaged data too.
int UncompressCode(const ZlibInflated& r, bool lent) {
    if (!r.started) {
        return r.rc;
    }
    if (r.rc == Z_STREAM_END) {
        return Z_OK;
    }
    if (r.rc == Z_NEED_DICT || (r.rc == Z_BUF_ERROR && (r.targetLeft || lent))) {
        return Z_DATA_ERROR;
    }
    return r.rc;
}

}  // namespace

ZlibInflated ZlibInflate(api::IBaseMemoryManager* mm, void* target, size_t capacity,
                         const void* source, size_t sourceLength) {
    ZlibInflated r;
    z_stream zs{};
    if (mm != nullptr) {
        zs.zalloc = ZAlloc;
        zs.zfree = ZFree;
        zs.opaque = mm;
    }
    r.rc = inflateInit(&zs);
    if (r.rc != Z_OK) {
        return r;
    }
    r.started = true;
    // inflate refuses a null output even when it has no room to write; the
    // byte stands in for an empty target.
    uint8_t spare = 0;
    zs.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(source));
    zs.next_out = capacity != 0 ? static_cast<Bytef*>(target) : &spare;
    size_t inLeft = sourceLength;
    size_t outLeft = capacity;
    do {
        if (zs.avail_in == 0 && inLeft != 0) {
            zs.avail_in = static_cast<uInt>(std::min(inLeft, kMaxChunk));
            inLeft -= zs.avail_in;
        }
        if (zs.avail_out == 0 && outLeft != 0) {
            zs.avail_out = static_cast<uInt>(std::min(outLeft, kMaxChunk));
            outLeft -= zs.avail_out;
        }
        r.rc = inflate(&zs, Z_NO_FLUSH);
    } while (r.rc == Z_OK);
    r.produced = static_cast<size_t>(zs.total_out);
    r.sourceLeft = zs.avail_in != 0 || inLeft != 0;
    r.targetLeft = zs.avail_out != 0 || outLeft != 0;
    inflateEnd(&zs);
    return r;
}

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
    const size_t room = capacity > kMaxLength ? kMaxLength : capacity;
    // As uncompress() does, an empty target gets one byte of room that is
    // not the caller's.
    uint8_t spare = 0;
    const bool lent = room == 0;
    const ZlibInflated r = lent ? ZlibInflate(nullptr, &spare, 1, source, sourceLength)
                                : ZlibInflate(nullptr, destination, room, source, sourceLength);
    const int rc = UncompressCode(r, lent);
    if (rc != Z_OK) {
        m_log->Error(rc, __FILE__, __LINE__);
        return api::kCompressFailed;
    }
    if (produced != nullptr) {
        *produced = lent ? 0 : r.produced;
    }
    return api::kOk;
}

}  // namespace arc
