// Shrinking an HFS+ volume (control codes 33 and 34). Everything behind the
// new end is moved below it first: the special files one per transaction,
// user files in batches. A batch's copies reach the device (one flush)
// before its one transaction repoints their records, so a cut at any point
// leaves a volume of the old size that points either at the old or at the
// new copy of every extent. The journal moves in steps that each leave a
// valid journal. Only the last transaction changes the size.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/hfs_shrink.h"

namespace VOZD {

namespace {

// Carries out a shrink in two stages: OnFsShrink computes the new block count and sets
// m_allocLimit, then runs one CShrinkHfs pass if blocks between that limit and the tail are in
// use, and afterwards cuts the volume. The pass rebuilds block ownership in m_check, compares it
// with the bitmap and counts the blocks to move; special files, journal, attribute extents and
// user files then follow in that order. The movers share the copy buffer and m_moved, which is
// held against the count in m_checked to skip or end the later walks. Old blocks are given back in
// the same transaction that repoints their owner. OnQueryFsShrink only estimates a size, using the
// same tail and journal figures.
constexpr const char kSource[] = "hfshrink";
// Asks LookForFreeSpace for one run of the full length. Callers that pass it go on as if the whole
// length was found; ReclaimFork drops it when a run has to be split, and then loops over the
// pieces.
constexpr uint32_t kContiguous = 0x40000000;
// 32 MiB per copy step. DoShrink takes the block size instead if that is larger, so that the
// buffer holds at least one whole block.
constexpr uint32_t kCopyBuffer = 0x2000000;
// A request below 32 MiB is refused. OnQueryFsShrink applies the same floor, rounded up to whole
// blocks.
constexpr uint64_t kMinShrinkBytes = 0x2000000;
constexpr uint32_t kAttrForkData = 0x20;
constexpr uint32_t kAttrExtents = 0x30;

// A hard link's catalog record only refers to the real file, which has a record of its own, so the
// check and the move both skip it. Type and creator must both match.
bool IsLinkStub(const HfsCatalogFile& f) {
    return f.fileType == kHfsHardLinkType && f.fileCreator == kHfsPlusCreator;
}

}  // namespace

// Borrows the file system and the sink without owning them. The sink may be null and is tested
// before each use. The file system's m_allocLimit has to be lowered before DoShrink runs, because
// the check and every mover measure against it.
CShrinkHfs::CShrinkHfs(CFileSystemHfs* fs, api::IMessage* sink, bool verbose)
    : m_pFs(fs), m_pMM(fs->m_pMM), m_pSink(sink), m_verbose(verbose) {}

// The buffer is still null here when the check ended the pass, because DoShrink allocates it only
// afterwards.
CShrinkHfs::~CShrinkHfs() {
    m_pMM->Free(m_pBuffer);
}

// Hands back what LogError returns, so an error path can log and return in one statement. Callers
// usually pass kErrCancelled around it, so that a user's stop is not logged as an error.
Result CShrinkHfs::Fail(Result code, int line) const {
    return m_pFs->LogError(code, line, kSource);
}

// --- the pre-shrink check ---------------------------------------------------------

Result CShrinkHfs::MarkChecked(uint32_t first, uint32_t count) {
    const uint64_t total = m_check.size() * 8;
    // The sum is made in 64 bits: with a start of 0xFFFFFFFF and a count of 2, a 32-bit sum would
    // wrap to 1 and pass the test.
    if (uint64_t(first) + count > total) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    for (uint64_t b = first; b < uint64_t(first) + count; ++b) {
        // Block 10 lies in byte 1 under mask 0x80 >> 2 = 0x20. This bit order has to match that of
        // the volume's bitmap, since CheckFs compares the two byte by byte.
        uint8_t& byte = m_check[b >> 3];
        const uint8_t bit = uint8_t(0x80 >> (b & 7));
        // A bit that is already set means that an earlier extent, or the reserved head or tail,
        // owns this block too. Moving either owner would free blocks the other still uses, so the
        // pass ends before anything is moved.
        if ((byte & bit) != 0) {
            if (m_pSink != nullptr) {
                m_pSink->PutMessage(1, "Crosslinked blocks! Run fsck for this volume.");
            }
            m_pFs->Trace(2, 0, "Crosslinked blocks!");
            return Fail(api::kErrInconsistent, __LINE__);
        }
        byte |= bit;
    }
    return api::kOk;
}

// Stops at the first extent with a zero count or after eight. Each length is added to *covered,
// which CheckFork uses as the file block at which the next overflow record starts.
Result CShrinkHfs::CheckExtents(const HfsExtent* extents, uint64_t* covered) {
    for (int i = 0; i < 8 && extents[i].blockCount != 0; ++i) {
        const HfsExtent& x = extents[i];
        Result r = MarkChecked(x.startBlock, x.blockCount);
        if (r != api::kOk) {
            return r;
        }
        if (m_pSink != nullptr) {
            m_pSink->StepIt(uint64_t{x.blockCount});
        }
        // An owned block that the bitmap calls free could be handed out as the target of a copy
        // and overwritten, so this ends the check.
        if (!m_pFs->m_pBitmap->IsUsed(x.startBlock, x.blockCount)) {
            if (m_pSink != nullptr) {
                m_pSink->PutMessage(1, "Incorrect bitmap! Run fsck for this volume.");
            }
            m_pFs->Trace(2, 0, "Incorrect bitmap!");
            return Fail(api::kErrInconsistent, __LINE__);
        }
        *covered += x.blockCount;
    }
    return api::kOk;
}

// Follows a fork from its eight inline extents into the overflow records until totalBlocks is
// covered. With totalBlocks 100 and inline extents covering 60, the record keyed by file block 60
// is read next; if it covers 40, the loop ends. A missing record is an inconsistency.
Result CShrinkHfs::CheckFork(const HfsFork* fork, uint8_t forkType, uint32_t id) {
    uint64_t covered = 0;
    Result r = CheckExtents(fork->extents, &covered);
    while (r == api::kOk && covered < fork->totalBlocks) {
        // Overflow records live in the extents file itself, so its own extents have to fit in the
        // header; looking them up there would need the very runs that are being sought.
        if (id == kHfsExtentsFileID) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        HfsExtent extents[8];
        HfsExtentKey key{10, forkType, 0, id, uint32_t(covered)};
        uint32_t length = 0;
        r = m_pFs->m_pExtents->FindRecord(&key, id, extents, sizeof(extents), &length, nullptr);
        if (r != api::kOk || length != sizeof(extents)) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        const uint64_t before = covered;
        r = CheckExtents(extents, &covered);
        // A record whose first extent is empty adds nothing, and the loop would look up the same
        // key for ever.
        if (r == api::kOk && covered == before) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
    }
    return r;
}

// Marks every owner's blocks in m_check and then requires the bitmap to say the same. *used and
// m_checked are set only on success. It needs m_allocLimit to be set, and it may correct the file
// and folder counts in the header held in memory.
Result CShrinkHfs::CheckFs(uint32_t* used) {
    CFileSystemHfs* fs = m_pFs;
    const uint32_t T = fs->m_vh.totalBlocks;
    const uint32_t t = fs->m_tailBlocks;
    // The first 1536 bytes, the boot area and the volume header, belong to no file. They take 1
    // block at 4096 bytes ((1536 + 4095) >> 12) and 3 blocks at 512.
    const uint32_t head = (1536 + fs->m_vh.blockSize - 1) >> fs->m_blockShift;
    if (m_pSink != nullptr) {
        const uint64_t max = fs->m_pBitmap->GetOnes();
        m_pSink->NewProgress(0, max, "Checking filesystem...");
        m_pSink->SetPos(uint64_t{head} + t);
    }
    m_check.assign((uint64_t(T) + 7) / 8, 0);
    Result r = MarkChecked(0, head);
    if (r == api::kOk) {
        // The tail at the old end is no file's either. Marking it keeps the comparison with the
        // bitmap exact and turns a file extent that reaches into it into a crosslink.
        r = MarkChecked(T - t, t);
    }
    const HfsVolumeHeader& vh = fs->m_vh;
    const struct {
        const HfsFork* fork;
        uint32_t id;
    } specials[] = {{&vh.allocationFile, kHfsAllocationFileID},
                    {&vh.extentsFile, kHfsExtentsFileID},
                    {&vh.catalogFile, kHfsCatalogFileID},
                    {&vh.attributesFile, kHfsAttributesFileID},
                    {&vh.startupFile, kHfsStartupFileID}};
    for (const auto& s : specials) {
        if (r == api::kOk) {
            r = CheckFork(s.fork, 0, s.id);
        }
    }
    uint32_t files = 0;
    uint32_t folders = 0;
    if (r == api::kOk) {
        r = WalkCatalog([&](const HfsCatalogKey&, const HfsCatalogRec& rec) -> Result {
            if (rec.recordType == kHfsFolderRecord) {
                ++folders;
                return api::kOk;
            }
            ++files;
            // IDs below this one are reserved for the special files, whose forks were checked from
            // the header, so a catalog file record must not carry one.
            if (rec.file.fileID < kHfsFirstUserID) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
            if (IsLinkStub(rec.file)) {
                return api::kOk;
            }
            Result c = CheckFork(&rec.file.dataFork, 0, rec.file.fileID);
            // 0xFF selects the resource fork in the overflow key and 0 the data fork. Both forks
            // use the same file ID, so a wrong value would find the other fork's extents.
            return c == api::kOk ? CheckFork(&rec.file.resourceFork, 0xFF, rec.file.fileID) : c;
        });
    }
    // Fork attributes own blocks too.
    if (r == api::kOk) {
        // A fork attribute and its further extents are separate leaf records, and each is visited
        // on its own. The covered total therefore starts at zero every time and is not compared
        // with a fork size.
        r = WalkAttrExtents([&](const HfsAttrKey&, AttrExtentsRec*, HfsExtent* extents) {
            uint64_t covered = 0;
            return CheckExtents(extents, &covered);
        });
    }
    if (r != api::kOk) {
        return r;
    }
    // Every block the volume's bitmap calls used must have an owner.
    uint8_t piece[512];
    // Compares 512 bytes, that is 4096 blocks, at a time. Every extent already passed IsUsed, so
    // within the files' blocks a difference can only be a used bit without an owner; the head and
    // the tail are tested against the bitmap here for the first time.
    for (uint64_t at = 0; at < m_check.size(); at += sizeof(piece)) {
        const uint64_t n = std::min<uint64_t>(sizeof(piece), m_check.size() - at);
        if (fs->m_pBitmap->GetBitmap(piece, at, n) != 0 ||
            std::memcmp(piece, m_check.data() + at, size_t(n)) != 0) {
            if (m_pSink != nullptr) {
                m_pSink->PutMessage(1, "Lost blocks! Run fsck for this volume.");
            }
            fs->Trace(2, 0, "Lost blocks!");
            return Fail(api::kErrInconsistent, __LINE__);
        }
    }
    const uint32_t limit = fs->m_allocLimit;
    uint32_t count = 0;
    // Only blocks from the limit up to the old tail have to move. With 1000 blocks, a tail of 1
    // and a limit of 799, that is 799 to 998.
    for (uint64_t b = limit; b < uint64_t(T) - t; ++b) {
        if ((m_check[b >> 3] & (0x80 >> (b & 7))) != 0) {
            ++count;
        }
    }
    *used = count;
    // The walk also sees the root folder's record, which the header leaves out of its count, hence
    // the plus one. A difference is corrected in memory and flagged for both headers, to be
    // written with a later transaction.
    if (fs->m_vh.fileCount != files || fs->m_vh.folderCount + 1 != folders) {
        fs->m_vh.fileCount = files;
        // The root is not counted.
        fs->m_vh.folderCount = folders != 0 ? folders - 1 : 0;
        fs->m_headerChanged |= kHdrPrimary | kHdrAlternate;
    }
    // The goal for m_moved: DoShrink skips the attribute and user file walks once this many blocks
    // have been moved.
    m_checked = count;
    return api::kOk;
}

// Calls visit once per leaf record, in key order, until the tree ends, the visit returns something
// other than kOk, or the user cancels. The path is released before the visit, so no position is
// held while the visit changes the tree.
template <class Key, class IdOf, class Visit>
Result CShrinkHfs::WalkLeaves(CBTreeHfs* tree, Key key, IdOf idOf, void* rec, uint32_t recSize,
                              Visit visit) {
    // A volume may have no attributes tree at all; that counts as an empty walk and not as an
    // error.
    if (tree == nullptr || tree->Header().leafRecords == 0) {
        return api::kOk;
    }
    for (;;) {
        if (m_pSink != nullptr && m_pSink->IsBreak(false)) {
            return api::kErrCancelled;
        }
        // Each step searches again from the last key: the visit may change
        // the tree.
        HfsFindData path;
        bool hit = false;
        Key at;
        uint32_t got = recSize;
        uint32_t keyLength = sizeof(at);
        Result r = tree->FindEntry(&key, idOf(key), &path, &hit, rec, &got, &at, &keyLength);
        if (r == api::kOk) {
            // Both lengths carry the buffer size in and the real length out, so they have to be
            // set back before the second call; otherwise a short record found first would shrink
            // the room for the next one.
            got = recSize;
            keyLength = sizeof(at);
            // After a hit the last visited key is still there and the step goes one past it. After
            // a miss, as with the starting key that no record has, the step is zero; a step of one
            // would skip a record.
            r = tree->IncPos(hit ? 1 : 0, rec, recSize, &got, &at, sizeof(at), &keyLength, &path);
        }
        tree->ClearPath(&path);
        // Running out of records is the normal end of the walk.
        if (r == api::kErrNotFound) {
            return api::kOk;
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        key = at;
        r = visit(at, got);
        // kStopWalk is an answer between visitor and walker only and becomes kOk here. Other
        // results go back unchanged, because the visitors log their own failures.
        if (r == kStopWalk) {
            return api::kOk;
        }
        if (r != api::kOk) {
            return r;
        }
    }
}

template <class Visit>
Result CShrinkHfs::WalkCatalog(Visit visit) {
    HfsCatalogKey key = {};
    // The smallest catalog key: four bytes of parent ID and two of name length. With parent 0 and
    // an empty name it sorts ahead of the real records, so the walk begins at the first one.
    key.keyLength = 6;
    HfsCatalogRec rec;
    return WalkLeaves(
        m_pFs->m_pCatalog, key, [](const HfsCatalogKey& k) { return k.parentID; }, &rec,
        sizeof(rec),
        [&](const HfsCatalogKey& at, uint32_t) -> Result {
            // Thread records own no blocks and hold no counts of their own, so visitors get only
            // files and folders.
            if (rec.recordType != kHfsFileRecord && rec.recordType != kHfsFolderRecord) {
                return api::kOk;
            }
            return visit(at, rec);
        });
}

template <class Visit>
Result CShrinkHfs::WalkAttrExtents(Visit visit) {
    HfsAttrKey key = {};
    // The shortest attribute key, with an empty name; file ID 0 puts it ahead of the records to be
    // visited.
    key.keyLength = 12;
    AttrExtentsRec rec;
    return WalkLeaves(
        m_pFs->m_pAttributes, key, [](const HfsAttrKey& k) { return k.fileID; }, &rec, sizeof(rec),
        [&](const HfsAttrKey& at, uint32_t got) -> Result {
            HfsExtent* extents = nullptr;
            // The length is tested along with the type because rec is reused from step to step: a
            // short record would leave bytes of the previous one in the part that holds the
            // extents.
            if (got >= sizeof(rec.fork) && rec.type == kAttrForkData) {
                extents = rec.fork.fork.extents;
            } else if (got >= sizeof(rec.more) && rec.type == kAttrExtents) {
                extents = rec.more.extents;
            }
            // The extents pointer leads into rec. A visitor can thus change an extent in place and
            // write the whole record back, as ReclaimAttributes does.
            return extents == nullptr ? api::kOk : visit(at, &rec, extents);
        });
}

// --- moving blocks ------------------------------------------------------------------

Result CShrinkHfs::CopyBlocks(uint32_t id, uint32_t from, uint32_t to, uint32_t count) {
    CFileSystemHfs* fs = m_pFs;
    fs->Trace(32, 8, "CopyBlocks: [0x%x,0x%x) => [0x%x,0x%x)", from, from + count, to, to + count);
    // The bitmap's changed windows reach the file before it is copied.
    if (id == kHfsAllocationFileID) {
        Result r = fs->FlushBitmap();
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    const uint32_t shift = fs->m_blockShift;
    // Widened before the shift: 0x200000 blocks of 4096 bytes are 8 GiB, more than 32 bits hold.
    uint64_t bytes = uint64_t(count) << shift;
    uint64_t src = uint64_t(from) << shift;
    uint64_t dst = uint64_t(to) << shift;
    while (bytes != 0) {
        // A run of 100 MiB is copied as 32, 32, 32 and 4 MiB.
        const uint64_t n = std::min<uint64_t>(bytes, m_bufferSize);
        // Through the journal's view: what it holds is newer than the disk.
        Result r = fs->DoIo(src, n, m_pBuffer, 0);
        if (r == api::kOk) {
            // The target blocks are free: they go straight to the device.
            r = fs->m_pDevice->WriteBytes(dst, m_pBuffer, size_t(n), 0);
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        fs->m_written = true;
        bytes -= n;
        src += n;
        dst += n;
        m_copied += n;
        // Stopping between two pieces loses nothing, since the source blocks are left as they were
        // and no record names the target yet. The caller gives the target blocks back.
        if (m_pSink != nullptr && m_pSink->IsBreak(false)) {
            return api::kErrCancelled;
        }
    }
    return api::kOk;
}

// The unsafe-mode question; 0 once unsafe moves are allowed.
Result CShrinkHfs::AllowUnsafe() {
    // The answer is kept for the rest of the pass, so the user is asked at most once before
    // consenting, and later forks start straight away with split runs.
    if (m_unsafe) {
        return api::kOk;
    }
    // With a journal the question is not put: however many pieces a run is split into, its records
    // change within one journaled transaction.
    if (m_pFs->JournalActive()) {
        m_unsafe = true;
        return api::kOk;
    }
    // Only an answer of 6 counts as consent. Any other answer, or having no sink to ask, cancels
    // the shrink.
    if (m_pSink != nullptr &&
        m_pSink->MessageBox(4,
                            "There are no free continues space to perform safe shrinking\nDo you "
                            "want to shrink unsafe?") == 6) {
        m_unsafe = true;
        return api::kOk;
    }
    return api::kErrCancelled;
}

// Moves the part of one fork that lies at or past the allocation limit.
// `fork` is the descriptor to update (the header's for a special file, the
// catalog record's copy for a user file); *changed tells the caller to write
// it back.
Result CShrinkHfs::ReclaimFork(uint32_t id, uint8_t forkType, HfsFork* fork, const char* name,
                               bool* changed) {
    // Works in this order: collect the fork's runs, copy what lies past the limit, flush unless a
    // batch is open, rewrite descriptor and overflow records, and free the old blocks last. Until
    // the rewrite only the bitmap has changed, so a failure up to there is undone by freeing the
    // taken runs. The caller must have a transaction open.
    CFileSystemHfs* fs = m_pFs;
    const uint32_t limit = fs->m_allocLimit;
    *changed = false;
    if (fork->totalBlocks == 0) {
        return api::kOk;
    }
    // Runs in file order, each as first file block, first volume block and length, whether they
    // came from the descriptor or from overflow records.
    HfsRuns old(m_pMM, HfsRuns::kNoLimit);
    // These are the old records' keys. They are needed for the delete further down, because the
    // new runs may divide the file at other blocks.
    std::vector<uint32_t> records;  // first blocks of the overflow records
    {
        uint64_t covered = 0;
        for (int i = 0; i < 8 && fork->extents[i].blockCount != 0; ++i) {
            if (!old.AddEntry(uint32_t(covered), fork->extents[i].startBlock,
                              fork->extents[i].blockCount)) {
                return api::kErrNoMemory;
            }
            covered += fork->extents[i].blockCount;
        }
        while (covered < fork->totalBlocks) {
            if (id == kHfsExtentsFileID) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
            HfsExtent extents[8];
            HfsExtentKey key{10, forkType, 0, id, uint32_t(covered)};
            uint32_t length = 0;
            Result r =
                fs->m_pExtents->FindRecord(&key, id, extents, sizeof(extents), &length, nullptr);
            if (r != api::kOk || length != sizeof(extents)) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
            records.push_back(uint32_t(covered));
            const uint64_t before = covered;
            for (int i = 0; i < 8 && extents[i].blockCount != 0; ++i) {
                if (!old.AddEntry(uint32_t(covered), extents[i].startBlock,
                                  extents[i].blockCount)) {
                    return api::kErrNoMemory;
                }
                covered += extents[i].blockCount;
            }
            if (covered == before) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
        }
    }
    // A run that ends exactly at the limit stays: with limit 1000, blocks 990 to 999 are fine,
    // while a run of 11 from 990 has to move. With no such run the fork is left alone and *changed
    // stays false.
    bool beyond = false;
    uint32_t v = 0, p = 0, n = 0;
    for (uint64_t i = 0; old.GetEntry(i, &v, &p, &n); ++i) {
        if (uint64_t(p) + n > limit) {
            beyond = true;
        }
    }
    if (!beyond) {
        return api::kOk;
    }
    if (m_pSink != nullptr && m_verbose && name != nullptr) {
        m_pSink->PutMessage(2, "%s", name);
    }
    // Blocks that hold data, rounded up: 10000 bytes at 4096 give 3. Blocks allocated beyond that
    // get a new place like the others, but their contents are not copied.
    const uint64_t inUse = (fork->logicalSize + fs->m_vh.blockSize - 1) >> fs->m_blockShift;
    HfsRuns fresh(m_pMM, HfsRuns::kNoLimit);
    struct Taken {
        uint32_t first;
        uint32_t count;
    };
    // An entry is added as soon as the space is found and before the copy, so that a failed copy
    // gives its target back too.
    std::vector<Taken> taken;  // new runs, freed again on failure
    // Old pieces to be freed. They wait here until the records no longer name them; freed earlier,
    // they could be handed out and overwritten while still in use.
    std::vector<Taken> released;
    Result r = api::kOk;
    for (uint64_t i = 0; r == api::kOk && old.GetEntry(i, &v, &p, &n); ++i) {
        if (uint64_t(p) + n <= limit) {
            if (!fresh.AddEntry(v, p, n)) {
                r = api::kErrNoMemory;
            }
            continue;
        }
        // The part below the limit stays where it is.
        uint32_t keep = p < limit ? limit - p : 0;
        if (keep != 0 && !fresh.AddEntry(v, p, keep)) {
            r = api::kErrNoMemory;
            break;
        }
        // With limit 1000 and a run of 30 blocks at 990, keep is 10: those blocks stay, and 20
        // blocks from 1000 on, starting ten file blocks later, are left to move.
        uint32_t vbn = v + keep;
        uint32_t from = p + keep;
        uint32_t left = n - keep;
        bool whole = !m_unsafe;
        while (r == api::kOk && left != 0) {
            uint32_t at = 0;
            uint32_t got = 0;
            r = fs->LookForFreeSpace(0, left, &at, &got, whole ? kContiguous : 0);
            // No single free run is long enough. If splitting is allowed, the loop tries again
            // without kContiguous; if not, r ends it. The same error on a split search means that
            // space has really run out, and it is passed on.
            if (r == api::kErrFormatLimit && whole) {
                r = AllowUnsafe();
                whole = false;
                continue;
            }
            if (r != api::kOk) {
                break;
            }
            taken.push_back({at, got});
            // The copy stops at the end of the data: with 3 blocks in use, a new run of 8 that
            // starts at file block 0 gets 3 blocks copied.
            if (vbn < inUse) {
                const uint32_t copy = uint32_t(std::min<uint64_t>(got, inUse - vbn));
                r = CopyBlocks(id, from, at, copy);
                if (r != api::kOk) {
                    break;
                }
            }
            if (!fresh.AddEntry(vbn, at, got)) {
                r = api::kErrNoMemory;
                break;
            }
            released.push_back({from, got});
            vbn += got;
            from += got;
            left -= got;
        }
    }
    // The extents file keeps all its extents in the header.
    if (r == api::kOk && id == kHfsExtentsFileID && fresh.Count() > 8) {
        r = api::kErrFormatLimit;
    }
    if (r != api::kOk) {
        // No record names the new runs yet, so clearing their bits is the whole undo. The old runs
        // were never released.
        for (const Taken& x : taken) {
            fs->m_pBitmap->MarkAsFree(x.first, x.count);
        }
        return r == api::kErrCancelled ? r : Fail(r, __LINE__);
    }
    // The copies reach the device before any record points at them; in a
    // batch that is done once for all its files.
    r = m_batchOpen ? api::kOk : fs->m_pDevice->Flush(0);
    if (r != api::kOk) {
        for (const Taken& x : taken) {
            fs->m_pBitmap->MarkAsFree(x.first, x.count);
        }
        return Fail(r, __LINE__);
    }
    // Later reads and writes of a special file go to its new place.
    HfsRuns* live = nullptr;
    if (id == kHfsAllocationFileID) {
        live = &fs->m_allocRuns;
    } else if (id == kHfsExtentsFileID) {
        live = fs->m_pExtents->Runs();
    } else if (id == kHfsCatalogFileID) {
        live = fs->m_pCatalog->Runs();
    } else if (id == kHfsAttributesFileID && fs->m_pAttributes != nullptr) {
        live = fs->m_pAttributes->Runs();
    }
    // Stays null for user files and for the startup file, which have no open run list here. The
    // list must be replaced before the records below are changed, since those changes already go
    // through the moved trees.
    if (live != nullptr) {
        live->Truncate(0);
        for (uint64_t i = 0; fresh.GetEntry(i, &v, &p, &n); ++i) {
            if (!live->AddEntry(v, p, n)) {
                return api::kErrNoMemory;
            }
        }
    }
    // Rewrite the descriptor and the overflow records from the new runs.
    HfsExtent own[8] = {};
    // PackRuns fills up to eight extents from the given file block on and returns the number of
    // blocks they cover. That number is the key of the first overflow record, if one is needed.
    uint64_t covered = PackRuns(&fresh, 0, own);
    std::memcpy(fork->extents, own, sizeof(own));
    // Old records go before new ones come in: an old and a new record may start at the same file
    // block and would then share a key.
    for (uint32_t first : records) {
        HfsExtentKey key{10, forkType, 0, id, first};
        r = fs->m_pExtents->DeleteRecord(&key, id, false);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    // With 100 blocks in total and 75 packed into the descriptor, the first new record is keyed
    // 75. A pack that returns nothing means that the new runs do not cover the fork.
    while (covered < fork->totalBlocks) {
        HfsExtent extents[8] = {};
        const uint32_t got = PackRuns(&fresh, uint32_t(covered), extents);
        if (got == 0) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        HfsExtentKey key{10, forkType, 0, id, uint32_t(covered)};
        r = fs->m_pExtents->InsertRecord(&key, id, extents, sizeof(extents));
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        covered += got;
    }
    for (const Taken& x : released) {
        r = fs->FreeBlocks(x.first, x.count);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        // Only blocks at or past the limit count, the same measure by which CheckFs set m_checked;
        // otherwise the two could not be compared.
        const uint32_t moved = x.first >= limit
                                   ? x.count
                                   : (x.first + x.count > limit ? x.first + x.count - limit : 0);
        m_moved += moved;
    }
    if (m_pSink != nullptr) {
        m_pSink->SetPos(uint64_t{m_moved});
    }
    *changed = true;
    return api::kOk;
}

// Commits the current file's move and makes it durable before the next.
Result CShrinkHfs::Commit(Result r) {
    // A failure is passed in as well, so that the open transaction is ended whatever happened.
    // Only successful commits are counted.
    r = m_pFs->FinishDurable(r);
    if (r == api::kOk) {
        ++m_commits;
    }
    return r;
}

Result CShrinkHfs::ReclaimSpecial(uint32_t id) {
    CFileSystemHfs* fs = m_pFs;
    HfsFork* fork = fs->TreeFork(id);
    // A volume need not have every special file. One that is absent or empty has nothing to move.
    if (fork == nullptr || fork->totalBlocks == 0) {
        return api::kOk;
    }
    // What the trees and the bitmap hold in memory reaches the journal
    // first, so that the copy is complete.
    fs->StartTransaction();
    Result r = fs->FlushAll(0);
    r = Commit(r);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // The move gets a transaction of its own, after the flush above was committed. The fork passed
    // on is the header's own, so the move changes the header in memory directly.
    fs->StartTransaction();
    bool changed = false;
    char name[32];
    std::snprintf(name, sizeof(name), "System file %u.", id);
    r = ReclaimFork(id, 0, fork, name, &changed);
    if (r == api::kOk && changed) {
        // The extents of the special files are kept in the volume header, and both copies must
        // name the new place before the old blocks can be reused.
        fs->m_headerChanged |= kHdrPrimary | kHdrAlternate;
    }
    return Commit(r);
}

Result CShrinkHfs::ReclaimUser(const HfsCatalogKey& key, const HfsCatalogRec& found) {
    CFileSystemHfs* fs = m_pFs;
    // Works on its own copy: ReclaimFork changes the extents in it, and the record is written back
    // only if both forks went through.
    HfsCatalogRec rec = found;
    // The first file opens the transaction, and later files join it until the batch limit, a
    // failure or the end of the walk closes it.
    if (!m_batchOpen) {
        fs->StartTransaction();
        m_batchOpen = true;
        m_batchFiles = 0;
    }
    bool changedData = false;
    bool changedRsrc = false;
    char name[600] = "File";
    if (m_verbose && m_pSink != nullptr) {
        char utf8[520] = {};
        fs->U2A(key.nodeName.unicode, key.nodeName.length, utf8);
        std::snprintf(name, sizeof(name), "File %s.", utf8);
    }
    Result r = ReclaimFork(rec.file.fileID, 0, &rec.file.dataFork, name, &changedData);
    if (r == api::kOk) {
        r = ReclaimFork(rec.file.fileID, 0xFF, &rec.file.resourceFork, name, &changedRsrc);
    }
    // Both forks sit in one catalog record, so it is written once, after the second fork. The
    // record is looked up only now, since the path must fit the tree as it is when the update is
    // made.
    if (r == api::kOk && (changedData || changedRsrc)) {
        HfsFindData path;
        bool hit = false;
        r = fs->m_pCatalog->FindEntry(&key, key.parentID, &path, &hit, nullptr, nullptr, nullptr,
                                      nullptr);
        if (r == api::kOk && !hit) {
            r = api::kErrInconsistent;
        }
        if (r == api::kOk) {
            r = fs->m_pCatalog->UpdateKeyAndRecord(nullptr, &rec.file, &path);
        }
        fs->m_pCatalog->ClearPath(&path);
        if (r != api::kOk) {
            r = Fail(r, __LINE__);
        }
    }
    if (r != api::kOk) {
        // The whole batch goes back to where its records pointed.
        return CommitBatch(r);
    }
    // Files that already lie below the limit do not fill the batch.
    if (changedData || changedRsrc) {
        ++m_batchFiles;
    }
    return m_batchFiles >= m_batchLimit ? CommitBatch(api::kOk) : api::kOk;
}

// Moves the extents of fork attributes that reach past the allocation
// limit, each whole into one free run below it, one record a transaction:
// the copies reach the device before the record points at them.
Result CShrinkHfs::ReclaimAttributes() {
    CFileSystemHfs* fs = m_pFs;
    const uint32_t limit = fs->m_allocLimit;
    return WalkAttrExtents(
        [&](const HfsAttrKey& key, AttrExtentsRec* rec, HfsExtent* extents) -> Result {
            bool beyond = false;
            // A record that stays below the limit returns before a transaction is opened, so
            // walking many such records costs no commits.
            for (int i = 0; i < 8 && extents[i].blockCount != 0; ++i) {
                beyond = beyond || uint64_t(extents[i].startBlock) + extents[i].blockCount > limit;
            }
            if (!beyond) {
                return api::kOk;
            }
            struct Move {
                uint32_t from;
                uint32_t to;
                uint32_t count;
            };
            // Serves both outcomes: on success the from side is freed, on failure the to side.
            std::vector<Move> moves;
            fs->StartTransaction();
            Result r = api::kOk;
            for (int i = 0; r == api::kOk && i < 8 && extents[i].blockCount != 0; ++i) {
                HfsExtent& x = extents[i];
                if (uint64_t(x.startBlock) + x.blockCount <= limit) {
                    continue;
                }
                uint32_t at = 0;
                uint32_t got = 0;
                // Contiguous because the extent is replaced in its slot: only startBlock changes
                // and blockCount stays, so a shorter run could not be described.
                r = fs->LookForFreeSpace(0, x.blockCount, &at, &got, kContiguous);
                if (r != api::kOk) {
                    break;
                }
                moves.push_back({x.startBlock, at, got});
                r = CopyBlocks(key.fileID, x.startBlock, at, got);
                x.startBlock = at;
            }
            if (r == api::kOk) {
                r = fs->m_pDevice->Flush(0);
            }
            if (r == api::kOk) {
                // The record is found again after the copies, and all of it is written back with
                // the changed start blocks. If it is gone, that is an inconsistency and the move
                // is undone.
                HfsFindData path;
                bool hit = false;
                r = fs->m_pAttributes->FindEntry(&key, key.fileID, &path, &hit, nullptr, nullptr,
                                                 nullptr, nullptr);
                if (r == api::kOk && !hit) {
                    r = api::kErrInconsistent;
                }
                if (r == api::kOk) {
                    r = fs->m_pAttributes->UpdateKeyAndRecord(nullptr, rec, &path);
                }
                fs->m_pAttributes->ClearPath(&path);
            }
            uint32_t moved = 0;
            for (const Move& m : moves) {
                if (r == api::kOk) {
                    r = fs->FreeBlocks(m.from, m.count);
                }
                // The whole extent moves, but only its part past the limit counts. With limit
                // 1000, 30 blocks at 990 are all copied and add 20.
                moved += m.from >= limit ? m.count : m.from + m.count - limit;
            }
            if (r != api::kOk) {
                for (const Move& m : moves) {
                    fs->m_pBitmap->MarkAsFree(m.to, m.count);
                }
            }
            r = Commit(r);
            if (r != api::kOk) {
                return r == api::kErrCancelled ? r : Fail(r, __LINE__);
            }
            // Added only after the commit, so a failed record does not bring the count nearer to
            // its goal.
            m_moved += moved;
            if (m_pSink != nullptr) {
                m_pSink->SetPos(uint64_t{m_moved});
            }
            return api::kOk;
        });
}

Result CShrinkHfs::CommitBatch(Result r) {
    // Without an open batch this only passes r through. DoShrink can thus call it after the walk
    // even if the last file has already closed its batch.
    if (!m_batchOpen) {
        return r;
    }
    m_batchOpen = false;
    // The one flush that ReclaimFork left out for each file of the batch. If no file moved, or the
    // batch failed, there are no copies to secure, but the transaction still has to be ended.
    if (r == api::kOk && m_batchFiles != 0) {
        r = m_pFs->m_pDevice->Flush(0);
    }
    m_batchFiles = 0;
    return Commit(r);
}

bool CShrinkHfs::IsJournalFile(uint32_t id) const {
    // An ID of 0 is ruled out first, so that a journal file ID that was never set matches nothing.
    return id != 0 && (id == m_pFs->m_journalInfoFileId || id == m_pFs->m_journalFileId);
}

// The catalog record of one of the journal's files in the root folder.
Result CShrinkHfs::ReadJournalRecord(const char* name, HfsCatalogRec* rec, HfsCatalogKey* key) {
    Result r = m_pFs->ReadCatEntry(kHfsRootFolderID, nullptr, kNameUtf8, name,
                                   uint32_t(std::strlen(name)), rec, key);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // A folder of that name would have no fork to read the journal's extents from.
    return rec->recordType == kHfsFileRecord ? api::kOk : Fail(api::kErrInconsistent, __LINE__);
}

// Replaces the file record under an existing key, inside the caller's transaction. It never
// inserts: a key that is not found is an inconsistency.
Result CShrinkHfs::WriteRecord(const HfsCatalogKey& key, const HfsCatalogRec& rec) {
    CBTreeHfs* tree = m_pFs->m_pCatalog;
    HfsFindData path;
    bool hit = false;
    Result r = tree->FindEntry(&key, key.parentID, &path, &hit, nullptr, nullptr, nullptr, nullptr);
    if (r == api::kOk && !hit) {
        r = api::kErrInconsistent;
    }
    if (r == api::kOk) {
        r = tree->UpdateKeyAndRecord(nullptr, &rec.file, &path);
    }
    tree->ClearPath(&path);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Closes and opens the journal again, so that it is read from where the
// info block on the device now points.
Result CShrinkHfs::ReopenJournal() {
    CFileSystemHfs* fs = m_pFs;
    fs->JnlClose();
    bool replayed = false;
    bool failed = false;
    Result r = fs->OpenJournal(true, &replayed, &failed);
    // Callers empty the journal before they move it, so a replay at this point means it held
    // something unexpected.
    if (r == api::kOk && (failed || replayed || !fs->JournalActive())) {
        r = api::kErrInconsistent;
    }
    if (r != api::kOk) {
        // Without a usable journal, further changes could not be recorded, so the volume takes no
        // more writes.
        fs->m_readOnly = true;
        return Fail(r, __LINE__);
    }
    return api::kOk;
}

// The info block is one block: copied to a free block first, then the
// header and the record point at the copy in one transaction. Both copies
// name the same journal, so a mount finds it whichever header it reads.
Result CShrinkHfs::MoveJournalInfo() {
    CFileSystemHfs* fs = m_pFs;
    HfsCatalogRec rec;
    HfsCatalogKey key;
    Result r = ReadJournalRecord(HFS_JOURNAL_INFO, &rec, &key);
    if (r != api::kOk) {
        return r;
    }
    const uint32_t old = fs->m_vh.journalInfoBlock;
    HfsFork& fork = rec.file.dataFork;
    // The header and the file's record must agree on one single block, because both are about to
    // be changed to the same new number.
    if (fork.extents[0].startBlock != old || fork.extents[0].blockCount != 1 ||
        fork.totalBlocks != 1) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    uint32_t at = 0;
    uint32_t got = 0;
    r = fs->LookForFreeSpace(0, 1, &at, &got, kContiguous);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    r = CopyBlocks(rec.file.fileID, old, at, 1);
    if (r == api::kOk) {
        r = fs->m_pDevice->Flush(0);
    }
    // Nothing names the copy yet, so giving back its block is enough.
    if (r != api::kOk) {
        fs->m_pBitmap->MarkAsFree(at, 1);
        return r == api::kErrCancelled ? r : Fail(r, __LINE__);
    }
    fs->StartTransaction();
    // Record, header and the release of the old block go into one transaction; with only one of
    // them in effect, the file and the header would name different blocks.
    fork.extents[0].startBlock = at;
    r = WriteRecord(key, rec);
    if (r == api::kOk) {
        fs->m_vh.journalInfoBlock = at;
        fs->m_headerChanged |= kHdrPrimary | kHdrAlternate;
        r = fs->FreeBlocks(old, 1);
    }
    r = Commit(r);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (old >= fs->m_allocLimit) {
        ++m_moved;
    }
    return ReopenJournal();
}

// The journal gets a new area in three durable steps, each leaving a
// volume that mounts with a valid journal:
//  1. the journal's file takes the new run as well (one transaction, then
//     the journal is emptied): the old area is still the journal;
//  2. one sector, the info block, names the new area, marked to be set up
//     afresh: from here the new area is the journal;
//  3. in the new journal, the file lets the old run go.
// A run left after a cut between the steps is found and used again.
Result CShrinkHfs::MoveJournalArea() {
    CFileSystemHfs* fs = m_pFs;
    const uint32_t limit = fs->m_allocLimit;
    const uint32_t bs = fs->m_vh.blockSize;
    HfsCatalogRec rec;
    HfsCatalogKey key;
    Result r = ReadJournalRecord(HFS_JOURNAL, &rec, &key);
    if (r != api::kOk) {
        return r;
    }
    HfsFork& fork = rec.file.dataFork;
    int count = 0;
    uint64_t covered = 0;
    // Only the eight inline extents are read. A journal file that continues in overflow records
    // covers less than totalBlocks here and is refused below.
    while (count < 8 && fork.extents[count].blockCount != 0) {
        covered += fork.extents[count].blockCount;
        ++count;
    }
    if (covered != fork.totalBlocks) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const HfsJournal& jnl = fs->Journal();
    uint32_t first = uint32_t(jnl.areaOffset >> fs->m_blockShift);
    // Rounded up to whole blocks: a journal of 8 MiB takes 2048 blocks of 4096 bytes.
    const uint32_t blocks = uint32_t((uint64_t(jnl.infoSize) + bs - 1) >> fs->m_blockShift);
    // True for the extent that contains the whole journal area. It reads first by reference, so
    // after step 2 has updated first, the same test picks out the new run.
    auto holds = [&](const HfsExtent& e) {
        return e.startBlock <= first &&
               uint64_t(first) + blocks <= uint64_t(e.startBlock) + e.blockCount;
    };
    // A journal that does not begin on a block boundary cannot be described by the block number
    // computed above.
    if ((jnl.areaOffset & (bs - 1)) != 0) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    // A journal that already lies below the limit goes straight to step 3, which can still release
    // a left-over run behind the limit.
    if (uint64_t(first) + blocks > limit) {
        // Step 1: a run of the journal's length below the limit, owned by
        // the journal's file before anything names it.
        int spare = -1;
        // A left-over run qualifies only with exactly the journal's length, wholly below the
        // limit, and if it is not the run now in use.
        for (int i = 0; i < count; ++i) {
            const HfsExtent& e = fork.extents[i];
            if (!holds(e) && e.blockCount == blocks && uint64_t(e.startBlock) + blocks <= limit) {
                spare = i;
            }
        }
        uint32_t at = 0;
        if (spare >= 0) {
            at = fork.extents[spare].startBlock;
        } else {
            // The new run needs a free inline slot, since this code keeps the journal's file out
            // of the overflow records.
            if (count == 8) {
                return Fail(api::kErrFormatLimit, __LINE__);
            }
            uint32_t got = 0;
            r = fs->LookForFreeSpace(0, blocks, &at, &got, kContiguous);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
            fs->StartTransaction();
            fork.extents[count] = {at, blocks};
            fork.totalBlocks += blocks;
            ++count;
            r = WriteRecord(key, rec);
            if (r != api::kOk) {
                fs->m_pBitmap->MarkAsFree(at, blocks);
            }
            r = Commit(r);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
        }
        // The journal is empty now; step 2.
        r = fs->JnlFlush();
        uint8_t info[512];
        uint8_t saved[512];
        if (r == api::kOk) {
            r = fs->m_pDevice->ReadBytes(jnl.infoOffset, info, sizeof(info), 0);
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        // Kept so that the old sector can be put back if writing the new one fails.
        std::memcpy(saved, info, sizeof(saved));
        // The info block holds the journal's byte offset at 36 and its flags at 0, both
        // big-endian. A run at block 500 with 4096-byte blocks becomes offset 2048000.
        base::StoreBe64(info + 36, uint64_t(at) << fs->m_blockShift);
        base::StoreBe32(info, base::LoadBe32(info) | 4);
        r = fs->m_pDevice->WriteBytes(jnl.infoOffset, info, sizeof(info), 0);
        if (r == api::kOk) {
            r = fs->m_pDevice->Flush(0);
        }
        if (r != api::kOk) {
            // The old area is still the journal; the spare run stays with
            // the file until a later shrink uses it.
            fs->m_pDevice->WriteBytes(jnl.infoOffset, saved, sizeof(saved), 0);
            fs->m_pDevice->Flush(0);
            // After a failed write or flush it is not certain which version of the sector the
            // device holds, so nothing more may be written in this mount.
            fs->m_readOnly = true;
            return Fail(r, __LINE__);
        }
        r = ReopenJournal();
        if (r != api::kOk) {
            return r;
        }
        // From here on the journal is the new run. Without this update holds would keep the old
        // run, and step 3 would free the live journal.
        first = uint32_t(fs->Journal().areaOffset >> fs->m_blockShift);
    }
    // Step 3: only the run that holds the journal stays with its file.
    bool beyond = false;
    int keep = -1;
    for (int i = 0; i < count; ++i) {
        const HfsExtent& e = fork.extents[i];
        if (holds(e)) {
            keep = i;
        } else if (uint64_t(e.startBlock) + e.blockCount > limit) {
            beyond = true;
        }
    }
    if (!beyond) {
        return api::kOk;
    }
    // The file owns none of the blocks the journal uses, so releasing its other runs would leave
    // it with nothing valid.
    if (keep < 0) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    fs->StartTransaction();
    r = api::kOk;
    // A copy and not a reference, because the extent array is cleared before this run goes into
    // slot 0.
    const HfsExtent kept = fork.extents[keep];
    // Once one run has to go, all but the kept one are released, also those below the limit; just
    // the part past the limit is counted.
    for (int i = 0; i < count && r == api::kOk; ++i) {
        const HfsExtent& e = fork.extents[i];
        if (i == keep) {
            continue;
        }
        r = fs->FreeBlocks(e.startBlock, e.blockCount);
        if (e.startBlock >= limit) {
            m_moved += e.blockCount;
        } else if (uint64_t(e.startBlock) + e.blockCount > limit) {
            m_moved += e.startBlock + e.blockCount - limit;
        }
    }
    // The other slots must read zero, since a zero count marks the end of the extents.
    std::memset(fork.extents, 0, sizeof(fork.extents));
    fork.extents[0] = kept;
    fork.totalBlocks = kept.blockCount;
    if (r == api::kOk) {
        r = WriteRecord(key, rec);
    }
    r = Commit(r);
    if (m_pSink != nullptr) {
        m_pSink->SetPos(uint64_t{m_moved});
    }
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Moves the journal's info block and the journal out of the cut-off area.
Result CShrinkHfs::ReclaimJournal() {
    CFileSystemHfs* fs = m_pFs;
    if ((fs->m_vh.attributes & kHfsVolJournaled) == 0) {
        return api::kOk;
    }
    if (!fs->JournalActive()) {
        // Without an open journal its place is not known for certain.
        return fs->JournalInCutOff(fs->m_allocLimit) ? Fail(api::kErrInvalid, __LINE__) : api::kOk;
    }
    // Everything committed reaches its home first: the moves below write
    // around the journal.
    Result r = fs->JnlFlush();
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // The info block goes first: MoveJournalArea rewrites its sector in place and must find it
    // where it will stay.
    if (fs->m_vh.journalInfoBlock >= fs->m_allocLimit) {
        r = MoveJournalInfo();
        if (r != api::kOk) {
            return r;
        }
    }
    return MoveJournalArea();
}

// The order matters: the check touches no file data and ends the pass on a damaged volume before
// the first copy, and the buffer is allocated only after it. A later failure or cancel leaves
// earlier commits in force, so files already moved stay moved.
Result CShrinkHfs::DoShrink() {
    uint32_t used = 0;
    Result r = CheckFs(&used);
    if (r != api::kOk) {
        return r == api::kErrCancelled ? r : Fail(r, __LINE__);
    }
    m_bufferSize = std::max<uint32_t>(kCopyBuffer, m_pFs->m_vh.blockSize);
    m_pBuffer = static_cast<uint8_t*>(m_pMM->Malloc(m_bufferSize, 0));
    if (m_pBuffer == nullptr) {
        return api::kErrNoMemory;
    }
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, uint64_t{used}, "Reclaiming free space...");
    }
    // Each special file is moved and committed on its own, before the journal and before user
    // files, whose records are changed through these trees.
    for (uint32_t id : {kHfsAllocationFileID, kHfsExtentsFileID, kHfsCatalogFileID,
                        kHfsAttributesFileID, kHfsStartupFileID}) {
        r = ReclaimSpecial(id);
        if (r != api::kOk) {
            return r == api::kErrCancelled ? r : Fail(r, __LINE__);
        }
    }
    r = ReclaimJournal();
    if (r != api::kOk) {
        return r;
    }
    if (m_moved < m_checked) {
        r = ReclaimAttributes();
        if (r != api::kOk) {
            return r;
        }
    }
    if (m_moved < m_checked) {
        // With a journal of 4000 units a batch holds 250 files; 10 units would give 0 and are
        // raised to 1, and 100000 are capped at 512. Without a journal it is 64.
        CFileSystemHfs* fs = m_pFs;
        // A file's move changes a few nodes of the catalog, the extents
        // file and the bitmap; a batch stays well inside the journal.
        m_batchLimit =
            fs->JournalActive() ? std::clamp<uint32_t>(fs->Journal().units / 16, 1, 512) : 64;
        const uint32_t limit = fs->m_allocLimit;
        const uint32_t T = fs->m_vh.totalBlocks;
        const uint32_t t = fs->m_tailBlocks;
        r = WalkCatalog([&](const HfsCatalogKey& key, const HfsCatalogRec& rec) -> Result {
            if (rec.recordType != kHfsFileRecord) {
                return api::kOk;
            }
            if (rec.file.fileID < kHfsFirstUserID) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
            // The journal's files were dealt with by ReclaimJournal. Moving them as ordinary data
            // would change their records while the journal went on using the old blocks.
            if (IsLinkStub(rec.file) || IsJournalFile(rec.file.fileID)) {
                return api::kOk;
            }
            Result e = ReclaimUser(key, rec);
            if (e != api::kOk) {
                return e;
            }
            // Bounds the memory of a long walk: the flush makes changed nodes clean, and only then
            // can DropClean let them go.
            if (fs->m_pCatalog->CachedNodes() >= 101) {
                e = fs->m_pCatalog->Flush();
                if (e != api::kOk) {
                    return Fail(e, __LINE__);
                }
                fs->m_pCatalog->DropClean();
            }
            // All counted blocks have moved, so the rest of the catalog need not be read if the
            // bitmap agrees. If the range is not free yet, the walk goes on and the next file to
            // come opens a new batch.
            if (m_moved >= m_checked) {
                // What the batch freed is free once it is committed.
                e = CommitBatch(api::kOk);
                if (e != api::kOk) {
                    return e;
                }
                if (fs->m_pBitmap->IsFree(limit, T - t - limit)) {
                    return kStopWalk;
                }
            }
            return api::kOk;
        });
        // Also runs after a failed or cancelled walk, with its result, so that no batch is left
        // open.
        r = CommitBatch(r);
        if (r != api::kOk) {
            return r == api::kErrCancelled ? r : Fail(r, __LINE__);
        }
    }
    if (m_pSink != nullptr && m_verbose) {
        m_pSink->PutMessage(2, " ");
    }
    return api::kOk;
}

// --- the handlers ------------------------------------------------------------------

Result CFileSystemHfs::GetMaxLcn(const HfsFork* fork, uint8_t forkType, uint32_t owner,
                                 uint32_t* end) {
    // Raises *end to the end of the fork's highest extent and never lowers it, so one variable can
    // be passed through several forks; the caller sets its start value.
    uint64_t covered = 0;
    const HfsExtent* extents = fork->extents;
    HfsExtent more[8];
    for (;;) {
        for (int i = 0; i < 8 && extents[i].blockCount != 0; ++i) {
            *end = std::max(*end, extents[i].startBlock + extents[i].blockCount);
            covered += extents[i].blockCount;
        }
        if (covered >= fork->totalBlocks || owner == kHfsExtentsFileID) {
            return api::kOk;
        }
        HfsExtentKey key{10, forkType, 0, owner, uint32_t(covered)};
        uint32_t length = 0;
        Result r = m_pExtents->FindRecord(&key, owner, more, sizeof(more), &length, nullptr);
        // An empty first extent is refused too, because covered would not grow and the same key
        // would be read again.
        if (r != api::kOk || length != sizeof(more) || more[0].blockCount == 0) {
            return LogError(r != api::kOk ? r : api::kErrInconsistent, __LINE__, kSource);
        }
        extents = more;
    }
}

// The first block past the last used one below the tail.
uint32_t CFileSystemHfs::UsedEnd() const {
    const uint64_t t = m_tailBlocks;
    uint64_t n = m_vh.totalBlocks - t;
    // Counting the free blocks from the end down, a window at a time.
    while (n != 0) {
        // With 10000 blocks and the last used one at 5000, the window from 5904 is free and n
        // drops to 5904. The next window is not, so single steps bring n to 5001.
        const uint64_t step = std::min<uint64_t>(n, 4096);
        if (m_pBitmap->IsFree(n - step, step)) {
            n -= step;
            continue;
        }
        while (n != 0 && m_pBitmap->IsFree(n - 1, 1)) {
            --n;
        }
        break;
    }
    return uint32_t(n);
}

// The steps build on each other: end the transaction, empty the journal so the changes reach their
// home, then flush the device. A failure that comes in skips the later steps and is logged.
Result CFileSystemHfs::FinishDurable(Result r) {
    r = FinishTransaction(r);
    if (r == api::kOk && JournalActive()) {
        r = JnlFlush();
        if (r != api::kOk) {
            // The transaction has ended but its changes may not all be at home, so further writes
            // are barred.
            m_readOnly = true;
        }
    }
    if (r == api::kOk) {
        r = m_pDevice->Flush(0);
    }
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

void CFileSystemHfs::SetVolumeEnd(uint64_t bytes) {
    m_deviceSize = bytes;
    m_altHeaderEnd = 0;
    if (JournalActive()) {
        // The sector of the alternate header, 1024 bytes before the end: a volume of 33554432
        // bytes gives 65534. bytes must be at least 1024, or the unsigned subtraction wraps.
        m_jnl.lastSector = (bytes - 1024) / 512;
    }
}

bool CFileSystemHfs::JournalInCutOff(uint32_t limit) const {
    if ((m_vh.attributes & kHfsVolJournaled) == 0) {
        return false;
    }
    if (m_vh.journalInfoBlock >= limit) {
        return true;
    }
    // With no open journal its area is not known, so only the place of the info block has been
    // judged.
    if (!JournalActive()) {
        return false;
    }
    // Rounded up to the first block after the journal: an area at block 100 with 8 MiB and
    // 4096-byte blocks ends at 2148, which a limit of 2148 still allows.
    const uint64_t end = (m_jnl.areaOffset + m_jnl.infoSize + m_vh.blockSize - 1) >> m_blockShift;
    return end > limit;
}

bool CFileSystemHfs::HasOpenObjects() const {
    const CDir* root = GetRoot();
    return root != nullptr && root->HasOpenChildren();
}

// Calls come in pairs with the same saved variable. It keeps the flag as it was before, so that
// the second call does not clear a flag that was set already.
void CFileSystemHfs::FreezeZone(bool freeze, uint32_t* saved) {
    if (freeze) {
        *saved = m_volumeFlags & kHfsFlagNoZone;
        m_volumeFlags |= kHfsFlagNoZone;
        m_pBitmap->SetZone(0, 0);
    } else {
        m_volumeFlags = (m_volumeFlags & ~kHfsFlagNoZone) | *saved;
        RefreshZone();
    }
}

// Answers with a size in bytes, for which out needs room for eight. The fast limit, also used for
// null input, is where the used blocks end now; otherwise the size follows from the free block
// count. The zone is frozen while counting and restored before any return.
Result CFileSystemHfs::OnQueryFsShrink(const void* in, size_t inLength, void* out,
                                       size_t* returned) {
    uint32_t zone = 0;
    FreezeZone(true, &zone);
    const uint64_t T = m_vh.totalBlocks;
    const uint32_t t = m_tailBlocks;
    const uint32_t bs = m_vh.blockSize;
    uint64_t mode = 0;
    if (in != nullptr && inLength >= 8) {
        std::memcpy(&mode, in, 8);
    }
    // Only the low byte selects the mode. Input shorter than eight bytes leaves it at zero and
    // takes the free count path.
    mode &= 0xFF;
    uint64_t C = 0;
    Result r = api::kOk;
    if ((mode & kQueryShrinkFastLimit) != 0 || in == nullptr) {
        C = uint64_t(UsedEnd()) + t;
    } else {
        const uint64_t F = FreeBlockCount();
        // A reserve of 8 MiB in whole blocks, 2048 at 4096 bytes. With 100000 blocks and 60000
        // free the answer is 100000 - (60000 - 2048) = 42048; with no more free than the reserve
        // it is the present size.
        const uint64_t R = (uint64_t{bs} + 0x7FFFFF) / bs;
        C = F > R ? T - (F - R) : T;
        // This mode raises the size until the journal and the special files lie ahead of the new
        // tail, so that they would not have to move. The tail is added each time because it takes
        // the last blocks of the new size.
        if ((mode & 2) != 0 && F > R) {
            if ((m_vh.attributes & kHfsVolJournaled) != 0 && JournalActive()) {
                C = std::max<uint64_t>(C, uint64_t(m_vh.journalInfoBlock) + 1 + t);
                const uint64_t first = m_jnl.areaOffset >> m_blockShift;
                const uint64_t blocks = (m_jnl.hdr.size + bs - 1) >> m_blockShift;
                C = std::max<uint64_t>(C, first + blocks + t);
            }
            uint32_t end = 0;
            for (uint32_t id : {kHfsAllocationFileID, kHfsExtentsFileID, kHfsCatalogFileID,
                                kHfsAttributesFileID, kHfsStartupFileID}) {
                if (r == api::kOk) {
                    r = GetMaxLcn(TreeFork(id), 0, id, &end);
                }
            }
            C = std::max<uint64_t>(C, uint64_t(end) + t);
        }
    }
    FreezeZone(false, &zone);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // 32 MiB in whole blocks, 8192 at 4096 bytes. A volume smaller than that gets its own size
    // back, never a larger one.
    const uint64_t floor = (uint64_t{bs} + 0x1FFFFFF) / bs;
    if (C < floor) {
        C = std::min<uint64_t>(T, floor);
    }
    const uint64_t bytes = C << m_blockShift;
    Trace(16, 6, " QueryHfsShrink => %llx bytes", (unsigned long long)bytes);
    std::memcpy(out, &bytes, 8);
    *returned = 8;
    return api::kOk;
}

// Checks the mount's state, settles the new size, has the used blocks behind it moved and then
// cuts the volume in one last transaction. Input that is no valid request means cutting right
// after the last used block, without moving anything.
Result CFileSystemHfs::OnFsShrink(const void* in, size_t inLength) {
    if (m_readOnly) {
        return LogError(api::kErrReadOnly, __LINE__, kSource);
    }
    if (HasOpenObjects()) {
        Trace(2, 0, "This operation requires no opened files and/or direcrories.");
        return api::kErrObjectsOpen;
    }
    // A journal that still holds transactions would have to be replayed
    // under the caches of this mount.
    if ((m_vh.attributes & kHfsVolJournaled) != 0 && (m_journalKept || !JournalActive())) {
        Trace(2, 0, "Journal is not active: the volume must be mounted again first");
        return LogError(api::kErrObjectsOpen, __LINE__, kSource);
    }
    api::IMessage* sink = nullptr;
    uint64_t options = 0;
    uint64_t C = 0;
    uint64_t newBytes = 0;
    const uint64_t T = m_vh.totalBlocks;
    const uint32_t t = m_tailBlocks;
    uint32_t zone = 0;
    FreezeZone(true, &zone);
    bool barOpen = false;
    // Every return after the freeze goes through here, or the allocation zone would stay switched
    // off. It captures by reference and so sees the sink and the bar that are set later.
    auto finish = [&](Result r) {
        FreezeZone(false, &zone);
        if (barOpen && sink != nullptr) {
            sink->CloseBar();
        }
        return r;
    };
    if (VOZD_FS_SHRINK request; ReadRequest(in, inLength, &request)) {
        sink = request.sink;
        options = request.options & kShrinkDriverOptions;
        if (request.newSize < kMinShrinkBytes) {
            return finish(LogError(api::kErrInvalid, __LINE__, kSource));
        }
        // A partial block at the end of the requested size is dropped from the block count, while
        // newBytes keeps the exact size for the volume end.
        C = request.newSize >> m_blockShift;
        Trace(16, 6, "Try to shrink volume to 0x%llx bytes => 0x%llx blocks",
              (unsigned long long)request.newSize, (unsigned long long)C);
        if (C > 0xFFFFFFFFu || C > T) {
            return finish(LogError(api::kErrInvalid, __LINE__, kSource));
        }
        if (C == T) {
            return finish(api::kOk);
        }
        newBytes = request.newSize;
        if (sink != nullptr) {
            sink->OpenBar("Shrinking HFS+ volume...");
            barOpen = true;
        }
    } else {
        C = uint64_t(UsedEnd()) + t;
        newBytes = C << m_blockShift;
        // The end was taken from the bitmap, so nothing should need moving; fast-only makes the
        // call fail if something does.
        options = kShrinkFastOnly | kShrinkJournalTest;
    }
    const bool closeJournal = (options & kShrinkNoRestartSaver) != 0;
    if (closeJournal && JournalActive()) {
        // Everything reaches its home; the journal stays on, so that every
        // move is still recorded.
        Result r = JnlFlush();
        if (r != api::kOk) {
            return finish(LogError(r, __LINE__, kSource));
        }
    }
    if (sink != nullptr) {
        sink->PutMessage(1, JournalActive() ? "Journal is ON." : "Journal is OFF.");
    }
    const uint64_t D = T - C;
    // A cut no longer than the tail is not carried out; the call succeeds and the volume keeps its
    // size.
    if (D <= t) {
        return finish(api::kOk);
    }
    if (FreeBlockCount() < D) {
        if (sink != nullptr) {
            sink->PutMessage(1, "Insufficient space to shrink.");
        }
        Trace(2, 0, "Insufficient space to shrink");
        return finish(api::kErrFormatLimit);
    }
    // Tests the blocks from the new limit up to the old tail. With 1000 blocks, a tail of 1 and a
    // cut to 800, these are the 200 blocks from 799 to 998; block 799 must be free as well,
    // because it becomes the new tail.
    const bool tailUsed = !m_pBitmap->IsFree(C - t, D);
    if (tailUsed && (options & kShrinkFastOnly) != 0) {
        if (sink != nullptr) {
            sink->PutMessage(1, "Some tail clusters are used. Fast shrink is impossible.");
        }
        Trace(2, 0, "Some tail clusters are used. Fast shrink is impossible");
        return finish(LogError(api::kErrInvalid, __LINE__, kSource));
    }
    uint32_t oldH = 0, newH = 0;
    const uint32_t oldGb = uint32_t(FormatSizeGb(T << m_blockShift, &oldH));
    const uint32_t newGb = uint32_t(FormatSizeGb(newBytes, &newH));
    Trace(16, 6, "Shrink HFS+ volume 0x%llx -> 0x%llx sectors",
          (unsigned long long)((T << m_blockShift) / 512), (unsigned long long)(newBytes / 512));
    Trace(16, 6, "Shrink HFS+ volume %u.%02u Gb -> %u.%02u Gb", oldGb, oldH, newGb, newH);
    if (sink != nullptr) {
        sink->PutMessage(1, "Shrinking HFS+ volume %u.%02u GB -> %u.%02u GB.", oldGb, oldH, newGb,
                         newH);
    }
    // Set before the shrinker is created, since its check and all its moves read it.
    m_allocLimit = uint32_t(C - t);
    // Puts the limit back to the whole volume before returning. A cancel by the user is passed on
    // without a log entry or a failure message.
    auto failed = [&](Result r) {
        m_allocLimit = m_vh.totalBlocks;
        if (r != api::kErrCancelled) {
            LogError(r, __LINE__, kSource);
            Trace(2, 0, "Failed to shrink HFS+");
            if (sink != nullptr) {
                sink->PutMessage(1, "Failed to shrink HFS+");
            }
        }
        return finish(r);
    };
    if (tailUsed) {
        CShrinkHfs shrinker(this, sink, (options & kShrinkReportNames) != 0);
        Result r = shrinker.DoShrink();
        m_lastShrinkCommits = shrinker.Commits();
        if (r != api::kOk) {
            return failed(r);
        }
        // The bitmap has the last word: a block that no walk accounted for stops the cut here,
        // before the size changes.
        if (!m_pBitmap->IsFree(C - t, D)) {
            return failed(api::kErrInvalid);
        }
    }
    if (sink != nullptr) {
        sink->PutMessage(1, "Format new volume header.");
    }
    // The new size in one transaction: bitmap, header and the alternate
    // header at the new end.
    StartTransaction();
    uint64_t bitmapBytes = C > 0xFFFFFFF8u ? 0x20000000 : (C + 7) / 8;
    // Rounded up to whole blocks: 800000 blocks need 100000 bytes, which become 102400 at 4096.
    // The allocation file is only ever made smaller here.
    bitmapBytes = (bitmapBytes + m_vh.blockSize - 1) & ~uint64_t(m_vh.blockSize - 1);
    Result r = api::kOk;
    if (bitmapBytes < m_vh.allocationFile.logicalSize) {
        r = Resize(&m_allocRuns, nullptr, 0, kHfsAllocationFileID, bitmapBytes, false, nullptr);
    }
    if (r == api::kOk) {
        // Blocks freed by the cut of the allocation file are free now.
        r = FlushAll(0);
    }
    // The bitmap shrinks after its file was cut and flushed, so that the blocks released by that
    // cut are counted in the free total taken below.
    if (r == api::kOk && m_pBitmap->Resize(C) != 0) {
        r = api::kErrNoMemory;
    }
    // The last blocks of the new size become the tail; reserved now, they cannot be handed out to
    // a file.
    if (r == api::kOk && m_pBitmap->MarkAsUsed(C - t, t) != 0) {
        r = api::kErrInconsistent;
    }
    // These two are changed by SetVolumeEnd and put back by hand if the transaction fails.
    const uint64_t oldDeviceSize = m_deviceSize;
    const uint64_t oldLastSector = m_jnl.lastSector;
    if (r == api::kOk) {
        m_vh.totalBlocks = uint32_t(C);
        m_vh.freeBlocks = uint32_t(m_pBitmap->GetZeros());
        // Clump sizes are capped at a quarter of the volume: 10000 blocks of 4096 bytes give
        // 10240000. The cast loses nothing, since the quarter is smaller than the 32-bit value it
        // replaces.
        const uint64_t quarter = (C / 4) << m_blockShift;
        for (HfsFork* f :
             {&m_vh.extentsFile, &m_vh.catalogFile, &m_vh.allocationFile, &m_vh.attributesFile}) {
            if (f->clumpSize > quarter) {
                f->clumpSize = uint32_t(quarter);
            }
        }
        // The place where the next search starts must lie inside the volume.
        if (m_vh.nextAllocation >= C) {
            m_vh.nextAllocation = 0;
        }
        // Must come before FinishDurable, so that the alternate header is written at the new end
        // and not at the old one.
        SetVolumeEnd(newBytes);
        m_headerChanged |= kHdrPrimary | kHdrAlternate;
    }
    r = FinishDurable(r);
    if (r != api::kOk) {
        m_deviceSize = oldDeviceSize;
        m_jnl.lastSector = oldLastSector;
        // Free and used blocks together give the bitmap's present size. If that is not the
        // header's block count, the bitmap is sized back to it.
        if (m_pBitmap->GetZeros() + m_pBitmap->GetOnes() != m_vh.totalBlocks) {
            m_pBitmap->Resize(m_vh.totalBlocks);
        }
        return failed(r);
    }
    // With the volume cut, the limit is again the whole block count, tail included, as it is after
    // a failure.
    m_allocLimit = uint32_t(C);
    if (sink != nullptr) {
        sink->PutMessage(1, "HFS+ shrinked successfully.");
    }
    return finish(api::kOk);
}

}  // namespace VOZD
