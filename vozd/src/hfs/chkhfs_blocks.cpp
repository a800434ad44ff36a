// Block claims and the allocation bitmap: every fork's extents are marked
// in a computed bitmap, one window at a time under a memory limit, and the
// bitmap on disk is compared with it (and rewritten by the repair). Hands
// the extents past the volume and the runs claimed twice to the extents
// pass, and the count of used blocks to the volume header.
#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

void CCheckHfs::MarkExtents(uint32_t fileId, uint8_t forkType, uint32_t firstIndex,
                            const HfsExtent* extents, uint32_t count) {
    const uint32_t total = m_expected.totalBlocks;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t start = extents[i].startBlock;
        const uint32_t length = extents[i].blockCount;
        if (length == 0) {
            continue;
        }
        if (start >= total || length > total - start) {
            if (!m_extraPass) {
                Say("Invalid extent (file %u, fork %u, [0x%x 0x%x)) is out of the volume.", fileId,
                    forkType, start, start + length);
                m_badExtents.push_back({fileId, forkType, firstIndex + i, m_markFileBlock});
            }
            return;
        }
        bool shared = false;
        const uint32_t from = std::max(start, m_wndFirst);
        const uint32_t to = std::min(start + length, m_wndEnd);
        // The blocks found taken, as runs.
        bool inRun = false;
        uint32_t run = 0;
        for (uint32_t b = from; b < to; ++b) {
            uint8_t& byte = m_blocks[(b - m_wndFirst) / 8];
            const uint8_t bit = uint8_t(0x80u >> ((b - m_wndFirst) % 8));
            if ((byte & bit) != 0) {
                if (!inRun) {
                    run = b;
                    inRun = true;
                }
                shared = true;
            } else {
                byte |= bit;
                ++m_usedBlocks;
                if (inRun) {
                    AddCrossed(run, b);
                    inRun = false;
                }
            }
        }
        if (inRun) {
            AddCrossed(run, to);
        }
        // An extent across two windows is reported in the first; who keeps
        // the blocks is found once every claim is known.
        if (shared && (from == start || !m_extraPass)) {
            Say("Overlapped extent (file %u, fork %u, [0x%x 0x%x)).", fileId, forkType, start,
                start + length);
        }
    }
}

namespace {

// Runs of blocks [first, end), found in increasing order.
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

void AddBlock(Runs* runs, uint32_t block) {
    if (!runs->empty() && runs->back().second == block) {
        ++runs->back().second;
    } else {
        runs->emplace_back(block, block + 1);
    }
}

}  // namespace

Result CCheckHfs::CheckBitmap(bool* same) {
    // Blocks free in the computed bitmap but used on disk, and the reverse.
    Runs freeUsed;
    Runs usedFree;
    // More runs than a user reads: the comparison stops there.
    constexpr size_t kMostRuns = 50;
    bool stopped = false;
    // Byte by byte against the bits as stored: windows start on a byte.
    const uint64_t firstByte = m_wndFirst / 8;
    const uint64_t bytes = m_blocks.size();
    std::vector<uint8_t> disk(std::min<uint64_t>(bytes, 65536));
    // Windows under a memory limit have the progress of their own pass.
    api::IMessage* progress = m_options.memoryLimit == 0 ? m_pSink : nullptr;
    if (progress != nullptr) {
        progress->NewProgress(0, bytes, "Checking volume bitmap (%u kBytes)",
                              uint32_t((bytes + 1023) / 1024));
    }
    for (uint64_t done = 0; done < bytes && !stopped;) {
        const uint64_t n = std::min<uint64_t>(disk.size(), bytes - done);
        if (m_pBitmap->GetBitmap(disk.data(), firstByte + done, n) != 0) {
            // Unreadable bits: compare them one by one.
            for (uint64_t i = 0; i < n; ++i) {
                uint8_t byte = 0;
                for (uint32_t k = 0; k < 8; ++k) {
                    const uint64_t b = (firstByte + done + i) * 8 + k;
                    if (b < m_wndEnd && !m_pBitmap->IsFree(b, 1)) {
                        byte |= uint8_t(0x80u >> k);
                    }
                }
                disk[i] = byte;
            }
        }
        for (uint64_t i = 0; i < n && !stopped; ++i) {
            uint8_t want = m_blocks[done + i];
            uint8_t have = disk[i];
            const uint64_t firstBit = (firstByte + done + i) * 8;
            if (firstBit + 8 > m_wndEnd) {
                // Bits past the volume's last block are not compared.
                const uint32_t valid = uint32_t(m_wndEnd - firstBit);
                const uint8_t mask = uint8_t(0xFF00u >> valid);
                want &= mask;
                have &= mask;
            }
            if (want == have) {
                continue;
            }
            for (uint32_t k = 0; k < 8; ++k) {
                const uint8_t bit = uint8_t(0x80u >> k);
                if ((want & bit) == (have & bit)) {
                    continue;
                }
                Runs& runs = (have & bit) != 0 ? freeUsed : usedFree;
                if (runs.size() > kMostRuns) {
                    stopped = true;
                    break;
                }
                AddBlock(&runs, uint32_t(firstBit + k));
            }
        }
        done += n;
        if (progress != nullptr) {
            progress->StepIt(n);
            if (progress->IsBreak(false)) {
                return api::kErrCancelled;
            }
        }
    }
    // Past a score of runs one line says how many blocks.
    constexpr size_t kListedRuns = 20;
    auto report = [&](const Runs& runs, bool freeBlocks) {
        if (runs.size() > kListedRuns) {
            uint32_t blocks = 0;
            for (const auto& run : runs) {
                blocks += run.second - run.first;
            }
            Say(freeBlocks ? "Free 0x%x clusters marked as used."
                           : "Used 0x%x clusters marked as Free.",
                blocks);
            return;
        }
        for (const auto& [first, end] : runs) {
            if (end - first == 1) {
                Say(freeBlocks ? "Free cluster 0x%x marked as used."
                               : "Used cluster 0x%x marked as Free.",
                    first);
            } else {
                Say(freeBlocks ? "Free clusters 0x%x - 0x%x marked as used."
                               : "Used clusters 0x%x - 0x%x marked as Free.",
                    first, end - 1);
            }
        }
    };
    report(freeUsed, true);
    report(usedFree, false);
    if (stopped) {
        Say("Incorrect clusters bitmap. More than 50 differences.");
    }
    *same = freeUsed.empty() && usedFree.empty();
    m_bitmapDiffers = m_bitmapDiffers || !*same;
    return api::kOk;
}

