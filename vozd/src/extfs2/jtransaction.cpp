// The journal writer. A transaction's blocks go to the log in order and its
// commit block last; the journal superblock starts pointing at the log only
// after a whole transaction is on disk, so a cut never leaves a transaction
// that replays half.
#include "vozd/src/extfs2/jtransaction.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace VOZD::ExtFS2 {

namespace {

// Turns file system blocks and revocations into log blocks for one open transaction at a time.
// CJournal checks state and log space, then hands each request to the Transaction it holds in
// m_open. That object gathers copies and revoked numbers in memory and writes them out when a
// descriptor or revocation block is full, or at commit. The order is TransactionBegin, then any
// AddBlock and DiscardBlock calls, then TransactionEnd, or TransactionBreak to give up. Both sides
// share the log position: the transaction counts blocks from its first position, and the journal
// moves m_nextPos by that count once the commit has succeeded.
const char kSource[] = "voz/vozd/src/extfs2/jtransaction";

// Journal fields are big-endian on disk, so these helpers go byte by byte and work for any host
// byte order and alignment.
uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

// Geometry and feature bits are copied once here, so every block of the transaction is laid out by
// the same rules. The journal pointer is borrowed and must outlive the transaction.
void Transaction::Init(CJournal* journal, uint32_t id, uint64_t firstPosition) {
    Free();
    m_journal = journal;
    m_id = id;
    m_blockSize = journal->m_blockSize;
    m_incompat = journal->m_super.s_feature_incompat;
    m_first = firstPosition;
    m_written = 0;
    m_committed = false;
}

// Drops only what is held in memory. Blocks already in the log stay there, and m_written keeps
// counting them.
void Transaction::Free() {
    m_blocks.clear();
    m_revoked.clear();
    m_allRevoked.clear();
}

// The zero fill matters: unused tag space, the padding and the checksum fields must be zero before
// a checksum is computed. The ID in the third word ties the block to this transaction.
void Transaction::InitBlock(uint8_t* buffer, uint32_t type) const {
    std::memset(buffer, 0, m_blockSize);
    PutBe32(buffer, kJbdMagic);
    PutBe32(buffer + 4, type);
    PutBe32(buffer + 8, m_id);
}

// Number of revocations that fit one block, rounded down. With 4096-byte blocks, a 16-byte head, a
// 4-byte tail and 8-byte entries this is 4076 / 8 = 509.
uint32_t Transaction::RevocationCapacity() const {
    const uint32_t entry = (m_incompat & kJbdIncompat64Bit) ? 8 : 4;
    return (m_blockSize - kJbdRevokeHeadBytes - JournalTailBytes(m_incompat)) / entry;
}

// Log blocks still to be written if the transaction were committed now; those already written are
// not included. Three waiting copies and one waiting revocation give 1 commit + 1 descriptor + 3
// copies + 1 revocation block = 6.
uint32_t Transaction::PendingBlocks() const {
    uint32_t n = 1;  // commit
    if (!m_blocks.empty()) {
        n += 1 + uint32_t(m_blocks.size());
    }
    if (!m_revoked.empty()) {
        n += 1;
    }
    return n;
}

// Appends one block to the log. The position may run past the end of the log, so it is wrapped
// first. m_written grows only after a successful write, which keeps it equal to the number of
// blocks Rollback has to wipe.
Result Transaction::WriteNext(const uint8_t* buffer) {
    const uint64_t at = m_journal->Wrap(m_first + m_written);
    const Result r = m_journal->WriteLogBlock(at, buffer);
    if (r != api::kOk) {
        return r;
    }
    ++m_written;
    return api::kOk;
}

// Writes the current descriptor and its data copies. Blocks that begin with
// the journal magic are logged with it zeroed and the escape flag, as a
// replay restores it.
Result Transaction::WriteDescriptorBlock() {
    if (m_blocks.empty()) {
        return api::kOk;
    }
    const uint32_t tagBytes = JournalTagBytes(m_incompat);
    const bool v3 = (m_incompat & kJbdIncompatCsumV3) != 0;
    const bool csum = journal_has_csum_v2or3(m_incompat);
    const bool wide = (m_incompat & kJbdIncompat64Bit) != 0;
    const uint32_t seed = JournalCsumSeed(m_journal->m_super.Uuid());
    std::vector<uint8_t> descriptor(m_blockSize);
    std::vector<std::vector<uint8_t>> copies(m_blocks.size());
    InitBlock(descriptor.data(), kJbdDescriptor);
    uint32_t at = kJbdHeaderBytes;
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        std::vector<uint8_t>& copy = copies[i];
        // The escape changes this private copy; the block in m_blocks keeps its real first four
        // bytes, which GetBlock may still return.
        copy = m_blocks[i].data;
        uint32_t flags = 0;
        if (Be32(copy.data()) == kJbdMagic) {
            std::memset(copy.data(), 0, 4);
            flags |= kJbdTagEscape;
        }
        // Only the first tag is followed by a UUID, so the later ones carry the same-UUID flag. Of
        // three tags the first has neither flag, the second has same-UUID, and the third has
        // same-UUID and last; a single tag has just last.
        if (i != 0) {
            flags |= kJbdTagSameUuid;
        }
        if (i + 1 == m_blocks.size()) {
            flags |= kJbdTagLast;
        }
        const uint64_t block = m_blocks[i].block;
        // Computed after the escape, so the checksum covers the bytes exactly as they lie in the
        // log.
        const uint32_t c = csum ? JournalDataCsum(seed, m_id, copy.data(), m_blockSize) : 0;
        uint8_t* t = descriptor.data() + at;
        PutBe32(t, uint32_t(block));
        // The two tag layouts differ after the low block number. Version 3 has 32-bit flags at 4
        // and the full checksum at 12; the older one has the low 16 checksum bits at 4 and 16-bit
        // flags at 6. The high half of the block number is at 8 in both.
        if (v3) {
            PutBe32(t + 4, flags);
            PutBe32(t + 12, c);
        } else {
            PutBe16(t + 4, c & 0xFFFF);
            PutBe16(t + 6, flags);
        }
        if (wide) {
            PutBe32(t + 8, uint32_t(block >> 32));
        }
        at += tagBytes;
        // The UUID shifts the tags behind it. With a 12-byte header and 16-byte tags, the first
        // tag is at 12, the UUID at 28, the second tag at 44 and the third at 60.
        if (i == 0) {
            std::memcpy(descriptor.data() + at, m_journal->m_super.Uuid(), 16);
            at += 16;
        }
    }
    // The tail checksum covers the whole block, so it comes after the last tag is in place.
    if (csum) {
        PutBe32(descriptor.data() + m_blockSize - 4,
                JournalTailCsum(seed, descriptor.data(), m_blockSize));
    }
    // The descriptor goes first and the copies follow in tag order. Tags hold no log position, so
    // a replay pairs each tag with its copy by order alone.
    Result r = WriteNext(descriptor.data());
    for (size_t i = 0; r == api::kOk && i < copies.size(); ++i) {
        r = WriteNext(copies[i].data());
    }
    if (r != api::kOk) {
        return r;
    }
    m_blocks.clear();
    return api::kOk;
}

