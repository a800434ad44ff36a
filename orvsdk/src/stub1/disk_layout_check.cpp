// The check of a Boot Camp disk whose GPT and hybrid MBR disagree: the
// model marks the partitions whose entries disagree as erroneous, and the
// checker decides whether the disagreement has the one shape it knows how
// to mend (the Windows entry of one table out of step with the other).
#include <cstdint>
#include <vector>

#include "core/api/result_codes.h"
#include "disk.h"
#include "log_api.h"
#include "part.h"
#include "part_guids.h"

namespace {

enum Kind { kKindNone = 0, kKindEfi = 1, kKindMac = 2, kKindWindows = 3, kKindBasicData = 4 };

// The checker's lists point into the disk model and own nothing.
using PartList = std::vector<CPartition*>;

struct FixInfo {
    CPartition* resizeTarget = nullptr;
    CPartition* mbrCounterpart = nullptr;
    uint64_t newSize = 0;
    PartList gptErrors;
    PartList mbrErrors;
};

int GetKind(CPartition* p) {
    const uint8_t* type = p->GetVolumeGptTypeGUID();
    if (gpt_type::Is(type, gpt_type::kEfi)) {
        return kKindEfi;
    }
    if (gpt_type::Is(type, gpt_type::kApfs) || gpt_type::Is(type, gpt_type::kCoreStorage) ||
        gpt_type::Is(type, gpt_type::kHfsPlus) || p->IsAppleBoot() || p->IsHFS() || p->IsAPFS()) {
        return kKindMac;
    }
    if (gpt_type::Is(type, gpt_type::kWinRecovery) || gpt_type::Is(type, gpt_type::kMsReserved) ||
        p->IsNTFS()) {
        return kKindWindows;
    }
    if (gpt_type::Is(type, gpt_type::kBasicData)) {
        return kKindBasicData;
    }
    return kKindNone;
}

PartList UsedPartitions(CDisk* disk) {
    PartList used;
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        used.push_back(p);
    }
    return used;
}

// Two extents of non-zero size share a sector.
bool Overlap(CPartition* a, CPartition* b) {
    return a->GetSize() != 0 && b->GetSize() != 0 && a->GetStart() <= b->GetEnd() &&
           b->GetStart() <= a->GetEnd();
}

// Takes the first of both lists when it is one partition, sound and of
// the kind asked.
bool TakeMatching(PartList* mbr, PartList* gpt, int kind) {
    if (mbr->empty() || gpt->empty()) {
        return false;
    }
    CPartition* m = mbr->front();
    if (m != gpt->front() || m->IsError() || GetKind(m) != kind) {
        return false;
    }
    mbr->erase(mbr->begin());
    gpt->erase(gpt->begin());
    return true;
}

bool Refuse(const char* why) {
    logprintf("%s", why);
    return false;
}

bool CanFix(CDisk* disk, FixInfo* plan) {
    PartList mbr;
    PartList gpt;
    for (CPartition* p : UsedPartitions(disk)) {
        if (p->GetSlotNumber() != kNoSlot) {
            mbr.push_back(p);
        }
        if (!gpt_type::IsEmpty(p->GetVolumeGptGUID())) {
            gpt.push_back(p);
        }
    }
    if (disk->DiskType != kDiskGpt || disk->DiskRetained == 0) {
        return Refuse("Not implemented for current partitioning scheme. Works only for MBR+GPT.\n");
    }
    logprintf("GPT partitions number: %d, MBR partition number: %d\n", int(gpt.size()),
              int(mbr.size()));
    if (gpt.size() < 2) {
        return Refuse("GPT partitions number must be 2 or more.\n");
    }
    if (mbr.size() < 2 || mbr.size() > 4) {
        return Refuse("MBR partitions number must be in range [2, 4].\n");
    }
    if (!TakeMatching(&mbr, &gpt, kKindEfi)) {
        return Refuse("Valid EFI partition is not found.\n");
    }
    if (!TakeMatching(&mbr, &gpt, kKindMac)) {
        return Refuse("Valid mac partition is not found or have incorrect position.\n");
    }
    if (!gpt.empty() && GetKind(gpt.front()) == kKindMac &&
        !TakeMatching(&mbr, &gpt, kKindMac)) {
        return Refuse("Third partition is mac related and must be valid.\n");
    }
    for (CPartition* p : mbr) {
        if (p->IsError()) {
            plan->mbrErrors.push_back(p);
        }
    }
    if (plan->mbrErrors.size() == 2 &&
        plan->mbrErrors[0]->GetEnd() >= plan->mbrErrors[1]->GetStart()) {
        return Refuse("MBR partitions errors could not be fixed implicitly.\n");
    }
    for (CPartition* p : gpt) {
        if (p->IsError()) {
            plan->gptErrors.push_back(p);
        }
    }
    if (plan->gptErrors.empty()) {
        return true;
    }
    for (size_t i = 1; i < plan->gptErrors.size(); ++i) {
        if (plan->gptErrors[i]->GetStart() <= plan->gptErrors[i - 1]->GetEnd()) {
            return Refuse("GPT partitions error could not be fixed implicitly.\n");
        }
    }
    for (CPartition* g : plan->gptErrors) {
        bool paired = false;
        for (CPartition* m : plan->mbrErrors) {
            paired = paired || Overlap(g, m);
        }
        if (!paired) {
            logprintf("MBR partition for errorneous GPT one \"%s\" not found.\n",
                      g->GetLabel() != nullptr ? g->GetLabel() : "");
            return false;
        }
    }
    CPartition* g = plan->gptErrors.front();
    CPartition* m = plan->mbrErrors.front();
    if (g->GetStart() == m->GetStart()) {
        if (g->IsNTFS() && g->GetFSSize() >= m->GetSize()) {
            logprintf("MBR size of NTFS partition %s is incorrect according to NTFS\n",
                      g->GetLabel() != nullptr ? g->GetLabel() : "");
            return false;
        }
        plan->resizeTarget = g;
        plan->mbrCounterpart = m;
        plan->newSize = m->GetSize();
        plan->gptErrors.erase(plan->gptErrors.begin());
        plan->mbrErrors.erase(plan->mbrErrors.begin());
    }
    return true;
}

// The repair deletes, retypes and resizes table entries and commits the
// disk; this model has no entry resize that keeps the volume's data in
// step, so a repairable layout is refused before anything is written.
uint32_t FixErrors(CDisk*, FixInfo&) {
    logprintf("Disk layout repair is not available.\n");
    return kBioErrLayoutNotFixed;
}

uint32_t Correct(CDisk* disk, bool fix) {
    bool erroneous = false;
    for (CPartition* p : UsedPartitions(disk)) {
        erroneous = erroneous || p->IsError();
    }
    if (!erroneous) {
        logprintf("Errorneous partitions not found.\n");
        return 0;
    }
    FixInfo plan;
    const bool fixable = CanFix(disk, &plan);
    if (fixable && fix) {
        if (uint32_t r = FixErrors(disk, plan); r != 0) {
            return ORV_ERROR(r);
        }
        return 0;
    }
    return fixable ? 0 : kBioErrLayoutErrors;
}

}  // namespace

uint32_t CDisk::CheckLayout(int fix) {
    if (uint32_t r = Correct(this, fix != 0); r != 0) {
        return ORV_ERROR(r);
    }
    for (CPartition* p = GetFirstPartition(); p != nullptr; p = GetNextPartition(p)) {
        if (p->IsError()) {
            return kBioErrLayoutErrors + (fix != 0 ? 1 : 0);
        }
    }
    return 0;
}
