// The check of a Boot Camp disk whose GPT and hybrid MBR disagree, and its
// repair. The repair only changes table entries: before its one commit it
// saves the tables it rewrites, and it never hands a file system's sectors
// to an entry that does not hold the whole file system.
#include "disk_layout_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "act_records.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "model_root.h"
#include "orv/acts.h"
#include "part.h"
#include "part_guids.h"
#include "runtime/log_api.h"

namespace DiskLayoutChecker {

namespace {

std::string g_log;
std::string g_backup;

// A line of the engine log that the checker's callers also see.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_log += text;
    logprintf("%s", text);
}

bool Refuse(const char* why) {
    Say("%s", why);
    return false;
}

PartList UsedPartitions(CDisk* disk) {
    PartList used;
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        used.push_back(p);
    }
    return used;
}

bool Contains(const PartList& list, CPartition* p) {
    for (CPartition* q : list) {
        if (q == p) {
            return true;
        }
    }
    return false;
}

// Two extents of non-zero size share a sector.
bool Overlap(CPartition* a, CPartition* b) {
    return a->GetSize() != 0 && b->GetSize() != 0 && a->GetStart() <= b->GetEnd() &&
           b->GetStart() <= a->GetEnd();
}

std::string Describe(CPartition* p) {
    const char* label = p->GetLabel();
    char text[320];
    std::snprintf(text, sizeof text, "%s (sector %llu, %llu sectors)",
                  label != nullptr ? label : "", static_cast<unsigned long long>(p->GetStart()),
                  static_cast<unsigned long long>(p->GetSize()));
    return text;
}

uint32_t Le32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
uint64_t Le64(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

// The sectors, counted from the partition's start, that the file system
// found there spans; 0 when no driver recognises one. NTFS is read from
// its boot sector, whose copy lies one sector past the volume's end.
uint64_t FsSpan(CDisk* disk, CPartition* p) {
    const uint32_t bps = disk->GetSectorSize();
    if (bps < 512 || p->GetStart() > disk->GetEnd()) {
        return 0;
    }
    std::vector<uint8_t> boot(bps);
    if (disk->DirectReadWrite(true, p->GetStart(), 1, boot.data(), false) == 0 &&
        std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0) {
        const uint32_t own = uint32_t(boot[11]) | uint32_t(boot[12]) << 8;
        const uint64_t total = Le64(boot.data() + 0x28);
        if (own < 256 || own > 4096 || (own & (own - 1)) != 0 || total == 0 ||
            total > (~uint64_t{0} >> 13)) {
            return 0;
        }
        return ((total + 1) * own + bps - 1) / bps;
    }
    if (p->IsFormatted() && !p->IsNTFS()) {
        return p->GetInfoPtr()->u64(_PARTITION_INFO::kOffFsSize);
    }
    return 0;
}

// Whether a file system lies at the partition's start and ends within
// `size` sectors.
bool FsFits(CDisk* disk, CPartition* p, uint64_t size) {
    const uint64_t span = FsSpan(disk, p);
    return span != 0 && span <= size;
}

}  // namespace

const std::string& LastLog() {
    return g_log;
}

const std::string& LastBackup() {
    return g_backup;
}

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

namespace {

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

}  // namespace

bool CanFix(CDisk* disk, FixInfo* plan) {
    PartList mbr;
    PartList gpt;
    const PartList used = UsedPartitions(disk);
    for (CPartition* p : used) {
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
    Say("GPT partitions number: %d, MBR partition number: %d\n", int(gpt.size()), int(mbr.size()));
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
    if (!gpt.empty() && GetKind(gpt.front()) == kKindMac && !TakeMatching(&mbr, &gpt, kKindMac)) {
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
    if (!plan->gptErrors.empty()) {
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
                Say("MBR partition for errorneous GPT one \"%s\" not found.\n",
                    Describe(g).c_str());
                return false;
            }
        }
        CPartition* g = plan->gptErrors.front();
        CPartition* m = plan->mbrErrors.front();
        if (g->GetStart() == m->GetStart()) {
            // The entry is cut to its slot only when the whole volume lies
            // inside the slot.
            const uint64_t span = FsSpan(disk, g);
            if (span == 0 || span > m->GetSize()) {
                if (g->IsNTFS() || span != 0) {
                    Say("MBR size of NTFS partition %s is incorrect according to NTFS\n",
                        Describe(g).c_str());
                } else {
                    Say("No file system found in partition %s.\n", Describe(g).c_str());
                }
                return false;
            }
            plan->resizeTarget = g;
            plan->mbrCounterpart = m;
            plan->newSize = m->GetSize();
            plan->gptErrors.erase(plan->gptErrors.begin());
            plan->mbrErrors.erase(plan->mbrErrors.begin());
        }
    }
    // A GPT entry that holds its whole volume is the table of record for
    // it: deleting it for a stale slot would lose the volume.
    for (CPartition* g : plan->gptErrors) {
        if (FsFits(disk, g, g->GetSize())) {
            Say("GPT partition %s holds its file system and is not deleted.\n",
                Describe(g).c_str());
            return false;
        }
    }
    // An extent of the MBR alone becomes a GPT entry only over a file
    // system that fits it, and only clear of every entry that stays.
    for (CPartition* m : plan->mbrErrors) {
        if (!FsFits(disk, m, m->GetSize())) {
            Say("No file system fits MBR partition %s.\n", Describe(m).c_str());
            return false;
        }
        for (CPartition* other : used) {
            if (other != m && other != plan->mbrCounterpart && !Contains(plan->gptErrors, other) &&
                Overlap(other, m)) {
                Say("MBR partition %s overlaps partition %s.\n", Describe(m).c_str(),
                    Describe(other).c_str());
                return false;
            }
        }
    }
    return true;
}