// Writes the waiting revocations as one block. AddRevocationBlock keeps the list within
// RevocationCapacity, so the entries cannot run into the checksum tail.
Result Transaction::WriteRevocationBlock() {
    if (m_revoked.empty()) {
        return api::kOk;
    }
    const bool wide = (m_incompat & kJbdIncompat64Bit) != 0;
    std::vector<uint8_t> block(m_blockSize);
    InitBlock(block.data(), kJbdRevoke);
    uint32_t at = kJbdRevokeHeadBytes;
    for (const uint64_t b : m_revoked) {
        if (wide) {
            PutBe32(block.data() + at, uint32_t(b >> 32));
            PutBe32(block.data() + at + 4, uint32_t(b));
            at += 8;
        } else {
            PutBe32(block.data() + at, uint32_t(b));
            at += 4;
        }
    }
    // The count field holds the bytes in use including the head, not the number of entries: five
    // 4-byte entries after a 16-byte head give 36.
    PutBe32(block.data() + kJbdHeaderBytes, at);
    if (journal_has_csum_v2or3(m_incompat)) {
        const uint32_t seed = JournalCsumSeed(m_journal->m_super.Uuid());
        PutBe32(block.data() + m_blockSize - 4, JournalTailCsum(seed, block.data(), m_blockSize));
    }
    const Result r = WriteNext(block.data());
    if (r == api::kOk) {
        m_revoked.clear();
    }
    return r;
}

