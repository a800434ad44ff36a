// One transaction of the journal writer: the blocks it logs and revokes,
// laid out as descriptor, data copies, revocation block and commit block.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "vozd/src/extfs2/extjournal.h"

namespace VOZD::ExtFS2 {

class Transaction {
public:
    Transaction() = default;
    ~Transaction() { Free(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Init(CJournal* journal, uint32_t id, uint64_t firstPosition);

    // Logs a block image; a block already in the current descriptor only
    // gets its copy replaced. `added` is the number of log blocks the
    // transaction grew by.
    Result AddBlock(uint64_t block, const uint8_t* data, uint32_t* added);
    Result AddRevocationBlock(uint64_t block, uint32_t* added);
    // Writes what is left and the commit block.
    Result Commit();
    // Overwrites with zeros every log block the transaction wrote.
    Result Rollback();
    // The newest image of `block` in the current descriptor.
    bool GetBlock(uint64_t block, uint8_t* out) const;

    uint32_t GetDataBlockCount() const { return uint32_t(m_blocks.size()); }
    // Log blocks still to be written at commit, the commit block included.
    uint32_t PendingBlocks() const;
    uint64_t Written() const { return m_written; }
    uint32_t Id() const { return m_id; }
    uint64_t FirstPosition() const { return m_first; }
    bool IsCommitted() const { return m_committed; }
    bool IsEmpty() const { return m_written == 0 && m_blocks.empty() && m_revoked.empty(); }
    void Free();

private:
    struct Entry {
        uint64_t block;
        std::vector<uint8_t> data;
    };
    // Every written descriptor flags its last tag.
    Result WriteDescriptorBlock();
    Result WriteRevocationBlock();
    Result CreateCommitBlock(std::vector<uint8_t>* out) const;
    void InitBlock(uint8_t* buffer, uint32_t type) const;
    Result WriteNext(const uint8_t* buffer);
    uint32_t RevocationCapacity() const;

    CJournal* m_journal = nullptr;
    uint32_t m_id = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_incompat = 0;
    uint64_t m_first = 0;    // log position of its first block
    uint64_t m_written = 0;  // log blocks written so far
    bool m_committed = false;
    std::vector<Entry> m_blocks;      // of the current descriptor, in tag order
    std::vector<uint64_t> m_revoked;  // of the current revocation block
    std::set<uint64_t> m_allRevoked;
};

}  // namespace VOZD::ExtFS2