namespace {

// What the last used entry becomes once the plan is carried out: it is cut
// at the last usable sector when it reaches over it. Settled before
// anything changes, so that a failure leaves the disk as it was.
uint32_t SettleLastPartition(CDisk* disk, const FixInfo& plan, CPartition** cut,
                             uint64_t* cutSize) {
    *cut = nullptr;
    *cutSize = 0;
    CPartition* last = nullptr;
    uint64_t lastEnd = 0;
    for (CPartition* p : UsedPartitions(disk)) {
        if (!p->IsPrimary() || p == plan.mbrCounterpart || Contains(plan.gptErrors, p)) {
            continue;
        }
        const uint64_t end =
            p == plan.resizeTarget ? p->GetStart() + plan.newSize - 1 : p->GetEnd();
        if (last == nullptr || end >= lastEnd) {
            last = p;
            lastEnd = end;
        }
    }
    const uint64_t lastUsable = disk->GetLastUsableSector();
    if (last == nullptr || lastEnd <= lastUsable) {
        return 0;
    }
    Say("Last partition is over last usable sector.\n");
    if (last->GetStart() > lastUsable || !last->IsResizeEnable() ||
        !FsFits(disk, last, lastUsable - last->GetStart() + 1)) {
        Say("Last partition end could not be corrected.\n");
        return ORV_ERROR(kBioErrLayoutNotFixed);
    }
    Say("Correct last partition size.\n");
    *cut = last;
    *cutSize = lastUsable - last->GetStart() + 1;
    return 0;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, at, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= size_t(n);
    }
    return true;
}

// The ranges a commit of the disk rewrites: sector 0, and each GPT header
// with its entry array, as the headers on the disk place them.
bool TableRanges(CDisk* disk, std::vector<SavedRange>* ranges) {
    const uint32_t bps = disk->GetSectorSize();
    const uint64_t total = disk->GetSize();
    if (bps < 512 || total < 3) {
        return false;
    }
    auto read = [&](uint64_t first, uint64_t count) {
        SavedRange r;
        r.first = first;
        r.count = count;
        r.bytes.resize(count * bps);
        if (first >= total || count > total - first ||
            disk->DirectReadWrite(true, first, uint32_t(count), r.bytes.data(), false) != 0) {
            return false;
        }
        ranges->push_back(std::move(r));
        return true;
    };
    if (!read(0, 1)) {
        return false;
    }
    uint64_t headers[2] = {1, total - 1};
    for (int i = 0; i < 2; ++i) {
        if (!read(headers[i], 1)) {
            return false;
        }
        const uint8_t* h = ranges->back().bytes.data();
        if (std::memcmp(h, "EFI PART", 8) != 0) {
            continue;  // a header that is not there is rewritten whole
        }
        if (i == 0) {
            const uint64_t alternate = Le64(h + 32);
            if (alternate > 1 && alternate < total) {
                headers[1] = alternate;
            }
        }
        const uint64_t array = Le64(h + 72);
        const uint64_t bytes = uint64_t(Le32(h + 80)) * Le32(h + 84);
        const uint64_t count = (bytes + bps - 1) / bps;
        if (count == 0 || count > 4096 || !read(array, count)) {
            return false;
        }
    }
    return true;
}

