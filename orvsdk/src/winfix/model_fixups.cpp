// The fix-ups the disk model calls, lent to it when this library is linked
// in (the library's users take this object whole).
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "esxi_fix.h"
#include "nt_searcher.h"
#include "ntsearch_bootfiles.h"
#include "orv/acts.h"
#include "p2_adjust.h"
#include "restore_fixups.h"
#include "stub1/base_obj.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "stub1/windows_fixups.h"
#include "winfix/efi_boot.h"

namespace {

class ModelFixups final : public IWindowsFixups {
public:
    WINVER_FLAGS CheckContainWindows(CPartition* partition, const char* dir) override {
        return ::CheckContainWindows(partition, dir);
    }

    uint32_t FindWindowsRoots(CPartition* partition, std::vector<WindowsRoot>& roots) override {
        roots.clear();
        NTSearcher searcher(0);
        const uint32_t found = searcher.SearchForNTs(partition, 1, 0, 0, 1);
        for (const _NT_SEARCH_ITEM* item : searcher.items) {
            if (item != nullptr && item->has_nt_root != 0) {
                roots.push_back({item->nt_root_name, item->WinFlags});
            }
        }
        return found;
    }

    void CorrectRegistry(CPartition* partition, uint64_t oldStart, uint64_t oldLength) override {
        Reg_Correct_PartMovRsz(partition, oldStart, oldLength, nullptr, 0);
    }

    uint32_t CorrectBootIni(CDisk* disk) override {
        CBootIniMan manager;
        if (manager.Init(disk) != 0) {
            return 0;
        }
        // The files are rewritten even when the step that set the flag ran
        // in planning mode; the caller's mode comes back after.
        const auto saved = CBaseObj::m_writeEnable;
        CBaseObj::m_writeEnable = 1;
        const uint32_t result = manager.CorrectErrors();
        CBaseObj::m_writeEnable = saved;
        return result;
    }

    uint32_t UpdateNtfsBoot(api::IDeviceRWBlock* block, api::IBaseMemoryManager* mm) override {
        return ::UpdateNtfsBoot(block, mm);
    }

    uint32_t AddCopyToEfiMenu(CDisk* source, CDisk* target) override {
        return Bcd_Correct_DiskGptEfiNvramBootAdd(source, target);
    }

    void CorrectAfterDiskCopy(CDisk* source, CDisk* target) override {
        Reg_Correct_DiskCop(source, target, nullptr);
    }

    void CorrectAfterPartitionsCopy(CDisk* target,
                                    const std::vector<CPartition*>& sources) override {
        PtrsList<CPartition> list;
        list.SetOwnsItems(false);
        for (CPartition* p : sources) {
            list.AddTail(p);
        }
        Reg_Correct_DiskCop(nullptr, target, &list);
    }

    CPartition* FindWindowsBootPartition(CDisk* disk) override {
        NTSearcher searcher(0);
        if (searcher.SearchForNTs(disk, 0, 0, 0, 1) == 0) {
            return nullptr;
        }
        for (_NT_SEARCH_ITEM* item : searcher.items) {
            if (item != nullptr && item->has_bcb == 0 &&
                (item->has_bcd != 0 || item->has_boot_ini != 0)) {
                return CPartition::Valid(item->partition) ? item->partition : nullptr;
            }
        }
        return nullptr;
    }

    bool FixVMWareEsxi(CPartition* partition, int fix, uint32_t* error) override {
        return Reg_FixVMWareEsxi(partition, fix, error);
    }

    void CorrectAfterConversion(CDisk* disk, const std::vector<ConversionRef>& before,
                                bool toGpt) override {
        PtrsList<__PartGuidOrMbrRef> list;
        for (const ConversionRef& b : before) {
            auto* r = new (std::nothrow) __PartGuidOrMbrRef{};
            if (r == nullptr) {
                return;
            }
            r->mbrId = b.mbrId;
            r->offset = b.offset;
            std::memcpy(r->partGuid, b.guid, 16);
            list.AddTail(r);
        }
        if (toGpt) {
            Reg_Correct_DiskCvtMbrToGuid(disk, &list);
        } else {
            Reg_Correct_DiskCvtGuidToMbr(disk, &list, 0);
        }
    }

