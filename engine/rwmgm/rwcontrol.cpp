/*
 * Wraps another block-device factory and lays optional layers over the devices it makes: a
 * protected overlay with an optional swap file, then a cache. RAM disks are built here without
 * asking the inner factory for the disk itself. The CreateRWBlock forms differ in where the base
 * device comes from and who owns it, and they meet in ApplyOptions. Each layer is wrapped in a
 * CControlRwBlock that records what lies beneath it and must go with it, so destroying the
 * outermost device takes the stack down from the top.
 */
#include "rwcontrol.h"

#include <string_view>

#include "cachemgm/cache_manager.h"
#include "core/connection_string.h"
#include "itedev/itedev.h"
#include "key_values.h"
#include "log_error.h"

namespace rwcontrol {
namespace {

constexpr char kSource[] = "rwcontrol";

void DestroyIf(api::IDeviceRWBlock* device) {
    if (device != nullptr) {
        device->Destroy();
    }
}

}  // namespace

// `presented` is the device that calls are forwarded to. `base` and `swap` are kept only to be
// closed and destroyed with it, and are null when there is none or, for the base, when it stays
// the caller's.
CControlRwBlock::CControlRwBlock(api::IMemoryManager* mm, api::ILog* log,
                                 api::IDeviceRWBlock* presented, api::IDeviceRWBlock* base,
                                 api::IDeviceRWBlock* swap)
    : api::CRWBlockA(presented),
      api::CMemBased<CControlRwBlock>(mm),
      m_pLog(log),
      m_pBase(base),
      m_pSwap(swap) {}

// The upper device is closed before those beneath it. Their results are dropped, so one failure
// does not stop the rest and the answer is kOk.
Result CControlRwBlock::Close() {
    if (m_pInner != nullptr) {
        m_pInner->Close();
    }
    if (m_pBase != nullptr) {
        m_pBase->Close();
    }
    if (m_pSwap != nullptr) {
        m_pSwap->Close();
    }
    return api::kOk;
}

void CControlRwBlock::Destroy() {
    api::CRWBlockA::Destroy();  // the presented device, and the field is cleared
    // The presented device works on top of these two, so they go after it.
    DestroyIf(m_pBase);
    DestroyIf(m_pSwap);
    delete this;
}

CRwControl::CRwControl(api::IMemoryManager* mm, rwmgm::IRWBlockManager* factory, uint32_t blockSize,
                       uint64_t dataBlocks, uint64_t metaDataBlocks)
    : api::CMemBased<CRwControl>(mm),
      m_pFactory(factory),
      m_blockSize(blockSize),
      m_dataBlocks(dataBlocks),
      m_metaDataBlocks(metaDataBlocks) {}

Result CRwControl::Init(const char* connectionString, api::IInterface* registry) {
    return m_pFactory->Init(connectionString, registry);
}

// The factory is owned from construction on; the cache manager exists only if a cached device was
// asked for.
void CRwControl::Destroy() {
    m_pFactory->Destroy();
    if (m_pCache != nullptr) {
        m_pCache->Destroy();
    }
    delete this;
}

Result CRwControl::CreateRWBlock(uint32_t deviceType, uint32_t options, const char* text,
                                 api::IInterface* registry, api::IDeviceRWBlock** out) {
    if (registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    // A RAM disk needs the parsed keys, so its text goes to MakeRamDisk, and `options` has no
    // effect on this path.
    if (deviceType == rwmgm::kDevRam) {
        auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
        core::IArgList* list = nullptr;
        Result r = static_cast<Result>(
            core::CreateArgList(registry->Query<api::ILog>(api::kSvcLog), mm, text, &list));
        if (r != api::kOk) {
            return r;
        }
        r = MakeRamDisk(registry, list, out);
        list->Release();
        return r;
    }
    api::IDeviceRWBlock* device = nullptr;
    Result r = m_pFactory->CreateRWBlock(deviceType, options, text, registry, &device);
    if (r != api::kOk) {
        return r;
    }
    // Only a container's text is a connection string; the other numbered
    // kinds name a path or a number and carry no further keys.
    return ApplyOptions(registry, device, true, options,
                        deviceType == rwmgm::kDevContainer ? text : nullptr, out);
}

Result CRwControl::CreateRWBlock(uint32_t options, const char* connectionString,
                                 api::IInterface* registry, api::IDeviceRWBlock** out) {
    if (registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    core::IArgList* list = nullptr;
    Result r = static_cast<Result>(core::CreateArgList(log, mm, connectionString, &list));
    if (r != api::kOk) {
        return r;
    }
    // The list is parsed here to tell "ram" from the rest; for other types the inner factory gets
    // the whole string again.
    const char* type = list->GetArg("devtype");
    if (type == nullptr) {
        r = rwmgm::LogError(log, api::kErrInvalid, kSource, __LINE__,
                            "Key 'devtype' not found in ConnectionString.");
    } else if (std::string_view(type) == "ram") {
        r = MakeRamDisk(registry, list, out);
    } else {
        api::IDeviceRWBlock* device = nullptr;
        r = m_pFactory->CreateRWBlock(options, connectionString, registry, &device);
        if (r == api::kOk) {
            r = ApplyOptions(registry, device, true, options, connectionString, out);
        }
    }
    list->Release();
    return r;
}

Result CRwControl::CreateRWBlock(uint32_t options, const char* connectionString,
                                 api::IInterface* registry, api::IDeviceRWBlock* device,
                                 api::IDeviceRWBlock** out) {
    if (registry == nullptr || device == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    // Not owned: a failure leaves the caller's device alone, and so does destroying the result.
    // With neither layer requested, *out is that same device and not a new object.
    return ApplyOptions(registry, device, false, options, connectionString, out);
}

// Adds the protected layer first and the cache second, so with both options the cache sits over
// the overlay. `device` and `owned` describe the current top of the stack and change as a layer is
// added.
Result CRwControl::ApplyOptions(api::IInterface* registry, api::IDeviceRWBlock* device, bool owned,
                                uint32_t options, const char* connectionString,
                                api::IDeviceRWBlock** out) {
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    if (log != nullptr) {
        // A null string is accepted here, and the trace then prints "NULL" in its place.
        rwmgm::RedactedText shown(m_pMemMgr, connectionString);
        log->Trace(rwmgm::kTraceMask, rwmgm::kTraceIndent,
                   "CRwControl::CreateRWBlock: Options = 0x%x, ConnectionString = %s", options,
                   connectionString != nullptr ? shown.c_str() : "NULL");
    }
    // Whatever fails from here takes an owned device with it.
    auto fail = [&](Result code) {
        // Both variables are captured by reference. Once the overlay is in place, this destroys
        // its control object, and with it the overlay, the swap file device and a base that was
        // owned.
        if (owned) {
            device->Destroy();
        }
        return code;
    };
    if ((options & rwmgm::kOptProtected) != 0) {
        core::IArgList* list = nullptr;
        Result r =
            static_cast<Result>(core::CreateArgList(log, m_pMemMgr, connectionString, &list));
        if (r != api::kOk) {
            return fail(r);
        }
        api::IDeviceRWBlock* swap = nullptr;
        // The swap file is optional. Without the key, the overlay is created with a null swap
        // device.
        if (const char* swapFile = list->GetArg("swap_file"); swapFile != nullptr) {
            r = m_pFactory->CreateRWBlock(rwmgm::kDevFile, rwmgm::kOptCreate, swapFile, registry,
                                          &swap);
        }
        // Released only now, because the file name came from this list and the factory has just
        // used it.
        list->Release();
        if (r != api::kOk) {
            return fail(r);
        }
        api::IDeviceRWBlock* overlay = nullptr;
        r = ite::ITE_CreateProtectedRWBlock(registry, device, swap, &overlay);
        if (r != api::kOk) {
            // No control object holds the swap device yet, so it is destroyed here, while fail()
            // sees to the base.
            DestroyIf(swap);
            return fail(r);
        }
        auto* control = api::MemNew<CControlRwBlock>(m_pMemMgr, m_pMemMgr, log, overlay,
                                                     owned ? device : nullptr, swap);
        if (control == nullptr) {
            // The overlay goes first, since it was built over the swap device and the base.
            overlay->Destroy();
            DestroyIf(swap);
            return fail(api::kErrNoMemory);
        }
        device = control;
        // The control object was made here, so it is owned even when the base beneath it belongs
        // to the caller.
        owned = true;
    }
    if ((options & rwmgm::kOptCached) == 0) {
        *out = device;
        return api::kOk;
    }
    // Created on first use and shared by the later cached devices, so the registry of that first
    // call is the one it keeps being used with.
    if (m_pCache == nullptr) {
        Result r = cachemgm::CreateCacheManager(registry, m_blockSize, m_dataBlocks,
                                                m_metaDataBlocks, &m_pCache);
        if (r != api::kOk) {
            // Cleared so that the next cached request tries again instead of using a manager that
            // failed to start.
            m_pCache = nullptr;
            return fail(r);
        }
    }
    api::IDeviceRWBlock* cached = nullptr;
    Result r = m_pCache->CreateCachedRWBlock(device, &cached);
    if (r != api::kOk) {
        return fail(r);
    }
    // The swap device is null here: if there is one, the control object of the protected layer,
    // passed as the base, already holds it.
    auto* control = api::MemNew<CControlRwBlock>(m_pMemMgr, m_pMemMgr, log, cached,
                                                 owned ? device : nullptr, nullptr);
    if (control == nullptr) {
        cached->Destroy();
        return fail(api::kErrNoMemory);
    }
    *out = control;
    return api::kOk;
}

Result CRwControl::MakeRamDisk(api::IInterface* registry, core::IArgList* list,
                               api::IDeviceRWBlock** out) {
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    const char* sizeText = list->GetArg("size_in_bytes");
    uint64_t size = 0;
    // The size is decimal and must fit 8 bytes: "1048576" gives 1 MiB, while "1M" is refused.
    if (sizeText == nullptr || !rwmgm::ReadNumber(sizeText, 10, 8, &size)) {
        return rwmgm::LogError(log, api::kErrInvalid, kSource, __LINE__,
                               "Key 'size_in_bytes' not found or incorrect.");
    }
    const char* swapFile = list->GetArg("swap_file");
    api::IDeviceRWBlock* swap = nullptr;
    // Without a "swap_file" key, `swap` stays null and is passed on that way.
    if (swapFile != nullptr) {
        Result r = m_pFactory->CreateRWBlock(rwmgm::kDevFile, rwmgm::kOptCreate, swapFile, registry,
                                             &swap);
        if (r != api::kOk) {
            return r;
        }
    }
    if (log != nullptr) {
        log->Trace(rwmgm::kTraceMask, rwmgm::kTraceIndent,
                   "CRwControl::CreateRAMDiskRwBlock: size = 0x%llx, swap_file = %s",
                   static_cast<unsigned long long>(size), swapFile != nullptr ? swapFile : "NULL");
    }
    api::IDeviceRWBlock* ram = nullptr;
    Result r = ite::ITE_CreateTmpRWBlock(registry, swap, size, &ram);
    if (r != api::kOk) {
        // Until the control object exists, the swap device has no other owner, so each failure
        // from here on has to destroy it.
        DestroyIf(swap);
        return r;
    }
    // There is no base to own: the RAM disk is the presented device and the swap device goes with
    // it.
    auto* control = api::MemNew<CControlRwBlock>(m_pMemMgr, m_pMemMgr, log, ram, nullptr, swap);
    if (control == nullptr) {
        ram->Destroy();
        DestroyIf(swap);
        return api::kErrNoMemory;
    }
    *out = control;
    return api::kOk;
}

// The sizes are only stored here, and are used when the first cached device is requested. The
// caller ends the result with Destroy(), which takes the inner factory along.
Result CreateRWControl(api::IInterface* registry, rwmgm::IRWBlockManager** out, uint32_t blockSize,
                       uint64_t dataBlocks, uint64_t metaDataBlocks) {
    if (registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    if (mm == nullptr) {
        return api::kErrNotInitialised;
    }
    rwmgm::IRWBlockManager* factory = nullptr;
    Result r = rwmgm::CreateRWBlockManager(registry, &factory);
    if (r != api::kOk) {
        return r;
    }
    auto* control = api::MemNew<CRwControl>(mm, mm, factory, blockSize, dataBlocks, metaDataBlocks);
    if (control == nullptr) {
        // The control object would have owned the factory; without it, the factory has to be
        // destroyed here.
        factory->Destroy();
        return api::kErrNoMemory;
    }
    *out = control;
    return api::kOk;
}

}  // namespace rwcontrol
