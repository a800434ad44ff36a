// Extents: the overflow records are marked like the forks they continue; a
// fork with an extent past the volume is cut; of blocks claimed twice one
// owner keeps them and the others get copies; a scan of every block puts
// the unreadable ones in the bad-block file. The blocks this frees or
// takes are counted again by the recheck.
#include <functional>

#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

Result CCheckHfs::s_CheckExtRecord(void* context, const uint8_t* key, const uint8_t* data,
                                   uint16_t size, int32_t*) {
    auto* self = static_cast<CCheckHfs*>(context);
    if (size < 64) {
        return api::kOk;
    }
    HfsExtentKey k;
    SwapExtKey(&k, key);
    HfsExtent extents[8];
    SwapExtents(extents, data);
    // The bad-block file's extents are no file data, but their blocks stay
    // allocated: freed, they would be handed out again. A file that claims
    // them shares blocks with it and gets a copy of what can be read.
    self->m_markFileBlock = k.startBlock;
    uint32_t counted = k.startBlock;
    self->CheckExtents(extents, &counted, k.fileID, k.forkType, nullptr, kOverflowIndex);
    self->m_markFileBlock = 0;
    return api::kOk;
}

namespace {

const char* ForkSuffix(uint8_t forkType) {
    return forkType == 0 ? "" : forkType == 0xFF ? ":res" : forkType == 1 ? ":ea" : "unknown";
}

std::string ForkName(uint32_t fileId, const HfsCatalogKey* key) {
    static const char* const kSpecial[] = {"ExtentsFile",    "CatalogFile", "Unknown",
                                           "AllocationFile", "StartupFile", "AttributesFile"};
    if (key != nullptr) {
        return NameText(key->nodeName);
    }
    return fileId >= 3 && fileId <= 8 ? kSpecial[fileId - 3] : "Unknown";
}

}  // namespace

void CCheckHfs::CheckExtents(const HfsExtent* extents, uint32_t* counted, uint32_t fileId,
                             uint8_t forkType, const HfsCatalogKey* key, uint32_t firstIndex) {
    const uint32_t total = m_vh.totalBlocks;
    uint32_t previous = 1;
    m_extentsBad = false;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t s = extents[i].startBlock;
        const uint32_t c = extents[i].blockCount;
        const uint64_t e = uint64_t(s) + c;
        const char* reason = nullptr;
        if (!m_extraPass && (s >= total || e > total)) {
            reason = "out of volume";
        } else if (c == 0) {
            if (s == 0) {
                previous = 0;
                continue;
            }
            reason = "empty";
        } else if (s == 0) {
            // Block 0 holds the boot blocks and the header: no fork's.
            reason = "zero";
        } else {
            const uint32_t from = std::max(s, m_wndFirst);
            const uint32_t to = uint32_t(std::min<uint64_t>(e, m_wndEnd));
            if (from < to) {
                bool taken = false;
                for (uint32_t b = from; b < to && !taken; ++b) {
                    taken = Used(b);
                }
                if (taken) {
                    Say("File i=0x%x%s \"%s\". Crosslinked blocks [0x%x,0x%x)!", fileId,
                        ForkSuffix(forkType), ForkName(fileId, key).c_str(), from, to);
                    AddCrossed(from, to);
                }
                MarkUsed(from, to - from);
            }
            if (previous == 0) {
                reason = "hole";
            }
        }
        if (reason != nullptr) {
            if (m_extraPass) {
                // Reported in the first window already.
                return;
            }
            Say("File i=0x%x%s \"%s\". Block [0x%x,0x%x) is %s.", fileId, ForkSuffix(forkType),
                ForkName(fileId, key).c_str(), s, uint32_t(e), reason);
            m_extentsBad = true;
            if (fileId >= kHfsFirstUserID && (forkType == 0 || forkType == 0xFF)) {
                // The fork is cut before this extent; the blocks it named
                // are freed by the bitmap repair of the recheck.
                m_badExtents.push_back({fileId, forkType, firstIndex + i, m_markFileBlock});
            } else {
                // A special file or an attribute's value: nothing here
                // can tell where its blocks are.
                m_unrepairable = true;
            }
            return;
        }
        *counted += c;
        previous = c;
    }
}

