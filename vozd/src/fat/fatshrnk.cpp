// Shrinking a mounted FAT volume in place (codes 33 and 34). Chains that
// reach past the new end move below it, one run at a time through the
// volume's own moves; then the boot area takes the new size. A cluster
// count below the width's smallest rebuilds the volume as FAT16 (from
// FAT32) or FAT12 (from FAT16) over the same data area, every cluster
// number kept.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat/fat_journal.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "voz/vozd/src/fat/fatshrnk";
constexpr uint32_t kFat16Least = 4085;
constexpr uint32_t kFat16Most = 65524;
constexpr uint32_t kFat12Most = 4084;

Result Fail(api::IBaseLog* log, Result code, int line) {
    return FatFail(log, code, kSource, line);
}

// The live entries of a table, in order, up to its end mark.
std::vector<uint8_t> LiveEntries(const uint8_t* table, uint32_t slots) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < slots; ++i) {
        const uint8_t* e = table + size_t(i) * 32;
        if (e[0] == 0) {
            break;
        }
        if (e[0] != 0xE5) {
            out.insert(out.end(), e, e + 32);
        }
    }
    return out;
}

}  // namespace

// The layout a rebuild to the next smaller width gives: the same data start,
// one reserved sector, the FAT of the new width, the rest the fixed root.
struct FatRebuildPlan {
    uint64_t type = 0;      // kFsFat16 or kFsFat12
    uint32_t clusters = 0;  // the new count
    uint32_t fatSize = 0;   // sectors of one FAT
    uint32_t rootSectors = 0;
    uint64_t totalSectors = 0;
};

namespace {

// False when the width cannot hold the count or the old root's entries do
// not fit the new fixed root.
bool PlanRebuild(CFileSystemFat* fs, uint32_t clusters, uint32_t rootEntries,
                 FatRebuildPlan* plan) {
    const bool fromFat32 = fs->RootCluster() != 0;
    if (!fromFat32 && fs->GetVozdFsType() != kFsFat16) {
        return false;
    }
    plan->type = fromFat32 ? kFsFat16 : kFsFat12;
    // A FAT32 volume never becomes FAT12.
    plan->clusters = fromFat32 ? std::max(clusters, kFat16Least) : clusters;
    if (plan->clusters == 0 || (fromFat32 && plan->clusters > kFat16Most) ||
        (!fromFat32 && plan->clusters > kFat12Most)) {
        return false;
    }
    const uint64_t s = fs->SectorSize();
    const uint64_t fats = fs->NumFats();
    const uint64_t d = fs->FirstDataSector();
    const uint64_t w = plan->type == kFsFat12 ? 3 : 4;
    uint64_t fat = (s + (uint64_t(plan->clusters) + 2) * w / 2 - 1) / s;
    if (d <= 1 + fats * fat) {
        return false;
    }
    uint64_t root = d - 1 - fats * fat;
    // The root's entry count is a 16-bit field: the excess over 2 MiB goes
    // to the FATs, always leaving the count below 65536.
    if (root * s / 32 >= 65536) {
        uint64_t x = root - (uint64_t(2) << 20) / s;
        x = (x / fats + 1) * fats;
        root -= x;
        fat += x / fats;
    }
    if (fat > 0xFFFF || root == 0 || root * s / 32 > 0xFFFF ||
        fat * s * 2 / w < uint64_t(plan->clusters) + 2 || uint64_t(rootEntries) * 32 > root * s) {
        return false;
    }
    plan->fatSize = uint32_t(fat);
    plan->rootSectors = uint32_t(root);
    plan->totalSectors = uint64_t(plan->clusters) * fs->SectorsPerCluster() + d;
    return plan->totalSectors <= 0xFFFFFFFF;
}

uint32_t RootLiveEntries(CFileSystemFat* fs) {
    auto* root = static_cast<CFatDir*>(fs->GetRoot());
    return root == nullptr ? 0
                           : uint32_t(LiveEntries(root->Table(), root->SlotCount()).size() / 32);
}

// The working object of a slow shrink: the moves below the new end, then
// the boot correction or the rebuild.
class CFatShrink {
public:
    CFatShrink(CFileSystemFat* fs, api::IMessage* sink)
        : m_fs(fs), m_sink(sink), m_log(fs->GetLog()) {}

