// The ext3/ext4 internal journal (JBD2): its on-disk records, the replay run
// at mount, and a transaction writer that no write path of the driver uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/api/log.h"
#include "core/api/result.h"

namespace VOZD::ExtFS2 {

using Result = api::Result;

// ---- JBD2 on-disk records (all big-endian) ----

inline constexpr uint32_t kJbdMagic = 0xC03B3998;

enum JbdBlockType : uint32_t {
    kJbdDescriptor = 1,
    kJbdCommit = 2,
    kJbdSuperV1 = 3,
    kJbdSuperV2 = 4,
    kJbdRevoke = 5,
};

inline constexpr uint32_t kJbdCompatChecksum = 0x1;  // checksum v1
inline constexpr uint32_t kJbdIncompatRevoke = 0x1;
inline constexpr uint32_t kJbdIncompat64Bit = 0x2;
inline constexpr uint32_t kJbdIncompatAsyncCommit = 0x4;
inline constexpr uint32_t kJbdIncompatCsumV2 = 0x8;
inline constexpr uint32_t kJbdIncompatCsumV3 = 0x10;
inline constexpr uint32_t kJbdIncompatKnown = 0x1F;

inline constexpr uint32_t kJbdTagEscape = 0x1;
inline constexpr uint32_t kJbdTagSameUuid = 0x2;
inline constexpr uint32_t kJbdTagDeleted = 0x4;
inline constexpr uint32_t kJbdTagLast = 0x8;

inline constexpr uint32_t kJbdHeaderBytes = 12;
inline constexpr uint32_t kJbdSuperBytes = 1024;
inline constexpr uint32_t kJbdRevokeHeadBytes = 16;
inline constexpr uint32_t kJbdCrc32c = 4;  // s_checksum_type
// The commit block's checksum of the first version: its type (1, CRC-32),
// its size in bytes and the value.
inline constexpr uint32_t kJbdCommitChecksumType = 12;
inline constexpr uint32_t kJbdCommitChecksumSize = 13;
inline constexpr uint32_t kJbdCommitChecksum = 16;
inline constexpr uint8_t kJbdCrc32Checksum = 1;
inline constexpr uint32_t kJbdMinLogBlocks = 1024;

// Field offsets of the journal superblock.
enum JbdSuperOffset : uint32_t {
    kJsbBlockSize = 12,
    kJsbMaxLen = 16,
    kJsbFirst = 20,
    kJsbSequence = 24,
    kJsbStart = 28,
    kJsbErrno = 32,
    kJsbFeatureCompat = 36,
    kJsbFeatureIncompat = 40,
    kJsbFeatureRoCompat = 44,
    kJsbUuid = 48,
    kJsbNrUsers = 64,
    kJsbChecksumType = 80,
    kJsbChecksum = 252,
};

// The journal superblock in host order; `raw` keeps every byte as read so
// that fields this code does not know are written back unchanged.
struct JournalSuperBlock {
    uint32_t h_magic = 0;
    uint32_t h_blocktype = 0;
    uint32_t h_sequence = 0;
    uint32_t s_blocksize = 0;
    uint32_t s_maxlen = 0;
    uint32_t s_first = 0;
    uint32_t s_sequence = 0;
    uint32_t s_start = 0;
    uint32_t s_errno = 0;
    uint32_t s_feature_compat = 0;
    uint32_t s_feature_incompat = 0;
    uint32_t s_feature_ro_compat = 0;
    uint32_t s_nr_users = 0;
    uint8_t raw[kJbdSuperBytes] = {};

