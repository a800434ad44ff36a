// The base of the compression providers and the copying provider.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arc/api/compress.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace arc {

class CCompress : public api::ICompress, public api::CMemBased<CCompress> {
public:
    CCompress(api::ILog* log, api::IMemoryManager* mm)
        : api::CMemBased<CCompress>(mm), m_log(log) {}

    // Any value is stored; what it means is the codec's business.
    int32_t SetCompressLevel(uint32_t level) override;
    void Destroy() override { delete this; }

    uint32_t level() const { return m_level; }
    bool levelSet() const { return m_levelSet; }

protected:
    virtual ~CCompress() = default;

    // Null source or destination: reported and refused.
    bool CheckBuffers(const void* source, const void* destination, int line);

    api::ILog* m_log;  // not owned
    uint32_t m_level = 0;
    // A level never set lets a codec choose its own default.
    bool m_levelSet = false;
};

// Type 0: copies. A destination smaller than the source is refused with
// kErrBufferTooSmall and the needed size, rather than cutting the data.
class CCompressNone final : public CCompress {
public:
    using CCompress::CCompress;

    uint32_t Compress(const void* source, size_t sourceLength, void* destination, size_t capacity,
                      size_t* produced) override;
    uint32_t Decompress(const void* source, size_t sourceLength, void* destination, size_t capacity,
                        size_t* produced) override;

private:
    uint32_t Copy(const void* source, size_t sourceLength, void* destination, size_t capacity,
                  size_t* produced, int line);
};

}  // namespace arc