// Saves the tables the commit rewrites into a new file of the data folder,
// readable by its owner only.
uint32_t SaveTables(CDisk* disk, std::vector<SavedRange>& ranges) {
    if (!TableRanges(disk, &ranges)) {
        Say("The partition tables could not be read for their backup.\n");
        return ORV_ERROR(api::kEngFileIo);
    }
    std::string folder = CModelRoot::DataFolder();
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    ::mkdir(folder.c_str(), 0700);
    char stamp[32] = "0";
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (::localtime_r(&now, &parts) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    }
    Fd file;
    std::string path;
    for (int n = 0; n < 1000 && file.fd < 0; ++n) {
        path = folder + "layout-backup-disk" + std::to_string(disk->GetDiskNumber()) + "-" + stamp +
               (n != 0 ? "-" + std::to_string(n) : "") + ".bin";
        file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0 && errno != EEXIST) {
            break;
        }
    }
    bool ok = file.fd >= 0;
    for (const SavedRange& r : ranges) {
        uint8_t head[16];
        std::memcpy(head, &r.first, 8);
        std::memcpy(head + 8, &r.count, 8);
        ok = ok && WriteAll(file.fd, head, sizeof head) &&
             WriteAll(file.fd, r.bytes.data(), r.bytes.size());
    }
    ok = ok && ::fsync(file.fd) == 0;
    if (!ok) {
        Say("The partition tables could not be saved to \"%s\".\n", path.c_str());
        if (file.fd >= 0) {
            ::unlink(path.c_str());
        }
        return ORV_ERROR(api::kEngWrite);
    }
    g_backup = path;
    Say("Partition tables saved to \"%s\".\n", path.c_str());
    return 0;
}

// An MBR-only extent becomes a basic-data GPT partition.
uint32_t Adopt(CPartition* p) {
    p->MarkError(0);
    auto record = std::make_unique<_PARTITION_INFO>();
    std::memset(record->raw, 0, sizeof record->raw);
    p->GetInfo(record.get(), 0, 0, 0);
    p->SetVolumeGptTypeGUID(gpt_type::kBasicData);
    if (CFileSystem* fs = p->GetFileSystem()) {
        const bool planning = CBaseObj::m_writeEnable == 0;
        if (planning) {
            p->SetPhysicalPartition(p);
        }
        fs->Create(record.get(), nullptr);
        if (planning) {
            p->SetPhysicalPartition(nullptr);
        }
    }
    char* label = reinterpret_cast<char*>(record->raw + _PARTITION_INFO::kOffVolumeLabel);
    label[_PARTITION_INFO::kVolumeLabelSize - 1] = '\0';
    CPartition::CorrectLabelSize(record->u8(_PARTITION_INFO::kOffFSType), label);
    std::memcpy(p->GetInfoPtr()->raw + _PARTITION_INFO::kOffVolumeLabel, label,
                _PARTITION_INFO::kVolumeLabelSize);
    return 0;
}

}  // namespace