    uint32_t AdjustWindows(CPartition* partition, int mode, _ADJUST_OS_INFO* info, void* data,
                           int* changed, const char* name) override {
        NTSearcher searcher(0);
        searcher.SearchForNTs(partition, 1, 0, 0, 1);
        std::vector<_NT_SEARCH_ITEM*> found;
        for (_NT_SEARCH_ITEM* item : searcher.items) {
            if (item != nullptr && item->has_nt_root != 0) {
                found.push_back(item);
            }
        }
        if (found.empty()) {
            if (searcher.lastError == 0 && changed == nullptr) {
                // "No Microsoft Windows found on destination partition."
                CStub1Teletype(0, 796);
            }
            return searcher.lastError;
        }
        CModelRoot* manager = partition->GetStubMan();
        if (manager == nullptr) {
            return api::kEngNoStubManager;
        }
        bool first = true;
        for (_NT_SEARCH_ITEM* item : found) {
            if ((item->WinFlags & kWinVersionMask) < 4) {
                continue;
            }
            if (first) {
                CStub1Teletype(0, mode != 0 ? 778 : 779, partition->GetDiskNumber(),
                               partition->GetPartNumber());
                first = false;
            }
            uint32_t status = 0;
            const uint32_t r =
                mode != 0
                    ? Reg_MakeP2PChanges_ForWinItem(manager, partition, item, info)
                    : Reg_MakeP2VChanges_ForWinItem(manager, partition, item, info, &status, name);
            if (data != nullptr && info != nullptr) {
                auto* record = new (std::nothrow) P2AdjustResult{};
                if (record != nullptr) {
                    record->virtualTarget = mode == 0 ? 1 : 0;
                    record->vendor = info->u32(_ADJUST_OS_INFO::kOffCode);
                    FillResultItem(*item, record->item);
                    record->status = status;
                    record->logName = mode != 0 ? "p2p.log" : "p2v.log";
                    static_cast<PtrsList<P2AdjustResult>*>(data)->AddTail(record);
                }
            }
            if (changed != nullptr) {
                *changed = 1;
            }
            if (r != 0) {
                return r;
            }
        }
        return 0;
    }

    void CorrectPartitionCopy(CPartition* source, CPartition* copy, int noBootLinks) override {
        Reg_Correct_PartCop(source, copy, noBootLinks);
    }

    uint32_t CorrectPartitionDeleted(CComputer* computer, uint32_t mbrId, uint64_t byteOffset,
                                     int byGuid, const uint8_t* diskGuid,
                                     const uint8_t* partGuid) override {
        return Reg_Correct_PartDel(computer, mbrId, byteOffset, byGuid, diskGuid, partGuid);
    }

    bool HoldsBootObject(CPartition* partition, uint8_t index) override {
        return NTSearcher::DoesPartHasObj(partition, index);
    }

    uint32_t FindBootObjects(CPartition* partition) override {
        NTSearcher searcher(0);
        if (searcher.SearchForNTs(partition, 0, 0, 0, 1) == 0) {
            return 0;
        }
        uint32_t found = kWinBootFound;
        if (searcher.HasBcb(partition)) {
            found |= kWinBootHasBcb;
        }
        if (searcher.HasBcd(partition)) {
            found |= kWinBootHasBcd;
        }
        if (searcher.HasBootIni(partition)) {
            found |= kWinBootHasBootIni;
        }
        return found;
    }

    void CorrectPartitionRestore(CPartition* restored,
                                 const ArchivedPartitionPlace& archived) override {
        ::CorrectPartitionRestore(restored, archived);
    }

    void CorrectDiskRestore(CDisk* disk, const std::vector<RestoredPartitionPlace>& places,
                            uint32_t archivedMbrId) override {
        ::CorrectDiskRestore(disk, places, archivedMbrId);
    }

private:
    // The installation as the result list carries it: disk, partition
    // (relative and the engine's), primary flag, the root's folder and
    // its presence word.
    static void FillResultItem(const _NT_SEARCH_ITEM& item, uint8_t (&out)[732]) {
        base::StoreLe32(out + 0, item.diskNumber);
        base::StoreLe32(out + 4, item.partNumber);
        base::StoreLe32(out + 8, item.partVozdNumber);
        base::StoreLe32(out + 12, uint32_t(item.bPrimary));
        std::memcpy(out + 16, item.nt_root_name, sizeof item.nt_root_name);
        base::StoreLe32(out + 720, item.WinFlags);
    }
};

ModelFixups g_fixups;
const bool g_lent = (SetWindowsFixups(&g_fixups), true);

}  // namespace
