// The block-device factory the engine holds: it has the connection-string
// factory make a device and then adds what the options ask for, a block
// cache (kOptCached) and a copy-on-write protected overlay (kOptProtected),
// and it makes RAM disks (devtype "ram").
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "rwblock_manager.h"

namespace cachemgm {
class ICacheManager;
}
namespace core {
class IArgList;
}

namespace rwcontrol {

using api::Result;

// A device that carries an option: it presents the cached, protected or RAM
// device and owns the pieces of its chain, releasing them together.
class CControlRwBlock final : public api::CRWBlockA, public api::CMemBased<CControlRwBlock> {
public:
    // `base` (owned, or null when it is the caller's) and `swap` (owned or
    // null) go with the presented device.
    CControlRwBlock(api::IMemoryManager* mm, api::ILog* log, api::IDeviceRWBlock* presented,
                    api::IDeviceRWBlock* base, api::IDeviceRWBlock* swap);

    // Closes the presented device, the base and the swap device; answers 0.
    Result Close() override;
    // Destroys the presented device, the base and the swap device, then
    // itself.
    void Destroy() override;

private:
    ~CControlRwBlock() = default;

    api::ILog* m_pLog;
    api::IDeviceRWBlock* m_pBase;
    api::IDeviceRWBlock* m_pSwap;
};

class CRwControl final : public rwmgm::IRWBlockManager, public api::CMemBased<CRwControl> {
public:
    CRwControl(api::IMemoryManager* mm, rwmgm::IRWBlockManager* factory, uint32_t blockSize,
               uint64_t dataBlocks, uint64_t metaDataBlocks);

    Result CreateRWBlock(uint32_t deviceType, uint32_t options, const char* text,
                         api::IInterface* registry, api::IDeviceRWBlock** out) override;
    Result CreateRWBlock(uint32_t options, const char* connectionString, api::IInterface* registry,
                         api::IDeviceRWBlock** out) override;
    // The options over the caller's device, which is never destroyed; the
    // string may be null unless kOptProtected is given.
    Result CreateRWBlock(uint32_t options, const char* connectionString, api::IInterface* registry,
                         api::IDeviceRWBlock* device, api::IDeviceRWBlock** out) override;
    Result Init(const char* connectionString, api::IInterface* registry) override;
    // Every cached device must be gone before.
    void Destroy() override;

private:
    ~CRwControl() = default;
    Result ApplyOptions(api::IInterface* registry, api::IDeviceRWBlock* device, bool owned,
                        uint32_t options, const char* connectionString, api::IDeviceRWBlock** out);
    Result MakeRamDisk(api::IInterface* registry, core::IArgList* list, api::IDeviceRWBlock** out);

    rwmgm::IRWBlockManager* m_pFactory;           // owned
    cachemgm::ICacheManager* m_pCache = nullptr;  // owned, made on first need
    uint32_t m_blockSize;
    uint64_t m_dataBlocks;
    uint64_t m_metaDataBlocks;
};

// Needs the registry's memory manager (else kErrNotInitialised).
Result CreateRWControl(api::IInterface* registry, rwmgm::IRWBlockManager** out, uint32_t blockSize,
                       uint64_t dataBlocks, uint64_t metaDataBlocks);

}  // namespace rwcontrol
