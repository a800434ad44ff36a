/*
 * Lays out the directories of a node tree in blocks, builds their records in memory and hands them
 * out a block at a time. Precalculate must come first: it gives each directory and continuation
 * area its location, stores it in the nodes and sums the section size. Prepare then repeats the
 * same walk over the same tree and writes the bytes at those places, giving CDB_WRONG_STATE when a
 * record or area no longer fits the space reserved. GetData and GetNodeDirEntryOffset read the
 * buffer Prepare filled. The passes agree because both take child order from SortedChildren and
 * apply the same block boundary rules.
 */
#include "cdb/src/ccdb_directories_data_section.h"

#include <algorithm>

#include "cdb/src/ccdb_common_tree_node.h"
#include "cdb/src/ccdb_iso9660_tree_node.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr unsigned int kBlock = 2048;
// The length of a record is held in one byte, so no record can be larger.
constexpr unsigned int kMaxRecord = 255;
// Records are assembled in a buffer of the caller's frame, never one shared
// by every image of the process.
constexpr unsigned int kRecordBuffer = 512;

// The result lies strictly past the offset: 2000 gives 2048, but 2048 gives 4096. Callers rely on
// this when they test whether a record would reach the end of its block.
unsigned int NextBoundary(uint64_t offset) {
    return static_cast<unsigned int>((offset / kBlock + 1) * kBlock);
}

// Shared exit of the write pass for a tree that no longer matches its placement; the caller
// returns the status as it is.
int Changed(const char* what) {
    CDB_LOG(
        "Ccdb_DirectoriesDataSection::Prepare(): EXITing with failure, %s, status %ld ( 0x%X "
        ")\n",
        what, Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
    return CDB_WRONG_STATE;
}

// Also taken for a size of 0, which marks a record the node could not size.
int TooLong(Ccdb_CommonTreeNode* node, unsigned int size) {
    CDB_LOG(
        "Ccdb_DirectoriesDataSection::Precalculate(): EXITing with failure, the record of "
        "%p takes %u bytes, more than %u, status %ld ( 0x%X )\n",
        static_cast<void*>(node), size, kMaxRecord, Ld(CDB_INVALID), Hx(CDB_INVALID));
    return CDB_INVALID;
}

}  // namespace

