// The block journal of the HFS Plus layout, which the HFS Plus driver keeps
// where the volume header names it and the NTFS driver inside $LogFile.
// Metadata writes collect in memory per journal block; a transaction's
// blocks are committed at its end, and a flush writes them as block lists
// into the journal, commits them with the header, writes them home and
// empties the journal. A replay writes home what a header left unfinished.
//
// The journal knows nothing of where its area lies or how the volume's
// blocks are reached: the driver answers that through IJournalHost.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/api/rb_tree.h"

namespace VOZD {

using api::Result;

// The sum the journal's header, block lists and blocks carry (stored
// inverted); `seed` carries it on over several pieces.
uint32_t JournalChecksum(const void* bytes, size_t length, uint32_t seed = 0);

// The journal header in host order.
struct JournalHeader {
    uint32_t magic;
    uint32_t endian;
    uint64_t start;
    uint64_t end;
    uint64_t size;
    uint32_t blhdrSize;
    uint32_t checksum;
    uint32_t jhdrSize;
    uint32_t sequence;
};

// One journal block held in memory.
struct JournalBlock {
    api::rb_node node;
    uint64_t key;  // the block's number on the volume, in journal blocks
    JournalBlock* nextFree;
    uint8_t* data;
};

// What the driver supplies: the journal's place and the volume's blocks.
class IJournalHost {
public:
    // Bytes [pos, pos + length) of the journal area; never past its size.
    virtual Result JournalAreaIo(uint64_t pos, void* buffer, uint32_t length, bool write) = 0;
    virtual Result JournalWriteHeader(const uint8_t* header, uint32_t length, uint32_t flags) = 0;
    // A block's home. A replay may ask for a home past the volume
    // (offset ~0 when it does not fit 64 bits).
    virtual Result JournalReadHome(uint64_t offset, void* buffer, uint32_t length) = 0;
    virtual Result JournalWriteHome(uint64_t offset, const void* buffer, uint32_t length,
                                    bool replay) = 0;
    // Whether a replay may write this home; any refusal writes nothing.
    virtual bool JournalHomeValid(uint64_t /*offset*/, uint32_t /*length*/) { return true; }
    // The flushed lists are committed and nothing is home yet.
    virtual void JournalCommitted() {}

protected:
    ~IJournalHost() = default;
};

class CBlockJournal {
public:
    static constexpr uint32_t kMagic = 0x4A4E4C78;
    static constexpr uint32_t kOldMagic = 0x4A484452;
    static constexpr uint32_t kEndian = 0x12345678;
    // The header's fields; the checksum covers them all.
    static constexpr uint32_t kHeaderFields = 48;
    static constexpr uint32_t kHeaderSummed = 44;
    // A write the device must not hold back.
    static constexpr uint32_t kSyncWrite = 0x1000;
    static constexpr uint32_t kMaxIo = 0x80000;

    // The flags word; bits above 0xFFFF are the driver's.
    static constexpr uint64_t kInvalid = 0x2;
    static constexpr uint64_t kSwapped = 0x4;
    // A new, empty header that is written at the first transaction.
    static constexpr uint64_t kFresh = 0x8;
    // A transaction began and wrote nothing yet.
    static constexpr uint64_t kBegun = 0x20;
    // The header on disk could not be used: what it held cannot be replayed.
    static constexpr uint64_t kUnusable = 0x40;

    void Attach(IJournalHost* host, api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                api::IBaseLog* log) {
        m_host = host;
        m_device = device;
        m_mm = mm;
        m_log = log;
    }

    // Reads `raw` into `out`: false when it carries neither magic. The
    // checksum found over the bytes as stored goes to `computed`.
    static bool DecodeHeader(const uint8_t* raw, JournalHeader* out, bool* swapped,
                             uint32_t* computed);
    // A header found usable: the sequence of the lists to come moves on
    // from the one it held, by `time`.
    void NextSequence(uint32_t time);
    // A new, empty header over `size` bytes (not written yet).
    void FreshHeader(uint64_t size, uint32_t time);
    // `hdr` in host order over `header` (headerBytes long), then out.
    Result WriteHeader(uint32_t flags);
    // Transfers through the circle [jhdrSize, size) of the area from `pos`.
    Result AreaIo(uint64_t pos, void* buffer, uint64_t length, bool write, uint64_t* next);

    // Reads through the blocks held; a null `data` writes zeros. With
    // `blank` a block not held starts as zeros and a held one loses what
    // lies before the write, instead of keeping the volume's bytes.
    Result Read(uint64_t offset, void* buffer, uint64_t length);
    Result Write(uint64_t offset, const void* data, uint64_t length, bool blank);
    // The open transaction's blocks join the committed ones.
    void Commit();
    void FreeTransaction();
    // Whether a block of `root` lies in [offset, offset + length).
    bool HoldsIn(const api::rb_node* root, uint64_t offset, uint64_t length) const;
    // How much free room the circle has after `hdr.end`, in blocks.
    uint64_t FreeBlocks() const;

    Result Flush();
    Result Replay();
    // Frees every block and buffer; what the flags and header say stays.
    void Release();

    IJournalHost* m_host = nullptr;
    api::IDeviceRWBlock* m_device = nullptr;
    api::IBaseMemoryManager* m_mm = nullptr;
    api::IBaseLog* m_log = nullptr;

    uint64_t flags = 0;
    JournalHeader hdr = {};
    uint8_t* header = nullptr;  // the header sector as read and written
    uint32_t headerBytes = 0;
    uint8_t* blhdr = nullptr;  // a block list buffer of hdr.blhdrSize
    // kMaxIo bytes a flush gathers its transfers in, kept until Release.
    uint8_t* stageBuffer = nullptr;
    uint32_t blockSize = 512;
    // The journal's blocks, the most one transaction may hold, and the
    // longest run one block list entry may describe.
    uint32_t units = 0;
    uint32_t maxTransaction = 0;
    uint64_t maxRunBytes = 0x80000000;
    // A flush gathers lists, blocks and neighbouring home writes into
    // transfers of up to kMaxIo; without, each goes out on its own.
    bool gatherWrites = true;
    api::rb_node* current = nullptr;
    uint32_t currentCount = 0;
    api::rb_node* committed = nullptr;
    uint32_t committedCount = 0;
    JournalBlock* freeList = nullptr;
    uint32_t freeCount = 0;
    int32_t nesting = 0;
    uint64_t bytesWritten = 0;
    uint32_t flushes = 0;

private:
    // WriteHeader, and the header made durable before the next step.
    Result WriteHeaderDurably();
    JournalBlock* TakeBlock();
    void Recycle(JournalBlock* b);
    void FreeBlock(JournalBlock* b);
    Result Fail(Result r, int line) const;
};

}  // namespace VOZD