uint32_t FixErrors(CDisk* disk, FixInfo& plan) {
    g_backup.clear();
    for (CPartition* p : plan.gptErrors) {
        if (p->CheckLock(2) != 0) {
            return kBioErrRestartNeeded;
        }
    }
    if (plan.resizeTarget != nullptr && plan.resizeTarget->CheckLock(2) != 0) {
        return kBioErrRestartNeeded;
    }
    CPartition* cut = nullptr;
    uint64_t cutSize = 0;
    if (uint32_t r = SettleLastPartition(disk, plan, &cut, &cutSize); r != 0) {
        return r;
    }
    std::vector<SavedRange> saved;
    if (CBaseObj::m_writeEnable != 0) {
        if (uint32_t r = SaveTables(disk, saved); r != 0) {
            return r;
        }
    }
    // A GPT entry off its volume gives way to the slot that holds the
    // volume; the entry the slot becomes keeps the old one's GUIDs, name and
    // number (firmware and systems know the volume by them).
    struct Identity {
        uint64_t first, last;
        uint8_t bytes[CPartition::kGptIdentitySize];
    };
    std::vector<Identity> identities;
    for (CPartition* p : plan.gptErrors) {
        Identity id{p->GetStart(), p->GetEnd(), {}};
        p->GetGptIdentity(id.bytes);
        if (p->GetSize() != 0 && !gpt_type::IsEmpty(p->GetVolumeGptTypeGUID())) {
            identities.push_back(id);
        }
        if (uint32_t r = disk->DeletePartition(p, 0, 0, 0); r != 0) {
            return ORV_ERROR(r);
        }
    }
    for (CPartition* p : plan.mbrErrors) {
        if (uint32_t r = Adopt(p); r != 0) {
            return r;
        }
        for (auto it = identities.begin(); it != identities.end(); ++it) {
            if (it->first <= p->GetEnd() && p->GetStart() <= it->last) {
                p->SetGptIdentity(it->bytes);
                identities.erase(it);
                break;
            }
        }
    }
    if (plan.resizeTarget != nullptr && plan.newSize != 0) {
        CPartition* target = plan.resizeTarget;
        CPartition* counterpart = plan.mbrCounterpart;
        const uint8_t slot = counterpart->GetSlotNumber();
        const uint8_t type = counterpart->GetType();
        const bool bootable = counterpart->IsBootable();
        // The slot's own object goes first: the entry's cut must not meet it.
        if (uint32_t r = disk->DeletePartition(counterpart, 0, 0, 0); r != 0) {
            return ORV_ERROR(r);
        }
        target->SetSlotNumber(slot);
        target->SetType(type);
        if (bootable) {
            target->MakeBootable(0);
        }
        uint64_t size = plan.newSize;
        if (uint32_t r = target->PrepareResizeFDisk(size, 0); r != 0) {
            return r;
        }
        target->MarkError(0);
        if (cut == target) {
            cutSize = std::min(cutSize, target->GetSize());
        }
    }
    if (cut != nullptr && cutSize < cut->GetSize()) {
        if (uint32_t r = cut->PrepareResizeFDisk(cutSize, 0); r != 0) {
            return r;
        }
    }
    const uint32_t r = disk->Commit(0, 1);
    if (r != 0 && !saved.empty()) {
        // A commit that failed part way leaves one table new and the other
        // old: the saved tables go back.
        bool restored = true;
        for (const SavedRange& range : saved) {
            std::vector<uint8_t> bytes = range.bytes;
            restored = disk->DirectReadWrite(false, range.first, uint32_t(range.count),
                                             bytes.data(), false) == 0 &&
                       restored;
        }
        Say(restored ? "The partition tables were put back from \"%s\".\n"
                     : "The partition tables could not be put back from \"%s\".\n",
            g_backup.c_str());
    }
    return r;
}

bool ReadBackup(const std::string& path, uint32_t sectorSize, std::vector<SavedRange>* ranges) {
    ranges->clear();
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (f == nullptr || sectorSize == 0) {
        return false;
    }
    uint8_t head[16];
    size_t n;
    while ((n = std::fread(head, 1, sizeof head, f.get())) == sizeof head) {
        SavedRange r;
        r.first = Le64(head);
        r.count = Le64(head + 8);
        if (r.count == 0 || r.count > 4096) {
            return false;
        }
        r.bytes.resize(r.count * sectorSize);
        if (std::fread(r.bytes.data(), 1, r.bytes.size(), f.get()) != r.bytes.size()) {
            return false;
        }
        ranges->push_back(std::move(r));
    }
    return n == 0 && !ranges->empty();
}

uint32_t Correct(CDisk* disk, bool fix) {
    g_log.clear();
    if (fix) {
        // A table write cut short leaves one GPT copy damaged beside the
        // other; the entries below are read from the sound one.
        if (uint32_t r = disk->RepairGptCopies(); r != 0) {
            return r;
        }
    }
    bool erroneous = false;
    for (CPartition* p : UsedPartitions(disk)) {
        erroneous = erroneous || p->IsError();
    }
    if (!erroneous) {
        Say("Errorneous partitions not found.\n");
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

}  // namespace DiskLayoutChecker

uint32_t CDisk::CheckLayout(int fix) {
    if (uint32_t r = DiskLayoutChecker::Correct(this, fix != 0); r != 0) {
        return ORV_ERROR(r);
    }
    for (CPartition* p = GetFirstPartition(); p != nullptr; p = GetNextPartition(p)) {
        if (p->IsError()) {
            return kBioErrLayoutErrors + (fix != 0 ? 1 : 0);
        }
    }
    return 0;
}

uint32_t CDisk::ModifyLayout(const _DISK_LAYOUT* layout) {
    if (layout == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (GetFirstNotFreePartition() != nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (!IsDynamic() && layout->dynamicKind != 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (layout->style > 1) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t wanted = layout->style == 1 ? kDiskGpt : kDiskMbr;
    if (DiskType == wanted) {
        return 0;
    }
    // The conversions between the styles are not built yet (and an Apple
    // partition map is converted by none): refused before anything is
    // written, never answered as done.
    return ORV_ERROR(api::kEngNotImplemented);
}
