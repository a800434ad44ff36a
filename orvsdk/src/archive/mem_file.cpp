/*
 * Keeps a file's content in memory as blocks of kBlock bytes, spread over buckets that stay sorted
 * by block start. Writes add blocks on demand through FindOrAdd; reads use Find and give zeros
 * where no block exists. highWater marks the end of a block's written part, and the bytes behind
 * it stay zero, which Discard restores when the file shrinks. m_size bounds what can be read, and
 * m_pointer moves with ReadFile and WriteFile but not with the positioned calls. FlushToDisk
 * copies the content in order into another CNAFile.
 */
#include "mem_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kBlock = CNAMemBlock::kBytes;

// Takes seven bits above bit 16, giving 0 to 127. Start 0x20000 falls in bucket 1, while 0x1000000
// wraps round to bucket 0, so blocks far apart can share a bucket and Find must compare the full
// start.
uint32_t BucketOf(uint64_t start) {
    return uint32_t((start >> 17) & 0x7F);
}

}  // namespace

CNAMemFile* CNAMemFile::CreateInstance() {
    // Null when memory runs out; otherwise the caller owns the object.
    return new (std::nothrow) CMemFile_imp();
}

CNAMemBlock* CMemFile_imp::Find(uint64_t start) const {
    const auto& bucket = m_buckets[BucketOf(start)];
    auto it = std::lower_bound(bucket.begin(), bucket.end(), start,
                               [](const auto& b, uint64_t s) { return b->start < s; });
    return it != bucket.end() && (*it)->start == start ? it->get() : nullptr;
}

CNAMemBlock* CMemFile_imp::FindOrAdd(uint64_t start) {
    if (CNAMemBlock* b = Find(start)) {
        return b;
    }
    auto block = std::unique_ptr<CNAMemBlock>(new (std::nothrow) CNAMemBlock());
    if (block == nullptr) {
        return nullptr;
    }
    // The trailing parentheses zero the bytes, so a gap before the first write in a block reads as
    // zeros.
    block->data.reset(new (std::nothrow) uint8_t[kBlock]());
    if (block->data == nullptr) {
        return nullptr;
    }
    block->start = start;
    auto& bucket = m_buckets[BucketOf(start)];
    // Inserting at the lower bound keeps the bucket sorted, which the binary search in Find
    // depends on.
    auto it = std::lower_bound(bucket.begin(), bucket.end(), start,
                               [](const auto& b, uint64_t s) { return b->start < s; });
    return bucket.insert(it, std::move(block))->get();
}

const CNAMemBlock* CMemFile_imp::FindBlock(uint64_t offset) const {
    // Rounds down to the block's start, so any offset inside a block finds it.
    return Find(offset - offset % kBlock);
}

size_t CMemFile_imp::BlockCount() const {
    size_t n = 0;
    for (const auto& bucket : m_buckets) {
        n += bucket.size();
    }
    return n;
}

// Drops blocks that start at or after from and zeroes the tail of the one that straddles it. For a
// block lying wholly below, keep is at least kBlock, so nothing changes.
void CMemFile_imp::Discard(uint64_t from) {
    for (auto& bucket : m_buckets) {
        for (auto it = bucket.begin(); it != bucket.end();) {
            CNAMemBlock& b = **it;
            if (b.start >= from) {
                it = bucket.erase(it);
                continue;
            }
            const uint64_t keep = from - b.start;
            if (keep < b.highWater) {
                std::memset(b.data.get() + keep, 0, b.highWater - keep);
                b.highWater = uint32_t(keep);
            }
            ++it;
        }
    }
}

uint32_t CMemFile_imp::OpenCreateFile(const char*, uint32_t, uint32_t, uint32_t) {
    // A new file must not show what an earlier one held.
    Discard(0);
    m_size = 0;
    m_pointer = 0;
    return 0;
}