Result CCheckHfs::LoadExtentHome(uint32_t fileId, uint8_t forkType, uint32_t index,
                                 uint32_t fileBlock, ExtentHome* home) {
    home->overflow = index >= kOverflowIndex;
    home->fileId = fileId;
    home->forkType = forkType;
    Result r = GetCatalogRecById(fileId, &home->rec, &home->key);
    if (r != api::kOk) {
        return r;
    }
    if (home->rec.recordType != kHfsFileRecord) {
        return api::kErrNotFound;
    }
    home->fork = forkType == 0 ? &home->rec.file.dataFork : &home->rec.file.resourceFork;
    if (!home->overflow) {
        home->extents = home->fork->extents;
        return api::kOk;
    }
    home->extKey = {10, forkType, 0, fileId, fileBlock};
    uint32_t got = 0;
    HfsFindData path;
    r = m_pExtents->FindRecord(&home->extKey, fileId, home->ext, sizeof(home->ext), &got, &path);
    m_pExtents->ClearPath(&path);
    home->extents = home->ext;
    return r;
}

Result CCheckHfs::StoreExtentHome(ExtentHome* home) {
    if (!home->overflow) {
        return UpdateRecord(home->key, home->rec);
    }
    HfsExtent current[8];
    uint32_t got = 0;
    HfsFindData path;
    path.valid = true;
    Result r =
        m_pExtents->FindRecord(&home->extKey, home->fileId, current, sizeof(current), &got, &path);
    if (r == api::kOk) {
        r = m_pExtents->UpdateKeyAndRecord(nullptr, home->ext, &path);
    }
    m_pExtents->ClearPath(&path);
    return r;
}

// Deletes the overflow records of a fork from file block `after` on.
Result CCheckHfs::DeleteOverflowAfter(uint32_t fileId, uint8_t forkType, uint32_t after) {
    if (m_pExtents->Header().treeDepth == 0) {
        return api::kOk;
    }
    for (;;) {
        HfsExtentKey key = {10, forkType, 0, fileId, after};
        HfsExtentKey found = {};
        uint32_t keyLength = sizeof(found);
        HfsExtent extents[8];
        uint32_t got = sizeof(extents);
        HfsFindData path;
        bool hit = false;
        Result r =
            m_pExtents->FindEntry(&key, fileId, &path, &hit, extents, &got, &found, &keyLength);
        if (r == api::kOk && !hit) {
            got = sizeof(extents);
            r = m_pExtents->IncPos(0, extents, sizeof(extents), &got, &found, sizeof(found),
                                   &keyLength, &path);
        }
        m_pExtents->ClearPath(&path);
        if (r == api::kErrNotFound ||
            (r == api::kOk && (found.fileID != fileId || found.forkType != forkType))) {
            return api::kOk;
        }
        if (r != api::kOk) {
            return r;
        }
        BTReserve reserve;
        r = m_pExtents->ReserveSpace(0x10001, &reserve);
        if (r == api::kOk) {
            r = m_pExtents->DeleteRecord(&found, fileId, false);
            m_pExtents->EndReserve(&reserve);
        }
        if (r != api::kOk) {
            return r;
        }
    }
}