    Result Shrink(uint64_t newBytes, uint32_t clusters, const FatRebuildPlan* plan, uint64_t* type);

private:
    Result ProcessDir();
    Result ReArrangeEntry(CFSObject* object, uint32_t first, bool noData);
    Result CreateDstFs(const FatRebuildPlan& plan);

    CFileSystemFat* m_fs;
    api::IMessage* m_sink;
    api::IBaseLog* m_log;
    uint32_t m_newLimit = 0;
    uint32_t m_hint = 2;
    uint32_t m_dirs = 0;
    uint32_t m_files = 0;
};

// Moves every run of the object's chain that lies at or past the new limit
// below it, in pieces as long as the free space allows.
Result CFatShrink::ReArrangeEntry(CFSObject* object, uint32_t first, bool noData) {
    if (first < 2 || first >= m_fs->MaxLcn()) {
        return api::kOk;
    }
    std::vector<FatRun> chain;
    Result r = m_fs->GetChain(first, 0, m_fs->MaxLcn(), &chain, nullptr);
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    for (const FatRun& run : chain) {
        const uint64_t end = uint64_t(run.lcn) + run.length;
        if (end <= m_newLimit) {
            continue;
        }
        // Only the part at or past the limit moves.
        const uint32_t skip = run.lcn >= m_newLimit ? 0 : m_newLimit - run.lcn;
        uint32_t vcn = run.vcn + skip;
        uint32_t left = run.length - skip;
        uint32_t piece = left;
        while (left > 0) {
            piece = std::min(piece, left);
            uint32_t at = 0;
            if (!m_fs->FindFreeBelow(piece, m_hint, m_newLimit, &at)) {
                if (piece == 1) {
                    return Fail(m_log, api::kErrFormatLimit, __LINE__);
                }
                piece = (piece + 1) / 2;
                continue;
            }
            r = object->IsDir() ? static_cast<CFatDir*>(object)->MoveFile(vcn, at, piece, nullptr,
                                                                          nullptr, false)
                                : static_cast<CFatFile*>(object)->MoveFile(vcn, at, piece, nullptr,
                                                                           nullptr, noData);
            if (r != api::kOk) {
                return Fail(m_log, r, __LINE__);
            }
            if (m_sink != nullptr) {
                m_sink->StepIt(piece);
            }
            m_hint = at;
            vcn += piece;
            left -= piece;
        }
    }
    return api::kOk;
}

// Depth first through the tree, each directory held open while its
// children move, so that a cycle back to an open ancestor is refused.
Result CFatShrink::ProcessDir() {
    auto* root = static_cast<CFatDir*>(m_fs->GetRoot());
    struct Level {
        CFatDir* dir;
        uint32_t next;  // the slot to look at next
    };
    std::vector<Level> stack{{root, 0}};
    Result result = api::kOk;
    while (!stack.empty() && result == api::kOk) {
        Level& top = stack.back();
        FATSearchInfo set;
        if (!top.dir->NextSet(top.next, &set, false)) {
            Result r = top.dir->WriteBack();
            CFatDir* done = top.dir;
            stack.pop_back();
            if (!stack.empty()) {
                const Result c = stack.back().dir->CloseDir(done);
                r = r != api::kOk ? r : c;
            }
            result = r;
            continue;
        }
        top.next = set.shortSlot + 1;
        if (m_sink != nullptr && m_sink->IsBreak(false)) {
            result = api::kErrCancelled;
            break;
        }
        CFSObject* object = nullptr;
        Result r = top.dir->OpenEntry(set, &object);
        if (r != api::kOk) {
            result = Fail(m_log, r, __LINE__);
            break;
        }
        const uint32_t first = m_fs->GetStartLcn(set.entry);
        if (object->IsDir()) {
            ++m_dirs;
            r = ReArrangeEntry(object, first, false);
            if (r != api::kOk) {
                top.dir->CloseDir(static_cast<CDir*>(object));
                result = r;
                break;
            }
            stack.push_back({static_cast<CFatDir*>(object), 0});
            continue;
        }
        ++m_files;
        // The paging files move without their data: Windows makes them anew.
        const bool noData = top.dir == root && FatIsSystemFile(set);
        r = ReArrangeEntry(object, first, noData);
        const Result c = top.dir->CloseFile(static_cast<CFile*>(object));
        result = r != api::kOk ? r : c;
    }
    // A failure leaves the walk's open directories to be closed.
    while (stack.size() > 1) {
        CFatDir* open = stack.back().dir;
        stack.pop_back();
        stack.back().dir->CloseDir(open);
    }
    if (result == api::kOk) {
        result = m_fs->Flush(false);
    }
    return result;
}

// Writes the FAT16 or FAT12 layout over the system area. Every write goes
// through the journal: the old FAT32 or FAT16 volume stays whole until the
// record is.
Result CFatShrink::CreateDstFs(const FatRebuildPlan& plan) {
    api::IDeviceRWBlock* device = m_fs->GetDevice();
    CFatJournal journal(device, m_log);
    journal.Protect(0, uint64_t(m_fs->FirstDataSector()) << m_fs->SectorShift());
    CFileSystem* made = plan.type == kFsFat12
                            ? CreateFsFat12(m_fs->GetMemMgr(), m_fs->GetStringManager(),
                                            m_fs->GetTimeSource(), m_log)
                            : CreateFsFat16(m_fs->GetMemMgr(), m_fs->GetStringManager(),
                                            m_fs->GetTimeSource(), m_log);
    if (made == nullptr) {
        return Fail(m_log, api::kErrNoMemory, __LINE__);
    }
    auto* dst = static_cast<CFileSystemFat*>(made);
    struct Guard {
        CFileSystemFat* fs;
        ~Guard() {
            fs->SetReadOnly(true);
            fs->Destroy();
        }
    } guard{dst};
    uint32_t serial = 0;
    std::memcpy(&serial, m_fs->GetSerialNum(), 4);
    Result r = dst->Create(&journal, m_fs->GetBIOSDriveNumber(), serial, m_fs->GetBootLabel(),
                           plan.totalSectors, m_fs->SectorsPerCluster(), plan.fatSize,
                           m_fs->NumFats(), plan.rootSectors, 1);
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    if (dst->FirstDataSector() != m_fs->FirstDataSector() || dst->MaxLcn() != plan.clusters + 2) {
        return Fail(m_log, api::kErrInvalid, __LINE__);
    }
    if (m_fs->RootCluster() != 0) {
        // A FAT32 boot sector's code and jump do not fit the FAT16 fields.
        FatPutBootCode(dst->BootImage(), false, 0);
    }
    // The root: the old root's live entries in order.
    auto* root = static_cast<CFatDir*>(m_fs->GetRoot());
    std::vector<uint8_t> table(size_t(plan.rootSectors) << m_fs->SectorShift(), 0);
    const std::vector<uint8_t> live = LiveEntries(root->Table(), root->SlotCount());
    if (live.size() > table.size()) {
        return Fail(m_log, api::kErrInvalid, __LINE__);
    }
    std::memcpy(table.data(), live.data(), live.size());
    r = dst->WriteFixedRoot(table);
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    // The FAT: every entry copied at the new width.
    const uint32_t limit = plan.clusters + 2;
    for (uint32_t n = 2; n < limit; ++n) {
        uint32_t v = 0;
        r = m_fs->GetFAT(n, &v);
        if (r != api::kOk) {
            return Fail(m_log, r, __LINE__);
        }
        if (v == 0) {
            continue;
        }
        if (v < kFatReservedFirst && (v < 2 || v >= limit)) {
            return Fail(m_log, api::kErrInconsistent, __LINE__);
        }
        r = dst->SetFAT(n, v);
        if (r != api::kOk) {
            return Fail(m_log, r, __LINE__);
        }
    }
    if (m_fs->RootCluster() != 0) {
        // The old root chain's clusters are free: the root is the fixed area.
        std::vector<FatRun> chain;
        r = m_fs->GetChain(m_fs->RootCluster(), 0, m_fs->MaxLcn(), &chain, nullptr);
        for (const FatRun& run : chain) {
            for (uint32_t i = 0; r == api::kOk && i < run.length; ++i) {
                if (run.lcn + i < limit) {
                    r = dst->SetFAT(run.lcn + i, 0);
                }
            }
        }
        // The subdirectories of the root name it as cluster 0.
        FATSearchInfo set;
        for (uint32_t from = 0; r == api::kOk && root->NextSet(from, &set, false);
             from = set.shortSlot + 1) {
            const uint32_t child = m_fs->GetStartLcn(set.entry);
            if ((set.entry[11] & 0x10) == 0 || child < 2 || child >= limit) {
                continue;
            }
            std::vector<uint8_t> sector(m_fs->SectorSize(), 0);
            const uint64_t at = m_fs->ClusterOffset(child);
            r = journal.ReadBytes(at, sector.data(), sector.size(), 0);
            if (r == api::kOk && std::memcmp(sector.data() + 32, "..         ", 11) == 0 &&
                dst->GetStartLcn(sector.data() + 32) != 0) {
                dst->SetStartLcn(sector.data() + 32, 0);
                journal.Protect(at, sector.size());
                r = journal.WriteBytes(at, sector.data(), sector.size(), 0);
            }
        }
        if (r != api::kOk) {
            return Fail(m_log, r, __LINE__);
        }
    }
    // A created volume is not mounted: its FAT goes out here.
    r = dst->FlushFat();
    if (r == api::kOk) {
        r = dst->WriteBoot(true);
    }
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    dst->TraceFatInfo("destination");
    r = journal.Commit(m_fs->RestartSaver());
    return r != api::kOk ? Fail(m_log, r, __LINE__) : api::kOk;
}

Result CFatShrink::Shrink(uint64_t newBytes, uint32_t clusters, const FatRebuildPlan* plan,
                          uint64_t* type) {
    *type = m_fs->GetVozdFsType();
    m_newLimit = (plan != nullptr ? plan->clusters : clusters) + 2;
    if (m_sink != nullptr) {
        const uint64_t used = std::max<uint64_t>(m_fs->MaxLcn() - m_fs->FreeClusters(), 1);
        m_sink->NewProgress(0, used, "%s", "");
    }
    Result r = api::kOk;
    auto* root = static_cast<CFatDir*>(m_fs->GetRoot());
    if (plan == nullptr && m_fs->RootCluster() != 0) {
        const uint32_t before = root->StartCluster();
        r = ReArrangeEntry(root, before, false);
        if (r == api::kOk && root->StartCluster() != before && m_log != nullptr) {
            m_log->Trace(16, 6, "Root was moved to 0x%x", root->StartCluster());
        }
    }
    if (r == api::kOk) {
        r = ProcessDir();
    }
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    m_fs->TraceFatInfo("source");
    if (plan == nullptr) {
        r = FatCorrectBoot(m_fs, newBytes, m_fs->SectorSize());
        if (r == api::kOk && m_log != nullptr) {
            m_log->Trace(16, 6, " Shrink Ok");
        }
        return r;
    }
    m_fs->SetReadOnly(true);
    r = CreateDstFs(*plan);
    if (r != api::kOk) {
        return r;
    }
    *type = plan->type;
    if (m_log != nullptr) {
        m_log->Trace(16, 6, "Shrink Ok");
    }
    return api::kOk;
}

}  // namespace

