// Extending an HFS+ volume into space added behind it (control code 30).
// The allocation file grows first, in a transaction of its own that leaves a
// valid volume of the old size; the zeroed bits of the new blocks are then
// written straight to blocks nothing owns yet, and one last transaction
// states the new size. A cut anywhere leaves the old or the new volume.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "fshfsctl";
constexpr uint64_t kTiB = uint64_t{1} << 40;

}  // namespace

// Gives the blocks of the unreadable areas to the bad-block file, so that
// nothing is ever allocated there.
Result CFileSystemHfs::AddBadBlocks(const t_BadBlock* list, uint64_t from) {
    std::vector<HfsExtent> bad;
    for (const t_BadBlock* b = list; b != nullptr && b->length != 0; ++b) {
        const uint64_t first = std::max(b->offset, from) >> m_blockShift;
        const uint64_t end = (b->offset + b->length + m_vh.blockSize - 1) >> m_blockShift;
        if (end <= first || end > m_vh.totalBlocks) {
            continue;
        }
        if (!bad.empty() && bad.back().startBlock + bad.back().blockCount >= first) {
            const uint64_t e =
                std::max<uint64_t>(bad.back().startBlock + bad.back().blockCount, end);
            bad.back().blockCount = uint32_t(e - bad.back().startBlock);
        } else {
            bad.push_back({uint32_t(first), uint32_t(end - first)});
        }
    }
    if (bad.empty()) {
        return api::kOk;
    }
    // The bad-block file's blocks so far: its records follow one another.
    uint64_t vbn = 0;
    uint32_t virt = 0, phys = 0, length = 0;
    for (uint64_t i = 0; m_badRuns.GetEntry(i, &virt, &phys, &length); ++i) {
        if (phys != HfsRuns::kHole) {
            vbn += length;
        }
    }
    if (m_badRuns.Count() == 0 && !m_badRuns.AddEntry(0, HfsRuns::kHole, m_vh.totalBlocks)) {
        return api::kErrNoMemory;
    }
    for (size_t i = 0; i < bad.size(); i += 8) {
        HfsExtent extents[8] = {};
        uint32_t blocks = 0;
        for (size_t k = 0; k < 8 && i + k < bad.size(); ++k) {
            extents[k] = bad[i + k];
            blocks += bad[i + k].blockCount;
        }
        HfsExtentKey key{10, 0, 0, kHfsBadBlockFileID, uint32_t(vbn)};
        Result r = m_pExtents->InsertRecord(&key, kHfsBadBlockFileID, extents, sizeof(extents));
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        vbn += blocks;
    }
    for (const HfsExtent& x : bad) {
        Trace(8, 4, "Bad block area: [0x%x 0x%x)", x.startBlock, x.startBlock + x.blockCount);
        if (m_pBitmap->MarkAsUsed(x.startBlock, x.blockCount) != 0 ||
            !m_badRuns.AddEntry(x.startBlock, x.startBlock, x.blockCount)) {
            return LogError(api::kErrNoMemory, __LINE__, kSource);
        }
    }
    return api::kOk;
}