// Any mode other than kModeDVD falls back to kModeISO. With a null owner or root the object still
// exists, but Precalculate and Prepare refuse to run.
Ccdb_DirectoriesDataSection::Ccdb_DirectoriesDataSection(Ccdb_BaseFileSystem* owner,
                                                         Ccdb_CommonTreeNode* root, int mode)
    : Ccdb_BaseDataSection(owner),
      m_intMode(mode == kModeDVD ? kModeDVD : kModeISO),
      m_pCcdbCommonTreeNodeRoot(root) {
    if (owner == nullptr || root == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_DirectoriesDataSection::Ccdb_DirectoriesDataSection(): EXITing with "
            "failure, invalid input parameter(s), root %p, owner %p, status %ld ( 0x%X )\n",
            static_cast<void*>(root), static_cast<void*>(owner), Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

Ccdb_DirectoriesDataSection::~Ccdb_DirectoriesDataSection() {
    OsWrap_FreeMemory(m_pucharRecords);
    m_pucharRecords = nullptr;
}

// Walks the child list twice, once to count and once to fill, so the list must not change during
// the call. Both passes of the section use this order; a different order in one of them would move
// records across other block boundaries than those reserved.
int Ccdb_DirectoriesDataSection::SortedChildren(Ccdb_CommonTreeNode* directory,
                                                Ccdb_CommonTreeNode*** list, unsigned int* count) {
    *list = nullptr;
    *count = 0;
    unsigned int n = 0;
    for (Ccdb_CommonTreeNode* kid = directory->GetKids(); kid != nullptr;
         kid = kid->GetNextSibling()) {
        ++n;
    }
    if (n == 0) {
        return 0;
    }
    auto** nodes = static_cast<Ccdb_CommonTreeNode**>(
        OsWrap_AllocateMemory(size_t{n} * sizeof(Ccdb_CommonTreeNode*)));
    if (nodes == nullptr) {
        return CDB_NO_MEMORY;
    }
    unsigned int i = 0;
    for (Ccdb_CommonTreeNode* kid = directory->GetKids(); kid != nullptr;
         kid = kid->GetNextSibling()) {
        nodes[i++] = kid;
    }
    // The stable sort keeps nodes that compare equal in child-list order, so repeated calls give
    // the same sequence.
    std::stable_sort(nodes, nodes + n, [](Ccdb_CommonTreeNode* a, Ccdb_CommonTreeNode* b) {
        return a->IsLessThen(b) == 1;
    });
    *list = nodes;
    *count = n;
    return 0;
}

// A size of 0 is passed on without the DVD bytes; adding them would turn it into 6 and hide it
// from the caller's check for 0.
unsigned int Ccdb_DirectoriesDataSection::ChildRecordSize(Ccdb_CommonTreeNode* node) const {
    const unsigned int size = node->GetDirectoryRecordSize();
    return size == 0 ? 0 : size + (m_intMode == kModeDVD ? kDVDExtra : 0);
}

// The size can differ from 34 only for ISO 9660 nodes, whose "." record may carry system use data.
// For other nodes it is the 33 fixed bytes plus one identifier byte.
unsigned int Ccdb_DirectoriesDataSection::DotRecordSize(Ccdb_CommonTreeNode* node) const {
    auto* iso = dynamic_cast<Ccdb_ISO9660TreeNode*>(node);
    const unsigned int size = iso != nullptr ? iso->GetDotRecordSize(0) : 34;
    return size == 0 ? 0 : size + (m_intMode == kModeDVD ? kDVDExtra : 0);
}

// Fixed at 34 or 40 bytes whatever the parent holds, which is why PrepareDirectoryTree cuts ".."
// down to 34 before it adds the DVD bytes.
unsigned int Ccdb_DirectoriesDataSection::DotDotRecordSize() const {
    return 34 + (m_intMode == kModeDVD ? kDVDExtra : 0);
}

// Places one directory at m_ulongNextLba, simulates the layout of its records to find its size,
// then recurses into its subdirectories. Here end counts from the start of the directory, which
// gives the same boundaries as the section-wide write offset because each directory starts on a
// block.
int Ccdb_DirectoriesDataSection::PrecalculateTraverseTree(Ccdb_CommonTreeNode* directory) {
    if (directory->IsDirectory() == 0) {
        CDB_LOG("Ccdb_DirectoriesDataSection::PrecalculateTraverseTree(): node is a file ( %p )\n",
                static_cast<void*>(directory));
        return 0;
    }
    directory->SetFileLocation(m_ulongNextLba);
    const unsigned int dot = DotRecordSize(directory);
    if (dot == 0 || dot > kMaxRecord) {
        return TooLong(directory, dot);
    }
    uint64_t end = uint64_t{dot} + DotDotRecordSize();
    Ccdb_CommonTreeNode** children = nullptr;
    unsigned int count = 0;
    int status = SortedChildren(directory, &children, &count);
    if (status != 0) {
        return status;
    }
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int size = ChildRecordSize(children[i]);
        if (size == 0 || size > kMaxRecord) {
            // The node is kept aside because the list is freed before the failure is logged.
            Ccdb_CommonTreeNode* child = children[i];
            OsWrap_FreeMemory(children);
            return TooLong(child, size);
        }
        // A file of several extents has a record for each, alike in size.
        for (unsigned int part = children[i]->GetDirectoryRecordCount(); part > 0; --part) {
            const unsigned int boundary = NextBoundary(end);
            // A record that would exactly fill the block moves too, so at least one zero byte ends
            // each block. With end at 2000, 47 bytes stay and give 2047, while 48 bytes start at
            // 2048 and give 2096. PutRecord applies the same test.
            if (end + size >= boundary) {
                end = boundary;
            }
            end += size;
        }
    }
    OsWrap_FreeMemory(children);
    // After a record, end is never a multiple of the block size, so this division counts exactly:
    // 2047 gives 1 block and 2096 gives 2.
    const uint64_t blocks = end / kBlock + 1;
    if (uint64_t{m_ulongNextLba} + blocks > 0xFFFFFFFFu) {
        return CDB_INVALID;
    }
    // The length is stored in whole blocks, not as the bytes used: records ending at 2096 give
    // 4096. The write pass takes its upper limit from this value.
    directory->PutDataLength(static_cast<unsigned int>(blocks * kBlock));
    directory->PutSizeInLBs(static_cast<unsigned int>(blocks));
    m_ulongNextLba += static_cast<unsigned int>(blocks);
    // Recursion starts only once m_ulongNextLba has passed this directory. If the root sits at
    // block 20 and takes 2 blocks, its first subdirectory lands at 22.
    for (Ccdb_CommonTreeNode* kid = directory->GetKids(); kid != nullptr;
         kid = kid->GetNextSibling()) {
        if (kid->IsDirectory() != 0) {
            status = PrecalculateTraverseTree(kid);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

// The offset is shared by the whole recursion and counts bytes from the end of the directories, so
// m_ulongDirectoryLBs must be final before the first call. Nodes without an area leave it
// unchanged.
int Ccdb_DirectoriesDataSection::WalkContinuationAreas(Ccdb_CommonTreeNode* directory,
                                                       unsigned int* offset, bool write) {
    auto visit = [this, offset, write](Ccdb_CommonTreeNode* node) -> int {
        auto* iso = dynamic_cast<Ccdb_ISO9660TreeNode*>(node);
        const unsigned int size = iso != nullptr ? iso->GetContinuationAreaSize() : 0;
        if (size == 0) {
            return 0;
        }
        // An area never crosses a block.
        if (size > kBlock) {
            CDB_LOG(
                "Ccdb_DirectoriesDataSection::Precalculate(): EXITing with failure, a "
                "continuation area of %u bytes, status %ld ( 0x%X )\n",
                size, Ld(CDB_INVALID), Hx(CDB_INVALID));
            return CDB_INVALID;
        }
        // Unlike a record, an area may fill its block exactly. At offset 2000, 48 bytes stay,
        // while 100 bytes move to 2048 and so get the next block with byte offset 0.
        if (*offset % kBlock + size > kBlock) {
            *offset = NextBoundary(*offset);
        }
        if (!write) {
            iso->PutContinuationAreaLocation(
                m_ulongFirstLba + m_ulongDirectoryLBs + *offset / kBlock, *offset % kBlock);
        } else {
            // The write pass needs a position inside the buffer rather than a disc block, so
            // m_ulongFirstLba is left out.
            const uint64_t at = uint64_t{m_ulongDirectoryLBs} * kBlock + *offset;
            if (at + size > uint64_t{m_ulongSizeInLBs} * kBlock) {
                return Changed("a continuation area grew since placement");
            }
            iso->GetContinuationArea(m_pucharRecords + at);
        }
        *offset += size;
        return 0;
    };
    // The root is nobody's child here, so it is visited on its own; each other node is visited
    // from its parent's loop, which keeps a directory from being counted twice.
    int status = directory == m_pCcdbCommonTreeNodeRoot ? visit(directory) : 0;
    for (Ccdb_CommonTreeNode* kid = directory->GetKids(); kid != nullptr && status == 0;
         kid = kid->GetNextSibling()) {
        status = visit(kid);
        if (status == 0 && kid->IsDirectory() != 0) {
            status = WalkContinuationAreas(kid, offset, write);
        }
    }
    return status;
}

// Needs m_ulongFirstLba to be set, since the locations stored in the nodes are absolute. After a
// change to it or to the tree, run this again before Prepare.
int Ccdb_DirectoriesDataSection::Precalculate() {
    if (m_pCcdbBaseFileSystemOwner == nullptr || m_pCcdbCommonTreeNodeRoot == nullptr) {
        return CDB_WRONG_STATE;
    }
    // Records of an earlier placement no longer match: none until Prepare.
    OsWrap_FreeMemory(m_pucharRecords);
    m_pucharRecords = nullptr;
    m_ulongRecordsLBs = 0;
    m_ulongNextLba = m_ulongFirstLba;
    int status = PrecalculateTraverseTree(m_pCcdbCommonTreeNodeRoot);
    if (status != 0) {
        return status;
    }
    // Must be set before the continuation areas are walked, because their locations start from
    // this count.
    m_ulongDirectoryLBs = m_ulongNextLba - m_ulongFirstLba;
    unsigned int offset = 0;
    status = WalkContinuationAreas(m_pCcdbCommonTreeNodeRoot, &offset, false);
    if (status != 0) {
        return status;
    }
    // Rounds the continuation bytes up to whole blocks: 0 adds none, 2048 adds 1 and 2049 adds 2.
    m_ulongSizeInLBs = m_ulongDirectoryLBs + (offset + kBlock - 1) / kBlock;
    return 0;
}

// Does no bounds check of its own; callers compare the end position with the directory's limit
// first. Bytes skipped by a move keep the zeros Prepare put there.
void Ccdb_DirectoriesDataSection::PutRecord(const unsigned char* record, unsigned int length,
                                            bool mayMove) {
    if (mayMove && m_ulongWriteOffset + length >= NextBoundary(m_ulongWriteOffset)) {
        m_ulongWriteOffset = NextBoundary(m_ulongWriteOffset);
    }
    OsWrap_MoveMemory(m_pucharRecords + m_ulongWriteOffset, record, length);
    m_ulongWriteOffset += length;
}

// Expects a zeroed buffer with the node's record at its start, so that the 6 DVD bytes added to
// the length are already zero.
int Ccdb_DirectoriesDataSection::PutChildRecord(unsigned char* buffer, uint64_t end) {
    auto* record = reinterpret_cast<_CDB_ISO9660_DIRECTORY_ENTRY*>(buffer);
    const unsigned int extra = m_intMode == kModeDVD ? kDVDExtra : 0;
    unsigned int length = record->length;
    if (length < 34 || length + extra > kMaxRecord) {
        return Changed("a record no longer fits");
    }
    length += extra;
    record->length = static_cast<uint8_t>(length);
    // Works out where PutRecord will put the record, so a move past the directory's end is caught
    // before anything is written. In a directory of one block, 48 bytes at offset 2000 would go to
    // 2048 and end at 2096, beyond the limit of 2048.
    const unsigned int at = m_ulongWriteOffset + length >= NextBoundary(m_ulongWriteOffset)
                                ? NextBoundary(m_ulongWriteOffset)
                                : m_ulongWriteOffset;
    if (at + length > end) {
        return Changed("the records grew since placement");
    }
    PutRecord(buffer, length, true);
    return 0;
}

// Writes the directory's own records from its stored location, then recurses. The location and
// length come from the nodes, so both are checked against the placed range before they become
// buffer offsets.
int Ccdb_DirectoriesDataSection::PrepareDirectoryTree(Ccdb_CommonTreeNode* directory) {
    if (directory->IsDirectory() == 0) {
        return 0;
    }
    const unsigned int location = directory->GetFileLocation();
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (location < m_ulongFirstLba || location - m_ulongFirstLba >= m_ulongDirectoryLBs) {
        return Changed("a directory was not placed");
    }
    const uint64_t start = uint64_t{location - m_ulongFirstLba} * kBlock;
    const uint64_t end = start + directory->GetDataLength();
    if (end > uint64_t{m_ulongDirectoryLBs} * kBlock) {
        return Changed("a directory passes the placed records");
    }
    m_ulongWriteOffset = static_cast<unsigned int>(start);
    const unsigned int extra = m_intMode == kModeDVD ? kDVDExtra : 0;
    unsigned char buffer[kRecordBuffer];
    auto* record = reinterpret_cast<_CDB_ISO9660_DIRECTORY_ENTRY*>(buffer);

    // "." and "..": the directory's own record and its parent's.
    Ccdb_CommonTreeNode* parent =
        directory->GetParent() != nullptr ? directory->GetParent() : directory;
    for (int dotDot = 0; dotDot < 2; ++dotDot) {
        Ccdb_CommonTreeNode* node = dotDot == 0 ? directory : parent;
        OsWrap_ZeroMemory(buffer, sizeof buffer);
        auto* iso = dynamic_cast<Ccdb_ISO9660TreeNode*>(node);
        unsigned int length = 0;
        if (iso != nullptr) {
            // Such a node builds its own "." or ".." record and returns the length. For other
            // nodes the ordinary record is cut to 34 bytes and its identifier replaced by the
            // single byte 0 for "." or 1 for "..". If that record cannot be built, length stays 0
            // and is rejected below.
            length = iso->GetDotRecord(record, dotDot);
        } else if (node->GetDirectoryRecord(record) == 0) {
            length = 34;
            OsWrap_ZeroMemory(buffer + 34, sizeof buffer - 34);
            record->length = 34;
            record->identifierLength = 1;
            record->identifier[0] = static_cast<uint8_t>(dotDot);
        }
        if (dotDot == 1 && length > 34) {
            length = 34;  // ".." carries no system use
            OsWrap_ZeroMemory(buffer + 34, sizeof buffer - 34);
            record->length = 34;
        }
        if (length == 0 || length + extra > kMaxRecord) {
            return Changed("a record no longer fits");
        }
        // The dates stay: readers take a directory's own date from its "."
        // record, and a cleared one reads as the last day of 1899.
        length += extra;
        record->length = static_cast<uint8_t>(length);
        if (m_ulongWriteOffset + length > end) {
            return Changed("the records grew since placement");
        }
        // No move is needed: both records start at the head of the directory's first block and
        // together take at most 255 + 40 bytes.
        PutRecord(buffer, length, false);
    }

    Ccdb_CommonTreeNode** children = nullptr;
    unsigned int count = 0;
    // On failure there is no list to free, so the early return leaks nothing.
    int status = SortedChildren(directory, &children, &count);
    if (status != 0) {
        return status;
    }
    // A file of several extents writes one record for each, in order.
    for (unsigned int i = 0; i < count && status == 0; ++i) {
        const unsigned int parts = children[i]->GetDirectoryRecordCount();
        for (unsigned int part = 0; part < parts && status == 0; ++part) {
            OsWrap_ZeroMemory(buffer, sizeof buffer);
            status = children[i]->GetDirectoryRecordPart(record, part);
            if (status == 0) {
                status = PutChildRecord(buffer, end);
            }
        }
    }
    // A failed record ends both loops through status instead of returning, so the list is freed on
    // that path too.
    OsWrap_FreeMemory(children);
    if (status != 0) {
        return status;
    }
    // Subdirectories come after all records of this directory because m_ulongWriteOffset is shared
    // and each call sets it anew.
    for (Ccdb_CommonTreeNode* kid = directory->GetKids(); kid != nullptr;
         kid = kid->GetNextSibling()) {
        if (kid->IsDirectory() != 0) {
            status = PrepareDirectoryTree(kid);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

// Can be repeated after one placement; each run drops the old buffer and builds a new one, owned
// by the object until the next Precalculate, Prepare or destruction.
int Ccdb_DirectoriesDataSection::Prepare() {
    if (m_pCcdbBaseFileSystemOwner == nullptr || m_pCcdbCommonTreeNodeRoot == nullptr) {
        return CDB_WRONG_STATE;
    }
    OsWrap_FreeMemory(m_pucharRecords);
    m_pucharRecords = nullptr;
    m_ulongRecordsLBs = 0;
    if (m_ulongSizeInLBs == 0) {
        return CDB_WRONG_STATE;  // never placed
    }
    const size_t bytes = size_t{m_ulongSizeInLBs} * kBlock;
    m_pucharRecords = static_cast<unsigned char*>(OsWrap_AllocateMemory(bytes));
    if (m_pucharRecords == nullptr) {
        CDB_LOG(
            "Ccdb_DirectoriesDataSection::Prepare(): EXITing with failure, memory allocation "
            "failed, status %ld ( 0x%X )\n",
            Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        return CDB_NO_MEMORY;
    }
    // The zeros matter: gaps before a block boundary must read as a record length of 0, which is
    // how GetNodeDirEntryOffset knows to go on to the next block.
    OsWrap_ZeroMemory(m_pucharRecords, bytes);
    m_ulongWriteOffset = 0;
    int status = PrepareDirectoryTree(m_pCcdbCommonTreeNodeRoot);
    if (status == 0) {
        // Starts from 0 as the placement walk did, so each area is written where its node was told
        // it would be.
        unsigned int offset = 0;
        status = WalkContinuationAreas(m_pCcdbCommonTreeNodeRoot, &offset, true);
    }
    if (status != 0) {
        OsWrap_FreeMemory(m_pucharRecords);
        m_pucharRecords = nullptr;
        return status;
    }
    // Set only after everything succeeded; until then the count is 0 and GetData accepts no block.
    m_ulongRecordsLBs = m_ulongSizeInLBs;
    return 0;
}

// The block number is absolute, and the buffer must have room for a full 2048 bytes.
int Ccdb_DirectoriesDataSection::GetData(unsigned int block, void* buffer,
                                         _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    if (m_pucharRecords == nullptr) {
        CDB_LOG(
            "Ccdb_DirectoriesDataSection::GetData(): EXITing with failure, internal data "
            "buffer pointer is NULL, status %ld ( 0x%X )\n",
            Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        return CDB_WRONG_STATE;
    }
    // With the section at block 20 and 3 blocks of records, 20 to 22 are served and 23 is refused.
    if (block < m_ulongFirstLba || block - m_ulongFirstLba >= m_ulongRecordsLBs) {
        return CDB_INVALID;
    }
    OsWrap_MoveMemory(buffer, m_pucharRecords + size_t{block - m_ulongFirstLba} * kBlock, kBlock);
    cdbi_PutDataInfo(info, "ISO9660 Directories");
    return 0;
}

// Scans the finished records rather than the nodes, so it works only after a successful Prepare.
// Identifiers must match in length and in every byte; for a file of several extents the first
// record is returned.
int Ccdb_DirectoriesDataSection::GetNodeDirEntryOffset(const char* identifier,
                                                       unsigned char identifierLength,
                                                       unsigned int* sectionBlock,
                                                       unsigned int* byteOffset) {
    if (identifier == nullptr || sectionBlock == nullptr || byteOffset == nullptr) {
        return CDB_INVALID;
    }
    if (m_pucharRecords == nullptr) {
        return CDB_WRONG_STATE;
    }
    const unsigned int total = m_ulongRecordsLBs * kBlock;
    // The root is placed first, so its "." record opens the buffer, and the data length at byte 10
    // of that record limits the scan to the root's records.
    unsigned int limit = GetLE32(m_pucharRecords + 10);
    if (limit > total) {
        limit = total;
    }
    unsigned int p = 0;
    while (p < limit) {
        const unsigned int length = m_pucharRecords[p];
        // A length of 0 marks the unused tail of a block, not the end of the directory: at 2000
        // the scan goes on at 2048.
        if (length == 0) {
            p = NextBoundary(p);
            continue;
        }
        // A length too small for a record or reaching past the limit ends the search, and the
        // result is CDB_INVALID.
        if (length < 34 || p + length > limit) {
            break;
        }
        const unsigned char* record = m_pucharRecords + p;
        // Byte 32 holds the identifier length and the identifier starts at byte 33. The offset
        // returned may exceed one block: 4196 means byte 100 of the section's third block.
        if (record[32] == identifierLength && 33u + identifierLength <= length &&
            OsWrap_CompareMemory(record + 33, identifier, identifierLength) == 0) {
            *sectionBlock = m_ulongFirstLba;
            *byteOffset = p;
            return 0;
        }
        p += length;
    }
    return CDB_INVALID;
}