Result Transaction::CreateCommitBlock(std::vector<uint8_t>* out) const {
    out->assign(m_blockSize, 0);
    InitBlock(out->data(), kJbdCommit);
    if (journal_has_csum_v2or3(m_incompat)) {
        const uint32_t seed = JournalCsumSeed(m_journal->m_super.Uuid());
        // The checksum is computed while its own field at offset 16 is still zero, and stored
        // afterwards.
        PutBe32(out->data() + 16, JournalCommitCsum(seed, out->data(), m_blockSize));
    }
    return api::kOk;
}

// Queues a copy of a block; `data` must hold a full journal block. A block still waiting is
// overwritten in place and takes no more log space. `added` tells how many log blocks the call
// adds to the pending ones.
Result Transaction::AddBlock(uint64_t block, const uint8_t* data, uint32_t* added) {
    *added = 0;
    for (Entry& e : m_blocks) {
        if (e.block == block) {
            std::memcpy(e.data.data(), data, m_blockSize);
            return api::kOk;
        }
    }
    // A full descriptor is written out with its copies, which empties m_blocks, so the new entry
    // starts another descriptor.
    if (m_blocks.size() >= m_journal->m_maxTags) {
        const Result r = WriteDescriptorBlock();
        if (r != api::kOk) {
            return r;
        }
    }
    Entry e{block, std::vector<uint8_t>(data, data + m_blockSize)};
    *added = m_blocks.empty() ? 2 : 1;  // a new descriptor comes with the first copy
    m_blocks.push_back(std::move(e));
    return api::kOk;
}

Result Transaction::AddRevocationBlock(uint64_t block, uint32_t* added) {
    *added = 0;
    // m_allRevoked remembers the numbers for the whole transaction, while m_revoked holds just
    // those not yet written. A repeat is therefore dropped even when its first entry is already in
    // the log.
    if (!m_allRevoked.insert(block).second) {
        return api::kOk;
    }
    if (m_revoked.size() >= RevocationCapacity()) {
        const Result r = WriteRevocationBlock();
        if (r != api::kOk) {
            // Forgets the number again, as otherwise a second try would be taken for a duplicate
            // and the revocation lost.
            m_allRevoked.erase(block);
            return r;
        }
    }
    *added = m_revoked.empty() ? 1 : 0;
    m_revoked.push_back(block);
    return api::kOk;
}

Result Transaction::Commit() {
    // m_written is tested as well because full descriptors may have gone out earlier and left both
    // lists empty; those blocks still need a commit block.
    if (m_written == 0 && m_blocks.empty() && m_revoked.empty()) {
        m_committed = true;  // nothing to log
        return api::kOk;
    }
    Result r = WriteDescriptorBlock();
    if (r == api::kOk) {
        r = WriteRevocationBlock();
    }
    std::vector<uint8_t> commit;
    if (r == api::kOk) {
        r = CreateCommitBlock(&commit);
    }
    if (r == api::kOk) {
        r = WriteNext(commit.data());
    }
    if (r == api::kOk) {
        m_committed = true;
    }
    return r;
}

// Overwrites the blocks this transaction put in the log with zeros, so no header with its ID is
// left for a scan to find. On a failed write m_written and the lists stay as they were.
Result Transaction::Rollback() {
    std::vector<uint8_t> zero(m_blockSize, 0);
    for (uint64_t i = 0; i < m_written; ++i) {
        const Result r = m_journal->WriteLogBlock(m_journal->Wrap(m_first + i), zero.data());
        if (r != api::kOk) {
            return r;
        }
    }
    m_written = 0;
    Free();
    return api::kOk;
}

// Looks through the copies still in memory. A block that went out with a full descriptor is no
// longer found here.
bool Transaction::GetBlock(uint64_t block, uint8_t* out) const {
    for (const Entry& e : m_blocks) {
        if (e.block == block) {
            std::memcpy(out, e.data.data(), m_blockSize);
            return true;
        }
    }
    return false;
}

// ---- The writer's side of CJournal ----