// Grows the in-memory bitmap to `bits` with the journal off: the new bits
// are written as zeros into blocks of the allocation file that the old
// volume does not read.
Result CFileSystemHfs::GrowBitmap(uint64_t bits) {
    const uint64_t saved = m_jnl.flags & kJnlActive;
    m_jnl.flags &= ~kJnlActive;
    const int32_t rc = m_pBitmap->Resize(bits);
    m_jnl.flags |= saved;
    if (rc != 0) {
        return LogError(Result(rc), __LINE__, kSource);
    }
    Result r = m_pDevice->Flush(0);
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

uint64_t CFileSystemHfs::FindOldVolumeEnd(uint64_t oldBytes) {
    uint8_t raw[512];
    HfsVolumeHeader h{};
    for (uint64_t end = oldBytes + m_vh.blockSize - 512; end >= oldBytes && end >= 2048;
         end -= 512) {
        if (end > m_deviceSize) {
            continue;
        }
        const uint64_t sector = (end - 1024) / 512;
        const Result r = JournalActive() ? JnlReadSectors(sector, raw, 1)
                                         : m_pDevice->ReadBytes(sector * 512, raw, 512, 0);
        if (r != api::kOk) {
            continue;
        }
        ConvertVolumeHeader(&h, raw, false);
        if (h.signature == m_vh.signature && h.createDate == m_vh.createDate &&
            h.blockSize == m_vh.blockSize && h.totalBlocks == m_vh.totalBlocks) {
            return end;
        }
    }
    return oldBytes;
}

Result CFileSystemHfs::OnFsExtend(const void* in, size_t inLength) {
    VOZD_FS_EXTEND request;
    if (!ReadRequest(in, inLength, &request)) {
        return api::kErrInvalid;
    }
    const uint64_t N = request.newSize;
    api::IMessage* sink = request.sink;
    const uint32_t b = m_vh.blockSize;
    const uint64_t T0 = m_vh.totalBlocks;
    const uint64_t S0 = T0 << m_blockShift;
    const uint64_t T1 = N >> m_blockShift;
    const uint32_t t = m_tailBlocks;
    uint64_t B = (T1 + 7) / 8;
    if (T1 >= 0xFFFFFFF9u && T1 <= 0xFFFFFFFFu) {
        B = 0x20000000;
    }
    uint32_t oldH = 0, newH = 0;
    const uint32_t oldGb = uint32_t(FormatSizeGb(S0, &oldH));
    const uint32_t newGb = uint32_t(FormatSizeGb(N, &newH));
    Trace(16, 6,
          "Extend HFS+: 0x%llx sct, 0x%x blocks, %u.%02u GB -> 0x%llx sct, 0x%x blocks, %u.%02u GB",
          (unsigned long long)(S0 / 512), uint32_t(T0), oldGb, oldH, (unsigned long long)(N / 512),
          uint32_t(T1), newGb, newH);
    if (sink != nullptr) {
        sink->PutMessage(1, "Extending HFS+ volume %u.%02u GB -> %u.%02u GB.", oldGb, oldH, newGb,
                         newH);
    }
    if (JournalActive() && ((S0 >= kTiB) != (N >= kTiB))) {
        if (sink != nullptr) {
            sink->PutMessage(1,
                             "Can't extend journaled volume 'cause logical sector size must be "
                             "changed.");
        }
        return api::kErrObjectsOpen;
    }
    if (T1 > 0xFFFFFFFFu) {
        if (sink != nullptr) {
            sink->PutMessage(
                1, "Impossible to extend 'cause number of blocks 0x%s does not fit in 32 bit!",
                U64toAh(T1, nullptr));
        }
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (N < S0) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (T1 == T0) {
        return api::kOk;
    }
    // The device must already hold the new size.
    if (N > m_pDevice->GetNumberOfBytes()) {
        Trace(2, 0, "Extend HFS+: the device holds only 0x%llx bytes",
              (unsigned long long)m_pDevice->GetNumberOfBytes());
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (m_readOnly) {
        return LogError(api::kErrReadOnly, __LINE__, kSource);
    }
    t_BadBlock* bad = nullptr;
    if (request.verify != 0) {
        Result r = VerifyBytes(S0, N - S0, m_pDevice, m_pMM, sink, "Extend", &bad);
        if (r != api::kOk) {
            m_pMM->Free(bad);
            return LogError(r, __LINE__, kSource);
        }
    }
    // Until the last transaction states the new size the volume is the old
    // one, and so is the place of its alternate header: a cut in between
    // leaves the two headers agreeing inside the old partition.
    m_altHeaderEnd = FindOldVolumeEnd(S0);
    // Everything in memory reaches its home first: the steps below read and
    // write the allocation file directly.
    Result r = Flush(true);
    const HfsFork oldAlloc = m_vh.allocationFile;
    const uint64_t want = (B + b - 1) & ~uint64_t(b - 1);
    bool moved = false;
    if (r == api::kOk && want > m_vh.allocationFile.logicalSize) {
        StartTransaction();
        Result g = Resize(&m_allocRuns, nullptr, 0, kHfsAllocationFileID, want, false, nullptr);
        if (g == api::kErrFormatLimit) {
            AbortTransaction();
            moved = true;
        } else {
            if (g == api::kOk) {
                m_headerChanged |= kHdrPrimary | kHdrAlternate;
            }
            r = FinishTransaction(g);
            if (r == api::kOk) {
                r = Flush(true);
            }
        }
    }
    const uint64_t A = want >> m_blockShift;
    if (r == api::kOk && moved) {
        // No room in place: the allocation file moves in one extent to the
        // first blocks past the old end, which nothing of the old volume
        // reads.
        Trace(16, 6, "Move bitmap in new place");
        if (A > T1 - T0 - t) {
            r = LogError(api::kErrFormatLimit, __LINE__, kSource);
        }
        uint8_t* buffer = nullptr;
        const uint32_t chunk = std::max<uint32_t>(b, 0x100000);
        if (r == api::kOk) {
            buffer = static_cast<uint8_t*>(m_pMM->Malloc(chunk, 0));
            r = buffer == nullptr ? api::kErrNoMemory : api::kOk;
        }
        const uint64_t oldBytes = uint64_t(oldAlloc.totalBlocks) << m_blockShift;
        for (uint64_t at = 0; r == api::kOk && at < want; at += chunk) {
            const uint64_t n = std::min<uint64_t>(chunk, want - at);
            std::memset(buffer, 0, size_t(n));
            if (at < oldBytes) {
                uint64_t done = 0;
                r = ReadWrite(&m_allocRuns, &m_vh.allocationFile, 0, kHfsAllocationFileID, at,
                              buffer, std::min(n, oldBytes - at), &done, 0);
            }
            if (r == api::kOk) {
                r = m_pDevice->WriteBytes((T0 << m_blockShift) + at, buffer, size_t(n), 0);
            }
        }
        m_pMM->Free(buffer);
        if (r == api::kOk) {
            r = m_pDevice->Flush(0);
        }
        if (r == api::kOk) {
            StartTransaction();
            HfsFork& f = m_vh.allocationFile;
            f.logicalSize = want;
            f.totalBlocks = uint32_t(A);
            std::memset(f.extents, 0, sizeof(f.extents));
            f.extents[0] = {uint32_t(T0), uint32_t(A)};
            m_allocRuns.Truncate(0);
            if (!m_allocRuns.AddEntry(0, uint32_t(T0), uint32_t(A))) {
                r = api::kErrNoMemory;
            }
            // The old file's blocks are freed, its overflow records dropped.
            std::vector<HfsExtent> oldExtents;
            uint64_t covered = 0;
            for (const HfsExtent& x : oldAlloc.extents) {
                if (x.blockCount != 0) {
                    oldExtents.push_back(x);
                }
                covered += x.blockCount;
            }
            while (r == api::kOk && covered < oldAlloc.totalBlocks) {
                HfsExtent extents[8];
                HfsExtentKey key{10, 0, 0, kHfsAllocationFileID, uint32_t(covered)};
                uint32_t length = 0;
                r = m_pExtents->FindRecord(&key, kHfsAllocationFileID, extents, sizeof(extents),
                                           &length, nullptr);
                if (r == api::kOk) {
                    r = m_pExtents->DeleteRecord(&key, kHfsAllocationFileID, false);
                }
                uint64_t got = 0;
                for (int i = 0; r == api::kOk && i < 8 && extents[i].blockCount != 0; ++i) {
                    oldExtents.push_back(extents[i]);
                    got += extents[i].blockCount;
                }
                if (r == api::kOk && got == 0) {
                    r = api::kErrInconsistent;
                }
                covered += got;
            }
            if (r == api::kOk) {
                r = GrowBitmap(T1);
            }
            if (r == api::kOk && m_pBitmap->MarkAsUsed(T0, A) != 0) {
                r = api::kErrInconsistent;
            }
            for (const HfsExtent& x : oldExtents) {
                if (r == api::kOk) {
                    r = FreeBlocks(x.startBlock, x.blockCount);
                }
            }
            m_headerChanged |= kHdrPrimary | kHdrAlternate;
            r = FinishTransaction(r);
        }
    }
    if (r == api::kOk && !moved) {
        r = GrowBitmap(T1);
    }
    if (r == api::kOk) {
        StartTransaction();
        m_vh.totalBlocks = uint32_t(T1);
        m_allocLimit = uint32_t(T1);
        m_pBitmap->MarkAsFree(T0 - t, t);
        if (m_pBitmap->MarkAsUsed(T1 - t, t) != 0) {
            r = api::kErrInconsistent;
        }
        if (r == api::kOk) {
            r = AddBadBlocks(bad, S0);
        }
        if (r == api::kOk) {
            SetVolumeEnd(N);
            m_vh.freeBlocks = uint32_t(m_pBitmap->GetZeros());
            m_headerChanged |= kHdrPrimary | kHdrAlternate;
        }
        r = FinishDurable(r);
    }
    m_pMM->Free(bad);
    if (r != api::kOk) {
        // Nothing of a half-done change is written later.
        m_readOnly = true;
        return LogError(r, __LINE__, kSource);
    }
    if (sink != nullptr) {
        sink->PutMessage(1, "HFS+ extended successfully.");
    }
    return api::kOk;
}

}  // namespace VOZD
