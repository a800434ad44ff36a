/*
 * Offers reads and writes at any byte offset on a device that takes whole sectors. Suitably
 * aligned requests go straight to ReadBlocks and WriteBlocks; the others are staged in a CPrefetch
 * copy of the sectors around them. InitDirectIORWBlock has to succeed first, because offsets are
 * turned into sectors with the size and shift it sets. The staged copies form one linked list, and
 * every write patches them and reaches the device in the same call, so a copy never holds data
 * still waiting to be written.
 */
#include "direct_io_rwblock.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using api::Result;

namespace {

// Zeros are written in pieces of this much (rounded to whole sectors), so
// that zeroing a large range needs no buffer of its size.
constexpr uint64_t kZeroPiece = 1 << 20;

// Ranges are half open: a copy of bytes 512 to 1023 does not overlap a request that starts at
// 1024.
bool Overlaps(const CPrefetch* e, uint64_t offset, uint64_t length) {
    return offset < e->start + e->size && e->start < offset + length;
}

bool Holds(const CPrefetch* e, uint64_t offset, uint64_t length) {
    return e->start <= offset && offset + length <= e->start + e->size;
}

// Compares by subtraction, which cannot wrap itself. The sums in Overlaps and Holds rely on the
// public calls having made this test first.
bool Overflows(uint64_t offset, uint64_t length) {
    return length > UINT64_MAX - offset;
}

}  // namespace

// Nothing has to be written back here; the copies are simply released.
DirectIORWBlock::~DirectIORWBlock() {
    while (m_first != nullptr) {
        CPrefetch* e = m_first;
        Unlink(e);
        Free(e);
    }
}

Result DirectIORWBlock::DiscardRange(const uint64_t&, const uint64_t&) {
    return api::kErrNotSupported;
}

// A sector size of 0 marks an object not yet set up. The shift cannot show that by itself, since a
// sector size of 1 has shift 0 too. Other states pass unchecked.
Result DirectIORWBlock::CheckInvariant(api::_INSTANCE_STATE state) {
    switch (state) {
        case api::kStateInitialised:
            return m_sectorSize != 0 ? api::kOk : api::kErrInvalid;
        case api::kStateUninitialised:
            return m_sectorSize == 0 && m_shift == 0 ? api::kOk : api::kErrInvalid;
        default:
            return api::kOk;
    }
}

// Works once: after a success the first check refuses another call. A refused size changes
// nothing, so a retry is possible. A sector size of 512 gives a shift of 9.
Result DirectIORWBlock::InitDirectIORWBlock(uint32_t sectorSize, bool readOnly) {
    if (Result r = CheckInvariant(api::kStateUninitialised); r != api::kOk) {
        return r;
    }
    // A size that is not a power of two would leave offsets and the shift
    // disagreeing; refuse it rather than guess a shift.
    if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0 || sectorSize > (1u << 25)) {
        return api::kErrInvalid;
    }
    m_readOnly = readOnly ? 1 : 0;
    m_sectorSize = sectorSize;
    m_shift = uint32_t(__builtin_ctz(sectorSize));
    return api::kOk;
}

// Decides whether a request can skip staging. With a minimum of 4096 and sectors of 512, offset
// 8192 and length 4096 qualify, offset 512 does not. A minimum of 0 falls back to the sector size,
// and the memory must lie on an 8-byte boundary.
bool DirectIORWBlock::Aligned(uint64_t offset, uint64_t length, const void* memory) {
    uint64_t min = MinReadWriteSize();
    if (min == 0) {
        min = m_sectorSize;
    }
    // The sector calls address whole sectors, whatever the subclass allows.
    return offset % min == 0 && length % min == 0 && offset % m_sectorSize == 0 &&
           length % m_sectorSize == 0 && reinterpret_cast<uintptr_t>(memory) % 8 == 0;
}

Result DirectIORWBlock::GetContainingBlock(uint64_t offset, uint64_t length, uint64_t* first,
                                           uint64_t* count) const {
    if (length == 0 || Overflows(offset, length) || first == nullptr || count == nullptr) {
        return api::kErrInvalid;
    }
    *first = offset >> m_shift;
    *count = ((offset + length - 1) >> m_shift) - *first + 1;
    return api::kOk;
}