// Reading at the very end succeeds with a count of 0; starting beyond it fails. With size 10,
// offset 4 and n 10, the count is 6 and the last four bytes of the buffer are zeros.
uint32_t CMemFile_imp::ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) {
    if (offset > m_size) {
        return kNaFail;
    }
    if (n == 0) {
        if (count != nullptr) {
            *count = 0;
        }
        return 0;
    }
    if (buffer == nullptr) {
        return kNaFail;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, n);
    const uint64_t readable = std::min<uint64_t>(n, m_size - offset);
    if (count != nullptr) {
        *count = uint32_t(readable);
    }
    uint64_t done = 0;
    while (done < readable) {
        const uint64_t at = offset + done;
        const uint64_t within = at % kBlock;
        const uint64_t span = std::min(readable - done, kBlock - within);
        // Bytes from highWater on were zeroed in the output already, so the copy stops there.
        if (const CNAMemBlock* b = Find(at - within); b != nullptr && within < b->highWater) {
            std::memcpy(out + done, b->data.get() + within,
                        std::min<uint64_t>(span, b->highWater - within));
        }
        done += span;
    }
    return 0;
}

uint32_t CMemFile_imp::ReadFileEx(void* buffer, uint32_t n, uint64_t offset) {
    // Exactly n bytes or a failure: a short read must not pass as data.
    if (offset > m_size || m_size - offset < n) {
        return kNaFail;
    }
    return ReadFileEx(buffer, n, offset, nullptr);
}

uint32_t CMemFile_imp::ReadFile(void* buffer, uint32_t n) {
    const uint32_t rc = ReadFileEx(buffer, n, m_pointer);
    if (rc == 0) {
        m_pointer += n;
    }
    return rc;
}

uint32_t CMemFile_imp::WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                                   uint32_t* count) {
    if (count != nullptr) {
        *count = n;
    }
    if (n == 0) {
        return 0;
    }
    // Refuses a range whose end would wrap past 64 bits; the subtraction form cannot overflow
    // itself.
    if (buffer == nullptr || offset > ~uint64_t{0} - n) {
        return kNaFail;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t at = offset + done;
        const uint64_t within = at % kBlock;
        const uint64_t span = std::min<uint64_t>(n - done, kBlock - within);
        CNAMemBlock* b = FindOrAdd(at - within);
        if (b == nullptr) {
            // Blocks filled before the allocation failed stay in the file, and m_size already
            // includes them, so count reports that part.
            if (count != nullptr) {
                *count = uint32_t(done);
            }
            return kNaFail;
        }
        std::memcpy(b->data.get() + within, in + done, span);
        b->highWater = std::max(b->highWater, uint32_t(within + span));
        // A write past the end grows the file, and the skipped range reads as zeros without taking
        // up blocks.
        m_size = std::max(m_size, at + span);
        done += span;
    }
    return 0;
}

uint32_t CMemFile_imp::WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) {
    return WriteFileEx(buffer, n, offset, nullptr);
}

uint32_t CMemFile_imp::WriteFile(const void* buffer, uint32_t n) {
    const uint32_t rc = WriteFileEx(buffer, n, m_pointer, nullptr);
    // After a failure the pointer stays put, even if part of the data was stored.
    if (rc == 0) {
        m_pointer += n;
    }
    return rc;
}

uint32_t CMemFile_imp::SetFilePointer(uint64_t offset) {
    if (offset >= GetMaxFileSize()) {
        return kNaFail;
    }
    m_pointer = offset;
    return 0;
}

uint32_t CMemFile_imp::SetFileSize(uint64_t size) {
    if (size > GetMaxFileSize()) {
        return kNaFail;
    }
    // Bytes cut off must read as zeros when the file grows again.
    if (size < m_size) {
        Discard(size);
    }
    // Growing allocates nothing; the added range has no written bytes and reads as zeros.
    m_size = size;
    return 0;
}

// Writes from the target's current position, without opening, seeking or flushing it. The first
// failing write ends the copy, and what was written before it remains in the target.
uint32_t CMemFile_imp::FlushToDisk(CNAFile* target) {
    if (target == nullptr) {
        return kNaFail;
    }
    std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[kBlock]());
    if (zeros == nullptr) {
        return kNaFail;
    }
    for (uint64_t at = 0; at < m_size; at += kBlock) {
        const uint32_t step = uint32_t(std::min(m_size - at, kBlock));
        uint32_t data = 0;
        if (const CNAMemBlock* b = Find(at)) {
            data = std::min(b->highWater, step);
            if (data > 0) {
                if (uint32_t rc = target->WriteFile(b->data.get(), data); rc != 0) {
                    return rc;
                }
            }
        }
        // Fills the rest of the step with zeros, or all of it when the block is missing, so that
        // later data lands at its right offset.
        if (data < step) {
            if (uint32_t rc = target->WriteFile(zeros.get(), step - data); rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}
