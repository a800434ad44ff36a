// Compression providers handed out by the compression factory (registry id
// 0xFB09); the file-system drivers' decompressors implement ICompress too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {

// Provider types; callers store them in their files.
enum CompressType : uint32_t {
    kCompressNone = 0,
    kCompressZlib = 1,
    kCompressLz4 = 2,
    kCompressRlep = 3,
    kCompressLz4HC = 4,
};

// What the codecs of the base library return when the data does not fit or
// cannot be decoded.
inline constexpr uint32_t kCompressFailed = 0xFFFFFFFF;

class ICompress {
public:
    virtual int32_t SetCompressLevel(uint32_t level) = 0;
    // `produced` may be null.
    virtual uint32_t Compress(const void* source, size_t sourceLength, void* destination,
                              size_t capacity, size_t* produced) = 0;
    virtual uint32_t Decompress(const void* source, size_t sourceLength, void* destination,
                                size_t capacity, size_t* produced) = 0;
    virtual void Destroy() = 0;

protected:
    ~ICompress() = default;
};

class ICompressFactory {
public:
    virtual void Destroy() = 0;
    virtual uint32_t CreateProvider(uint32_t type, ICompress** out) = 0;

protected:
    ~ICompressFactory() = default;
};

}  // namespace api