    const uint8_t* Uuid() const { return raw + kJsbUuid; }
    uint8_t ChecksumType() const { return raw[kJsbChecksumType]; }
};

void SwapJSuperToCPU(const uint8_t* disk, JournalSuperBlock* sb);
// Disk order of `sb`, with its checksum refreshed when `withChecksum`.
void SwapJSuperToBE(const JournalSuperBlock& sb, bool withChecksum, uint8_t* disk);

// "descriptor", "commit", "super block v1", "super block v2", "revocation".
const char* BlockTypeToStr(uint32_t type);

inline bool journal_has_csum_v2or3(uint32_t incompat) {
    return (incompat & (kJbdIncompatCsumV2 | kJbdIncompatCsumV3)) != 0;
}

// Bytes of one tag as the journal's features lay it out (without the UUID
// that follows a tag lacking the same-UUID flag). Checksum v2 keeps its
// historical two extra bytes.
uint32_t JournalTagBytes(uint32_t incompat);
// Bytes at the end of descriptor and revocation blocks taken by their
// checksum tail.
inline uint32_t JournalTailBytes(uint32_t incompat) {
    return journal_has_csum_v2or3(incompat) ? 4 : 0;
}

struct JournalTag {
    uint64_t block = 0;
    uint32_t flags = 0;
    uint32_t checksum = 0;  // 16 bits with checksum v2
};

// The tags of a descriptor block, read until the last-tag flag or until no
// whole tag fits. High halves of block numbers count only with 64-bit tags.
void ParseDescriptorTags(const uint8_t* block, uint32_t blockSize, uint32_t incompat,
                         std::vector<JournalTag>* tags);

// The block numbers of a revocation block; false when its count is not a
// whole number of entries inside the block.
bool ParseRevocationBlock(const uint8_t* block, uint32_t blockSize, uint32_t incompat,
                          std::vector<uint64_t>* blocks);

// The raw CRC-32C register update of the journal checksums.
uint32_t jbd2_chksum(uint32_t seed, const void* data, size_t length);
// The seed of block checksums: the journal UUID.
uint32_t JournalCsumSeed(const uint8_t* uuid);
uint32_t jbd2_superblock_csum(const uint8_t* disk);
// Checksums of a descriptor or revocation block tail, a commit block and a
// logged data block (the copy as the log holds it).
uint32_t JournalTailCsum(uint32_t seed, const uint8_t* block, uint32_t blockSize);
uint32_t JournalCommitCsum(uint32_t seed, const uint8_t* block, uint32_t blockSize);
uint32_t JournalDataCsum(uint32_t seed, uint32_t sequence, const uint8_t* data, uint32_t blockSize);

// ---- What the journal needs of the mounted volume ----

// The superblock object gives the journal its journal inode's data, the
// file system's blocks and its superblock flags through this interface.
class IJournalHost {
public:
    virtual api::IBaseLog* GetLog() = 0;
    virtual uint32_t GetBlockSize() = 0;
    virtual uint64_t GetBlockCount() = 0;
    // s_journal_inum, s_journal_dev, and whether the superblock carries the
    // needs-recovery and metadata_csum features.
    virtual uint32_t GetJournalInum() = 0;
    virtual uint32_t GetJournalDev() = 0;
    virtual bool NeedsRecovery() = 0;
    virtual bool HasMetadataCsum() = 0;
    // Loads the journal inode; `bytes` is its data size.
    virtual Result OpenJournalInode(uint32_t inum, uint64_t* bytes) = 0;
    // Journal inode data at a byte offset.
    virtual Result ReadJournal(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) = 0;
    virtual Result WriteJournal(uint64_t offset, const void* buffer, uint32_t length) = 0;
    // One whole file-system block.
    virtual Result WriteFsBlock(uint64_t block, const void* data) = 0;
    // Sets or clears the needs-recovery feature and writes the superblock.
    // After a replay the superblock may have been rewritten from the log:
    // the host rereads it before changing the flag.
    virtual Result SetNeedsRecovery(bool on) = 0;
    // Makes the writes so far durable before the journal says so.
    virtual Result Sync() = 0;

    virtual ~IJournalHost() = default;
};

// ---- The journal object ----

// Blocks revoked by committed transactions, each with the newest revoking
// sequence.
using RevocationList = std::map<uint64_t, uint32_t>;  // block -> sequence

class Transaction;

class CJournal {
public:
    CJournal();
    ~CJournal();
    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    // Init flags asking the caller to act.
    static constexpr unsigned long kClearRecoveryFlag = 1;
    static constexpr unsigned long kWriteJournalSuper = 2;