// The boot area of a volume cut at its end. Through the journal: the boot
// sector, its FAT32 backup and the FSInfo sectors change together or not
// at all.
Result FatCorrectBoot(CFileSystemFat* fs, uint64_t newBytes, uint32_t sectorSize) {
    api::IBaseLog* log = fs->GetLog();
    CFatJournal journal(fs->GetDevice(), log);
    journal.Protect(0, uint64_t(fs->ReservedSectors()) * sectorSize);
    fs->CutTotalSectors(newBytes / sectorSize);
    api::IDeviceRWBlock* device = fs->SwapDevice(&journal);
    Result r = fs->WriteBootSectors();
    fs->SwapDevice(device);
    if (r == api::kOk) {
        r = journal.Commit(fs->RestartSaver());
    }
    return r != api::kOk ? Fail(log, r, __LINE__) : api::kOk;
}

Result CFileSystemFat::OnQueryFsShrink(const void* in, size_t inLength, void* out,
                                       size_t* returned) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "OnQueryFsShrink");
    }
    uint64_t flags = 0;
    if (in != nullptr && inLength >= 8) {
        std::memcpy(&flags, in, 8);
    }
    const uint64_t limit = m_maxLcn;
    uint64_t n;
    if ((flags & kQueryShrinkFastLimit) != 0 || in == nullptr) {
        n = UsedLimit() - 2;
    } else {
        const uint64_t used = limit - m_free;  // the two reserved entries counted
        const uint64_t wanted = used + used / 100;
        if (used >= uint64_t(MinClusters()) + 2) {
            n = std::min(limit - 2, wanted);
        } else if (RootCluster() != 0) {
            n = std::max<uint64_t>(wanted, MinClusters());
            FatRebuildPlan plan;
            if ((flags & 0x10) == 0 && wanted <= kFat16Most &&
                PlanRebuild(this, uint32_t(std::max<uint64_t>(wanted, kFat16Least)),
                            RootLiveEntries(this), &plan)) {
                n = plan.clusters;
            }
        } else if (MinClusters() > 1) {
            n = std::max<uint64_t>(wanted, MinClusters());
        } else {
            n = std::max<uint64_t>(wanted, 1);
        }
        n = std::min(n, limit - 2);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "OnQueryFsShrink clusters %u system sectors %u", uint32_t(n),
                      m_firstDataSector);
    }
    const uint64_t answer = (n << m_clusterShift) + (uint64_t(m_firstDataSector) << m_sectorShift);
    std::memcpy(out, &answer, 8);
    *returned = 8;
    return api::kOk;
}

