// The restart saver a volume move registers under kSvcRestartSaver: the
// copy engine keeps its journal in the saver's data area so that an
// interrupted move can be completed or undone at the next start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {

class IRestartSaver {
public:
    virtual bool IsRunning() = 0;
    virtual uint32_t Start() = 0;
    virtual uint32_t Stop() = 0;
    // Bytes the data area can hold.
    virtual uint32_t QueryDataSpace(uint64_t* out) = 0;
    virtual uint32_t AllocData(const uint64_t& size) = 0;
    virtual uint32_t FreeData() = 0;
    virtual uint32_t GetDataSize(uint64_t* out) = 0;
    virtual uint32_t ReadData(const uint64_t& offset, size_t length, void* buffer) = 0;
    virtual uint32_t WriteData(const uint64_t& offset, size_t length, const void* buffer) = 0;
    // The journal's generation byte.
    virtual uint32_t ReadCounter(uint8_t* out) = 0;
    virtual uint32_t WriteCounter(uint8_t value) = 0;

protected:
    ~IRestartSaver() = default;
};

}  // namespace api