Result CJournal::TransactionBegin() {
    if (!m_initialised || !m_ready) {
        return api::kErrJournalNotEmpty;
    }
    if (m_inTransaction) {
        return FailIn(kSource, api::kErrInvalid, __LINE__);
    }
    // Refuses journals whose format this writer does not produce. With m_maxTags zero not even one
    // tag would fit a descriptor.
    if ((m_super.s_feature_compat & kJbdCompatChecksum) ||
        (m_super.s_feature_incompat & ~kJbdIncompatKnown) != 0 || m_maxTags == 0) {
        return FailIn(kSource, api::kErrNotSupported, __LINE__);
    }
    // Each transaction needs a descriptor, a copy and a commit at least.
    if (FreeLogBlocks() < 3) {
        return FailIn(kSource, api::kErrJournalTooBig, __LINE__);
    }
    try {
        m_open = std::make_unique<Transaction>();
    } catch (const std::bad_alloc&) {
        return FailIn(kSource, api::kErrNoMemory, __LINE__);
    }
    // The transaction starts at the next free log position. m_startPos keeps that position so
    // TransactionBreak can return to it.
    m_open->Init(this, m_lastId + 1, m_nextPos);
    m_lastId = m_lastId + 1;
    m_startPos = m_nextPos;
    m_inTransaction = true;
    return api::kOk;
}

Result CJournal::AddBlock(uint64_t block, const void* data) {
    if (!m_inTransaction || !m_open || data == nullptr) {
        return FailIn(kSource, api::kErrInvalid, __LINE__);
    }
    // Without the 64-bit feature a tag stores just the low 32 bits, so a larger number would name
    // a different block at replay.
    if (block >= m_host->GetBlockCount() ||
        (!(m_super.s_feature_incompat & kJbdIncompat64Bit) && block > 0xFFFFFFFFull)) {
        return FailIn(kSource, api::kErrNotSupported, __LINE__);
    }
    // Room for one more copy, maybe a new descriptor, and what must follow.
    if (uint64_t(m_open->PendingBlocks()) + 2 > FreeLogBlocks()) {
        return FailIn(kSource, api::kErrJournalTooBig, __LINE__);
    }
    uint32_t added = 0;
    try {
        const Result r = m_open->AddBlock(block, static_cast<const uint8_t*>(data), &added);
        return r == api::kOk ? r : FailIn(kSource, r, __LINE__);
    } catch (const std::bad_alloc&) {
        return FailIn(kSource, api::kErrNoMemory, __LINE__);
    }
}

Result CJournal::DiscardBlock(uint64_t block, uint64_t /*count*/) {
    if (!m_inTransaction || !m_open) {
        return FailIn(kSource, api::kErrInvalid, __LINE__);
    }
    if (!(m_super.s_feature_incompat & kJbdIncompat64Bit) && block > 0xFFFFFFFFull) {
        return FailIn(kSource, api::kErrNotSupported, __LINE__);
    }
    // One more block is enough: a revocation either joins the waiting revocation block or starts a
    // new one.
    if (uint64_t(m_open->PendingBlocks()) + 1 > FreeLogBlocks()) {
        return FailIn(kSource, api::kErrJournalTooBig, __LINE__);
    }
    // Replay honours revocations only when the journal says it has them.
    m_super.s_feature_incompat |= kJbdIncompatRevoke;
    uint32_t added = 0;
    try {
        const Result r = m_open->AddRevocationBlock(block, &added);
        return r == api::kOk ? r : FailIn(kSource, r, __LINE__);
    } catch (const std::bad_alloc&) {
        return FailIn(kSource, api::kErrNoMemory, __LINE__);
    }
}

// A miss also returns kOk, so `found` is what tells whether `buffer` was filled.
Result CJournal::GetBlock(uint64_t block, void* buffer, bool* found) {
    if (found != nullptr) {
        *found = false;
    }
    if (!m_inTransaction || !m_open || buffer == nullptr) {
        return FailIn(kSource, api::kErrInvalid, __LINE__);
    }
    const bool hit = m_open->GetBlock(block, static_cast<uint8_t*>(buffer));
    if (found != nullptr) {
        *found = hit;
    }
    return api::kOk;
}