Result CFileSystemFat::OnFsShrink(const void* in, size_t inLength) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "OnFsShrink");
    }
    const uint32_t current = m_maxLcn - 2;
    const uint32_t keep = UsedLimit() - 2;
    const uint64_t system = uint64_t(m_firstDataSector) << m_sectorShift;
    api::IMessage* sink = nullptr;
    api::IRestartSaver* saver = nullptr;
    uint64_t newBytes;
    uint64_t clusters;
    if (in != nullptr) {
        VOZD_FS_SHRINK request;
        if (!ReadRequest(in, inLength, &request)) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        sink = request.sink;
        saver = request.saver;
        newBytes = request.newSize;
        // No cluster fits below the system area.
        if (newBytes < system + m_clusterSize) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(2, 0, "New size 0x%llx is below the system area",
                              static_cast<unsigned long long>(newBytes));
            }
            return LogError(api::kErrInvalid, __LINE__);
        }
        clusters = (newBytes - system) >> m_clusterShift;
    } else {
        clusters = keep;
        newBytes = system + (clusters << m_clusterShift);
    }
    const SaverHold hold(this, saver);
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "OnShrink %u->%u", current,
                      uint32_t(std::min<uint64_t>(clusters, ~0u)));
    }
    if (clusters == current) {
        return api::kOk;
    }
    if (clusters > current) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_readOnly || m_pDevice->IsReadOnly()) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    const bool fast = clusters >= keep;
    FatRebuildPlan plan;
    const bool rebuild = !fast && clusters < MinClusters();
    // Every refusal comes before anything moves.
    if (rebuild && !PlanRebuild(this, uint32_t(clusters), RootLiveEntries(this), &plan)) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "No FAT16 or FAT12 layout holds 0x%x clusters here",
                          uint32_t(clusters));
        }
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (rebuild) {
        newBytes = plan.totalSectors << m_sectorShift;
    }
    if (RefuseIfHibernated(sink) != api::kOk) {
        return LogError(api::kErrObjectsOpen, __LINE__);
    }
    if (sink != nullptr) {
        sink->OpenBar("Shrinking FAT volume...");
    }
    Result r = Flush(false);
    if (r == api::kOk) {
        if (fast) {
            if (sink != nullptr) {
                sink->PutMessage(1, "Fast shrinking");
            }
            r = FatCorrectBoot(this, newBytes, m_sectorSize);
            if (r == api::kOk) {
                r = ReInit(0, nullptr);
            }
        } else {
            uint64_t type = GetVozdFsType();
            {
                FatCopyBufferScope keep(this);
                CFatShrink work(this, sink);
                r = work.Shrink(newBytes, uint32_t(clusters), rebuild ? &plan : nullptr, &type);
            }
            if (r == api::kOk) {
                r = rebuild ? Revive(this, type) : ReInit(0, nullptr);
            }
        }
    }
    if (sink != nullptr) {
        sink->CloseBar();
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "Resize to %u err=%x", uint32_t(clusters), r);
    }
    return r;
}

}  // namespace VOZD