Result DirectIORWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                  uint32_t flags) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != api::kOk) {
        return r;
    }
    // Verifying moves no data, so the buffer is not looked at; unlike a plain read, a length of 0
    // is an error here.
    if (flags & api::kRwVerify) {
        uint64_t first = 0, count = 0;
        if (Result r = GetContainingBlock(offset, length, &first, &count); r != api::kOk) {
            return r;
        }
        return VerifyBlocks(first, count);
    }
    if (flags & api::kRwPrefetch) {
        // The flag is taken as a hint and nothing is staged.
        return api::kOk;
    }
    if (length == 0) {
        return api::kOk;
    }
    if (buffer == nullptr || Overflows(offset, length)) {
        return api::kErrInvalid;
    }
    if (Aligned(offset, length, buffer)) {
        return ReadBlocks(offset >> m_shift, buffer, length >> m_shift, flags);
    }
    if (Result r = Prefetch(offset, length, false, flags); r != api::kOk) {
        return r;
    }
    Result r = PrefetchRead(offset, buffer, length);
    PrefetchClose(offset, length);
    return r;
}

Result DirectIORWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                   uint32_t flags) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != api::kOk) {
        return r;
    }
    // Before anything is staged or patched.
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (flags & api::kRwZero) {
        // The zero flag must be stripped: WriteZeros calls WriteBytes for each piece and would
        // otherwise come back here without end.
        return WriteZeros(offset, length, flags & ~api::kRwZero);
    }
    if (length == 0) {
        return api::kOk;
    }
    if (buffer == nullptr || Overflows(offset, length)) {
        return api::kErrInvalid;
    }
    if (Aligned(offset, length, buffer)) {
        // Staged copies are patched along with the device, or a later unaligned read could return
        // old bytes from them.
        PrefetchUpdate(offset, buffer, length, nullptr);
        Result r = WriteBlocks(offset >> m_shift, buffer, length >> m_shift, flags);
        if (r != api::kOk) {
            // Staged copies must not claim data the device did not take.
            PrefetchClose(offset, length);
        }
        return r;
    }
    // Reads the surrounding sectors first, so that their other bytes survive. With 512-byte
    // sectors, 10 bytes at offset 1000 stage bytes 512 to 1023, change those from index 488 and
    // write the sector back.
    if (Result r = Prefetch(offset, length, false, flags); r != api::kOk) {
        return r;
    }
    Result r = PrefetchWrite(offset, buffer, length, flags);
    // Runs after a failed write too, so no copy keeps bytes the device did not take.
    PrefetchClose(offset, length);
    return r;
}

Result DirectIORWBlock::WriteZeros(uint64_t offset, uint64_t length, uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    if (Overflows(offset, length)) {
        return api::kErrInvalid;
    }
    uint64_t piece = std::max<uint64_t>(kZeroPiece, m_sectorSize);
    piece = (piece + m_sectorSize - 1) / m_sectorSize * m_sectorSize;
    std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[std::min(piece, length)]());
    if (!zeros) {
        return api::kErrNoMemory;
    }
    for (uint64_t done = 0; done < length;) {
        uint64_t at = offset + done;
        // Ends the first piece on a multiple of piece, so later ones start aligned. Zeroing 3 MiB
        // from offset 1000 takes 1047576 bytes, two pieces of 1048576 and a last one of 1000. An
        // error midway leaves the earlier pieces zeroed.
        uint64_t n = std::min(length - done, piece - at % piece);
        if (Result r = WriteBytes(at, zeros.get(), size_t(n), flags); r != api::kOk) {
            return r;
        }
        done += n;
    }
    return api::kOk;
}

