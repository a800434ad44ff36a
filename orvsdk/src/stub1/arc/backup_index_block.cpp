/*
 * Reads, builds and rewrites the blocks of a backup index file: identity, archive information and
 * a list of merge entries. Open fills m_index; Load picks a GUID, from the caller or the last
 * merge entry, and leaves the matching information in m_info. Accessors work on m_info in memory
 * until Save appends it as a new block or Update overwrites the stored one. Searches move the
 * position in the shared index and the read or change after them acts on the block found, so they
 * belong together. The increment walks load and update related index files as further instances.
 */
#include "backup_index_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "ite/index_file.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc_list.h"
#include "stub1/copy/copy_index_files.h"

namespace StubBackupInfoIndex {

// "ORV backup index" in a form no text block carries.
const uint8_t g_BackupV1Guid[16] = {0x4F, 0x52, 0x56, 0x1B, 0xB7, 0x5E, 0x4A, 0x9C,
                                    0x8E, 0x21, 0x6D, 0x3A, 0xC0, 0x5F, 0x91, 0x7E};

namespace {

// CheckBackupUUID gives this for a missing identity block, a short read and wrong bytes alike, so
// the code alone does not tell a caller which it was.
constexpr uint32_t kBadIndexSignature = kArcErrNoIndexFile;
constexpr uint32_t kNoSuchArchive = 0x12025;
// Covers both a stored merge block too large to take in and a block in memory with no room for
// another entry.
constexpr uint32_t kNoBlockSpace = 0x12027;
constexpr uint32_t kNoMergeEntry = 0x20025;
constexpr uint32_t kBadBuffer = 0x11012;
// Update compares the result of Open with this exact value and carries on, so Open must keep
// returning it unchanged.
constexpr uint32_t kAlreadyOpen = 0x1004F;
constexpr uint32_t kNotImplemented = api::kEngNotImplemented;
// The stored merge block is no longer where it was read.
constexpr uint32_t kMergeBlockGone = api::kEngSearchEnded;
// A stored merge block larger than this is not believed.
constexpr uint64_t kMaxMergeBlock = ite::kMaxPlainSize;

IBackupIndexDirectory* g_directory = nullptr;

// Copying through memcpy lets the address be unaligned; the value is taken in the byte order of
// the machine.
uint32_t Load32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

uint64_t Load64(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

void Store32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

// Fills the 32-byte header that precedes the payload. The word at 4 counts the whole block and the
// word at 16 the payload alone: a size of 16336 gives 16304 there. The size must be at least 32,
// or the subtraction wraps.
void PutHeader(uint8_t* block, uint32_t tag, uint32_t size, uint32_t fixed) {
    std::memset(block, 0, 32);
    Store32(block, tag);
    Store32(block + 4, size);
    Store32(block + 8, 1);
    Store32(block + 12, fixed);
    Store32(block + 16, size - 32);
}

// Callers test for 0, so success stays a plain 0 and other results go through MapVozError.
uint32_t Mapped(api::Result r) {
    return r == api::kOk ? 0 : MapVozError(int32_t(r));
}

// The block comes zeroed, so its entry count starts at 0. Returns null when memory runs out, which
// callers must check.
std::unique_ptr<uint8_t[]> NewMerge(size_t size) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
    if (block) {
        PutHeader(block.get(), kTagMerge, uint32_t(size), kMergeFixedPayload);
        Store32(block.get() + 32, kMergeVersion);
    }
    return block;
}

// Joins the halves with the high word on top: low 1 and high 2 give 0x0000000200000001.
ARCHIV_GUID Guid(uint32_t low, uint32_t high) {
    return ARCHIV_GUID(low) | (ARCHIV_GUID(high) << 32);
}

}  // namespace

IBackupIndexDirectory* BackupIndexDirectory() {
    return g_directory;
}

// Keeps the bare pointer and never deletes it, so the directory must outlive its use by Update.
// Null switches the notification in Update off.
void SetBackupIndexDirectory(IBackupIndexDirectory* directory) {
    g_directory = directory;
}

// Picks a block size for the expected entries plus one more. Below 15985 bytes of entries the
// block is 16336; from there up to 32368 it is 32720, and each further 16384 bytes adds one step.
// A need of 32369 gives 32720 + 16384 = 49104.
size_t MergeBlockSize(uint32_t expected) {
    // Widened before the addition, so the largest 32-bit count does not wrap to 0.
    const uint64_t need = (uint64_t{expected} + 1) * kMergeEntrySize;
    if (need < 15985) {
        return 16336;
    }
    return size_t(32720 + (std::max<uint64_t>(need, 32368) - 15985) / 16384 * 16384);
}

// The locator is copied, so the caller's may go away afterwards. A null one leaves an empty path,
// and the last path byte is forced to zero so the path ends inside its array.
CBackupIndexBlock::CBackupIndexBlock(CModelRoot* computer, const _STUB_FILE_INFO* locator)
    : m_computer(computer), m_locator(std::make_unique<_STUB_FILE_INFO>()), m_owner(true) {
    std::memset(m_locator.get(), 0, sizeof(_STUB_FILE_INFO));
    if (locator != nullptr) {
        std::memcpy(m_locator.get(), locator, sizeof(_STUB_FILE_INFO));
    }
    m_locator->path[sizeof m_locator->path - 1] = '\0';
}

// Works on an index that is already open. No locator is made here, so LoadRelative must test
// m_locator before it takes credentials from it.
CBackupIndexBlock::CBackupIndexBlock(api::IIndexFile* index) : m_index(index) {}

CBackupIndexBlock::~CBackupIndexBlock() {
    Close();
}

// Obtains the device block and the index for the locator; modes 0 to 2 are accepted, with Load
// using 0 and Update 2. The members are set after the last check, so a failed call leaves the
// object closed and it can be tried again.
uint32_t CBackupIndexBlock::Open(uint32_t mode) {
    if (!m_owner) {
        return ORV_ERROR(kBioErrInternal);
    }
    if (m_index != nullptr) {
        return kAlreadyOpen;
    }
    if (mode > 2) {
        return ORV_ERROR(kNotImplemented);
    }
    ICopyIndexFiles* files = CopyIndexFiles();
    if (files == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    api::IDeviceRWBlock* block = nullptr;
    api::IIndexFile* index = nullptr;
    if (uint32_t r = files->GetFile(m_computer, nullptr, m_locator.get(), mode, &block, &index);
        r != 0) {
        return r;
    }
    // Success without an index still counts as failure, and the device block that came along has
    // to be destroyed here because no member holds it yet.
    if (index == nullptr) {
        if (block != nullptr) {
            block->Destroy();
        }
        return ORV_ERROR(api::kEngNoMemory);
    }
    m_block = block;
    m_index = index;
    return 0;
}

// Does nothing for a borrowed index. Otherwise the index is flushed and destroyed before the
// device block, so whatever its flush hands down can still reach the device. Clearing both
// pointers makes a second call harmless and lets Open run again.
void CBackupIndexBlock::Close() {
    if (!m_owner) {
        return;
    }
    if (m_index != nullptr) {
        m_index->Flush();
        m_index->Destroy();
        m_index = nullptr;
    }
    if (m_block != nullptr) {
        m_block->Flush(0);
        m_block->Destroy();
        m_block = nullptr;
    }
}

// Starts a fresh information block in the super layout. The new block replaces m_info after
// Initialize succeeds, so a failure leaves the former contents in place.
uint32_t CBackupIndexBlock::Init() {
    auto block = std::make_unique<SuperInfoBlockImpl>();
    if (uint32_t r = block->Initialize(kInfoSize, true); r != 0) {
        return r;
    }
    m_info = std::move(block);
    m_infoSize = kInfoSize;
    return 0;
}

// Runs the setters in turn and stops at the first failure. Init comes first because each setter
// refuses to work without m_info; after a later failure the new, partly filled block stays there.
uint32_t CBackupIndexBlock::InitArchive(uint32_t low, uint32_t high, uint32_t partLow,
                                        uint32_t partHigh, const char* index, const char* path,
                                        uint32_t type) {
    uint32_t rc = Init();
    if (rc == 0) {
        rc = SetArchiveGuid(low, high);
    }
    if (rc == 0) {
        rc = SetArchivePartGuid(partLow, partHigh);
    }
    if (rc == 0) {
        rc = SetArchiveIndex(index);
    }
    if (rc == 0) {
        rc = SetArchivePath(path);
    }
    if (rc == 0) {
        rc = SetArchiveType(type);
    }
    return rc;
}

// Looks at the first identity block and compares the 16 bytes after its 32-byte header. It moves
// the index, so a caller must search again before reading any other block.
uint32_t CBackupIndexBlock::CheckBackupUUID() {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    uint8_t block[kUidBlockSize] = {};
    uint64_t got = 0;
    if (m_index->Rewind() != api::kOk || m_index->FindBlock(kTagUid, 0, nullptr) != api::kOk ||
        m_index->ReadBlock(block, sizeof block, &got) != api::kOk || got < sizeof block ||
        std::memcmp(block + 32, g_BackupV1Guid, 16) != 0) {
        return kBadIndexSignature;
    }
    return 0;
}

uint32_t CBackupIndexBlock::WriteBackupUUID() {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    // A file that already carries the identity is left alone, so repeated calls do not add further
    // blocks.
    if (CheckBackupUUID() == 0) {
        return 0;
    }
    uint8_t block[kUidBlockSize];
    PutHeader(block, kTagUid, kUidBlockSize, 16);
    std::memcpy(block + 32, g_BackupV1Guid, 16);
    uint64_t written = 0;
    if (uint32_t r = Mapped(m_index->AppendBlock(block, sizeof block, false, &written)); r != 0) {
        return r;
    }
    // This append passes false where Save and WriteMergeBlock pass true, and expects the exact
    // size back; those two also accept a larger count.
    return written != kUidBlockSize ? ORV_ERROR(kBioErrInternal) : 0;
}

// With an id, looks for that archive; without one, the id comes from the last merge entry, and a
// file with no such entry fails with kNoMergeEntry. An index that was open beforehand is used as
// it stands, without the identity check, and is left open whatever keepOpen says. m_info changes
// on success alone.
uint32_t CBackupIndexBlock::Load(const ARCHIV_GUID* id, bool keepOpen) {
    uint32_t result = 0;
    bool opened = false;
    if (m_index == nullptr) {
        if (!m_owner) {
            return ORV_ERROR(api::kEngCannotOpen);
        }
        result = Open(0);
        opened = result == 0;
        if (result == 0) {
            result = CheckBackupUUID();
        }
        if (result != 0 && id != nullptr) {
            Close();
            return result;
        }
    }
    ARCHIV_GUID wanted = 0;
    if (id != nullptr) {
        wanted = *id;
    } else {
        // A file that could not be opened or has no valid "UID:" block is
        // not taken on the strength of a merge block alone.
        if (result != 0) {
            if (opened) {
                Close();
            }
            return result;
        }
        // Also replaces m_merge, dropping entries added in memory but not written. Asking for 0
        // entries gives the smallest block, which the stored one then replaces if it can be read.
        result = CreateMergeBlock(0);
        if (result == 0) {
            result = GetArchiveGuid(wanted);
        }
    }
    std::unique_ptr<IBackupInfoBlock> found;
    if (result == 0) {
        // Tries the layouts in order 0, 1, 2, each with a search from the start of the file. Going
        // on takes the one code that layout is allowed to hand over with; any other failure, such
        // as no block with the wanted GUID, ends the loop and is returned.
        for (int layout = 0; layout < 3; ++layout) {
            auto block = MakeInfoBlock(layout);
            result = block->Initialize(kInfoSize, false);
            if (result == 0) {
                result = find_and_read_block(block.get(), &wanted);
            }
            if (result == 0) {
                found = std::move(block);
                break;
            }
            const bool next =
                (layout == 0 && result == kTryPlain) || (layout == 1 && result == kTryShort);
            if (!next) {
                break;
            }
        }
    }
    if (found) {
        m_info = std::move(found);
        m_infoSize = kInfoSize;
    }
    // Closes what this call opened. The information remains usable, since it was read into a
    // buffer in memory.
    if (opened && !keepOpen) {
        Close();
    }
    return result;
}

// Walks the information blocks from the start until one validates and carries the GUID; a null id
// takes the first valid one. On success the index is left standing on that block, which Update
// relies on when it reads the header and changes the block.
uint32_t CBackupIndexBlock::find_and_read_block(IBackupInfoBlock* block, const ARCHIV_GUID* id) {
    if (m_index == nullptr || block == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    if (m_index->Rewind() != api::kOk) {
        return api::kEngIndexBlockNotFound;
    }
    uint32_t size = 0;
    uint8_t* buffer = block->QueryBuffer(&size);
    while (m_index->FindBlock(kTagInfo, 0, nullptr) == api::kOk) {
        // Checked before ReadInfoBlock, which copies kInfoSize bytes into this buffer without
        // knowing its length.
        if (buffer == nullptr || size != kInfoSize) {
            return kBadBuffer;
        }
        if (ReadInfoBlock(m_index, buffer) != 0) {
            return api::kEngIndexBlockNotFound;
        }
        // The code goes back as it is, because Load compares it with kTryPlain and kTryShort to
        // choose the next layout. A block that fails here ends the search even if others follow.
        if (uint32_t r = block->Validate(); r != 0) {
            return r;
        }
        if (id == nullptr || Guid(block->ArchGuidLo(), block->ArchGuidHi()) == *id) {
            return 0;
        }
    }
    return api::kEngIndexBlockNotFound;
}

// Copies the block the index stands on. The size bounds are tested before the allocation, so a
// damaged header cannot ask for an arbitrary amount of memory, and out must have room for
// kInfoSize bytes.
uint32_t CBackupIndexBlock::ReadInfoBlock(api::IIndexFile* index, uint8_t* out) {
    api::BlockHeader h{};
    if (index == nullptr || out == nullptr || index->GetBlockHeader(&h) != api::kOk) {
        return api::kEngIndexBlockNotFound;
    }
    // An aligned block is stored longer than it was written; its own
    // payload word says what of it is the block.
    if (h.BlockSize < kInfoSize || h.BlockSize > kMaxMergeBlock || h.DataSize != kInfoSize - 32) {
        return api::kEngIndexBlockNotFound;
    }
    std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[h.BlockSize]());
    uint64_t got = 0;
    if (!whole || index->ReadBlock(whole.get(), h.BlockSize, &got) != api::kOk || got < kInfoSize) {
        return api::kEngIndexBlockNotFound;
    }
    std::memcpy(out, whole.get(), kInfoSize);
    return 0;
}

// Stands on the stored merge block; its stored size in *stored.
uint32_t CBackupIndexBlock::FindMergeBlock(uint64_t* stored) {
    api::BlockHeader h{};
    if (m_index->Rewind() != api::kOk || m_index->FindBlock(kTagMerge, 0, nullptr) != api::kOk ||
        m_index->GetBlockHeader(&h) != api::kOk) {
        return api::kEngIndexBlockNotFound;
    }
    // The block's own size, the one a change in place must keep.
    if (stored != nullptr) {
        *stored = h.BlockSize;
    }
    return 0;
}

// Despite the name nothing is carried over: the new block is blank and the old entries are gone.
// Clearing m_mergeLoaded makes WriteMergeBlock append it rather than change a stored one. If the
// allocation fails, the old block is kept.
uint32_t CBackupIndexBlock::realoc_merge_block(size_t size) {
    if (size < kMergeOffEntries) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto block = NewMerge(size);
    if (!block) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    m_merge = std::move(block);
    m_mergeSize = size;
    m_mergeLoaded = false;
    return 0;
}

// Leaves m_merge holding the stored merge block, or a blank one sized for the expected entries.
// Success therefore does not mean that entries were found; m_mergeLoaded tells the two apart.
uint32_t CBackupIndexBlock::CreateMergeBlock(uint32_t expected) {
    m_mergeLoaded = false;
    if (uint32_t r = realoc_merge_block(MergeBlockSize(expected)); r != 0) {
        return r;
    }
    if (m_index == nullptr) {
        return 0;
    }
    uint64_t stored = 0;
    if (FindMergeBlock(&stored) != 0) {
        return 0;
    }
    if (stored > kMaxMergeBlock) {
        return kNoBlockSpace;
    }
    // Before the stored block is taken over, the buffer is made large enough for either size;
    // m_mergeSize then shrinks to the stored size when that is the smaller one.
    const size_t size = std::max(m_mergeSize, size_t(stored));
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
    if (!block) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint64_t got = 0;
    const api::Result r = m_index->ReadBlock(block.get(), size, &got);
    // A block that cannot be read, is too short or has another version counts as absent: the blank
    // one stays and the call succeeds.
    if (r != api::kOk || got < kMergeOffEntries || stored < kMergeOffEntries ||
        Load32(block.get() + 32) != kMergeVersion) {
        return 0;
    }
    // A count the stored block cannot hold is not followed.
    const uint32_t count = Load32(block.get() + kMergeOffCount);
    if (kMergeOffEntries + uint64_t{count} * kMergeEntrySize > std::min(got, stored)) {
        return kNoBlockSpace;
    }
    // A change in place writes the block at the size it was stored with;
    // its room stays the one its payload word gives.
    m_merge = std::move(block);
    m_mergeSize = size_t(stored);
    Store32(m_merge.get() + 4, uint32_t(stored));
    m_mergeLoaded = true;
    return 0;
}

// Reads the stored merge block into the caller's buffer and leaves m_merge untouched. When the
// buffer is too small, *stored already holds the size needed, so the caller can allocate that much
// and call again.
uint32_t CBackupIndexBlock::find_and_read_merge_block(uint8_t* buffer, size_t size,
                                                      uint64_t* stored) {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    if (buffer == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    if (stored == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *stored = 0;
    if (FindMergeBlock(stored) != 0) {
        return kMergeBlockGone;
    }
    if (*stored > size) {
        return kNoBlockSpace;
    }
    uint64_t got = 0;
    if (m_index->ReadBlock(buffer, size, &got) != api::kOk || got < kMergeOffEntries ||
        Load32(buffer + 32) != kMergeVersion) {
        return kMergeBlockGone;
    }
    return 0;
}

// Appends an entry to the block in memory; nothing reaches the file until WriteMergeBlock. It
// needs a block from CreateMergeBlock or realoc_merge_block first, and does not look for
// duplicates.
uint32_t CBackupIndexBlock::AddMergedArchiveEx(const char* path, ARCHIV_GUID archive,
                                               ARCHIV_GUID base, uint32_t partNumber) {
    if (!m_merge) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    // strnlen stops at kEntryPathSize, so that result means no terminator was found in time. The
    // longest path accepted is one byte shorter, and the zeroed entry supplies its terminator. A
    // null path is stored as empty.
    const size_t length = path != nullptr ? strnlen(path, kEntryPathSize) : 0;
    if (length >= kEntryPathSize) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t count = MergeCount();
    const uint64_t payload = Load32(m_merge.get() + 16);
    // The smaller of the payload word and the real size decides, so a stored payload word that is
    // too large cannot push an entry past the buffer.
    if (320 + uint64_t{count} * kMergeEntrySize > std::min<uint64_t>(payload, m_mergeSize - 32)) {
        return kNoBlockSpace;
    }
    uint8_t* entry = m_merge.get() + kMergeOffEntries + size_t(count) * kMergeEntrySize;
    std::memset(entry, 0, kMergeEntrySize);
    std::memcpy(entry, &archive, 8);
    std::memcpy(entry + kEntryOffBase, &base, 8);
    if (length != 0) {
        std::memcpy(entry + kEntryOffPath, path, length);
    }
    Store32(entry + kEntryOffPart, partNumber);
    // The count is raised last, once the entry is complete.
    Store32(m_merge.get() + kMergeOffCount, count + 1);
    return 0;
}

// Writes m_merge back in place when it came from the file, and appends it otherwise.
uint32_t CBackupIndexBlock::WriteMergeBlock() {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    if (!m_merge) {
        return ORV_ERROR(kBioErrInternal);
    }
    uint64_t written = 0;
    api::Result r;
    if (m_mergeLoaded) {
        uint64_t stored = 0;
        // Searching again puts the index back on the merge block, since other calls may have moved
        // it. The size must match because a change in place cannot alter it.
        if (FindMergeBlock(&stored) != 0 || stored != m_mergeSize) {
            return kMergeBlockGone;
        }
        r = m_index->ChangeBlock(m_merge.get(), m_mergeSize, &written);
    } else {
        r = m_index->AppendBlock(m_merge.get(), m_mergeSize, true, &written);
    }
    if (uint32_t e = Mapped(r); e != 0) {
        return e;
    }
    return written < m_mergeSize ? ORV_ERROR(kBioErrInternal) : 0;
}

// The count as far as the block holds entries.
uint32_t CBackupIndexBlock::MergeCount() const {
    if (!m_merge) {
        return 0;
    }
    const uint32_t count = Load32(m_merge.get() + kMergeOffCount);
    const uint64_t room = (m_mergeSize - kMergeOffEntries) / kMergeEntrySize;
    // With a stored count of 1000 and room for 50 entries the answer is 50, which keeps loops over
    // Entry inside the block.
    return uint32_t(std::min<uint64_t>(count, room));
}

// Does no checking: m_merge must be set and i must be below MergeCount.
const uint8_t* CBackupIndexBlock::Entry(uint32_t i) const {
    return m_merge.get() + kMergeOffEntries + size_t(i) * kMergeEntrySize;
}

// Answers from the last merge entry, not from m_info, so it works before any information block is
// read. Load uses it that way.
uint32_t CBackupIndexBlock::GetArchiveGuid(ARCHIV_GUID& out) {
    out = 0;
    if (!m_merge) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint32_t count = MergeCount();
    if (count == 0) {
        return kNoMergeEntry;
    }
    out = Load64(Entry(count - 1));
    return 0;
}

// The last entry is left out of the number, so three entries give 2. Both a missing block and an
// empty one give -1.
int CBackupIndexBlock::GetMergedNumber() const {
    return !m_merge ? -1 : int(MergeCount()) - 1;
}

bool CBackupIndexBlock::IsArchiveComplex() const {
    return m_merge && MergeCount() > 1;
}

// Finds the first entry whose base is id and returns that entry's own GUID. The last entry is
// never looked at, so fewer than two entries means no match. The position is kept in m_cursor,
// which the Next, Last and Prev calls share.
uint32_t CBackupIndexBlock::GetFirstMergedGuid(ARCHIV_GUID id, ARCHIV_GUID& out) {
    out = 0;
    if (!m_merge) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    m_cursor = 0;
    const uint32_t count = MergeCount();
    if (count < 2) {
        return kNoSuchArchive;
    }
    for (uint32_t i = 0; i + 1 < count; ++i) {
        if (Load64(Entry(i) + kEntryOffBase) == id) {
            // Points at the entry after the match, where GetNextMergedGuid goes on. With four
            // entries and a match at 1 the cursor is 2, so entry 2 is the last one still to be
            // tried.
            m_cursor = int(i + 1);
            out = Load64(Entry(i));
            return 0;
        }
    }
    // Parks the cursor on the last entry, so a following GetNextMergedGuid finds nothing.
    m_cursor = int(count - 1);
    return kNoSuchArchive;
}

// Resumes at m_cursor and moves it past each entry tried. The id is compared afresh on every call,
// so pass the same one throughout a walk.
uint32_t CBackupIndexBlock::GetNextMergedGuid(ARCHIV_GUID id, ARCHIV_GUID& out) {
    out = 0;
    if (!m_merge) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const int count = int(MergeCount());
    if (m_cursor < 0) {
        return kNoSuchArchive;
    }
    while (m_cursor < count - 1) {
        const uint8_t* e = Entry(uint32_t(m_cursor++));
        if (Load64(e + kEntryOffBase) == id) {
            out = Load64(e);
            return 0;
        }
    }
    return kNoSuchArchive;
}

// Begins the backward walk at the entry before the last, so four entries start it at index 2, and
// lets GetPrevMergedGuid do the search.
uint32_t CBackupIndexBlock::GetLastMergedGuid(ARCHIV_GUID id, ARCHIV_GUID& out) {
    out = 0;
    if (!m_merge) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint32_t count = MergeCount();
    if (count < 2) {
        m_cursor = -1;
        return kNoSuchArchive;
    }
    m_cursor = int(count) - 2;
    return GetPrevMergedGuid(id, out);
}

uint32_t CBackupIndexBlock::GetPrevMergedGuid(ARCHIV_GUID id, ARCHIV_GUID& out) {
    out = 0;
    if (!m_merge) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    // The cursor never names the last entry, nor one past the block.
    m_cursor = std::min(m_cursor, int(MergeCount()) - 2);
    // The cursor drops before the comparison, so after a match it already names the next
    // candidate; once all are tried it rests at -1.
    while (m_cursor >= 0) {
        const uint8_t* e = Entry(uint32_t(m_cursor--));
        if (Load64(e + kEntryOffBase) == id) {
            out = Load64(e);
            return 0;
        }
    }
    return kNoSuchArchive;
}

// Gives the zero-based place of the loaded archive among the merge entries, leaving out the last
// one. An archive found only in that last entry gives -1.
int CBackupIndexBlock::GetArchiveMergedPartNumber() const {
    if (!m_merge || !m_info) {
        return -1;
    }
    const uint32_t count = MergeCount();
    const ARCHIV_GUID self = Guid(m_info->ArchGuidLo(), m_info->ArchGuidHi());
    for (uint32_t i = 0; count >= 2 && i + 1 < count; ++i) {
        if (Load64(Entry(i)) == self) {
            return int(i);
        }
    }
    return -1;
}

// Unlike GetArchiveMergedPartNumber this includes the last entry, and returns the part number
// stored in the entry rather than its place in the list.
int CBackupIndexBlock::GetOndiskPartNumber() const {
    if (!m_merge || !m_info) {
        return -1;
    }
    const ARCHIV_GUID self = Guid(m_info->ArchGuidLo(), m_info->ArchGuidHi());
    for (uint32_t i = 0; i < MergeCount(); ++i) {
        if (Load64(Entry(i)) == self) {
            return int(Load32(Entry(i) + kEntryOffPart));
        }
    }
    return -1;
}

// Appends the information as a new block and does not look for an older one; use Update to replace
// it. The index has to be open already, as this call does not open it.
uint32_t CBackupIndexBlock::Save() {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    uint32_t size = 0;
    uint8_t* buffer = m_info ? m_info->QueryBuffer(&size) : nullptr;
    // Besides the buffer's length, the size word in the block's own header must agree, since
    // ReadInfoBlock later depends on the stored header.
    if (buffer == nullptr || size != kInfoSize || Load32(buffer + 4) != kInfoSize) {
        return kBadBuffer;
    }
    uint64_t written = 0;
    if (uint32_t r = Mapped(m_index->AppendBlock(buffer, kInfoSize, true, &written)); r != 0) {
        return r;
    }
    return written < kInfoSize ? ORV_ERROR(kBioErrInternal) : 0;
}

// Overwrites the stored block that carries the same GUID as m_info, so changing the GUID in memory
// first makes the search miss. An owner opens the file in mode 2 if needed and closes it again; an
// index that was open stays open.
uint32_t CBackupIndexBlock::Update() {
    if (!m_info) {
        return kBadBuffer;
    }
    bool opened = false;
    if (m_owner) {
        const uint32_t r = Open(2);
        if (r != 0 && r != kAlreadyOpen) {
            return r;
        }
        opened = r == 0;
    } else if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    const ARCHIV_GUID self = Guid(m_info->ArchGuidLo(), m_info->ArchGuidHi());
    // Only a stored block of the super layout is changed in place.
    SuperInfoBlockImpl stored;
    uint32_t r = stored.Initialize(kInfoSize, false);
    if (r == 0) {
        // The contents read into stored are not used further. The search matters because it leaves
        // the index on the block that GetBlockHeader and ChangeBlock then act on.
        r = find_and_read_block(&stored, &self);
    }
    if (r == 0) {
        uint32_t size = 0;
        uint8_t* buffer = m_info->QueryBuffer(&size);
        // An aligned block may fill more than the information itself: it
        // is rewritten in its whole slot, the rest blank.
        api::BlockHeader current{};
        std::vector<uint8_t> slot;
        uint64_t length = kInfoSize;
        if (buffer != nullptr && m_index->GetBlockHeader(&current) == api::kOk &&
            current.BlockSize > kInfoSize) {
            slot.assign(current.BlockSize, 0);
            std::memcpy(slot.data(), buffer, kInfoSize);
            length = current.BlockSize;
        }
        if (buffer == nullptr || size != kInfoSize) {
            r = kBadBuffer;
        } else {
            uint64_t written = 0;
            r = Mapped(m_index->ChangeBlock(slot.empty() ? buffer : slot.data(), length, &written));
            if (r == 0 && written < length) {
                r = ORV_ERROR(kBioErrInternal);
            }
            if (r == 0) {
                r = Mapped(m_index->Flush());
            }
        }
    }
    // The directory hears of the flag after the change has been written and flushed, so a failed
    // update does not reach it.
    if (r == 0 && g_directory != nullptr) {
        g_directory->SyncCanIncrement(self, m_info->CanBeIncremented());
    }
    if (opened) {
        Close();
    }
    return r;
}

// Loads another index file on the same computer with this object's credentials. No id is known, so
// the last merge entry of that file decides which archive is read. The file is closed again on
// return, and a later Update reopens it for writing.
std::unique_ptr<CBackupIndexBlock> CBackupIndexBlock::LoadRelative(const _STUB_FILE_INFO& where,
                                                                   uint32_t* result) const {
    _STUB_FILE_INFO locator = where;
    if (m_locator) {
        locator.netCredentials = m_locator->netCredentials;
    }
    auto other = std::make_unique<CBackupIndexBlock>(m_computer, &locator);
    // An empty path means there is no related file, and is reported without trying to open
    // anything.
    const uint32_t r =
        locator.path[0] != '\0' ? other->Load(nullptr, false) : uint32_t(api::kEngCannotOpen);
    if (result != nullptr) {
        *result = r;
    }
    return r == 0 ? std::move(other) : nullptr;
}

// Withdraws the permission to increment across a family of archives. Generation 1 passes the
// request to its parent; generation 0 clears the flag in every child it can load, then its own
// flag for children. Other generations return 0 and change nothing.
uint32_t CBackupIndexBlock::UpdateCanIncrement(const _MAKE_INCREMENT_INFO* request) {
    if (!m_info || request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const char* basePath = reinterpret_cast<const char*>(
        request->raw + _MAKE_INCREMENT_INFO::kOffSourceIndex + offsetof(_STUB_FILE_INFO, path));
    char base[kStubPathSize] = {};
    // Copies one byte less than the array holds, so the zero from the initializer always ends the
    // string.
    std::memcpy(base, basePath, sizeof base - 1);
    // Takes the locator over, replaces its path with the one ReHostFilePath builds from it and the
    // request's source index path, and hands the same object back.
    auto rehosted = [&](std::unique_ptr<_STUB_FILE_INFO> where) {
        char out[kStubPathSize] = {};
        CArchive::ReHostFilePath(out, where->path, base, 0, sizeof out);
        std::memcpy(where->path, out, sizeof out);
        return where;
    };
    const uint32_t generation = m_info->Generation();
    if (generation == 1) {
        auto parentAt = rehosted(m_info->GetPrevIndexFileInfo());
        uint32_t r = 0;
        auto parent = LoadRelative(*parentAt, &r);
        if (!parent) {
            return r;
        }
        // This call changes the parent's own flag in memory alone; the Update that follows stores
        // it.
        r = parent->UpdateCanIncrement(request);
        if (r == 0) {
            r = parent->Update();
        }
        return r;
    }
    if (generation != 0) {
        return 0;
    }
    uint32_t r = 0;
    for (uint32_t i = 0; i < m_info->Children(); ++i) {
        auto at = m_info->GetChildIndexFileInfo(i);
        if (!at) {
            break;
        }
        at = rehosted(std::move(at));
        auto child = LoadRelative(*at, &r);
        // A child that cannot be loaded is passed over, so one lost file does not keep the others
        // from being updated.
        if (!child) {
            continue;
        }
        child->SetCanIncremented(false);
        r = child->Update();
    }
    m_info->SetCanIncrementChildren(false);
    return r;
}

// The opposite walk: allows children to be incremented again unless one of them has children of
// its own. Generation 1 hands over to its parent and returns 0 whatever happens there. As in
// UpdateCanIncrement, a generation 0 block leaves storing its own flag to the caller.
uint32_t CBackupIndexBlock::UpdateCanIncrementChildren() {
    if (!m_info) {
        return 0;
    }
    const uint32_t generation = m_info->Generation();
    if (generation == 1) {
        auto at = m_info->GetPrevIndexFileInfo();
        auto parent = LoadRelative(*at, nullptr);
        if (parent && parent->UpdateCanIncrementChildren() == 0) {
            parent->Update();
        }
        return 0;
    }
    if (generation != 0 || m_info->Children() == 0) {
        return 0;
    }
    // Starts as allowed and is taken back in the loop. The children are kept in memory meanwhile,
    // because none may be changed before all have been looked at.
    m_info->SetCanIncrementChildren(true);
    std::vector<std::unique_ptr<CBackupIndexBlock>> children;
    uint32_t r = 0;
    for (uint32_t i = 0; i < m_info->Children(); ++i) {
        auto at = m_info->GetChildIndexFileInfo(i);
        if (!at) {
            break;
        }
        auto child = LoadRelative(*at, &r);
        if (!child) {
            continue;
        }
        // One child with children decides for all: if the second of three has some, the flag turns
        // false and none of the three is written.
        if (child->HasChildren()) {
            m_info->SetCanIncrementChildren(false);
        }
        children.push_back(std::move(child));
    }
    if (m_info->CanIncrementChildren()) {
        for (auto& child : children) {
            child->SetCanIncremented(true);
            child->Update();
        }
    }
    return r;
}

void CBackupIndexBlock::SetCanIncremented(bool on) {
    if (m_info) {
        m_info->SetCanIncremented(on);
    }
}

// Null means that no information is loaded. The pointer comes from m_info, which Init and a
// successful Load replace, so fetch it again after either.
const char* CBackupIndexBlock::GetArchivePath() const {
    return m_info ? m_info->ArchivePath() : nullptr;
}

uint32_t CBackupIndexBlock::GetArchiveType() const {
    return m_info ? m_info->ArchiveType() : 0;
}

const char* CBackupIndexBlock::GetBaseIndex() const {
    return m_info ? m_info->BaseIndexPath() : nullptr;
}

const char* CBackupIndexBlock::GetParentIndex() const {
    return m_info ? m_info->ParentIndexPath() : nullptr;
}

// 0 is also a real generation, so this does not show whether information is loaded.
uint32_t CBackupIndexBlock::GetGeneration() const {
    return m_info ? m_info->Generation() : 0;
}

bool CBackupIndexBlock::GetCanIncremented() const {
    return m_info && m_info->CanBeIncremented();
}

bool CBackupIndexBlock::GetCanIncrementChildren() const {
    return m_info && m_info->CanIncrementChildren();
}

bool CBackupIndexBlock::HasChildren() const {
    return m_info && m_info->Children() != 0;
}

uint32_t CBackupIndexBlock::GetChildren() const {
    return m_info ? m_info->Children() : 0;
}

// Reads m_info, while the overload with an ARCHIV_GUID reference reads the last merge entry; the
// two can differ until both are loaded or set. Either pointer may be null.
void CBackupIndexBlock::GetArchiveGuid(uint32_t* low, uint32_t* high) const {
    if (low != nullptr) {
        *low = m_info ? m_info->ArchGuidLo() : 0;
    }
    if (high != nullptr) {
        *high = m_info ? m_info->ArchGuidHi() : 0;
    }
}

ARCHIV_GUID CBackupIndexBlock::GetArchiveBaseGuid() const {
    return m_info ? Guid(m_info->BaseGuidLo(), m_info->BaseGuidHi()) : 0;
}

ARCHIV_GUID CBackupIndexBlock::GetArchivePartGuid() const {
    return m_info ? Guid(m_info->PartGuidLo(), m_info->PartGuidHi()) : 0;
}

// The length is cleared first, so a caller never sees an old value next to a null result.
const uint8_t* CBackupIndexBlock::GetAdditionalData(uint32_t* length) const {
    if (length != nullptr) {
        *length = 0;
    }
    return m_info ? m_info->GetAdditionalData(length) : nullptr;
}

const uint8_t* CBackupIndexBlock::GetExcludes(uint32_t* length) const {
    if (length != nullptr) {
        *length = 0;
    }
    return m_info ? m_info->GetExcludes(length) : nullptr;
}

const uint8_t* CBackupIndexBlock::GetVssWriters(uint32_t* length) const {
    if (length != nullptr) {
        *length = 0;
    }
    return m_info ? m_info->GetVssWriters(length) : nullptr;
}

std::unique_ptr<_STUB_FILE_INFO> CBackupIndexBlock::GetChildIndexFileInfo(uint32_t index) const {
    return m_info ? m_info->GetChildIndexFileInfo(index) : nullptr;
}

// Expands to an if followed by a return, so it has to be the last statement of a function and must
// not hang on an unbraced if. Without m_info the setter is not called.
#define ORV_FORWARD(call)                  \
    if (!m_info) {                         \
        return ORV_ERROR(kBioErrInternal); \
    }                                      \
    return call

uint32_t CBackupIndexBlock::SetArchiveGuid(uint32_t low, uint32_t high) {
    // The comma form turns the setter call into a result of 0, for setters whose own outcome is
    // not reported; the others return the setter's code.
    ORV_FORWARD((m_info->SetArchiveGuid(low, high), 0u));
}

uint32_t CBackupIndexBlock::SetArchiveBaseGuid(uint32_t low, uint32_t high) {
    ORV_FORWARD((m_info->SetArchiveBaseGuid(low, high), 0u));
}

uint32_t CBackupIndexBlock::SetArchivePartGuid(uint32_t low, uint32_t high) {
    ORV_FORWARD((m_info->SetArchivePartGuid(low, high), 0u));
}

uint32_t CBackupIndexBlock::SetArchivePath(const char* path) {
    ORV_FORWARD(m_info->SetArchivePath(path));
}

uint32_t CBackupIndexBlock::SetArchiveType(uint32_t type) {
    ORV_FORWARD((m_info->SetArcType(type), 0u));
}

uint32_t CBackupIndexBlock::SetArchiveIndex(const char* path) {
    ORV_FORWARD(m_info->SetBaseIndexPath(path));
}

uint32_t CBackupIndexBlock::SetParentIndex(const char* path) {
    ORV_FORWARD(m_info->SetParentIndexPath(path));
}

uint32_t CBackupIndexBlock::SetIncrementIndex(const char* path) {
    ORV_FORWARD(m_info->SetIncrementIndexPath(path));
}

uint32_t CBackupIndexBlock::AddChildIndex(const char* path) {
    ORV_FORWARD(m_info->AddChildIndexFileInfo(path));
}

uint32_t CBackupIndexBlock::DeleteChildIndex(const char* path) {
    // Tested ahead of the macro, so an empty or null path succeeds even when no information is
    // loaded.
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    ORV_FORWARD(m_info->DeleteChildIndexFileInfo(path));
}

uint32_t CBackupIndexBlock::SetGeneration(uint32_t generation) {
    ORV_FORWARD((m_info->SetGeneration(generation), 0u));
}

uint32_t CBackupIndexBlock::AddStrings(const _BACKUP_INFO* record) {
    ORV_FORWARD(m_info->AddInfoStrings(record));
}

uint32_t CBackupIndexBlock::AddStrings(const char* comment, CBackupIndexBlock* other) {
    ORV_FORWARD(m_info->AddCommentStrings(comment, other));
}

#undef ORV_FORWARD

}  // namespace StubBackupInfoIndex
