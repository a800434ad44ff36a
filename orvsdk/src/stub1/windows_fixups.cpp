#include "windows_fixups.h"

#include <cstring>

#include "disk.h"
#include "part.h"

namespace {

IWindowsFixups* g_fixups = nullptr;

}  // namespace

IWindowsFixups* WindowsFixups() {
    return g_fixups;
}

void SetWindowsFixups(IWindowsFixups* fixups) {
    g_fixups = fixups;
}

std::vector<ConversionRef> CollectConversionRefs(CDisk* disk) {
    std::vector<ConversionRef> refs;
    if (!CDisk::Valid(disk)) {
        return refs;
    }
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        ConversionRef r;
        r.mbrId = disk->GetMbrID();
        r.offset = p->GetStart() * uint64_t(p->GetSectorSize());
        if (const uint8_t* g = p->GetVolumeGptGUID(); g != nullptr) {
            std::memcpy(r.guid, g, 16);
        }
        refs.push_back(r);
    }
    return refs;
}