void CCheckHfs::StartWindow(uint32_t first) {
    const uint32_t total = m_vh.totalBlocks;
    m_wndFirst = first;
    m_wndEnd = uint32_t(std::min<uint64_t>(total, uint64_t(first) + m_wndBits));
    m_blocks.assign((uint64_t(m_wndEnd - m_wndFirst) + 7) / 8, 0);
    MarkUsed(0, (m_vh.blockSize + 1535) >> m_blockShift);
    MarkUsed(total - m_tailBlocks, m_tailBlocks);
}

void CCheckHfs::MarkUsed(uint32_t first, uint32_t length) {
    const uint32_t from = std::max(first, m_wndFirst);
    const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(first) + length, m_wndEnd));
    for (uint32_t b = from; b < to; ++b) {
        if (!Used(b)) {
            m_blocks[(b - m_wndFirst) / 8] |= uint8_t(0x80u >> ((b - m_wndFirst) % 8));
            ++m_usedBlocks;
        }
    }
}

Result CCheckHfs::WalkForks() {
    for (uint32_t id : {kHfsExtentsFileID, kHfsCatalogFileID, kHfsAttributesFileID,
                        kHfsAllocationFileID, kHfsStartupFileID}) {
        MarkExtents(id, 0, 0, TreeFork(id)->extents, 8);
    }
    m_extraPass = true;
    BTCheckOut scratch;
    Result r = m_pExtents->Check(nullptr, &scratch, s_CheckExtRecord, this, false);
    if (r == api::kOk) {
        r = m_pCatalog->Check(nullptr, &scratch, s_CheckCatRecord, this, false);
    }
    if (r == api::kOk && m_pAttributes != nullptr) {
        StartAttrWalk();
        r = m_pAttributes->Check(nullptr, &scratch, s_CheckAttrRecord, this, false);
    }
    m_extraPass = false;
    return r;
}

Result CCheckHfs::CheckWindows(bool fix, int32_t* count) {
    const uint32_t total = m_vh.totalBlocks;
    while (m_wndEnd < total) {
        const uint32_t next = m_wndEnd;
        if (m_pSink != nullptr) {
            m_pSink->NewProgress(0, 0, "Check range [%x %x)", next, total);
        }
        StartWindow(next);
        if (!fix) {
            ++m_extraPasses;
        }
        Result r = WalkForks();
        if (r != api::kOk) {
            return r;
        }
        if (fix) {
            r = FixBitmap();
            if (r != api::kOk) {
                return r;
            }
        } else {
            bool same = true;
            r = CheckBitmap(&same);
            if (r != api::kOk) {
                return r;
            }
            if (!same) {
                *count = 1;
            }
        }
    }
    return api::kOk;
}

Result CCheckHfs::FixBitmap() {
    const uint32_t total = m_wndEnd;
    for (uint32_t b = m_wndFirst; b < total;) {
        const bool want = Used(b);
        uint32_t e = b + 1;
        while (e < total && Used(e) == want) {
            ++e;
        }
        int32_t r = want ? m_pBitmap->MarkAsUsed(b, e - b) : m_pBitmap->MarkAsFree(b, e - b);
        if (r != 0) {
            return Result(r);
        }
        b = e;
    }
    return api::kOk;
}

}  // namespace VOZD::hfscheck