// The fork ends before its first bad extent (past the volume, empty, at
// block 0 or after a hole): what lies after it, in its record and in later
// overflow records, goes, and the fork's sizes follow. The blocks that
// nothing names any more are freed by the recheck's bitmap repair.
Result CCheckHfs::FixBadExtents() {
    for (const auto& b : m_badExtents) {
        if (b.index >= kAttrIndex) {
            continue;
        }
        ExtentHome home;
        Result r = LoadExtentHome(b.fileId, b.forkType, b.index, b.fileBlock, &home);
        if (r == api::kErrNotFound) {
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        const uint32_t first = b.index % kOverflowIndex;
        uint32_t blocks = home.overflow ? b.fileBlock : 0;
        for (uint32_t i = 0; i < 8; ++i) {
            if (i >= first) {
                home.extents[i] = {};
            }
            blocks += home.extents[i].blockCount;
        }
        if (home.overflow && first == 0) {
            // An empty overflow record is no record: it goes with the rest.
            r = DeleteOverflowAfter(b.fileId, b.forkType, b.fileBlock);
        } else {
            r = StoreExtentHome(&home);
            if (r == api::kOk) {
                r = DeleteOverflowAfter(b.fileId, b.forkType, home.overflow ? b.fileBlock + 1 : 0);
            }
        }
        if (r != api::kOk) {
            return r;
        }
        home.fork->totalBlocks = blocks;
        const uint64_t logical = home.fork->logicalSize;
        home.fork->logicalSize = std::min(logical, uint64_t(blocks) << m_blockShift);
        r = UpdateRecord(home.key, home.rec);
        if (r != api::kOk) {
            return r;
        }
        Say("Extents of file %u are cut at its bad extent.", b.fileId);
    }
    return api::kOk;
}

void CCheckHfs::AddCrossed(uint32_t first, uint32_t end) {
    if (first >= end) {
        return;
    }
    auto it = m_crossed.upper_bound(first);
    if (it != m_crossed.begin()) {
        auto before = std::prev(it);
        if (before->second >= first) {
            first = before->first;
            end = std::max(end, before->second);
            it = m_crossed.erase(before);
        }
    }
    while (it != m_crossed.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = m_crossed.erase(it);
    }
    m_crossed[first] = end;
}

bool CCheckHfs::Crosses(uint32_t start, uint32_t count) const {
    const uint64_t end = uint64_t(start) + count;
    auto it = m_crossed.upper_bound(start);
    if (it != m_crossed.begin() && std::prev(it)->second > start) {
        return true;
    }
    return it != m_crossed.end() && it->first < end;
}

void CCheckHfs::CheckExtentRecords(uint32_t fileId, const std::vector<uint16_t>& name,
                                   const HfsExtent* extents, uint32_t fileBlock, uint8_t forkType,
                                   uint32_t firstIndex, std::vector<SharedExtent>* table) const {
    // Block 0 is no end here: the volume's own claim on its first blocks
    // starts there.
    for (uint32_t i = 0; i < 8; ++i) {
        const HfsExtent& x = extents[i];
        if (x.blockCount == 0 || !Crosses(x.startBlock, x.blockCount)) {
            continue;
        }
        auto at = std::find_if(table->begin(), table->end(),
                               [&](const SharedExtent& e) { return e.count <= x.blockCount; });
        table->insert(at, SharedExtent{fileId, forkType, firstIndex + i, fileBlock, x.startBlock,
                                       x.blockCount, name});
    }
}

namespace {

// A tree walk's record callback as a closure.
struct RecordVisit {
    std::function<void(const uint8_t* key, const uint8_t* data, uint16_t size)> visit;
    static Result Thunk(void* context, const uint8_t* key, const uint8_t* data, uint16_t size,
                        int32_t*) {
        static_cast<RecordVisit*>(context)->visit(key, data, size);
        return api::kOk;
    }
};

}  // namespace

// The order of a walk says nothing of who owned the blocks first: every
// claim is gathered before one is chosen. The volume's own structures come
// first; of the files, the one made first (the lower identifier): a block
// cannot have gone to a later file while an earlier one held it, unless
// the allocation was broken, so the later claim is the damaged one.
Result CCheckHfs::FindOrigOverlapFiles(int32_t* count) {
    std::vector<SharedExtent> claims;
    std::vector<uint16_t> name;
    auto take = [&](uint32_t fileId, uint8_t forkType, uint32_t base, uint32_t fileBlock,
                    const HfsExtent* x) {
        CheckExtentRecords(fileId, base == kAttrIndex ? name : std::vector<uint16_t>(), x,
                           fileBlock, forkType, base, &claims);
    };
    // What the volume keeps for itself, under identifier 0: the boot
    // blocks with the header, and the alternate header's blocks.
    HfsExtent reserved[8] = {};
    reserved[0] = {0, (m_vh.blockSize + 1535) >> m_blockShift};
    reserved[1] = {m_vh.totalBlocks - m_tailBlocks, m_tailBlocks};
    take(0, 0, 0, 0, reserved);
    for (uint32_t id : {kHfsAllocationFileID, kHfsExtentsFileID, kHfsCatalogFileID,
                        kHfsAttributesFileID, kHfsStartupFileID}) {
        take(id, 0, 0, 0, TreeFork(id)->extents);
    }
    BTCheckOut scratch;
    RecordVisit catalog{[&](const uint8_t*, const uint8_t* data, uint16_t size) {
        if (size < 248 || size > sizeof(HfsCatalogRec) || base::LoadBe16(data) != kHfsFileRecord) {
            return;
        }
        const HfsCatalogRec rec = HostCatRec(data, size);
        take(rec.file.fileID, 0, 0, 0, rec.file.dataFork.extents);
        take(rec.file.fileID, 0xFF, 0, 0, rec.file.resourceFork.extents);
    }};
    Result r = m_pCatalog->Check(nullptr, &scratch, RecordVisit::Thunk, &catalog, false);
    RecordVisit overflow{[&](const uint8_t* key, const uint8_t* data, uint16_t size) {
        if (size < 64) {
            return;
        }
        HfsExtentKey k;
        SwapExtKey(&k, key);
        HfsExtent x[8];
        SwapExtents(x, data);
        take(k.fileID, k.forkType, kOverflowIndex, k.startBlock, x);
    }};
    if (r == api::kOk) {
        r = m_pExtents->Check(nullptr, &scratch, RecordVisit::Thunk, &overflow, false);
    }
    RecordVisit attributes{[&](const uint8_t* key, const uint8_t* data, uint16_t size) {
        const uint32_t type = size >= 4 ? base::LoadBe32(data) : 0;
        HfsExtent x[8];
        if (type == 0x20 && size >= 88) {
            SwapExtents(x, data + 24);
        } else if (type == 0x30 && size >= 72) {
            SwapExtents(x, data + 8);
        } else {
            return;
        }
        name.assign(std::min<uint32_t>(base::LoadBe16(key + 12), 127), 0);
        for (size_t i = 0; i < name.size(); ++i) {
            name[i] = base::LoadBe16(key + 14 + 2 * i);
        }
        take(base::LoadBe32(key + 4), 1, kAttrIndex, base::LoadBe32(key + 8), x);
    }};
    if (r == api::kOk && m_pAttributes != nullptr) {
        r = m_pAttributes->Check(nullptr, &scratch, RecordVisit::Thunk, &attributes, false);
    }
    m_crossed.clear();
    if (r != api::kOk) {
        return r;
    }
    // Groups of extents that share blocks, one by one.
    auto rank = [](const SharedExtent& e) {
        return std::make_tuple(e.fileId >= kHfsFirstUserID, e.fileId, e.forkType, e.fileBlock,
                               e.index);
    };
    // Extents that meet form one group: by start, each group ends where
    // the next extent starts past every end so far.
    std::vector<size_t> byStart(claims.size());
    for (size_t k = 0; k < claims.size(); ++k) {
        byStart[k] = k;
    }
    std::stable_sort(byStart.begin(), byStart.end(),
                     [&](size_t a, size_t b) { return claims[a].start < claims[b].start; });
    for (size_t at = 0; at < byStart.size();) {
        std::vector<size_t> group{byStart[at]};
        uint64_t end = uint64_t(claims[byStart[at]].start) + claims[byStart[at]].count;
        for (++at; at < byStart.size() && claims[byStart[at]].start < end; ++at) {
            group.push_back(byStart[at]);
            end = std::max(end, uint64_t(claims[byStart[at]].start) + claims[byStart[at]].count);
        }
        if (group.size() < 2) {
            continue;
        }
        size_t keeper = group[0];
        for (size_t k : group) {
            if (rank(claims[k]) < rank(claims[keeper])) {
                keeper = k;
            }
        }
        const SharedExtent& keep = claims[keeper];
        Say("Blocks [0x%x 0x%x) stay with file %u.", keep.start, keep.start + keep.count,
            keep.fileId);
        m_kept.push_back(keep);
        for (size_t k : group) {
            if (k == keeper) {
                continue;
            }
            const SharedExtent& other = claims[k];
            if (other.fileId < kHfsFirstUserID) {
                // Two of the volume's own structures in one place: nothing
                // here can tell which is right.
                Say("Blocks [0x%x 0x%x) of file %u are shared with file %u.", other.start,
                    other.start + other.count, other.fileId, keep.fileId);
                *count = -1;
                m_kept.push_back(other);
                continue;
            }
            m_shared.push_back(other);
        }
    }
    std::stable_sort(
        m_shared.begin(), m_shared.end(),
        [](const SharedExtent& a, const SharedExtent& b) { return a.count > b.count; });
    return api::kOk;
}

Result CCheckHfs::ScanBadBlocks(int32_t* count) {
    t_BadBlock* list = nullptr;
    const uint32_t total = m_vh.totalBlocks;
    Result r =
        VerifyBytes(0, uint64_t(total) << m_blockShift, m_pDevice, m_pMM, m_pSink, "volume", &list);
    if (r != api::kOk) {
        return r;
    }
    // The boot blocks and the header are no blocks a file could lose.
    const uint32_t head = (m_vh.blockSize + 1535) >> m_blockShift;
    const uint64_t block = uint64_t(1) << m_blockShift;
    std::vector<HfsExtent> fresh;
    uint32_t blocks = 0;
    for (const t_BadBlock* b = list; b != nullptr && b->length != 0; ++b) {
        const uint64_t end =
            std::min<uint64_t>((b->offset + b->length + block - 1) >> m_blockShift, total);
        for (uint64_t k = b->offset >> m_blockShift; k < end; ++k) {
            if (k < head || IsBlockBad(uint32_t(k), 1, nullptr)) {
                continue;
            }
            if (!fresh.empty() &&
                uint64_t(fresh.back().startBlock) + fresh.back().blockCount == k) {
                ++fresh.back().blockCount;
            } else {
                fresh.push_back({uint32_t(k), 1});
            }
            ++blocks;
        }
    }
    if (list != nullptr) {
        m_pMM->Free(list);
    }
    if (fresh.empty()) {
        return api::kOk;
    }
    for (const HfsExtent& x : fresh) {
        Say("Unreadable blocks [0x%x 0x%x) are not in the bad-block file.", x.startBlock,
            x.startBlock + x.blockCount);
    }
    *count = 1;
    if (!m_fix) {
        return api::kOk;
    }
    // The bad-block file's records are written anew: what they held, then
    // what the scan found.
    std::vector<HfsExtent> all;
    if (m_pExtents->Header().treeDepth != 0) {
        HfsExtentKey key = {10, 0, 0, kHfsBadBlockFileID, 0};
        HfsExtentKey found = {};
        uint32_t keyLength = sizeof(found);
        HfsExtent x[8];
        uint32_t got = sizeof(x);
        HfsFindData path;
        bool hit = false;
        r = m_pExtents->FindEntry(&key, kHfsBadBlockFileID, &path, &hit, x, &got, &found,
                                  &keyLength);
        if (r == api::kOk && !hit) {
            got = sizeof(x);
            r = m_pExtents->IncPos(0, x, sizeof(x), &got, &found, sizeof(found), &keyLength, &path);
        }
        while (r == api::kOk && found.fileID == kHfsBadBlockFileID && found.forkType == 0) {
            for (const HfsExtent& e : x) {
                if (e.blockCount != 0) {
                    all.push_back(e);
                }
            }
            got = sizeof(x);
            keyLength = sizeof(found);
            r = m_pExtents->IncPos(0, x, sizeof(x), &got, &found, sizeof(found), &keyLength, &path);
        }
        m_pExtents->ClearPath(&path);
        if (r != api::kOk && r != api::kErrNotFound) {
            return r;
        }
    }
    all.insert(all.end(), fresh.begin(), fresh.end());
    r = StartTransaction();
    if (r != api::kOk) {
        return r;
    }
    r = DeleteOverflowAfter(kHfsBadBlockFileID, 0, 0);
    uint32_t vbn = 0;
    for (size_t i = 0; r == api::kOk && i < all.size(); i += 8) {
        HfsExtent extents[8] = {};
        const uint32_t first = vbn;
        for (size_t k = 0; k < 8 && i + k < all.size(); ++k) {
            extents[k] = all[i + k];
            vbn += extents[k].blockCount;
        }
        HfsExtentKey key = {10, 0, 0, kHfsBadBlockFileID, first};
        BTReserve reserve;
        r = m_pExtents->ReserveSpace(0x10001, &reserve);
        if (r == api::kOk) {
            r = m_pExtents->InsertRecord(&key, kHfsBadBlockFileID, extents, sizeof(extents));
            m_pExtents->EndReserve(&reserve);
        }
    }
    r = FinishTransaction(r);
    if (r != api::kOk) {
        return r;
    }
    Say("%u unreadable blocks are added to the bad-block file.", blocks);
    m_badRuns.Trim(0);
    return m_pExtents->LoadBadBlocks(&m_badRuns);
}

Result CCheckHfs::CopyBlocks(uint32_t fileId, uint32_t from, uint32_t to, uint32_t count) {
    const uint32_t chunk = 256;
    std::vector<uint8_t> buffer(size_t(chunk) << m_blockShift);
    const uint64_t block = uint64_t(1) << m_blockShift;
    for (uint32_t done = 0; done < count; done += chunk) {
        const uint32_t n = std::min(chunk, count - done);
        const uint64_t bytes = uint64_t(n) << m_blockShift;
        Result r = DoIo(uint64_t(from + done) << m_blockShift, bytes, buffer.data(), 0);
        if (r != api::kOk) {
            // Block by block: what cannot be read is lost, the rest is kept.
            for (uint32_t k = 0; k < n; ++k) {
                uint8_t* at = buffer.data() + (uint64_t(k) << m_blockShift);
                if (DoIo(uint64_t(from + done + k) << m_blockShift, block, at, 0) != api::kOk) {
                    Say("Block 0x%x of file %u can not be read: zeros are written in its place.",
                        from + done + k, fileId);
                    std::memset(at, 0, size_t(block));
                }
            }
        }
        r = DoIo(uint64_t(to + done) << m_blockShift, bytes, buffer.data(), 1);
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Each extent that is not its group's keeper gets blocks of its own with a
// copy of what it shared; its old blocks that no kept extent holds are
// freed once every copy is made. The new places are packed from a hint
// that moves on, largest extent first.
Result CCheckHfs::FixOverlappingExtents() {
    Say("Fixing %u overlapping extents.", uint32_t(m_shared.size()));
    std::vector<SharedExtent> moved;
    std::vector<SharedExtent> stay = m_kept;
    bool noSpace = false;
    // New blocks in one piece, then the shared data copied into them; the
    // copy lands before the record names it.
    auto relocate = [&](const SharedExtent& s, HfsExtent* extent, bool* done) -> Result {
        *done = false;
        uint32_t lbn = 0;
        uint32_t length = 0;
        Result r = LookForFreeSpace(m_relocHint, extent->blockCount, &lbn, &length, 0x40000000);
        if (r != api::kOk || length < extent->blockCount) {
            noSpace = true;
            return api::kOk;
        }
        m_relocHint = lbn + extent->blockCount;
        if (m_pBitmap->MarkAsUsed(lbn, extent->blockCount) != 0) {
            return api::kErrInvalid;
        }
        r = CopyBlocks(s.fileId, extent->startBlock, lbn, extent->blockCount);
        if (r != api::kOk) {
            // Nothing owns the new place yet.
            (void)m_pBitmap->MarkAsFree(lbn, extent->blockCount);
            return r;
        }
        Say("File %u gets its own copy of blocks [0x%x 0x%x).", s.fileId, extent->startBlock,
            extent->startBlock + extent->blockCount);
        extent->startBlock = lbn;
        *done = true;
        // The files that got copies are named for the user's attention.
        return CreateCorruptFileSymlink();
    };
    for (const auto& s : m_shared) {
        if (s.index >= kAttrIndex) {
            if (m_pAttributes == nullptr) {
                stay.push_back(s);
                continue;
            }
            alignas(8) HfsAttrKey key = {};
            key.fileID = s.fileId;
            key.startBlock = s.fileBlock;
            key.nameLength = uint16_t(s.name.size());
            std::copy(s.name.begin(), s.name.end(), key.name);
            key.keyLength = uint16_t(12 + 2 * key.nameLength);
            alignas(8) uint8_t rec[sizeof(HfsAttrForkRec)] = {};
            uint32_t got = 0;
            HfsFindData path;
            path.valid = true;
            Result r = m_pAttributes->FindRecord(&key, s.fileId, rec, sizeof(rec), &got, &path);
            uint32_t type = 0;
            std::memcpy(&type, rec, 4);
            HfsExtent* extents = nullptr;
            if (r == api::kOk && type == 0x20 && got >= sizeof(HfsAttrForkRec)) {
                extents = reinterpret_cast<HfsAttrForkRec*>(rec)->fork.extents;
            } else if (r == api::kOk && type == 0x30 && got >= sizeof(HfsAttrExtentsRec)) {
                extents = reinterpret_cast<HfsAttrExtentsRec*>(rec)->extents;
            }
            HfsExtent* extent = extents == nullptr ? nullptr : &extents[s.index % kOverflowIndex];
            bool done = false;
            if (extent != nullptr && extent->startBlock == s.start &&
                extent->blockCount == s.count) {
                r = relocate(s, extent, &done);
                if (r == api::kOk && done) {
                    r = m_pAttributes->UpdateKeyAndRecord(nullptr, rec, &path);
                }
            }
            m_pAttributes->ClearPath(&path);
            if (r != api::kOk && r != api::kErrNotFound) {
                return r;
            }
            (done ? moved : stay).push_back(s);
            continue;
        }
        ExtentHome home;
        Result r = LoadExtentHome(s.fileId, s.forkType, s.index, s.fileBlock, &home);
        if (r == api::kErrNotFound) {
            stay.push_back(s);
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        HfsExtent& extent = home.extents[s.index % kOverflowIndex];
        if (extent.startBlock != s.start || extent.blockCount != s.count) {
            stay.push_back(s);
            continue;
        }
        bool done = false;
        r = relocate(s, &extent, &done);
        if (r != api::kOk) {
            return r;
        }
        if (!done) {
            stay.push_back(s);
            continue;
        }
        r = StoreExtentHome(&home);
        if (r != api::kOk) {
            return r;
        }
        moved.push_back(s);
    }
    if (noSpace) {
        Say("No free space for new extents.");
    }
    for (const SharedExtent& m : moved) {
        for (uint32_t b = m.start; b < m.start + m.count; ++b) {
            const bool held = std::any_of(stay.begin(), stay.end(), [&](const SharedExtent& k) {
                return b >= k.start && b - k.start < k.count;
            });
            if (!held && !m_pBitmap->IsFree(b, 1) && m_pBitmap->MarkAsFree(b, 1) != 0) {
                return api::kErrInvalid;
            }
        }
    }
    return api::kOk;
}

}  // namespace VOZD::hfscheck
