// Journal replay: the log is scanned completely (sequences, checksums,
// block numbers) before a single home block is written, and the journal
// superblock says the log is empty only once every replayed block is on
// disk. A cut anywhere in between leaves the same log for the next mount.
#include "vozd/src/extfs2/extjournal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/jtransaction.h"

namespace VOZD::ExtFS2 {

namespace {

// Reads the journal kept in an ext inode, decides whether its log needs replay, and writes
// committed blocks back to their home places. ReplayJournalAtMount drives the work: Init loads and
// checks the journal superblock, then either finishes, asks through flags for follow-up writes, or
// returns kErrJournalNotEmpty, which leads to PlayJournal. There Scan turns the log into a list of
// committed transactions and a revocation map, and WriteLogTail copies the blocks the map leaves
// over. The decoded superblock m_super is shared by these steps: s_start of zero means an empty
// log, and s_sequence is the number expected next.
const char kSource[] = "voz/vozd/src/extfs2/extjournal";

uint32_t Be32(const uint8_t* p) {
    // The casts come before the shifts: a byte of 0x80 or more, promoted to plain int and shifted
    // by 24, would reach the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint64_t Be64(const uint8_t* p) {
    return uint64_t(Be32(p)) << 32 | Be32(p + 4);
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Sequence numbers wrap: a is after b.
bool SeqAfter(uint32_t a, uint32_t b) {
    // The unsigned difference is read as signed, so the order holds across the wrap: a = 2 and b =
    // 0xFFFFFFFF give 3, hence a is after b. Equal numbers give false, a case WriteLogTail relies
    // on.
    return int32_t(a - b) > 0;
}

// Byte offsets of the big-endian words in the journal superblock. The pointer list in
// SwapJSuperToCPU and the value list in SwapJSuperToBE are indexed in step with this table, so a
// new field must take the same place in all three.
const uint32_t kSuperFields[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 64};

}  // namespace

// Decodes the listed words into host order and also keeps the raw bytes, so that whatever is not
// decoded comes back unchanged when SwapJSuperToBE writes the superblock out.
void SwapJSuperToCPU(const uint8_t* disk, JournalSuperBlock* sb) {
    std::memcpy(sb->raw, disk, kJbdSuperBytes);
    uint32_t* fields[] = {
        &sb->h_magic,   &sb->h_blocktype,      &sb->h_sequence,         &sb->s_blocksize,
        &sb->s_maxlen,  &sb->s_first,          &sb->s_sequence,         &sb->s_start,
        &sb->s_errno,   &sb->s_feature_compat, &sb->s_feature_incompat, &sb->s_feature_ro_compat,
        &sb->s_nr_users};
    for (size_t i = 0; i < std::size(kSuperFields); ++i) {
        *fields[i] = Be32(disk + kSuperFields[i]);
    }
    if (sb->h_blocktype == kJbdSuperV1) {
        // Version 1 has no feature words.
        sb->s_feature_compat = sb->s_feature_incompat = sb->s_feature_ro_compat = 0;
    }
}

// Starts from the raw bytes saved at load time and lays the decoded words over them, which
// preserves the UUID and other bytes without a decoded field.
void SwapJSuperToBE(const JournalSuperBlock& sb, bool withChecksum, uint8_t* disk) {
    std::memcpy(disk, sb.raw, kJbdSuperBytes);
    const uint32_t values[] = {
        sb.h_magic,   sb.h_blocktype,      sb.h_sequence,         sb.s_blocksize,
        sb.s_maxlen,  sb.s_first,          sb.s_sequence,         sb.s_start,
        sb.s_errno,   sb.s_feature_compat, sb.s_feature_incompat, sb.s_feature_ro_compat,
        sb.s_nr_users};
    for (size_t i = 0; i < std::size(kSuperFields); ++i) {
        // Offsets 36 to 44 are the three feature words. They were zeroed in memory for version 1,
        // so writing them would replace what the raw bytes hold there.
        if (sb.h_blocktype == kJbdSuperV1 && kSuperFields[i] >= 36 && kSuperFields[i] <= 44) {
            continue;
        }
        PutBe32(disk + kSuperFields[i], values[i]);
    }
    // The checksum covers the words written above, so it has to be computed last.
    if (withChecksum) {
        PutBe32(disk + kJsbChecksum, jbd2_superblock_csum(disk));
    }
}

const char* BlockTypeToStr(uint32_t type) {
    switch (type) {
        case kJbdDescriptor:
            return "descriptor";
        case kJbdCommit:
            return "commit";
        case kJbdSuperV1:
            return "super block v1";
        case kJbdSuperV2:
            return "super block v2";
        case kJbdRevoke:
            return "revocation";
        default:
            return "unknow type";
    }
}

// Size of one descriptor tag without the UUID that may follow it. Version 3 checksums fix it at 16
// bytes; otherwise it is 8 with no features, 10 with CsumV2, 12 with 64Bit and 14 with both.
// ResetWriter uses the same figure for its tag capacity.
uint32_t JournalTagBytes(uint32_t incompat) {
    if (incompat & kJbdIncompatCsumV3) {
        return 16;
    }
    uint32_t bytes = 12;
    if (incompat & kJbdIncompatCsumV2) {
        bytes += 2;
    }
    return (incompat & kJbdIncompat64Bit) ? bytes : bytes - 4;
}

// Walks the tags of one descriptor block until the last-tag flag or until another whole tag would
// not fit before the tail. Block numbers are not checked here; Scan compares them with the size of
// the file system.
void ParseDescriptorTags(const uint8_t* block, uint32_t blockSize, uint32_t incompat,
                         std::vector<JournalTag>* tags) {
    tags->clear();
    const uint32_t tagBytes = JournalTagBytes(incompat);
    const uint32_t end = blockSize - JournalTailBytes(incompat);
    const bool v3 = (incompat & kJbdIncompatCsumV3) != 0;
    const bool wide = (incompat & kJbdIncompat64Bit) != 0;
    uint32_t at = kJbdHeaderBytes;
    while (at + tagBytes <= end) {
        const uint8_t* t = block + at;
        JournalTag tag;
        tag.block = Be32(t);
        // Version 3 tags hold 32-bit flags at 4 and a full checksum at 12. The older layout has a
        // 16-bit checksum at 4 and 16-bit flags at 6.
        if (v3) {
            tag.flags = Be32(t + 4);
            tag.checksum = Be32(t + 12);
        } else {
            tag.checksum = Be16(t + 4);
            tag.flags = Be16(t + 6);
        }
        // Without the 64Bit feature the high half is not read: in the 8-byte layout, offset 8
        // already belongs to what follows the tag.
        if (wide) {
            tag.block |= uint64_t(Be32(t + 8)) << 32;
        }
        tags->push_back(tag);
        at += tagBytes;
        // A tag without the same-UUID flag is followed by a 16-byte UUID. With 8-byte tags and a
        // first tag at 12 that carries one, the second tag starts at 36 and the third at 44.
        if (!(tag.flags & kJbdTagSameUuid)) {
            at += 16;
        }
        // Tested after the tag was stored, because the tag that carries the flag describes a
        // logged block too.
        if (tag.flags & kJbdTagLast) {
            break;
        }
    }
}

// Extracts the revoked block numbers. On false the list is left empty, and Scan marks the
// transaction as corrupt.
bool ParseRevocationBlock(const uint8_t* block, uint32_t blockSize, uint32_t incompat,
                          std::vector<uint64_t>* blocks) {
    blocks->clear();
    const uint32_t count = Be32(block + kJbdHeaderBytes);
    const uint32_t entry = (incompat & kJbdIncompat64Bit) ? 8 : 4;
    // The count is in bytes and includes the head. With a 16-byte head and 8-byte entries, 32
    // means two blocks, while 36 is refused because it would end inside an entry. The upper limit
    // keeps the loop below within the block and off the checksum tail.
    if (count < kJbdRevokeHeadBytes || count > blockSize - JournalTailBytes(incompat) ||
        (count - kJbdRevokeHeadBytes) % entry != 0) {
        return false;
    }
    for (uint32_t at = kJbdRevokeHeadBytes; at < count; at += entry) {
        blocks->push_back(entry == 8 ? Be64(block + at) : Be32(block + at));
    }
    return true;
}

// `seed` is the running CRC, so a result can be passed back in to continue over further bytes.
// CsumWithHole and JournalDataCsum build on that.
uint32_t jbd2_chksum(uint32_t seed, const void* data, size_t length) {
    return crc32c(seed, data, length);
}

// The journal's UUID goes into the seed, so the checksums of log blocks are tied to this journal.
// The superblock checksum does not use this seed.
uint32_t JournalCsumSeed(const uint8_t* uuid) {
    return jbd2_chksum(0xFFFFFFFF, uuid, 16);
}

// The checksum field counts as zero. Working on a copy leaves the caller's buffer alone, so the
// loader can still compare the stored value with the result.
uint32_t jbd2_superblock_csum(const uint8_t* disk) {
    uint8_t copy[kJbdSuperBytes];
    std::memcpy(copy, disk, sizeof copy);
    std::memset(copy + kJsbChecksum, 0, 4);
    return jbd2_chksum(0xFFFFFFFF, copy, sizeof copy);
}

namespace {
// The checksum of a block with four bytes at `at` taken as zero.
uint32_t CsumWithHole(uint32_t seed, const uint8_t* block, uint32_t blockSize, uint32_t at) {
    // Three chained runs give the same CRC as one run over a block whose field is zeroed, without
    // changing or copying the block.
    const uint8_t zero[4] = {};
    uint32_t c = jbd2_chksum(seed, block, at);
    c = jbd2_chksum(c, zero, 4);
    return jbd2_chksum(c, block + at + 4, blockSize - at - 4);
}
}  // namespace

// For descriptor and revocation blocks, which keep their checksum in the last four bytes.
uint32_t JournalTailCsum(uint32_t seed, const uint8_t* block, uint32_t blockSize) {
    return CsumWithHole(seed, block, blockSize, blockSize - 4);
}

// A commit block keeps its checksum at offset 16, near the front, and the rest of the block is
// covered as well.
uint32_t JournalCommitCsum(uint32_t seed, const uint8_t* block, uint32_t blockSize) {
    return CsumWithHole(seed, block, blockSize, 16);
}

// The sequence is hashed in front of the data, so an identical block left by another transaction
// does not match. Scan passes the copy as it lies in the log, before WriteLogTail restores an
// escaped magic.
uint32_t JournalDataCsum(uint32_t seed, uint32_t sequence, const uint8_t* data,
                         uint32_t blockSize) {
    uint8_t seq[4];
    PutBe32(seq, sequence);
    return jbd2_chksum(jbd2_chksum(seed, seq, 4), data, blockSize);
}

// ---- CJournal ----

CJournal::CJournal() = default;

CJournal::~CJournal() {
    if (m_open) {
        // An open transaction was never committed: its blocks cannot be
        // replayed, so nothing is lost by dropping it.
        m_open.reset();
    }
}

// Hands the code back so that a call site can log and return in one statement. The null tests
// matter because m_host is set by Init.
Result CJournal::Fail(Result code, int line) const {
    if (m_host != nullptr && m_host->GetLog() != nullptr) {
        m_host->GetLog()->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

Result CJournal::Fail(Result code, int line, const char* text) const {
    if (m_host != nullptr && m_host->GetLog() != nullptr) {
        m_host->GetLog()->Error(int32_t(code), kSource, uint64_t(line), "%s", text);
    }
    return code;
}

// For callers in another source file, which pass their own name for the log entry.
Result CJournal::FailIn(const char* source, Result code, int line) const {
    if (m_host != nullptr && m_host->GetLog() != nullptr) {
        m_host->GetLog()->Error(int32_t(code), source, uint64_t(line));
    }
    return code;
}

// Folds a position past the end of the log back to its start. With s_first 1, s_maxlen 1024 and a
// log length of 1023, position 1025 becomes 2, so block 0, the superblock, is skipped. A zero
// length returns the position as it is, since the loop could not end.
uint64_t CJournal::Wrap(uint64_t position) const {
    const uint64_t length = LogLength();
    if (length == 0) {
        return position;
    }
    while (position >= m_super.s_maxlen) {
        position -= length;
    }
    return position;
}

// Positions count journal blocks from the start of the inode. Both s_maxlen and the real inode
// size limit them, and a short read is an error, so on success the buffer holds a whole block.
Result CJournal::ReadLogBlock(uint64_t position, uint8_t* buffer) {
    const uint64_t offset = position * m_blockSize;
    if (position >= m_super.s_maxlen || offset + m_blockSize > m_journalBytes) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    uint32_t done = 0;
    const Result r = m_host->ReadJournal(offset, buffer, m_blockSize, &done);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (done != m_blockSize) {
        return Fail(api::kErrRestartAreaSmall, __LINE__);
    }
    return api::kOk;
}

Result CJournal::WriteLogBlock(uint64_t position, const uint8_t* buffer) {
    const uint64_t offset = position * m_blockSize;
    // Unlike reading, writing also refuses positions below s_first, which keeps log writes off the
    // journal superblock. That one is written by FlushSuperBlock.
    if (position < m_super.s_first || position >= m_super.s_maxlen ||
        offset + m_blockSize > m_journalBytes) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const Result r = m_host->WriteJournal(offset, buffer, m_blockSize);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Reads a fixed number of bytes from the start of the journal, because s_blocksize is compared
// with the file system's block size only later, in Init. Also decides m_keepSuperCsum, which tells
// FlushSuperBlock whether to renew the checksum.
Result CJournal::LoadJournalSuperBlockFromDisk() {
    uint8_t disk[kJbdSuperBytes];
    uint32_t done = 0;
    if (m_journalBytes < kJbdSuperBytes) {
        return Fail(api::kErrRestartAreaSmall, __LINE__, "Can not load journal super block");
    }
    const Result r = m_host->ReadJournal(0, disk, kJbdSuperBytes, &done);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (done < kJbdSuperBytes) {
        return Fail(api::kErrRestartAreaSmall, __LINE__, "Can not load journal super block");
    }
    SwapJSuperToCPU(disk, &m_super);
    if (m_super.h_magic != kJbdMagic) {
        return Fail(api::kErrInconsistent, __LINE__, "Journal: bad superblock magic");
    }
    if (m_super.h_blocktype != kJbdSuperV1 && m_super.h_blocktype != kJbdSuperV2) {
        return Fail(api::kErrInconsistent, __LINE__, "Journal: unrecognised superblock format ID");
    }
    const uint32_t incompat = m_super.s_feature_incompat;
    // The two versions use different tag layouts, so with both bits set the tags could not be read
    // in a definite way.
    if ((incompat & kJbdIncompatCsumV2) && (incompat & kJbdIncompatCsumV3)) {
        return Fail(api::kErrInconsistent, __LINE__,
                    "Journal: Can't enable checksumming v2 and v3 at the same time!");
    }
    if ((m_super.s_feature_compat & kJbdCompatChecksum) && journal_has_csum_v2or3(incompat)) {
        return Fail(api::kErrInconsistent, __LINE__,
                    "Journal: Can't enable checksumming v1 and v2/3 at the same time!");
    }
    m_keepSuperCsum = false;
    if (journal_has_csum_v2or3(incompat)) {
        // A checksummed journal must carry a good superblock checksum:
        // trusting its s_start otherwise could replay garbage.
        if (m_super.ChecksumType() != kJbdCrc32c) {
            return Fail(api::kErrInconsistent, __LINE__, "Journal checksum type is unsupported");
        }
        // Computed over the bytes as read from disk and not over the decoded form, so it also
        // covers what SwapJSuperToCPU does not decode.
        if (Be32(disk + kJsbChecksum) != jbd2_superblock_csum(disk)) {
            return Fail(api::kErrInconsistent, __LINE__, "Journal superblock checksum is bad");
        }
        m_keepSuperCsum = true;
    } else if (m_host->HasMetadataCsum() && m_super.ChecksumType() != 0) {
        if (m_super.ChecksumType() == kJbdCrc32c) {
            m_keepSuperCsum = true;
        } else if (m_host->GetLog() != nullptr) {
            m_host->GetLog()->Trace(api::kLogWarning, 6,
                                    "Journal checksum type (%x) is unsupported",
                                    unsigned(m_super.ChecksumType()));
        }
    }
    return api::kOk;
}

// Prepares the journal without writing to disk: needed writes are requested through `flags`, which
// the caller carries out. With kErrJournalNotEmpty the object still counts as initialised, so that
// PlayJournal can run, but it is not ready.
Result CJournal::Init(IJournalHost* host, unsigned long* flags) {
    if (host == nullptr) {
        return api::kErrInvalid;
    }
    m_host = host;
    // Cleared first, so that after an error further down PlayJournal and ScanJournalStructure
    // refuse to run.
    m_initialised = m_ready = false;
    m_blockSize = host->GetBlockSize();
    // Accepts powers of two from 1024 up: 1024 and 4096 pass, 1536 does not, since 1536 & 1535 is
    // 1024.
    if (m_blockSize < 1024 || (m_blockSize & (m_blockSize - 1)) != 0) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    if (host->GetJournalDev() != 0) {
        if (host->GetLog() != nullptr) {
            host->GetLog()->Error(int32_t(api::kErrNotSupported), kSource, __LINE__,
                                  "Error! External journal in current implementation is not "
                                  "supported. s_journal_dev is 0x%x",
                                  host->GetJournalDev());
        }
        return api::kErrNotSupported;
    }
    const uint32_t inum = host->GetJournalInum();
    if (inum == 0) {
        return Fail(api::kErrInconsistent, __LINE__, "Error! journal inode number is 0.");
    }
    Result r = host->OpenJournalInode(inum, &m_journalBytes);
    if (r != api::kOk) {
        return Fail(r, __LINE__, "Error! Loading journal inode failed.");
    }
    if ((r = LoadJournalSuperBlockFromDisk()) != api::kOk) {
        return r;
    }
    if (m_super.s_errno != 0 && host->GetLog() != nullptr) {
        host->GetLog()->Trace(api::kLogError, 6,
                              "Error! Journal failed in last session! s_errno %#x",
                              m_super.s_errno);
    }
    if (m_super.s_blocksize != m_blockSize) {
        return Fail(api::kErrInconsistent, __LINE__,
                    "File system block size and journal block size are not equal!");
    }
    // The log needs at least kJbdMinLogBlocks blocks from s_first on. With s_first 1 that means an
    // s_maxlen of at least that number. The sums are 64-bit so that a huge value from disk cannot
    // wrap past the test.
    if (m_super.s_first == 0 || m_super.s_first >= m_super.s_maxlen ||
        uint64_t(m_super.s_first) + kJbdMinLogBlocks > uint64_t(m_super.s_maxlen) + 1) {
        if (host->GetLog() != nullptr) {
            host->GetLog()->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                                  "Journal too short. s_first: 0x%x, s_maxlen : 0x%x",
                                  m_super.s_first, m_super.s_maxlen);
        }
        return api::kErrInconsistent;
    }
    // Ensures that the positions below s_maxlen lie inside the journal inode.
    if (uint64_t(m_super.s_maxlen) * m_blockSize > m_journalBytes) {
        return Fail(api::kErrInconsistent, __LINE__, "Journal is longer than its inode");
    }
    // Zero is exempt because it marks an empty log; other values must name a block of the log
    // area.
    if (m_super.s_start != 0 &&
        (m_super.s_start < m_super.s_first || m_super.s_start >= m_super.s_maxlen)) {
        return Fail(api::kErrInconsistent, __LINE__, "Journal start is outside the log");
    }
    try {
        m_block.assign(m_blockSize, 0);
    } catch (const std::bad_alloc&) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    unsigned long asked = 0;
    Result result = api::kOk;
    // The needs-recovery flag and s_start give four cases. Flag and log both set: replay is
    // needed. Flag alone: clear it. Log alone: drop the log. Neither: nothing to do.
    if (host->NeedsRecovery()) {
        if (m_super.s_start == 0) {
            // The log was emptied but the flag was left behind.
            m_super.s_sequence += 2;
            asked = kClearRecoveryFlag | kWriteJournalSuper;
        } else {
            result = api::kErrJournalNotEmpty;
        }
    } else if (m_super.s_start != 0) {
        // The file system says nothing is pending: the log is stale. Skip
        // it, keeping the sequence beyond anything it holds.
        RevocationList list;
        ScanResult scan;
        std::vector<Committed> committed;
        // Scan is called directly because ScanJournalStructure would refuse while m_initialised is
        // still false. The lists it fills are thrown away; the sequence is what counts.
        if (Scan(&list, &scan, &committed) == api::kOk) {
            // The extra one steps over a transaction that was begun but not committed: after
            // commits 10 and 11 and a torn 12, nextSequence is 12 and the new start is 13.
            m_super.s_sequence = scan.nextSequence + 1;
        } else {
            m_super.s_sequence += 2;
        }
        m_super.s_start = 0;
        asked = kWriteJournalSuper;
    }
    if (flags != nullptr) {
        *flags |= asked;
    }
    m_initialised = true;
    m_ready = result == api::kOk;
    ResetWriter();
    return result;
}

// Puts the writer at the start of an empty log, numbered from s_sequence. After
// kErrJournalNotEmpty these values are provisional, and PlayJournal calls this again once the log
// is emptied and s_sequence has moved on.
void CJournal::ResetWriter() {
    m_open.reset();
    m_inTransaction = false;
    m_lastId = m_super.s_sequence - 1;
    m_nextPos = m_startPos = m_super.s_first;
    m_used = 0;
    m_logHasCommitted = false;
    const uint32_t tagBytes = JournalTagBytes(m_super.s_feature_incompat);
    const uint32_t room =
        m_blockSize - kJbdHeaderBytes - JournalTailBytes(m_super.s_feature_incompat);
    // A descriptor carries at least one 16-byte UUID, so that is taken off before dividing. A
    // 4096-byte block with a 12-byte header, no tail and 8-byte tags holds (4084 - 16) / 8 = 508
    // tags. Too small a room gives 0 and not a wrapped number.
    m_maxTags = room > 16 + tagBytes ? (room - 16) / tagBytes : 0;
}

// Counts blocks of the open transaction already written as used, although they are not in m_used
// yet. The result stops at 0, where the plain subtraction would wrap.
uint32_t CJournal::FreeLogBlocks() const {
    const uint64_t open = m_open ? m_open->Written() : 0;
    const uint64_t used = m_used + open;
    return used >= LogLength() ? 0 : uint32_t(LogLength() - used);
}

// Refuses to write while m_super holds no loaded superblock, since the write goes to the very
// start of the journal. It does not sync; PlayJournal and ReplayJournalAtMount do that themselves
// where order matters.
Result CJournal::FlushSuperBlock() {
    if (m_host == nullptr || m_super.h_magic != kJbdMagic) {
        return api::kErrInvalid;
    }
    uint8_t disk[kJbdSuperBytes];
    SwapJSuperToBE(m_super, m_keepSuperCsum, disk);
    const Result r = m_host->WriteJournal(0, disk, kJbdSuperBytes);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Keeps the newest sequence per block: block 100 revoked in 5 and again in 9 ends up with 9.
// `count` adds up the entries read, so a repeated block counts again.
void CJournal::CollectRevocationBlocks(const std::vector<uint64_t>& blocks, uint32_t sequence,
                                       RevocationList* list, uint32_t* count) {
    *count += uint32_t(blocks.size());
    for (const uint64_t block : blocks) {
        auto [it, inserted] = list->emplace(block, sequence);
        if (!inserted && SeqAfter(sequence, it->second)) {
            it->second = sequence;
        }
    }
}

// Entry point for a look at the log without replaying it; nothing is written. It also turns a
// failed allocation inside Scan into a result code.
Result CJournal::ScanJournalStructure(RevocationList* list, ScanResult* result) {
    if (!m_initialised) {
        return api::kErrInvalid;
    }
    std::vector<Committed> committed;
    try {
        return Scan(list, result, &committed);
    } catch (const std::bad_alloc&) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
}

// Walks the log from s_start while each block carries the magic and the
// sequence expected next. A transaction counts once its commit block is
// found with good checksums (its own and those of its blocks; with the
// first version, the commit's CRC of the transaction's descriptors and
// logged blocks as they lie in the log); the first one that fails ends
// the log, so nothing after it is replayed. A committed
// transaction that names a block outside the file system, or holds a
// malformed revocation block, makes the whole log refused.
Result CJournal::Scan(RevocationList* list, ScanResult* result, std::vector<Committed>* committed) {
    *result = ScanResult();
    list->clear();
    committed->clear();
    // An empty log returns with this value, so callers can compute their next sequence the same
    // way in both cases.
    result->nextSequence = m_super.s_sequence;
    if (m_super.s_start == 0) {
        return api::kOk;
    }
    const uint32_t incompat = m_super.s_feature_incompat;
    const bool csum = journal_has_csum_v2or3(incompat);
    const bool v3 = (incompat & kJbdIncompatCsumV3) != 0;
    // The version 1 checksum is considered only when neither newer version is in use.
    const bool v1 = !csum && (m_super.s_feature_compat & kJbdCompatChecksum) != 0;
    uint32_t v1Sum = 0xFFFFFFFF;
    const uint32_t seed = JournalCsumSeed(m_super.Uuid());
    const uint64_t fsBlocks = m_host->GetBlockCount();
    std::vector<uint8_t> block(m_blockSize), data(m_blockSize);
    std::vector<JournalTag> tags;
    std::vector<uint64_t> revoked;

    uint64_t pos = m_super.s_start;
    // Log blocks passed so far. It limits the walk to one lap, so a log full of matching blocks
    // cannot keep the loop going.
    uint64_t walked = 0;
    uint32_t seq = m_super.s_sequence;
    // The transaction being read.
    Committed current{seq, {}};
    // Revocations wait here until the commit block is found. Were they entered at once, a torn
    // transaction could suppress valid copies from earlier, committed ones.
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> currentRevokes;
    // Damage is noted and judged at the commit: in a transaction without one it does not matter,
    // because that transaction is not replayed.
    bool currentBad = false;

    Result r = ReadLogBlock(pos, block.data());
    if (r != api::kOk) {
        return r;
    }
    // No log block where the log starts: nothing was committed after it,
    // so there is nothing to replay (as e2fsck reads such a journal).
    if (Be32(block.data()) != kJbdMagic) {
        if (m_host->GetLog() != nullptr) {
            m_host->GetLog()->Trace(api::kLogTrace, 6, "Journal: no log block at s_start 0x%x",
                                    m_super.s_start);
        }
        return api::kOk;
    }
    // A commit here would close a transaction whose start is missing, so the log is refused before
    // its sequence is even compared.
    if (Be32(block.data() + 4) == kJbdCommit) {
        return Fail(api::kErrInconsistent, __LINE__, "Journal: the log begins with a commit");
    }
    while (walked < LogLength()) {
        if ((r = ReadLogBlock(pos, block.data())) != api::kOk) {
            return r;
        }
        const uint8_t* b = block.data();
        // Blocks from an earlier lap still carry the magic but an older sequence, so a mismatch
        // marks the end of the log and is no error.
        if (Be32(b) != kJbdMagic || Be32(b + 8) != seq) {
            break;
        }
        const uint32_t type = Be32(b + 4);
        if (type == kJbdDescriptor) {
            if (csum && Be32(b + m_blockSize - 4) != JournalTailCsum(seed, b, m_blockSize)) {
                result->stoppedAtBadChecksum = true;
                break;
            }
            ParseDescriptorTags(b, m_blockSize, incompat, &tags);
            // The descriptor claims more blocks than the lap has left, so its transaction cannot
            // be whole. With a log length of 1023, 1020 walked and 5 tags, 1026 is too many.
            if (walked + 1 + tags.size() > LogLength()) {
                break;
            }
            bool good = true;
            if (v1) {
                v1Sum = crc32be(v1Sum, b, m_blockSize);
            }
            for (size_t i = 0; i < tags.size(); ++i) {
                // Logged blocks follow their descriptor in tag order, and the run may cross the
                // end of the log, so each position is wrapped by itself.
                const uint64_t at = Wrap(pos + 1 + i);
                if (tags[i].block >= fsBlocks) {
                    currentBad = true;
                }
                if (v1) {
                    if ((r = ReadLogBlock(at, data.data())) != api::kOk) {
                        return r;
                    }
                    v1Sum = crc32be(v1Sum, data.data(), m_blockSize);
                }
                if (csum) {
                    if ((r = ReadLogBlock(at, data.data())) != api::kOk) {
                        return r;
                    }
                    const uint32_t c = JournalDataCsum(seed, seq, data.data(), m_blockSize);
                    // Older tags have room for 16 bits, so there the low half is compared:
                    // 0x1234ABCD matches a stored 0xABCD.
                    if ((v3 ? c : (c & 0xFFFF)) != tags[i].checksum) {
                        good = false;
                        break;
                    }
                }
                // The log position is kept with the home block, so WriteLogTail can fetch the data
                // without parsing descriptors again.
                current.tags.push_back({at, tags[i].block, tags[i].flags});
            }
            if (!good) {
                result->stoppedAtBadChecksum = true;
                break;
            }
            walked += 1 + tags.size();
            // Jumps over the descriptor and its data. The data blocks are not examined as log
            // blocks, whatever they contain.
            pos = Wrap(pos + 1 + tags.size());
            continue;
        }
        if (type == kJbdRevoke) {
            if (csum && Be32(b + m_blockSize - 4) != JournalTailCsum(seed, b, m_blockSize)) {
                result->stoppedAtBadChecksum = true;
                break;
            }
            if (!ParseRevocationBlock(b, m_blockSize, incompat, &revoked)) {
                currentBad = true;
            } else {
                // Stored as a copy, because `revoked` is cleared and refilled by the next
                // revocation block.
                currentRevokes.emplace_back(seq, revoked);
            }
        } else if (type == kJbdCommit) {
            if (csum && Be32(b + 16) != JournalCommitCsum(seed, b, m_blockSize)) {
                result->stoppedAtBadChecksum = true;
                break;
            }
            if (v1) {
                // A commit that names no checksum (type and size 0) is
                // taken as it is, as the format allows.
                const uint32_t stored = Be32(b + kJbdCommitChecksum);
                const uint8_t kind = b[kJbdCommitChecksumType];
                const uint8_t size = b[kJbdCommitChecksumSize];
                const bool none = kind == 0 && size == 0 && stored == 0;
                const bool good = kind == kJbdCrc32Checksum && size == 4 && stored == v1Sum;
                // Reset before the verdict, so that the next transaction starts its own sum. The
                // commit block itself is not part of the sum.
                v1Sum = 0xFFFFFFFF;
                if (!none && !good) {
                    result->stoppedAtBadChecksum = true;
                    break;
                }
            }
            // Reached only with a commit that passed its checks, so the damage cannot be put down
            // to an interrupted write, and the whole log is refused.
            if (currentBad) {
                return Fail(api::kErrInconsistent, __LINE__,
                            "Journal: a committed transaction is corrupt");
            }
            for (const auto& [s, blocks] : currentRevokes) {
                CollectRevocationBlocks(blocks, s, list, &result->revocations);
            }
            current.sequence = seq;
            committed->push_back(std::move(current));
            result->lastCommitted = seq;
            ++result->committed;
            ++seq;
            // The old value was moved from, so a new one is assigned with the next sequence and no
            // tags.
            current = Committed{seq, {}};
            currentRevokes.clear();
            currentBad = false;
        } else {
            // A block of an unknown type ends the log.
            break;
        }
        ++walked;
        pos = Wrap(pos + 1);
    }
    // Reached after a clean end and after a bad checksum alike: `seq` is then the first number
    // without an accepted commit.
    result->nextSequence = seq;
    return api::kOk;
}

namespace {

// A logged copy of the block that holds the primary superblock keeps the
// needs-recovery flag: were it written without, a cut before the end of the
// replay would leave a volume that no longer asks for the rest of it.
void KeepRecoveryFlag(uint8_t* block, uint64_t number, uint32_t blockSize) {
    const uint64_t at = 1024;
    if (number != at / blockSize) {
        return;
    }
    uint8_t* sb = block + at % blockSize;
    auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    auto put = [](uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    };
    // Leaves the block alone if it lacks the ext magic or already has the flag. In the second case
    // its checksum needs no change either.
    if ((sb[0x38] | sb[0x39] << 8) != 0xEF53 || (le32(sb + 0x60) & 0x4) != 0) {
        return;
    }
    put(sb + 0x60, le32(sb + 0x60) | 0x4);
    if (le32(sb + 0x64) & 0x400) {  // metadata_csum
        // The feature word just changed lies under the superblock checksum, so that is recomputed
        // over the bytes in front of it.
        put(sb + 0x3FC, crc32c(0xFFFFFFFF, sb, 0x3FC));
    }
}

}  // namespace

// Writes the logged copies home in commit order, so a block logged several times ends with its
// newest copy. Stopping halfway does no lasting harm: the log is untouched, and a rerun writes the
// same blocks again.
Result CJournal::WriteLogTail(const RevocationList& list, const std::vector<Committed>& committed) {
    api::IBaseLog* log = m_host->GetLog();
    for (const Committed& t : committed) {
        for (const LoggedTag& tag : t.tags) {
            const auto it = list.find(tag.block);
            // A revocation covers copies up to and including its own sequence. If a block was
            // revoked in 7, its copies from 5 and 7 are skipped and one from 8 is written.
            if (it != list.end() && !SeqAfter(t.sequence, it->second)) {
                continue;  // revoked by this or a later committed transaction
            }
            Result r = ReadLogBlock(tag.position, m_block.data());
            if (r != api::kOk) {
                return r;
            }
            // A data block that began with the journal magic was logged with those four bytes
            // blanked, so that it could not pass for a log block. The magic is put back before the
            // block goes home.
            if (tag.flags & kJbdTagEscape) {
                PutBe32(m_block.data(), kJbdMagic);
            }
            KeepRecoveryFlag(m_block.data(), tag.block, m_blockSize);
            if (log != nullptr && log->CanTrace(api::kLogDebug1)) {
                log->Trace(api::kLogDebug1, 6, "off 0x%llx blocknr 0x%llx",
                           static_cast<unsigned long long>(tag.position),
                           static_cast<unsigned long long>(tag.block));
            }
            if ((r = m_host->WriteFsBlock(tag.block, m_block.data())) != api::kOk) {
                return Fail(r, __LINE__);
            }
        }
    }
    return api::kOk;
}

// Replays the log and then empties it, in a fixed order: home blocks, sync, journal superblock,
// sync, recovery flag. On success the journal becomes ready for new transactions.
Result CJournal::PlayJournal() {
    if (!m_initialised || m_inTransaction) {
        return api::kErrInvalid;
    }
    if (!m_host->NeedsRecovery()) {
        return api::kOk;
    }
    // Unknown features matter only while there is something to replay, since they may change how
    // the log must be read.
    if (m_super.s_start != 0 && (m_super.s_feature_incompat & ~kJbdIncompatKnown) != 0) {
        return Fail(api::kErrNotSupported, __LINE__, "Journal: unknown incompatible features");
    }
    try {
        RevocationList list;
        ScanResult scan;
        std::vector<Committed> committed;
        Result r = Scan(&list, &scan, &committed);
        if (r != api::kOk) {
            return r;
        }
        if (scan.committed != 0) {
            if ((r = WriteLogTail(list, committed)) != api::kOk) {
                return r;  // the journal superblock still holds the same log
            }
            // The home blocks must be on disk before the log is let go.
            if ((r = m_host->Sync()) != api::kOk) {
                return Fail(r, __LINE__);
            }
        }
        // Past every sequence the log held, even of a torn transaction, so
        // that its stale blocks never pass for new ones.
        const uint32_t next = scan.nextSequence + 1;
        // Moves the number forward and not back, also across a wrap. With commits 10 to 12 and a
        // torn 13, nextSequence is 13 and the log continues at 14.
        if (SeqAfter(next, m_super.s_sequence)) {
            m_super.s_sequence = next;
        }
        m_super.s_start = 0;
        if ((r = FlushSuperBlock()) != api::kOk) {
            return r;
        }
        // The emptied log must be on disk before the flag is cleared. If a cut falls between the
        // two, the next Init finds s_start 0 with the flag still set and merely asks for it to be
        // cleared.
        if ((r = m_host->Sync()) != api::kOk) {
            return Fail(r, __LINE__);
        }
        if ((r = m_host->SetNeedsRecovery(false)) != api::kOk) {
            return Fail(r, __LINE__);
        }
    } catch (const std::bad_alloc&) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    m_ready = true;
    ResetWriter();
    return api::kOk;
}

// Traces the superblock and the recognisable blocks of the log. It goes through positions in order
// without following sequences, so leftovers of earlier laps show up as well. m_block serves as
// scratch space.
void CJournal::PrintJournalMetadata() {
    api::IBaseLog* log = m_host != nullptr ? m_host->GetLog() : nullptr;
    if (log == nullptr || !m_initialised) {
        return;
    }
    if (m_super.s_start == 0 || !m_host->NeedsRecovery()) {
        log->Trace(api::kLogTrace, 6,
                   "Tryed save log tail with s_start == 0. Make sure that log not empty");
    }
    log->Trace(api::kLogTrace, 6, "Journal super block:");
    log->Trace(api::kLogTrace, 6, "h_magic                  = 0x%x", m_super.h_magic);
    log->Trace(api::kLogTrace, 6, "h_blocktype              = %s",
               BlockTypeToStr(m_super.h_blocktype));
    log->Trace(api::kLogTrace, 6, "s_blocksize              = 0x%x", m_super.s_blocksize);
    log->Trace(api::kLogTrace, 6, "s_maxlen                 = 0x%x", m_super.s_maxlen);
    log->Trace(api::kLogTrace, 6, "s_first                  = 0x%x", m_super.s_first);
    log->Trace(api::kLogTrace, 6, "s_sequence               = 0x%x", m_super.s_sequence);
    log->Trace(api::kLogTrace, 6, "s_start                  = 0x%x", m_super.s_start);
    log->Trace(api::kLogTrace, 6, "s_feature_incompat       = 0x%x", m_super.s_feature_incompat);
    std::vector<JournalTag> tags;
    std::vector<uint64_t> revoked;
    for (uint64_t pos = 1; pos < m_super.s_maxlen; ++pos) {
        if (ReadLogBlock(pos, m_block.data()) != api::kOk) {
            return;
        }
        const uint8_t* b = m_block.data();
        // Logged data has no journal header of its own, so blocks without the magic are passed
        // over.
        if (Be32(b) != kJbdMagic) {
            continue;
        }
        const uint32_t type = Be32(b + 4);
        log->Trace(api::kLogDebug1, 6, "::: block 0x%llx", static_cast<unsigned long long>(pos));
        log->Trace(api::kLogDebug1, 6, "Block type:     %s", BlockTypeToStr(type));
        log->Trace(api::kLogDebug1, 6, "transaction ID: 0x%x", Be32(b + 8));
        if (type == kJbdDescriptor) {
            ParseDescriptorTags(b, m_blockSize, m_super.s_feature_incompat, &tags);
            for (size_t i = 0; i < tags.size(); ++i) {
                log->Trace(api::kLogDebug1, 6,
                           "  tag 0x%3zx, t_blocknr = 0x%8llx, t_flags = 0x%x, t_checksum = 0x%x",
                           i, static_cast<unsigned long long>(tags[i].block), tags[i].flags,
                           tags[i].checksum);
            }
        } else if (type == kJbdRevoke &&
                   ParseRevocationBlock(b, m_blockSize, m_super.s_feature_incompat, &revoked)) {
            log->Trace(api::kLogDebug1, 6, "r_count 0x%x", Be32(b + 12));
            for (size_t i = 0; i < revoked.size(); ++i) {
                log->Trace(api::kLogDebug1, 6, "block 0x%zx, addr 0x%llx", i,
                           static_cast<unsigned long long>(revoked[i]));
            }
        }
    }
}

// Runs Init and carries out what it asks for. With `allowReplay` false a log that needs replay is
// left untouched and kErrJournalNotEmpty goes back to the caller.
Result ReplayJournalAtMount(CJournal* journal, IJournalHost* host, bool allowReplay) {
    unsigned long flags = 0;
    Result r = journal->Init(host, &flags);
    if (r == api::kErrJournalNotEmpty) {
        return allowReplay ? journal->PlayJournal() : r;
    }
    if (r != api::kOk) {
        return r;
    }
    // Covers both the log already empty and the stale one. The superblock is synced before the
    // recovery flag is cleared, the same order as in PlayJournal.
    if (flags & CJournal::kWriteJournalSuper) {
        if ((r = journal->FlushSuperBlock()) != api::kOk) {
            return r;
        }
        if ((r = host->Sync()) != api::kOk) {
            return r;
        }
    }
    if (flags & CJournal::kClearRecoveryFlag) {
        r = host->SetNeedsRecovery(false);
    }
    return r;
}

}  // namespace VOZD::ExtFS2
