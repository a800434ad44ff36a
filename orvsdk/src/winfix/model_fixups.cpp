// The fix-ups the disk model calls, lent to it when this library is linked
// in (the library's users take this object whole).
#include <cstring>
#include <new>

#include "esxi_fix.h"
#include "nt_searcher.h"
#include "ntsearch_bootfiles.h"
#include "stub1/base_obj.h"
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
};

ModelFixups g_fixups;
const bool g_lent = (SetWindowsFixups(&g_fixups), true);

}  // namespace