    // Loads and checks the journal. 0: consistent, *flags gains the
    // follow-ups the caller owes; kErrJournalNotEmpty: a replay is needed.
    Result Init(IJournalHost* host, unsigned long* flags);
    Result LoadJournalSuperBlockFromDisk();
    // Replays the committed transactions, empties the log and clears the
    // needs-recovery feature.
    Result PlayJournal();
    Result FlushSuperBlock();

    struct ScanResult {
        uint32_t lastCommitted = 0;  // valid when committed > 0
        uint32_t committed = 0;
        uint32_t nextSequence = 0;  // first sequence the log did not hold
        uint32_t revocations = 0;   // entries read from committed transactions
        bool stoppedAtBadChecksum = false;
    };
    Result ScanJournalStructure(RevocationList* list, ScanResult* result);
    static void CollectRevocationBlocks(const std::vector<uint64_t>& blocks, uint32_t sequence,
                                        RevocationList* list, uint32_t* count);

    void PrintJournalMetadata();

    // Transaction writer.
    Result TransactionBegin();
    Result AddBlock(uint64_t block, const void* data);
    Result DiscardBlock(uint64_t block, uint64_t count = 1);
    Result GetBlock(uint64_t block, void* buffer, bool* found = nullptr);
    Result GetBlockAddress(uint64_t block, uint64_t* position);
    Result TransactionEnd();
    Result TransactionBreak();
    Result InternalFlush();
    Result Flush();

    bool IsReady() const { return m_ready; }
    bool InTransaction() const { return m_inTransaction; }
    const JournalSuperBlock& Super() const { return m_super; }
    uint32_t MaxTags() const { return m_maxTags; }
    uint32_t LastTransactionId() const { return m_lastId; }

    // Position arithmetic of the ring s_first .. s_maxlen - 1.
    uint64_t Wrap(uint64_t position) const;

private:
    friend class Transaction;
    struct LoggedTag {
        uint64_t position;  // of the copy in the log
        uint64_t block;
        uint32_t flags;
    };
    struct Committed {
        uint32_t sequence;
        std::vector<LoggedTag> tags;
    };

    Result ReadLogBlock(uint64_t position, uint8_t* buffer);
    Result WriteLogBlock(uint64_t position, const uint8_t* buffer);
    Result Scan(RevocationList* list, ScanResult* result, std::vector<Committed>* committed);
    Result WriteLogTail(const RevocationList& list, const std::vector<Committed>& committed);
    Result Fail(Result code, int line) const;
    Result Fail(Result code, int line, const char* text) const;
    Result FailIn(const char* source, Result code, int line) const;
    void ResetWriter();
    uint64_t LogLength() const { return uint64_t(m_super.s_maxlen) - m_super.s_first; }
    uint32_t FreeLogBlocks() const;

    IJournalHost* m_host = nullptr;
    JournalSuperBlock m_super;
    uint32_t m_blockSize = 0;
    uint64_t m_journalBytes = 0;
    bool m_keepSuperCsum = false;
    bool m_initialised = false;
    bool m_ready = false;
    std::vector<uint8_t> m_block;

    // Writer state.
    bool m_inTransaction = false;
    uint32_t m_lastId = 0;
    uint64_t m_nextPos = 0;   // where the next journal block goes
    uint64_t m_startPos = 0;  // where the open transaction began
    uint64_t m_used = 0;      // log blocks holding live transactions
    uint32_t m_maxTags = 0;
    bool m_logHasCommitted = false;
    std::unique_ptr<Transaction> m_open;
};

// The mount's use of the journal: Init, then the replay or the follow-ups
// Init asks for. `allowReplay` false leaves a pending log untouched
// (kErrJournalNotEmpty).
Result ReplayJournalAtMount(CJournal* journal, IJournalHost* host, bool allowReplay);

}  // namespace VOZD::ExtFS2