// Scans the log for the place of a block's copy and returns kErrNothing when there is none. The
// loops do not stop at a hit: a later copy replaces an earlier one, so the last in scan order
// wins.
Result CJournal::GetBlockAddress(uint64_t block, uint64_t* position) {
    if (position == nullptr || !m_initialised) {
        return api::kErrInvalid;
    }
    *position = ~uint64_t(0);
    try {
        RevocationList list;
        ScanResult scan;
        std::vector<Committed> committed;
        const Result r = Scan(&list, &scan, &committed);
        if (r != api::kOk) {
            return r;
        }
        for (const Committed& t : committed) {
            for (const LoggedTag& tag : t.tags) {
                if (tag.block == block) {
                    *position = tag.position;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return FailIn(kSource, api::kErrNoMemory, __LINE__);
    }
    return *position == ~uint64_t(0) ? api::kErrNothing : api::kOk;
}

Result CJournal::TransactionEnd() {
    if (!m_inTransaction || !m_open) {
        return FailIn(kSource, api::kErrInvalid, __LINE__);
    }
    Result r;
    try {
        r = m_open->Commit();
    } catch (const std::bad_alloc&) {
        r = api::kErrNoMemory;
    }
    if (r != api::kOk) {
        // The transaction stays open: the caller may break it.
        return FailIn(kSource, r, __LINE__);
    }
    // Taken out before m_open is destroyed, since the steps below still need them.
    const uint64_t written = m_open->Written();
    const uint32_t id = m_open->Id();
    const uint64_t first = m_open->FirstPosition();
    m_open.reset();
    m_inTransaction = false;
    // An empty transaction wrote nothing, so the log position and the journal superblock stay
    // untouched.
    if (written == 0) {
        return api::kOk;
    }
    m_used += written;
    m_nextPos = Wrap(first + written);
    // The log blocks must be on disk before the superblock write below, or the journal could point
    // at a transaction that is not there yet.
    if ((r = m_host->Sync()) != api::kOk) {
        return FailIn(kSource, r, __LINE__);
    }
    if (!m_logHasCommitted) {
        // First transaction of an empty log: the file system needs recovery
        // from now on, and then the journal points at the transaction.
        if ((r = m_host->SetNeedsRecovery(true)) != api::kOk) {
            return FailIn(kSource, r, __LINE__);
        }
        m_super.s_start = uint32_t(first);
        m_super.s_sequence = id;
    }
    // Runs for later transactions too, which also carries a revocation feature bit set by
    // DiscardBlock to disk.
    if ((r = FlushSuperBlock()) != api::kOk) {
        return r;
    }
    if ((r = m_host->Sync()) != api::kOk) {
        return FailIn(kSource, r, __LINE__);
    }
    m_logHasCommitted = true;
    return api::kOk;
}

Result CJournal::TransactionBreak() {
    if (!m_inTransaction || !m_open) {
        return api::kOk;  // nothing open
    }
    const uint32_t id = m_open->Id();
    const Result r = m_open->Rollback();
    // The log space is reused from where the transaction began. m_used needs no correction,
    // because it grows only in TransactionEnd.
    m_nextPos = m_startPos;
    m_open.reset();
    m_inTransaction = false;
    if (r != api::kOk) {
        return FailIn(kSource, r, __LINE__);
    }
    // The abandoned ID is never handed out again: blocks of it may remain.
    m_lastId = id;
    if (m_logHasCommitted) {
        return api::kOk;  // earlier committed transactions stay in the log
    }
    // No committed transaction is in the log, so it is marked empty before the recovery flag is
    // cleared. After breaking ID 8 the sequence becomes 9, the ID the next TransactionBegin hands
    // out.
    m_super.s_start = 0;
    m_super.s_sequence = id + 1;
    Result w = FlushSuperBlock();
    if (w == api::kOk) {
        w = m_host->SetNeedsRecovery(false);
    }
    return w == api::kOk ? w : FailIn(kSource, w, __LINE__);
}

Result CJournal::InternalFlush() {
    // Full descriptors are written as they fill; the rest waits for the
    // commit.
    return m_inTransaction || !m_open ? api::kOk : api::kErrInvalid;
}

Result CJournal::Flush() {
    // Transactions are written when they end; nothing committed waits.
    return api::kOk;
}

}  // namespace VOZD::ExtFS2