Result DirectIORWBlock::Prefetch(uint64_t offset, uint64_t length, bool keep, uint32_t flags) {
    uint32_t unkept = 0;
    for (CPrefetch* e = m_first; e != nullptr; e = e->next) {
        if (e->data == nullptr) {
            return api::kErrInvalid;
        }
        // Only a copy holding the whole range is reused, and its keep mark stays as it was. A
        // partial overlap leads to a new copy, so the same sector can be staged more than once.
        if (length != 0 && Holds(e, offset, length)) {
            return api::kOk;
        }
        if (!e->keep) {
            ++unkept;
        }
    }
    if (Result r = CheckInvariant(api::kStateInitialised); r != api::kOk) {
        return r;
    }
    uint64_t first = 0, count = 0;
    if (Result r = GetContainingBlock(offset, length, &first, &count); r != api::kOk) {
        return r;
    }
    uint64_t size = count << m_shift;
    auto* e = new (std::nothrow) CPrefetch{};
    if (e == nullptr) {
        return api::kErrNoMemory;
    }
    e->data = new (std::nothrow) uint8_t[size];
    if (e->data == nullptr) {
        delete e;
        return api::kErrNoMemory;
    }
    e->bufferIsArray = 1;
    e->start = first << m_shift;
    e->size = size;
    e->keep = keep ? 1 : 0;
    // Read before linking, so a failed read neither enters the list nor pushes out another copy.
    if (Result r = ReadBlocks(first, e->data, count, flags); r != api::kOk) {
        Free(e);
        return r;
    }
    // Kept copies go to the front and are not counted against the limit; the others go to the back
    // in order of age.
    if (keep) {
        e->next = m_first;
        (m_first ? m_first->prev : m_last) = e;
        m_first = e;
    } else {
        if (unkept >= kMaxUnkeptPrefetch) {
            CPrefetch* victim = nullptr;
            for (CPrefetch* p = m_first; p != nullptr; p = p->next) {
                // The least used unkept copy goes. The strict comparison lets the oldest win a
                // tie: use counts of 2, 0, 0 drop the second.
                if (!p->keep && (victim == nullptr || p->useCount < victim->useCount)) {
                    victim = p;
                }
            }
            if (victim != nullptr) {
                Unlink(victim);
                Free(victim);
            }
        }
        e->prev = m_last;
        (m_last ? m_last->next : m_first) = e;
        m_last = e;
    }
    ++m_count;
    return api::kOk;
}

// The range must lie within one copy; it is not pieced together from several.
Result DirectIORWBlock::PrefetchRead(uint64_t offset, void* memory, uint64_t length) {
    for (CPrefetch* e = m_first; e != nullptr; e = e->next) {
        if (e->data != nullptr && Holds(e, offset, length)) {
            std::memcpy(memory, e->data + (offset - e->start), size_t(length));
            ++e->useCount;
            return api::kOk;
        }
    }
    return api::kErrInvalid;
}

// Patches every copy that touches the range, since several may hold the same sector. For a copy of
// 512 to 1023 and 100 bytes at offset 1000, the first 24 go to index 488. When several copies hold
// the whole range, holder gets the last one.
void DirectIORWBlock::PrefetchUpdate(uint64_t offset, const void* data, uint64_t length,
                                     CPrefetch** holder) {
    if (holder != nullptr) {
        *holder = nullptr;
    }
    const auto* src = static_cast<const uint8_t*>(data);
    for (CPrefetch* e = m_first; e != nullptr; e = e->next) {
        if (e->data == nullptr || !Overlaps(e, offset, length)) {
            continue;
        }
        uint64_t from = std::max(offset, e->start);
        uint64_t to = std::min(offset + length, e->start + e->size);
        std::memcpy(e->data + (from - e->start), src + (from - offset), size_t(to - from));
        if (holder != nullptr && Holds(e, offset, length)) {
            *holder = e;
        }
    }
}

Result DirectIORWBlock::PrefetchWrite(uint64_t offset, const void* data, uint64_t length,
                                      uint32_t flags) {
    CPrefetch* holder = nullptr;
    PrefetchUpdate(offset, data, length, &holder);
    if (holder == nullptr) {
        return api::kErrInvalid;
    }
    ++holder->useCount;
    // Writes the holder's whole copy, which may cover more sectors than the range; those get back
    // the bytes staged for them.
    return WriteBlocks(holder->start >> m_shift, holder->data, holder->size >> m_shift, flags);
}

// Drops each copy that touches the range, whatever its keep mark or use count.
void DirectIORWBlock::PrefetchClose(uint64_t offset, uint64_t length) {
    for (CPrefetch* e = m_first; e != nullptr;) {
        // Fetched first, because Unlink clears the entry's links and Free destroys it.
        CPrefetch* next = e->next;
        if (Overlaps(e, offset, length)) {
            Unlink(e);
            Free(e);
        }
        e = next;
    }
}

// The entry must be in the list. The list's ends are adjusted when it has no neighbour on that
// side; its memory remains for Free.
void DirectIORWBlock::Unlink(CPrefetch* e) {
    (e->prev ? e->prev->next : m_first) = e->next;
    (e->next ? e->next->prev : m_last) = e->prev;
    e->prev = e->next = nullptr;
    --m_count;
}

void DirectIORWBlock::Free(CPrefetch* e) {
    // The buffer has to be released the way it was allocated; Prefetch sets the mark because it
    // uses new[].
    if (e->bufferIsArray) {
        delete[] e->data;
    } else {
        ::operator delete(e->data);
    }
    delete e;
}
