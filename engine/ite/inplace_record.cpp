// The restart record of an in-place run, on the temporary device:
//
//   [0, spill)            the protected view's spill (the caller's)
//   [spill, body)         the swap area, when the swap lives there
//   [body, journal)       the plan: geometry, swap area, saved runs, the
//                         still-to-copy bitmap, each stage's chains, tail
//                         clusters and raw writes, then the saved data
//   [journal, slots)      appended sectors: swapped runs, free clusters taken
//   two header slots      at the device's end (fixed: a restart finds them
//                         without knowing the rest), generation + CRC-32C
//
// The identity of a record is the operation, the volume's (and source's)
// size and sector size, and a run id drawn at prepare time that every
// journal sector repeats; the plan carries its own CRC in the header. The
// volume's contents cannot identify it: the run rewrites them.
//
// Order of a batch: swap writes, flush of the swap device, the journal
// sector (written and flushed), then the volume writes; positions may lag,
// since re-copying a chain reads sources that are intact or kept.
#include "ite/inplace_record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "hash/crc32.h"
#include "ite/ite_frame.h"
#include "ite/rw_views.h"
#include "ite/swap_rwblock.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "itedev/save_blist.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/inplace";
constexpr char kHeaderMagic[8] = {'O', 'R', 'V', 'I', 'N', 'P', 'L', '1'};
constexpr char kJournalMagic[8] = {'O', 'R', 'V', 'I', 'N', 'P', 'J', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kStateRunning = 1;
constexpr uint32_t kStateDone = 2;
// The least size of a header slot. Prepare and Load both round it up to the temporary device's
// sector size, so a slot is at least one whole sector and can be written by itself.
constexpr uint64_t kSlotBytes = 4096;
// Bounds of the journal, 256 MiB and 256 KiB. With 512-byte sectors the lower bound holds 512
// journal sectors of 15 entries, so 7680 runs at best; a call that fills a sector only partly uses
// up the whole sector.
constexpr uint64_t kJournalMax = 0x10000000;
constexpr uint64_t kJournalMin = 0x40000;
// The unit in which data pass through the scratch buffer, 1 MiB: journal batches, the body on its
// way out and in, and the saved and raw data on their way to the volume.
constexpr uint64_t kStaging = 0x100000;
constexpr uint32_t kEntrySwap = 1;
constexpr uint32_t kEntryFree = 2;
constexpr uint64_t kMaxSamples = 8;
constexpr uint64_t kSampleCandidates = 64;

// The values are stored in the plan, so they are part of the format on the device; ParsePlan
// refuses a number above kSwapFree.
enum SwapKind : uint64_t { kSwapNone = 0, kSwapTmp = 1, kSwapFree = 2 };

// The fields are ordered so that the struct has no hidden padding: the CRC lies at offset 124 and
// covers the 124 bytes before it. The struct is written as it stands in memory, so moving a field
// changes the format and calls for a new kVersion.
struct Header {
    char magic[8];
    uint32_t version;
    uint32_t state;
    uint64_t generation;
    uint64_t runId;
    uint32_t op;
    uint32_t volumeSectorSize;
    uint64_t volumeBytes;
    uint64_t sourceBytes;
    uint32_t sourceSectorSize;
    uint32_t journalSectorBytes;
    uint64_t bodyOffset;
    // The exact size: the 8-byte length word, the plan and the data. The zeros that fill the last
    // sector on the device are not counted here, nor covered by bodyCrc.
    uint64_t bodyBytes;
    uint64_t journalOffset;
    uint64_t journalBytes;
    uint32_t bodyCrc;
    // Becomes 1 once the saved runs are on the volume and flushed. A restart that finds 1 skips
    // that phase, so it must not reach the device any earlier.
    uint32_t savedWritten;
    // With `chain`, the place where a restart takes up the copy: the stage, and the index in the
    // plan of the first chain to copy there.
    uint32_t stage;
    uint32_t reserved;
    uint64_t chain;
    uint32_t pad;
    uint32_t crc;  // of the bytes before it
};
static_assert(sizeof(Header) == 128);

// The head of one journal sector. `seq` is the sector's index in the journal, counted from 0, and
// Restore accepts a sector only when index, run id and CRC agree.
struct JournalHead {
    char magic[8];
    uint64_t runId;
    uint64_t seq;
    uint32_t count;
    uint32_t crc;  // of the whole sector with this field zero
};
// For kEntrySwap, `a` is the source sector, `b` the swap sector and `c` the number of sectors. For
// kEntryFree, `a` is the physical start, `b` the length and `c` 0.
struct JournalEntry {
    uint32_t kind;
    uint32_t pad;
    uint64_t a, b, c;
};
static_assert(sizeof(JournalHead) == 32 && sizeof(JournalEntry) == 32);

// Rounds up to a multiple of `unit`, which need not be a power of two but must not be 0.
// RoundUp(5000, 4096) is 9095 / 4096 * 4096 = 8192, and 8192 stays 8192. The sum must not
// overflow.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

// Used on the results of Flush: a device that has no flush answers kErrNotSupported, and that
// counts as success.
bool Ok(Result r) {
    return r == api::kOk || r == api::kErrNotSupported;
}

// A growing byte buffer from the memory manager.
class Bytes {
public:
    explicit Bytes(api::IMemoryManager* mm) : m_mm(mm) {}
    ~Bytes() { m_mm->Free(m_p); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    // Stores the value as eight bytes in the machine's order. Callers ignore the result and ask
    // Good() once after a series of Puts, since a failure is remembered there.
    bool Put(uint64_t v) { return Append(&v, 8); }
    // Grows by doubling from 4096 bytes: with 4090 bytes in use, ten more make 4100, so the
    // capacity becomes 8192. When memory runs out the old contents stay and Good() is false from
    // then on. Growth moves the buffer, so pointers from Data() go stale, and `data` must not
    // point into the buffer itself.
    bool Append(const void* data, size_t n) {
        if (m_n + n > m_cap) {
            size_t cap = std::max<size_t>(m_cap * 2, 4096);
            while (cap < m_n + n)
                cap *= 2;
            auto* q = static_cast<uint8_t*>(m_mm->Malloc(cap, 1u));
            if (q == nullptr)
                return m_ok = false;
            if (m_p != nullptr)
                std::memcpy(q, m_p, m_n);
            m_mm->Free(m_p);
            m_p = q;
            m_cap = cap;
        }
        std::memcpy(m_p + m_n, data, n);
        m_n += n;
        return true;
    }
    // Makes room for a caller that fills the buffer directly. Unlike Append it drops the contents
    // when it has to grow, and keeps both contents and size when the capacity is already enough. A
    // failure shows in the result only, not in Good().
    bool Reserve(size_t n) {
        if (n <= m_cap)
            return true;
        auto* q = static_cast<uint8_t*>(m_mm->Malloc(n, 1u));
        if (q == nullptr)
            return false;
        m_mm->Free(m_p);
        m_p = q;
        m_cap = n;
        m_n = 0;
        return true;
    }
    // Tells the size after the bytes were written through Data(), as Load does with the plan. The
    // value is not checked against the capacity.
    void SetSize(size_t n) { m_n = n; }
    uint8_t* Data() { return m_p; }
    size_t Size() const { return m_n; }
    bool Good() const { return m_ok; }

private:
    api::IMemoryManager* m_mm;
    uint8_t* m_p = nullptr;
    size_t m_n = 0;
    size_t m_cap = 0;
    bool m_ok = true;
};

// Reads the plan back; every read is bounds-checked.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    // `m_at` never passes `m_n`, so the subtraction cannot wrap. Past the end the value is 0 and
    // the failure is remembered.
    bool Get(uint64_t* v) {
        if (m_n - m_at < 8) {
            m_ok = false;
            *v = 0;
            return false;
        }
        std::memcpy(v, m_p + m_at, 8);
        m_at += 8;
        return true;
    }
    // Gives 0 when the data have run out, so a whole group of fields can be read first and judged
    // by one Good() afterwards.
    uint64_t Next() {
        uint64_t v = 0;
        Get(&v);
        return v;
    }
    // An array of `count` groups of `width` values: its start, or null.
    const uint8_t* Array(uint64_t count, uint64_t width) {
        // Dividing instead of multiplying keeps a huge stored count from overflowing. With 100
        // bytes left and a width of 3, 100 / 8 / 3 = 4 groups fit and a count of 5 is refused.
        if (width == 0 || count > (m_n - m_at) / 8 / width) {
            m_ok = false;
            return nullptr;
        }
        const uint8_t* at = m_p + m_at;
        m_at += size_t(count * width * 8);
        return at;
    }
    bool Good() const { return m_ok; }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_at = 0;
    bool m_ok = true;
};

// `index` counts single 64-bit values, not groups, so callers multiply by the group's width
// themselves. There is no bounds check here: Reader::Array has proved the extent. The memcpy asks
// for no alignment.
uint64_t At(const uint8_t* array, uint64_t index) {
    uint64_t v = 0;
    std::memcpy(&v, array + index * 8, 8);
    return v;
}

// One stage as read back from the plan. The three pointers lead into the plan's buffer and are
// valid only as long as that buffer neither grows nor goes away.
struct StagePlan {
    uint64_t srcClusterSize = 0, dstClusterSize = 0, srcReserved = 0, dstReserved = 0;
    int64_t shift = 0;
    uint64_t srcTotalSectors = 0, targetSector = 0, targetBytes = 0;
    uint64_t chainCount = 0;
    const uint8_t* chains = nullptr;  // 2 values a chain
    uint64_t tailCount = 0;
    const uint8_t* tails = nullptr;  // 1 value a tail
    uint64_t rawCount = 0;
    const uint8_t* raws = nullptr;  // offset, length, blob offset
};

}  // namespace

// Everything a record holds while a run goes on.
struct RecordState {
    explicit RecordState(api::IMemoryManager* mm) : meta(mm), scratch(mm) {}
    ~RecordState() {
        // The views above the others go first.
        delete ownSwap;
        delete ownFree;
        for (CSizedRWBlock* d : sizes)
            delete d;
        for (CShiftRWBlock* d : shifts)
            delete d;
    }
    // The two devices belong to the caller; the destructor deletes only what was handed to Own().
    api::IDeviceRWBlock* tmp = nullptr;
    api::IDeviceRWBlock* volume = nullptr;
    // After Prepare these are the caller's devices; after Restore they are windows on the volume,
    // which this state owns through `shifts` and `sizes`, or the volume itself.
    api::IDeviceRWBlock* stageTarget[2] = {};
    CSwapRWBlock* swap = nullptr;
    CFreeRWBlock* freeDevice = nullptr;
    uint64_t freeRecorded = 0;  // virtual sectors of the free device told to the journal
    // The working copy of the header. The Note functions change it and then write it out whole, so
    // a field changed without a WriteHeader reaches the device with the next one.
    Header header{};
    uint64_t slotBytes = kSlotBytes;
    uint64_t slotOffset = 0;
    // The number of journal sectors already on the device, which is also the index and sequence
    // number of the next one.
    uint64_t nextSeq = 0;
    Bytes meta;     // the plan without its data
    // Shared by WriteHeader, the journal and the data loops of Prepare, Run, Load and Restore. Its
    // contents do not outlive a call of WriteHeader or NoteSwappedRuns, so a loop must not keep
    // data in it across one.
    Bytes scratch;  // a journal sector
    // The parsed plan (pointers into meta).
    uint64_t geometry[5] = {};
    int64_t savedShift = 0;
    uint64_t sourceSector = 0;
    uint64_t swapKind = kSwapNone;
    uint64_t swapOverSource = 0;
    // The start of the swap area on the temporary device, in bytes, and the size of that area in
    // sectors of the swap device.
    uint64_t swapTmpShift = 0, swapLimit = 0;
    uint64_t freeAreaStart = 0, freeClusterBytes = 0, freeBits = 0, freeRunCount = 0;
    const uint8_t* freeRuns = nullptr;
    uint64_t swapUnderSaved = 0, savedBlockSize = 0, savedCount = 0;
    const uint8_t* savedRuns = nullptr;  // block, count, blob offset
    uint64_t bitmapBits = 0, bitmapRunCount = 0;
    const uint8_t* bitmapRuns = nullptr;
    uint64_t stageCount = 0;
    StagePlan stages[2];
    uint64_t blobOffset = 0;  // on tmp
    // Sectors the run never writes, of the volume (or of the source), and
    // their CRC at prepare time: the record's tie to its device.
    uint64_t sampleSource = 0, sampleCount = 0, sampleCrc = 0;
    const uint8_t* samples = nullptr;
    // A restart's own objects.
    CIteBitmap freeBitmap;
    // Four are enough for one restart: at most one under the old data, one over the swap area and
    // one for either of the two stages. `sizes` needs one a stage.
    CShiftRWBlock* shifts[4] = {};
    CSizedRWBlock* sizes[2] = {};
    CSwapRWBlock* ownSwap = nullptr;
    CFreeRWBlock* ownFree = nullptr;
    // Takes ownership in the first free slot. With no slot left it deletes the object and returns
    // null, which Restore turns into kErrNoMemory, so nothing leaks on that path.
    CShiftRWBlock* Own(CShiftRWBlock* d) {
        for (CShiftRWBlock*& slot : shifts) {
            if (slot == nullptr)
                return slot = d;
        }
        delete d;
        return nullptr;
    }
    CSizedRWBlock* Own(CSizedRWBlock* d) {
        for (CSizedRWBlock*& slot : sizes) {
            if (slot == nullptr)
                return slot = d;
        }
        delete d;
        return nullptr;
    }
    CSwapRWBlock* Own(CSwapRWBlock* d) { return ownSwap = d; }
    CFreeRWBlock* Own(CFreeRWBlock* d) { return ownFree = d; }
};

#define REC_ERROR(code) ReportError(m_log, (code), kUnit, __LINE__)

static RecordState* StateOf(void* p) {
    return static_cast<RecordState*>(p);
}

CInPlaceRecord::CInPlaceRecord(api::IMemoryManager* mm, api::ILog* log, api::IMessage* msg)
    : m_mm(mm), m_log(log), m_msg(msg) {}

// The state was built with placement new in memory from the memory manager, so it is destroyed by
// an explicit destructor call and given back with Free. This also clears up after a Prepare or
// Load that failed halfway, because both set m_state early.
CInPlaceRecord::~CInPlaceRecord() {
    if (RecordState* st = StateOf(m_state); st != nullptr) {
        st->freeBitmap.Clear();
        st->~RecordState();
        m_mm->Free(st);
    }
}

namespace {

// Parses the plan in `st->meta`; false when it does not hold together.
bool ParsePlan(RecordState* st, uint64_t blobBytes) {
    // The reads follow exactly the order in which Prepare and PutSamples put the values; a field
    // added on one side must be added at the same place on the other. The array pointers lead into
    // `meta`, which must not grow after this.
    Reader r(st->meta.Data(), st->meta.Size());
    for (uint64_t& g : st->geometry)
        g = r.Next();
    st->savedShift = int64_t(r.Next());
    st->sourceSector = r.Next();
    st->swapKind = r.Next();
    st->swapOverSource = r.Next();
    st->swapTmpShift = r.Next();
    st->swapLimit = r.Next();
    st->freeAreaStart = r.Next();
    st->freeClusterBytes = r.Next();
    st->freeBits = r.Next();
    st->freeRunCount = r.Next();
    st->freeRuns = r.Array(st->freeRunCount, 2);
    st->swapUnderSaved = r.Next();
    st->savedBlockSize = r.Next();
    st->savedCount = r.Next();
    st->savedRuns = r.Array(st->savedCount, 3);
    st->bitmapBits = r.Next();
    st->bitmapRunCount = r.Next();
    st->bitmapRuns = r.Array(st->bitmapRunCount, 2);
    st->stageCount = r.Next();
    // Checked before the loop, since a damaged stage count would otherwise run past the two
    // elements of `stages`.
    if (!r.Good() || st->stageCount > 2 || st->swapKind > kSwapFree)
        return false;
    for (uint64_t i = 0; i < st->stageCount; ++i) {
        StagePlan& s = st->stages[i];
        s.srcClusterSize = r.Next();
        s.dstClusterSize = r.Next();
        s.srcReserved = r.Next();
        s.dstReserved = r.Next();
        s.shift = int64_t(r.Next());
        s.srcTotalSectors = r.Next();
        s.targetSector = r.Next();
        s.targetBytes = r.Next();
        s.chainCount = r.Next();
        s.chains = r.Array(s.chainCount, 2);
        s.tailCount = r.Next();
        s.tails = r.Array(s.tailCount, 1);
        s.rawCount = r.Next();
        s.raws = r.Array(s.rawCount, 3);
        if (!r.Good())
            return false;
        // The offset is compared first, so the subtraction cannot wrap. With 1000 bytes of data,
        // an offset of 900 and a length of 200 are refused because only 100 bytes follow.
        for (uint64_t k = 0; k < s.rawCount; ++k) {
            if (At(s.raws, k * 3 + 2) > blobBytes ||
                At(s.raws, k * 3 + 1) > blobBytes - At(s.raws, k * 3 + 2))
                return false;
        }
    }
    st->sampleSource = r.Next();
    st->sampleCount = r.Next();
    st->samples = r.Array(st->sampleCount, 1);
    st->sampleCrc = r.Next();
    if (!r.Good() || st->sampleCount > kMaxSamples)
        return false;
    // The division comes first, so that count * bs cannot overflow afterwards. With 512-byte
    // blocks and 4096 bytes of data, a run of 3 blocks takes 1536 bytes and may start at offset
    // 2560 at the latest.
    const uint64_t bs = st->savedBlockSize;
    for (uint64_t k = 0; k < st->savedCount; ++k) {
        const uint64_t count = At(st->savedRuns, k * 3 + 1), off = At(st->savedRuns, k * 3 + 2);
        if (bs == 0 || count > blobBytes / bs || off > blobBytes - count * bs)
            return false;
    }
    return r.Good();
}

// Where the data of a delayed write land: whole target clusters along its
// run list, as pieces (target window byte offset, length).
template <class Fn>
Result ForEachDelayedPiece(UFileTree* target, uint64_t targetId, uint64_t bytes,
                           uint64_t clusterBytes, uint64_t areaBytes, Fn&& fn) {
    NameNode* node = target != nullptr ? target->GetNameNode(targetId) : nullptr;
    if (node == nullptr || node->info == nullptr)
        return api::kOk;  // as the copy does: a target gone is passed over
    SNodeParsed p(node, node->info);
    p.ParseFull();
    if (p.dataExt == nullptr)
        return api::kErrInvalid;
    // Counts the bytes of the write that the run list has covered so far. It is passed to `fn`
    // too, because holes make the pieces' places in the data differ from the sum of their lengths.
    uint64_t done = 0;
    SRecordHeader* first = &p.dataExt->hdr;
    // Follows the data attribute through its continuation records; the first record of another
    // type ends it. A record without a cluster map is stepped over.
    for (SRecordHeader* r = first; r != nullptr && done < bytes; r = r->next) {
        if (r != first && r->type != FATR_EXT_NEXT)
            break;
        SClusterMap* map = GetAttrClusterMap(r);
        if (map == nullptr)
            continue;
        for (uint32_t i = 0; i < map->count && done < bytes; ++i) {
            const SClusterRun run = map->runs[i];
            const uint64_t n =
                std::min<uint64_t>(uint64_t(run.length) * clusterBytes, bytes - done);
            // A hole gets no call but still uses up its part of the data. With 4096-byte clusters,
            // 12288 bytes, two clusters at 10 and then a hole: `fn` sees 8192 bytes at cluster 10,
            // and the last 4096 bytes are counted without being placed.
            if (run.lcn != kNoCluster) {
                if (Result e = fn(areaBytes + uint64_t(run.lcn) * clusterBytes, n, done);
                    e != api::kOk)
                    return e;
            }
            done += n;
        }
    }
    // A run list shorter than the write is an error, since the rest of the data would have nowhere
    // to go.
    return done >= bytes ? api::kOk : api::kErrInvalid;
}

// Writes the number of runs and then a start and a length for each. Used bits 0 to 3 and 8 to 9
// give 2, 0, 4, 8, 2. A null map gives just the count 0, which loads as an empty bitmap.
Result PutBitmapRuns(Bytes& out, const CIteBitmap* map, uint64_t bits) {
    // Counted first, then written.
    uint64_t runs = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1)
            out.Put(runs);
        for (uint64_t pos = 0; map != nullptr && pos < bits;) {
            uint64_t at = 0;
            uint64_t n = map->FindUsedRange(pos, &at);
            if (n == 0 || at >= bits)
                break;
            // The last run may reach past the bits that are stored; it is cut there, as
            // LoadBitmapRuns refuses a run beyond its size.
            n = std::min(n, bits - at);
            if (pass == 0) {
                ++runs;
            } else {
                out.Put(at);
                out.Put(n);
            }
            pos = at + n;
        }
    }
    // Good() remembers earlier failures too, so this also reports a Put that failed in this buffer
    // before the call.
    return out.Good() ? api::kOk : api::kErrNoMemory;
}

// The inverse of PutBitmapRuns: sets up `map` with `bits` clear bits and marks the stored runs. A
// run that does not fit into `bits` is kErrBadData, tested without an addition that could
// overflow.
Result LoadBitmapRuns(CIteBitmap* map, api::IMemoryManager* mm, api::ILog* log, uint64_t bits,
                      const uint8_t* runs, uint64_t count) {
    map->Attach(mm, log);
    if (Result r = map->Init(bits, 0x10000, nullptr, nullptr); r != api::kOk)
        return r;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = At(runs, i * 2), n = At(runs, i * 2 + 1);
        if (at > bits || n > bits - at)
            return api::kErrBadData;
        if (Result r = map->IncludeRange(at, n); r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Distinct per run: the clock, the state's address and a counter, mixed.
uint64_t NewRunId(const void* salt) {
    // The counter is shared by the whole process. Two calls with the same clock value and the same
    // address still enter the mixing with different values, and the shifts and odd multiplications
    // after it map different values to different results.
    static std::atomic<uint64_t> counter{0};
    uint64_t v = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    v ^= uint64_t(reinterpret_cast<uintptr_t>(salt)) << 17;
    v += 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
    v ^= v >> 31;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 29;
    // An id of 0 is never handed out.
    return v != 0 ? v : 1;
}

// The volume byte ranges (pairs) a job writes: saved runs, chain targets
// (whole target clusters), tail clusters and the raw writes.
Result CollectWrites(UFileTree* tree, const InPlaceJob& job, SaveBList* saved, uint64_t blockSize,
                     UFileTree* delayedTree, uint32_t delayedStage, Bytes& out) {
    // Ranges are pairs of byte offsets on the volume, the end not included. Runs of the saved list
    // count in blocks of the view's sector size.
    if (saved != nullptr && blockSize != 0) {
        struct Ctx {
            Bytes* out;
            uint64_t bs;
        } ctx{&out, blockSize};
        auto put = [](uint64_t first, uint32_t count, void* context) -> Result {
            auto* c = static_cast<Ctx*>(context);
            c->out->Put(first * c->bs);
            c->out->Put((first + count) * c->bs);
            return api::kOk;
        };
        if (Result r = saved->EnumBuffers(put, &ctx); r != api::kOk)
            return r;
    }
    const uint64_t volSector = std::max<uint32_t>(1, job.volume->GetSectorSize());
    for (uint32_t i = 0; i < job.stageCount; ++i) {
        const InPlaceStage& s = job.stages[i];
        SCopyList* l = s.list;
        const uint64_t ds = std::max<uint32_t>(1, s.target->GetSectorSize());
        const uint64_t dcs = std::max<uint64_t>(1, l->dstClusterSize);
        const uint64_t area = s.targetSector * volSector + uint64_t(l->dstReserved) * ds;
        for (SCopyChain* c = l->First(); c != nullptr; c = l->Next(c)) {
            // `doff` counts units of 512 bytes from the start of the first target cluster, and the
            // end is rounded to whole clusters. With 4096-byte clusters, doff 2 and 3584 bytes
            // make 1024 + 3584 = 4608, so two clusters are marked.
            const uint64_t from = area + uint64_t(c->dcls) * dcs;
            out.Put(from);
            out.Put(from + RoundUp(uint64_t(c->doff) * 512 + c->Bytes(), dcs));
        }
        for (uint32_t k = 0; s.tails != nullptr && k < s.tails->Count(); ++k) {
            out.Put(area + uint64_t((*s.tails)[k].cluster) * dcs);
            out.Put(area + uint64_t((*s.tails)[k].cluster + 1) * dcs);
        }
        // Delayed writes belong to a single stage, so the other stages are done at this point.
        if (i != delayedStage)
            continue;
        for (UFileTree::DelayedWrite* w = tree->delayedWrites; w != nullptr; w = w->next) {
            // The length is padded to whole target clusters just as Prepare pads the raw writes,
            // so the ranges cover the padding as well. The pieces count from the start of the
            // target window, so the callback adds the window's place on the volume.
            Result r = ForEachDelayedPiece(delayedTree, w->targetId, RoundUp(w->length, dcs), dcs,
                                           uint64_t(l->dstReserved) * ds,
                                           [&](uint64_t at, uint64_t n, uint64_t) -> Result {
                                               out.Put(s.targetSector * volSector + at);
                                               out.Put(s.targetSector * volSector + at + n);
                                               return api::kOk;
                                           });
            if (r != api::kOk)
                return r;
        }
    }
    return out.Good() ? api::kOk : api::kErrNoMemory;
}

// The volume bytes of the tree's clusters still to copy, run by run.
template <class Fn>
Result ForEachSourceRange(UFileTree* tree, const InPlaceJob& job, Fn&& fn) {
    // Without a bitmap there is no old data to report and `fn` is not called.
    if (!tree->bitmap.IsSetUp())
        return api::kOk;
    const uint64_t volSector = std::max<uint32_t>(1, job.volume->GetSectorSize());
    const uint64_t base =
        job.sourceSector * volSector + uint64_t(tree->reservedSectors) * tree->sectorSize;
    for (uint64_t pos = 0; pos < tree->totalClusters;) {
        uint64_t at = 0;
        const uint64_t n = tree->bitmap.FindUsedRange(pos, &at);
        if (n == 0 || at >= tree->totalClusters)
            break;
        if (Result r = fn(base + at * tree->clusterSize, base + (at + n) * tree->clusterSize);
            r != api::kOk)
            return r;
        pos = at + n;
    }
    return api::kOk;
}

Result ProtectFreeArea(UFileTree* tree, const InPlaceJob& job, Bytes& written, CFreeRWBlock* f) {
    const uint64_t area = f->areaStart * f->sectorSize;
    const uint64_t cb = std::max<uint64_t>(1, f->clusterBytes);
    // Marks the clusters that a byte range touches: the start is rounded down and the end up.
    // Counted from the area's start with 4096-byte clusters, bytes 5000 to 9000 give first 1 and
    // end 3, so clusters 1 and 2. What lies before the area or past the bitmap is cut off.
    auto mark = [&](uint64_t from, uint64_t to) -> Result {
        if (to <= area || to <= from)
            return api::kOk;
        const uint64_t first = (std::max(from, area) - area) / cb;
        const uint64_t end = std::min((to - area + cb - 1) / cb, f->bitmapSize);
        return first < end ? UFileTree::MarkBitmap(f->bitmap, first, end) : api::kOk;
    };
    for (size_t k = 0; k + 16 <= written.Size(); k += 16) {
        uint64_t range[2];
        std::memcpy(range, written.Data() + k, 16);
        if (Result r = mark(range[0], range[1]); r != api::kOk)
            return r;
    }
    if (job.source == nullptr || f->device != job.source) {
        if (Result r = ForEachSourceRange(tree, job, mark); r != api::kOk)
            return r;
    }
    // The starting point for new clusters is searched again, because the marks above may have
    // taken the one chosen earlier.
    f->nextCluster = f->NextFree(0);
    return api::kOk;
}

// Up to kMaxSamples sectors the run never writes: of the source when the
// data come from one (it is never written), else of the old data still to
// copy that no write covers.
Result PutSamples(UFileTree* tree, const InPlaceJob& job, Bytes& written, Bytes& m,
                  api::IMemoryManager* mm) {
    api::IDeviceRWBlock* device = job.source != nullptr ? job.source : job.volume;
    const uint64_t ss = std::max<uint32_t>(1, device->GetSectorSize());
    const uint64_t sectors = device->GetNumberOfBytes() / ss;
    uint64_t candidates[kSampleCandidates];
    uint64_t count = 0;
    if (job.source != nullptr) {
        // Evenly spaced over the source: 800 sectors give 0, 100, 200 and so on up to 700. With
        // fewer than eight sectors the step is 0 and sector 0 is taken eight times, which does no
        // harm to the CRC.
        for (uint64_t k = 0; k < kMaxSamples && sectors != 0; ++k)
            candidates[count++] = k * (sectors / kMaxSamples);
    } else if (tree->bitmap.IsSetUp() && tree->totalClusters != 0) {
        const uint64_t base =
            job.sourceSector * ss + uint64_t(tree->reservedSectors) * tree->sectorSize;
        // Starts from 64 places spread evenly over the clusters and moves each on to the next used
        // cluster. Places in the same gap land on the same cluster; since the results come in
        // rising order, comparing with the last one kept is enough to drop repeats.
        for (uint64_t k = 0; k < kSampleCandidates; ++k) {
            uint64_t at = 0;
            const uint64_t pos = k * tree->totalClusters / kSampleCandidates;
            if (tree->bitmap.FindUsedRange(pos, &at) == 0 || at >= tree->totalClusters)
                continue;
            const uint64_t sector = (base + at * tree->clusterSize) / ss;
            if (sector >= sectors || (count != 0 && candidates[count - 1] == sector))
                continue;
            bool hit = false;
            for (size_t w = 0; !hit && w + 16 <= written.Size(); w += 16) {
                uint64_t range[2];
                std::memcpy(range, written.Data() + w, 16);
                // Two half-open ranges overlap when each starts before the other ends. Sector 100
                // of 512 bytes spans 51200 to 51712, so a write from 51700 on rules it out.
                hit = sector * ss < range[1] && range[0] < (sector + 1) * ss;
            }
            if (!hit)
                candidates[count++] = sector;
        }
    }
    // More candidates than samples are tried because many may be hit by writes. The lowest eight
    // that passed are kept; there may be fewer, or none.
    count = std::min(count, kMaxSamples);
    auto* buffer = static_cast<uint8_t*>(mm->Malloc(size_t(ss), 1u));
    if (buffer == nullptr)
        return api::kErrNoMemory;
    // One CRC runs through all samples in the order they are stored, so Restore has to read them
    // in that order. With no samples it stays 0, and Restore computes 0 as well.
    uint32_t crc = 0;
    Result r = api::kOk;
    for (uint64_t k = 0; k < count && r == api::kOk; ++k) {
        r = device->ReadBytes(candidates[k] * ss, buffer, size_t(ss), 0);
        crc = hash::Crc32c(crc, buffer, size_t(ss));
    }
    mm->Free(buffer);
    if (r != api::kOk)
        return r;
    // The end of the plan, in the order ParsePlan reads it: whether the samples lie on the source,
    // their number, the sectors and the CRC. Sector numbers are in units of the sampled device.
    m.Put(job.source != nullptr ? 1 : 0);
    m.Put(count);
    for (uint64_t k = 0; k < count; ++k)
        m.Put(candidates[k]);
    m.Put(crc);
    return api::kOk;
}

}  // namespace

// Whether every place the plan writes lies on `volume` and its geometry
// holds together: checked before a restart writes anything.
static bool PlanFits(const RecordState* st, api::IDeviceRWBlock* volume) {
    const uint64_t bytes = volume->GetNumberOfBytes();
    const uint64_t ss = st->geometry[0], cs = st->geometry[2], spc = st->geometry[3];
    const uint64_t clusters = st->geometry[4];
    auto power = [](uint64_t v) { return v != 0 && (v & (v - 1)) == 0; };
    // A sound example is a 512-byte sector, a 4096-byte cluster and 8 sectors a cluster. The size
    // tests come first, so that neither `ss` nor `spc` is 0 in the divisions. The extra cluster
    // allows for one that the volume's end cuts off.
    if (!power(ss) || ss > 0x10000 || cs < ss || cs % ss != 0 || spc != cs / ss ||
        clusters > bytes / ss / spc + 1 || st->bitmapBits != clusters)
        return false;
    // Saved runs are written at first * block size, so the run must end within the whole blocks of
    // the volume. The subtraction follows the test of `first` and cannot wrap.
    for (uint64_t k = 0; k < st->savedCount; ++k) {
        const uint64_t first = At(st->savedRuns, k * 3), count = At(st->savedRuns, k * 3 + 1);
        if (st->savedBlockSize == 0 || first > bytes / st->savedBlockSize ||
            count > bytes / st->savedBlockSize - first)
            return false;
    }
    const uint64_t vss = std::max<uint32_t>(1, volume->GetSectorSize());
    for (uint64_t i = 0; i < st->stageCount; ++i) {
        const StagePlan& p = st->stages[i];
        // Bounding the target sector first keeps the subtraction for the window below from
        // wrapping.
        if (p.targetSector > bytes / vss || !power(p.dstClusterSize) || !power(p.srcClusterSize))
            return false;
        // A window may say it is larger than what the volume has past it.
        const uint64_t window = std::min(p.targetBytes, bytes - p.targetSector * vss);
        // Raw writes are placed by byte offsets stored in the plan, so each is held against the
        // window here, before Run uses it.
        for (uint64_t k = 0; k < p.rawCount; ++k) {
            const uint64_t at = At(p.raws, k * 3), n = At(p.raws, k * 3 + 1);
            if (at > window || n > window - at)
                return false;
        }
    }
    if (st->swapKind == kSwapFree &&
        (st->freeClusterBytes == 0 || st->freeAreaStart > bytes / vss ||
         st->freeBits > (bytes / vss - st->freeAreaStart) * vss / st->freeClusterBytes + 1))
        return false;
    return true;
}

// --- Header and journal ------------------------------------------------------

static Result WriteHeader(RecordState* st) {
    Header& h = st->header;
    // The generation goes up before the CRC is taken, since it is covered by it. Its parity
    // selects the slot: generation 8 goes to the first slot and 9 to the second, so the header
    // written just before stays intact until this one is flushed.
    ++h.generation;
    h.crc = hash::Crc32c(0, &h, offsetof(Header, crc));
    // Overwrites the start of the scratch buffer; a caller that still needs data there has to read
    // it again.
    uint8_t* slot = st->scratch.Data();
    std::memset(slot, 0, size_t(st->slotBytes));
    std::memcpy(slot, &h, sizeof h);
    // Generations alternate between the slots: a torn write spoils one only.
    const uint64_t at = st->slotOffset + (h.generation % 2) * st->slotBytes;
    if (Result r = st->tmp->WriteBytes(at, slot, size_t(st->slotBytes), 0); r != api::kOk)
        return r;
    // The flush is part of writing a header: when this returns kOk, what the header says can be
    // relied on for the next step.
    const Result f = st->tmp->Flush(0);
    return Ok(f) ? api::kOk : f;
}

static Result ReadHeader(api::IDeviceRWBlock* tmp, uint64_t slotBytes, uint64_t slotOffset,
                         uint8_t* buffer, Header* out) {
    bool found = false;
    for (uint64_t i = 0; i < 2; ++i) {
        // An unreadable slot is passed over, not reported, because the other one may still hold a
        // good header.
        if (tmp->ReadBytes(slotOffset + i * slotBytes, buffer, size_t(slotBytes), 0) != api::kOk)
            continue;
        Header h;
        std::memcpy(&h, buffer, sizeof h);
        // Besides magic, version and CRC, the generation's parity must match the slot it was found
        // in, as WriteHeader would have placed it. `out` is left alone when neither slot passes.
        if (std::memcmp(h.magic, kHeaderMagic, 8) != 0 || h.version != kVersion ||
            h.crc != hash::Crc32c(0, &h, offsetof(Header, crc)) || h.generation % 2 != i)
            continue;
        // Of two good headers the one with the higher generation is the newer and wins.
        if (!found || h.generation > out->generation)
            *out = h;
        found = true;
    }
    return found ? api::kOk : api::kErrNoRestartRecord;
}

// One run through NoteSwappedRuns. Each call costs a journal sector and a flush, so several runs
// are better passed there together.
Result CInPlaceRecord::NoteSwapped(uint64_t sourceSector, uint64_t swapSector, uint64_t count) {
    const uint64_t run[3] = {sourceSector, swapSector, count};
    return NoteSwappedRuns(run, 1);
}

// `runs` holds three values a run: source sector, swap sector, number of sectors. It may be null
// when `count` is 0; then only newly taken free clusters are noted. On kOk the entries are on the
// device, and the volume sectors they stand for may be overwritten.
Result CInPlaceRecord::NoteSwappedRuns(const uint64_t* runs, uint32_t count) {
    RecordState* st = StateOf(m_state);
    if (st == nullptr || (runs == nullptr && count != 0))
        return REC_ERROR(api::kErrInvalid);
    const uint64_t sector = st->header.journalSectorBytes;
    // A 512-byte sector holds (512 - 32) / 32 = 15 entries, one of 4096 bytes 127. Restore
    // computes the same limit to judge a stored count.
    const uint32_t perSector = uint32_t((sector - sizeof(JournalHead)) / sizeof(JournalEntry));
    // Journal sectors are laid out in the scratch buffer and written together,
    // then flushed once: a restart reads them up to the first torn one, and
    // the volume is not written before this returns.
    uint8_t* buffer = st->scratch.Data();
    // The number of journal sectors the buffer takes, 2048 at 512 bytes; `add` writes them out as
    // soon as that many are complete.
    const uint64_t room = kStaging / sector;
    uint64_t sectors = 0;  // complete in the buffer
    uint32_t n = 0;        // entries in the sector being filled
    // Completes the sector being filled. The CRC is taken over the whole sector while its own
    // field is still zero and is then put in place; Restore clears the field again before it
    // compares.
    auto seal = [&]() {
        uint8_t* p = buffer + sectors * sector;
        JournalHead head{};
        std::memcpy(head.magic, kJournalMagic, 8);
        head.runId = st->header.runId;
        head.seq = st->nextSeq + sectors;
        head.count = n;
        std::memcpy(p, &head, sizeof head);
        head.crc = hash::Crc32c(0, p, size_t(sector));
        std::memcpy(p + offsetof(JournalHead, crc), &head.crc, 4);
        ++sectors;
        n = 0;
    };
    // A partly filled sector is sealed as well, and the next call starts a new one. Sectors
    // already flushed are therefore never written again, and a torn write cannot damage older
    // entries.
    auto write = [&]() -> Result {
        if (n != 0)
            seal();
        if (sectors == 0)
            return api::kOk;
        // Tested before anything is written: a full journal stops the run with kErrNoRoom while
        // the volume still holds the old data of these runs.
        if ((st->nextSeq + sectors) * sector > st->header.journalBytes)
            return REC_ERROR(api::kErrNoRoom);
        if (Result r = st->tmp->WriteBytes(st->header.journalOffset + st->nextSeq * sector, buffer,
                                           size_t(sectors * sector), 0);
            r != api::kOk)
            return REC_ERROR(r);
        if (Result f = st->tmp->Flush(0); !Ok(f))
            return REC_ERROR(f);
        // Advanced only after both write and flush have succeeded, so the sequence numbers on the
        // device have no gaps.
        st->nextSeq += sectors;
        sectors = 0;
        return api::kOk;
    };
    auto add = [&](uint32_t kind, uint64_t a, uint64_t b, uint64_t c) -> Result {
        // The sector is cleared at its first entry; otherwise bytes left from another use of the
        // scratch buffer would fill the unused entries.
        if (n == 0)
            std::memset(buffer + sectors * sector, 0, size_t(sector));
        const JournalEntry e{kind, 0, a, b, c};
        std::memcpy(buffer + sectors * sector + sizeof(JournalHead) + n * sizeof e, &e, sizeof e);
        if (++n == perSector) {
            seal();
            if (sectors == room)
                return write();
        }
        return api::kOk;
    };
    // The free clusters the swap took since the last note come first: a
    // restart maps them before the runs that lie in them.
    if (st->freeDevice != nullptr) {
        CFreeRWBlock* f = st->freeDevice;
        // Walks the virtual sectors handed out since the last note, one entry for each physically
        // contiguous piece. If 100 are noted, 300 are mapped and the piece at 100 is 150 long, the
        // entries have lengths 150 and 50.
        for (uint64_t v = st->freeRecorded; v < f->mapped;) {
            unsigned long long phys = 0, length = 0;
            if (!f->runMap.LookupEntry(v, &phys, &length) || length == 0)
                return REC_ERROR(api::kErrInvalid);
            const uint64_t take = std::min<uint64_t>(length, f->mapped - v);
            if (Result r = add(kEntryFree, phys, take, 0); r != api::kOk)
                return r;
            v += take;
        }
        st->freeRecorded = f->mapped;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (Result r = add(kEntrySwap, runs[i * 3], runs[i * 3 + 1], runs[i * 3 + 2]);
            r != api::kOk)
            return r;
    }
    return write();
}

// Makes the prepared plan count. Until this header is written the device holds no running record
// of this run, so a stop before it leaves nothing to restart; the volume must not be changed
// earlier.
Result CInPlaceRecord::Commit() {
    RecordState* st = StateOf(m_state);
    if (st == nullptr)
        return REC_ERROR(api::kErrInvalid);
    // The plan is on the medium before the header that points to it.
    if (Result f = st->tmp->Flush(0); !Ok(f))
        return REC_ERROR(f);
    st->header.state = kStateRunning;
    if (Result r = WriteHeader(st); r != api::kOk)
        return REC_ERROR(r);
    // Run refuses to start without this flag; Restore sets it for a record that is already running
    // on the device.
    m_committed = true;
    return api::kOk;
}

// To be called after the volume has been flushed: from here on a restart does not write the saved
// runs again.
Result CInPlaceRecord::NoteSavedWritten() {
    RecordState* st = StateOf(m_state);
    if (st == nullptr)
        return REC_ERROR(api::kErrInvalid);
    st->header.savedWritten = 1;
    return WriteHeader(st);
}

// Records that the chains before `chain` of this stage are done. Within a stage the position only
// moves forward: after (0, 40) a call with (0, 30) writes nothing, while (1, 0) does. Each
// accepted call writes and flushes a header.
Result CInPlaceRecord::NotePosition(uint32_t stage, uint64_t chain) {
    RecordState* st = StateOf(m_state);
    if (st == nullptr)
        return api::kErrInvalid;
    if (stage == st->header.stage && chain <= st->header.chain)
        return api::kOk;
    st->header.stage = stage;
    st->header.chain = chain;
    return WriteHeader(st);
}

// Marks the record as done, after which Load finds nothing to restart and Prepare accepts the
// device again. Plan and journal stay where they are; the header alone decides. To be called only
// when Run has succeeded.
Result CInPlaceRecord::Finish() {
    RecordState* st = StateOf(m_state);
    if (st == nullptr)
        return REC_ERROR(api::kErrInvalid);
    st->header.state = kStateDone;
    if (Result r = WriteHeader(st); r != api::kOk)
        return REC_ERROR(r);
    m_committed = false;
    return api::kOk;
}

// --- Prepare -----------------------------------------------------------------

Result CInPlaceRecord::Prepare(UFileTree* tree, const InPlaceJob& job) {
    // Builds plan, layout and body, but leaves the header in memory for Commit. One object serves
    // one run: a state left by an earlier Prepare or Load is refused.
    if (tree == nullptr || job.volume == nullptr || job.stageCount > 2 || m_state != nullptr)
        return REC_ERROR(api::kErrInvalid);
    if (job.tmp == nullptr)
        return REC_ERROR(api::kErrNoRoom);
    void* mem = m_mm->Malloc(sizeof(RecordState), 1u);
    if (mem == nullptr)
        return REC_ERROR(api::kErrNoMemory);
    auto* st = new (mem) RecordState(m_mm);
    // Set at once, so that the destructor frees the state on all the error returns below.
    m_state = st;
    st->tmp = job.tmp;
    st->volume = job.volume;
    const uint64_t tmpSector = std::max<uint64_t>(512, job.tmp->GetSectorSize());
    st->slotBytes = RoundUp(kSlotBytes, tmpSector);
    // Rounded down to whole slots: 1,000,000 bytes with 4096-byte slots count as 999,424, and the
    // slots start at 991,232. Load repeats this calculation to find them, so the two must stay the
    // same.
    const uint64_t tmpBytes = job.tmp->GetNumberOfBytes() / st->slotBytes * st->slotBytes;
    if (tmpBytes < 2 * st->slotBytes)
        return REC_ERROR(api::kErrNoRoom);
    st->slotOffset = tmpBytes - 2 * st->slotBytes;
    if (!st->scratch.Reserve(size_t(std::max<uint64_t>(st->slotBytes, kStaging))))
        return REC_ERROR(api::kErrNoMemory);
    // A run still pending on this device is finished (resumed) first: its
    // record is all that can finish it.
    Header old{};
    const bool hadHeader =
        ReadHeader(job.tmp, st->slotBytes, st->slotOffset, st->scratch.Data(), &old) == api::kOk;
    if (hadHeader && old.state == kStateRunning)
        return REC_ERROR(api::kErrExists);

    // The swap area the caller built.
    CSwapRWBlock* swap = tree->swapBlock;
    st->swap = swap;
    uint64_t swapSector = 512;
    CShiftRWBlock* tmpSwap = nullptr;
    // The type of the swap device tells where the area lies. A shifted view of the temporary
    // device can be rebuilt from its offset, a free-cluster device from its bitmap and the
    // journal.
    if (swap != nullptr && swap->swapDevice != nullptr) {
        swapSector = swap->sectorSize;
        if ((tmpSwap = dynamic_cast<CShiftRWBlock*>(swap->swapDevice)) != nullptr) {
            st->swapKind = kSwapTmp;
            st->swapTmpShift = uint64_t(std::max<int64_t>(tmpSwap->ShiftBytes(), 0));
            // A restart finds the swap area only on the temporary device,
            // past the view's spill.
            if (tmpSwap->GetInner() != job.tmp || st->swapTmpShift < job.tmpUsedBytes)
                return REC_ERROR(api::kErrInvalid);
        } else if ((st->freeDevice = dynamic_cast<CFreeRWBlock*>(swap->swapDevice)) != nullptr) {
            st->swapKind = kSwapFree;
            // The free-cluster device must not have handed out anything yet: clusters taken now
            // would predate the marking below and could be ones the run writes.
            if (st->freeDevice->bitmap == nullptr || st->freeDevice->mapped != 0 ||
                st->freeDevice->device != job.volume)
                return REC_ERROR(api::kErrInvalid);
        } else {
            return REC_ERROR(api::kErrInvalid);  // a swap area a restart could not find
        }
        // Remembers which device lies under the swap, so that Restore can stack them the same way.
        st->swapOverSource = job.source != nullptr && swap->device == job.source;
    }

    // Sizes of the saved data and of the raw writes, in blob order.
    SaveBList* saved = job.view != nullptr ? job.view->GetSavedList() : nullptr;
    const uint64_t blockSize = job.view != nullptr ? job.view->GetSectorSize() : 0;
    struct Count {
        uint64_t runs = 0, bytes = 0;
    } savedCount;
    if (saved != nullptr && blockSize != 0) {
        auto countRun = [](uint64_t, uint32_t count, void* context) -> Result {
            auto* c = static_cast<Count*>(context);
            ++c->runs;
            c->bytes += count;
            return api::kOk;
        };
        if (Result r = saved->EnumBuffers(countRun, &savedCount); r != api::kOk)
            return REC_ERROR(r);
    }
    // The delayed writes go with the stage whose target tree holds them.
    UFileTree* delayedTree = tree->dstTree;
    uint32_t delayedStage = 0;
    for (uint32_t i = 0; i < job.stageCount; ++i) {
        if (job.stages[i].list == nullptr || job.stages[i].target == nullptr)
            return REC_ERROR(api::kErrInvalid);
        if (delayedTree == nullptr && job.stages[i].targetTree != nullptr)
            delayedTree = job.stages[i].targetTree;
        if (job.stages[i].targetTree != nullptr && job.stages[i].targetTree == delayedTree)
            delayedStage = i;
    }

    // Every byte range of the volume the run will write.
    Bytes written(m_mm);
    // Built this early because both the protection of the free area and the choice of the samples
    // read these ranges.
    if (Result r = CollectWrites(tree, job, saved, blockSize, delayedTree, delayedStage, written);
        r != api::kOk)
        return REC_ERROR(r);
    // The free-cluster swap never takes a cluster the run writes or reads:
    // new metadata, new data positions, old data still to copy.
    if (st->swapKind == kSwapFree) {
        // Has to come before the free bitmap is put into the plan: a restart then sees the
        // protected clusters as taken too.
        if (Result r = ProtectFreeArea(tree, job, written, st->freeDevice); r != api::kOk)
            return REC_ERROR(r);
    }

    // From here to PutSamples the order of the Puts is the plan's format, read back by ParsePlan.
    // Their results are not looked at one by one; Good() is asked before the layout is made.
    Bytes& m = st->meta;
    m.Put(tree->sectorSize);
    m.Put(tree->reservedSectors);
    m.Put(tree->clusterSize);
    m.Put(tree->sectorsPerCluster);
    m.Put(tree->totalClusters);
    m.Put(uint64_t(tree->shift));
    m.Put(job.sourceSector);
    m.Put(st->swapKind);
    m.Put(st->swapOverSource);
    m.Put(st->swapTmpShift);
    m.Put(0);  // the limit, known once the layout is
    // Kept as an offset and not as a pointer, because the buffer moves when it grows.
    const size_t limitAt = m.Size() - 8;
    if (st->swapKind == kSwapFree) {
        CFreeRWBlock* f = st->freeDevice;
        m.Put(f->areaStart);
        m.Put(f->clusterBytes);
        m.Put(f->bitmapSize);
        if (Result r = PutBitmapRuns(m, f->bitmap, f->bitmapSize); r != api::kOk)
            return REC_ERROR(r);
    } else {
        // Four zeros stand in for the area start, the cluster size, the bit count and the run
        // count, so that the fields after them keep their places.
        m.Put(0);
        m.Put(0);
        m.Put(0);
        m.Put(0);
    }
    m.Put(job.swapUnderSaved && swap != nullptr ? 1 : 0);
    m.Put(blockSize);
    m.Put(savedCount.runs);
    // The running offset in the data part. Runs of 10 and 4 blocks of 512 bytes get offsets 0 and
    // 5120 and leave it at 7168, where the raw writes begin.
    uint64_t blob = 0;
    if (savedCount.runs != 0) {
        struct Emit {
            Bytes* m;
            uint64_t* blob;
            uint64_t bs;
        } emit{&m, &blob, blockSize};
        auto putRun = [](uint64_t first, uint32_t count, void* context) -> Result {
            auto* e = static_cast<Emit*>(context);
            e->m->Put(first);
            e->m->Put(count);
            e->m->Put(*e->blob);
            *e->blob += uint64_t(count) * e->bs;
            return api::kOk;
        };
        if (Result r = saved->EnumBuffers(putRun, &emit); r != api::kOk)
            return REC_ERROR(r);
    }
    m.Put(tree->totalClusters);
    if (Result r =
            PutBitmapRuns(m, tree->bitmap.IsSetUp() ? &tree->bitmap : nullptr, tree->totalClusters);
        r != api::kOk)
        return REC_ERROR(r);
    m.Put(job.stageCount);
    for (uint32_t i = 0; i < job.stageCount; ++i) {
        const InPlaceStage& s = job.stages[i];
        if (s.list == nullptr || s.target == nullptr)
            return REC_ERROR(api::kErrInvalid);
        st->stageTarget[i] = s.target;
        SCopyList* l = s.list;
        m.Put(l->srcClusterSize);
        m.Put(l->dstClusterSize);
        m.Put(l->srcReserved);
        m.Put(l->dstReserved);
        m.Put(uint64_t(l->shift));
        m.Put(l->srcTotalSectors);
        m.Put(s.targetSector);
        m.Put(s.target->GetNumberOfBytes());
        m.Put(l->Count());
        for (SCopyChain* c = l->First(); c != nullptr; c = l->Next(c)) {
            // Two values a chain. The first has the source cluster in the low and the target
            // cluster in the high 32 bits: clusters 5 and 9 give 0x0000000900000005. The second
            // has the length in the low 32 bits with bit 0 cleared, then 16 bits each for `soff`
            // and `doff`. Run unpacks them the same way.
            m.Put(uint64_t(c->scls) | uint64_t(c->dcls) << 32);
            m.Put(uint64_t(c->len & ~1u) | uint64_t(c->soff) << 32 | uint64_t(c->doff) << 48);
        }
        // The number of tails, then one value each: the cluster in the low 32 bits and the offset
        // in the high ones.
        m.Put(s.tails != nullptr ? s.tails->Count() : 0);
        for (uint32_t k = 0; s.tails != nullptr && k < s.tails->Count(); ++k)
            m.Put(uint64_t((*s.tails)[k].cluster) | uint64_t((*s.tails)[k].offset) << 32);
        // Raw writes: each delayed write, padded to whole clusters.
        uint64_t raws = 0;
        const uint64_t ds = std::max<uint64_t>(1, s.target->GetSectorSize());
        const uint64_t dcs = l->dstClusterSize;
        // The first pass counts the pieces, since their number stands in front of them; the second
        // writes them. Only the second moves `blob`.
        for (int pass = 0; pass < 2 && i == delayedStage; ++pass) {
            if (pass == 1)
                m.Put(raws);
            for (UFileTree::DelayedWrite* w = tree->delayedWrites; w != nullptr; w = w->next) {
                const uint64_t padded = RoundUp(w->length, std::max<uint64_t>(dcs, 1));
                const uint64_t base = blob;
                Result r = ForEachDelayedPiece(
                    delayedTree, w->targetId, padded, dcs, uint64_t(l->dstReserved) * ds,
                    [&](uint64_t at, uint64_t n, uint64_t from) -> Result {
                        if (pass == 0) {
                            ++raws;
                        } else {
                            m.Put(at);
                            m.Put(n);
                            // `from` is the piece's place in its own data, so a hole in the target
                            // leaves the later offsets right.
                            m.Put(base + from);
                        }
                        return api::kOk;
                    });
                if (r != api::kOk)
                    return REC_ERROR(r);
                // Advances by the padded length even when the target file is gone and gave no
                // pieces, because the data of all delayed writes go into the body. A write of 5000
                // bytes with 4096-byte clusters takes 8192.
                if (pass == 1)
                    blob += padded;
            }
        }
        if (i != delayedStage)
            m.Put(0);
    }
    if (Result r = PutSamples(tree, job, written, m, m_mm); r != api::kOk)
        return REC_ERROR(r);
    if (!m.Good())
        return REC_ERROR(api::kErrNoMemory);

    // The layout, from the end down.
    const uint64_t journalSector = tmpSector;
    const uint64_t bodyBytes = 8 + m.Size() + blob;
    // The journal takes what the plan and the swap area leave, within
    // bounds: a swap area on the device keeps the need the swap-space
    // check counted (or half the room when it was not counted).
    const uint64_t low = std::max(RoundUp(job.tmpUsedBytes, st->slotBytes),
                                  st->swapKind == kSwapTmp ? st->swapTmpShift : 0);
    // `low` is the first byte the record may use. The comparison with the slots comes first, so
    // that the subtraction does not wrap; the plan and the smallest journal must both fit.
    const uint64_t bodyRounded = RoundUp(bodyBytes, st->slotBytes);
    if (st->slotOffset < low || st->slotOffset - low < bodyRounded + kJournalMin)
        return REC_ERROR(api::kErrNoRoom);
    const uint64_t room = st->slotOffset - low - bodyRounded;
    uint64_t keep = 0;
    if (st->swapKind == kSwapTmp) {
        // With 100 MiB of room and 70 MiB needed for swapping, the journal gets 30 MiB. When the
        // swap does not live on this device nothing is kept back and the journal takes the room up
        // to its maximum.
        const uint64_t need = tree->swapClusters * tree->clusterSize;
        keep = need != 0 ? RoundUp(need, st->slotBytes) : room / 2;
    }
    uint64_t journalBytes = room > keep ? room - keep : 0;
    journalBytes = std::min(journalBytes, kJournalMax) / st->slotBytes * st->slotBytes;
    // A swap area that then falls short stops with kErrNoRoom before it
    // writes.
    journalBytes = std::max(journalBytes, kJournalMin);
    auto bodyStart = [&](uint64_t jb) -> uint64_t { return st->slotOffset - jb - bodyRounded; };
    // The body ends where the journal begins, and the journal ends at the slots. Whatever is left
    // over lies below the body, where the swap area can use it.
    const uint64_t bodyOffset = bodyStart(journalBytes);
    if (st->swapKind == kSwapTmp) {
        if (bodyOffset <= st->swapTmpShift)
            return REC_ERROR(api::kErrNoRoom);
        // The swap area ends where the body starts. A body at 50 MiB and an area from 10 MiB on
        // leave 40 MiB, which is 81,920 sectors of 512 bytes.
        st->swapLimit = (bodyOffset - st->swapTmpShift) / swapSector;
        // What the swap-space check counted must fit below the record:
        // found short only during the copy, the run could not finish.
        if (tree->clusterSize * tree->swapClusters > st->swapLimit * swapSector)
            return REC_ERROR(api::kErrNoRoom);
        // The limit goes both to the live swap and to its place in the plan, so that a restarted
        // run stops at the same sector. The plan must be patched before its CRC is taken below.
        swap->limit = st->swapLimit;
        std::memcpy(m.Data() + limitAt, &st->swapLimit, 8);
    }
    // Reading the plan back tests it the way a restart will and sets the pointers that Run uses.
    // It comes after the last change to `m`, as growth would leave them dangling.
    if (!ParsePlan(st, blob))
        return REC_ERROR(api::kErrInvalid);

    // The body: its size, the plan, then the data (the saved blocks from the
    // view's list, the raw writes from the tree's records).
    uint32_t crc = 0;
    uint64_t at = bodyOffset;
    uint8_t* stage = st->scratch.Data();
    size_t staged = 0;
    // Collects bytes in the scratch buffer and writes them out in pieces of kStaging. The CRC is
    // taken on the bytes as they come in, so it does not depend on how they are cut up.
    auto emit = [&](const void* data, size_t n) -> Result {
        const auto* p = static_cast<const uint8_t*>(data);
        crc = hash::Crc32c(crc, p, n);
        while (n != 0) {
            const size_t take = std::min(n, size_t(kStaging) - staged);
            std::memcpy(stage + staged, p, take);
            staged += take;
            p += take;
            n -= take;
            if (staged == kStaging) {
                if (Result r = job.tmp->WriteBytes(at, stage, staged, 0); r != api::kOk)
                    return r;
                at += staged;
                staged = 0;
            }
        }
        return api::kOk;
    };
    const uint64_t metaBytes = m.Size();
    // The length of the plan comes first: Load needs it to tell the plan from the data behind it.
    Result r = emit(&metaBytes, 8);
    if (r == api::kOk)
        r = emit(m.Data(), m.Size());
    uint8_t* block = nullptr;
    if (r == api::kOk && st->savedCount != 0) {
        block = static_cast<uint8_t*>(m_mm->Malloc(kStaging, 1u));
        if (block == nullptr)
            r = api::kErrNoMemory;
    }
    // As many whole blocks as the buffer holds, 2048 of 512 bytes. For a block larger than the
    // buffer this would be 0, so 1 is taken and the test in the loop refuses it.
    const uint64_t perRead = blockSize != 0 ? std::max<uint64_t>(1, kStaging / blockSize) : 1;
    for (uint64_t k = 0; r == api::kOk && k < st->savedCount; ++k) {
        const uint64_t first = At(st->savedRuns, k * 3), count = At(st->savedRuns, k * 3 + 1);
        for (uint64_t done = 0; r == api::kOk && done < count;) {
            const uint64_t n = std::min(perRead, count - done);
            if (n * blockSize > kStaging) {
                r = api::kErrInvalid;
                break;
            }
            // Read from the view's list and not from the volume, which does not get these blocks
            // until Run writes them. The order of runs is that of the plan, so the data land at
            // the offsets stored there.
            r = saved->ReadBuffers(first + done, block, n, 0, 0);
            if (r == api::kOk)
                r = emit(block, size_t(n * blockSize));
            done += n;
        }
    }
    m_mm->Free(block);
    for (UFileTree::DelayedWrite* w = tree->delayedWrites; r == api::kOk && w != nullptr;
         w = w->next) {
        const uint64_t dcs = std::max<uint64_t>(1, st->stages[delayedStage].dstClusterSize);
        const uint64_t padded = RoundUp(w->length, dcs);
        // The data, then zeros up to a whole target cluster, matching the padded length by which
        // the offsets were counted.
        r = emit(w->data, w->length);
        static const uint8_t zeros[512] = {};
        for (uint64_t left = padded - w->length; r == api::kOk && left != 0;) {
            const size_t n = size_t(std::min<uint64_t>(left, sizeof zeros));
            r = emit(zeros, n);
            left -= n;
        }
    }
    if (r == api::kOk && staged != 0) {
        // Only whole sectors can be written, so the last piece is filled with zeros. They bypass
        // `emit` and so are not in the CRC; Load leaves them out as well.
        const size_t padded = size_t(RoundUp(staged, tmpSector));
        std::memset(stage + staged, 0, padded - staged);
        r = job.tmp->WriteBytes(at, stage, padded, 0);
    }
    if (r != api::kOk)
        return REC_ERROR(r);
    st->blobOffset = bodyOffset + 8 + metaBytes;

    Header& h = st->header;
    // Leaves state, savedWritten, stage and chain at 0: the run starts at the beginning, and the
    // state is set by Commit.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, kHeaderMagic, 8);
    h.version = kVersion;
    h.runId = NewRunId(st);
    h.op = job.op;
    h.volumeSectorSize = job.volume->GetSectorSize();
    h.volumeBytes = job.volume->GetNumberOfBytes();
    // Without a source both fields stay 0, and Restore takes a sourceBytes of 0 to mean that the
    // old data lie on the volume.
    if (job.source != nullptr) {
        h.sourceBytes = job.source->GetNumberOfBytes();
        h.sourceSectorSize = job.source->GetSectorSize();
    }
    h.journalSectorBytes = uint32_t(journalSector);
    h.bodyOffset = bodyOffset;
    h.bodyBytes = bodyBytes;
    h.journalOffset = st->slotOffset - journalBytes;
    h.journalBytes = journalBytes;
    h.bodyCrc = crc;
    // A generation that continues whatever the slots held, so that an old
    // header never outranks this run's.
    if (hadHeader)
        h.generation = old.generation + 1;
    if (m_log != nullptr)
        m_log->Trace(8, 4, "InPlace prepare op=%u body=0x%llx+0x%llx journal=0x%llx", job.op,
                     static_cast<unsigned long long>(bodyOffset),
                     static_cast<unsigned long long>(bodyBytes),
                     static_cast<unsigned long long>(h.journalOffset));
    return api::kOk;
}

// --- The run -----------------------------------------------------------------

Result CInPlaceRecord::Run(UFileTree* tree) {
    // Serves a fresh run, after Prepare and Commit, as well as a restarted one, after Load and
    // Restore. The header's savedWritten, stage and chain decide how much is left to do.
    RecordState* st = StateOf(m_state);
    if (st == nullptr || tree == nullptr || !m_committed)
        return REC_ERROR(api::kErrInvalid);
    tree->inPlaceRecord = this;
    CSwapRWBlock* swap = tree->swapBlock;
    if (swap != nullptr) {
        swap->SetRecord(this);
        tree->treeFlags2 |= UFileTree::kSwapBeforeWrite;
    }
    api::IDeviceRWBlock* volume = st->volume;
    Result r = api::kOk;
    // The old data under the saved runs, then the saved runs themselves.
    if (st->header.savedWritten == 0 && st->savedCount != 0) {
        tree->shift = st->savedShift;
        tree->savedBlockSize = uint32_t(st->savedBlockSize);
        // All old data under the saved runs are moved to the swap before the first of those runs
        // is written; afterwards they could no longer be read from the volume.
        for (uint64_t k = 0; r == api::kOk && st->swapUnderSaved != 0 && k < st->savedCount; ++k) {
            const uint64_t first = At(st->savedRuns, k * 3), count = At(st->savedRuns, k * 3 + 1);
            r = tree->SwapBuff(tree->SavedBlockSector(first), tree->SavedBlockSectors(first, count),
                               false);
        }
        uint8_t* buffer = st->scratch.Data();
        const uint64_t bs = st->savedBlockSize;
        for (uint64_t k = 0; r == api::kOk && k < st->savedCount; ++k) {
            const uint64_t first = At(st->savedRuns, k * 3), count = At(st->savedRuns, k * 3 + 1);
            const uint64_t from = At(st->savedRuns, k * 3 + 2);
            for (uint64_t done = 0; r == api::kOk && done < count * bs;) {
                const size_t n = size_t(std::min<uint64_t>(kStaging, count * bs - done));
                r = st->tmp->ReadBytes(st->blobOffset + from + done, buffer, n, 0);
                if (r == api::kOk)
                    r = volume->WriteBytes(first * bs + done, buffer, n, 0);
                done += n;
            }
        }
        if (r == api::kOk) {
            // The flush has to come before NoteSavedWritten: otherwise the record could claim
            // saved runs that a power cut has lost.
            const Result f = volume->Flush(0);
            r = Ok(f) ? api::kOk : f;
        }
        if (r == api::kOk)
            r = NoteSavedWritten();
        if (r != api::kOk) {
            tree->inPlaceRecord = nullptr;
            return REC_ERROR(r);
        }
    } else if (st->header.savedWritten == 0) {
        // Nothing to write, so the mark is set in memory only and goes out with the next header.
        st->header.savedWritten = 1;
    }

    for (uint32_t s = st->header.stage; r == api::kOk && s < st->stageCount; ++s) {
        const StagePlan& p = st->stages[s];
        api::IDeviceRWBlock* target = st->stageTarget[s];
        if (target == nullptr) {
            r = REC_ERROR(api::kErrInvalid);
            break;
        }
        // Only the stage the record stopped in begins partway, and the value is held to the plan's
        // count. With chain 40 of 100 recorded, the list gets chains 40 to 99. NotePosition sets
        // the chain to 0 at the end of a stage, so later stages begin at 0.
        const uint64_t from = s == st->header.stage ? std::min(st->header.chain, p.chainCount) : 0;
        SCopyList& list = tree->copyList;
        list.Clear();
        if (list.memoryManager == nullptr)
            list.Attach(tree->mm, tree->log);
        r = list.Init(false, p.srcClusterSize, p.dstClusterSize, uint32_t(p.srcReserved),
                      uint32_t(p.dstReserved), p.shift, p.srcTotalSectors);
        for (uint64_t k = from; r == api::kOk && k < p.chainCount; ++k) {
            const uint64_t a = At(p.chains, k * 2), b = At(p.chains, k * 2 + 1);
            // Takes apart the two values Prepare packed; the casts keep the low bits of each
            // shifted value.
            SCopyChain c{};
            c.scls = uint32_t(a);
            c.dcls = uint32_t(a >> 32);
            c.len = uint32_t(b);
            c.soff = uint16_t(b >> 32);
            c.doff = uint16_t(b >> 48);
            r = list.AddCopyChain(&c);
        }
        if (r != api::kOk)
            break;
        tree->shift = p.shift;
        tree->dstDevice = target;
        tree->dstSectorSize = target->GetSectorSize();
        tree->dstClusterSize = p.dstClusterSize;
        tree->dstReserved = uint32_t(p.dstReserved);
        tree->inPlaceStage = s;
        // The index in the plan of the first chain in this list, so that a position counted within
        // the list can be turned into one counted from the start of the stage.
        tree->inPlaceChainBase = from;
        if (list.Count() != 0)
            r = tree->CopyChains(true);
        // The tails and the raw writes are idempotent: a restart redoes them.
        if (r == api::kOk && p.tailCount != 0) {
            tree->tailClusters.Clear();
            tree->tailClusters.Attach(tree->mm);
            for (uint64_t k = 0; r == api::kOk && k < p.tailCount; ++k) {
                const uint64_t t = At(p.tails, k);
                r = tree->tailClusters.Add(uint32_t(t), uint32_t(t >> 32));
            }
            if (r == api::kOk)
                r = tree->ZeroTailClusters();
            tree->tailClusters.Clear();
        }
        const uint64_t ds = std::max<uint32_t>(1, tree->dstSectorSize);
        uint8_t* buffer = st->scratch.Data();
        for (uint64_t k = 0; r == api::kOk && k < p.rawCount; ++k) {
            const uint64_t at = At(p.raws, k * 3), n = At(p.raws, k * 3 + 1);
            const uint64_t blob = At(p.raws, k * 3 + 2);
            // SwapBuff counts in target sectors, so an offset or length that is not a whole number
            // of them could not be passed on without loss.
            if (at % ds != 0 || n % ds != 0) {
                r = REC_ERROR(api::kErrInvalid);
                break;
            }
            // Saves old data that these clusters may still hold, before they are overwritten. It
            // stands ahead of the read because the journal uses the same scratch buffer.
            if (swap != nullptr)
                r = tree->SwapBuff(at / ds, n / ds, false);
            for (uint64_t done = 0; r == api::kOk && done < n;) {
                const size_t piece = size_t(std::min<uint64_t>(kStaging, n - done));
                r = st->tmp->ReadBytes(st->blobOffset + blob + done, buffer, piece, 0);
                if (r == api::kOk)
                    r = target->WriteBytes(at + done, buffer, piece, 0);
                done += piece;
            }
        }
        if (r == api::kOk) {
            // The stage's data must be on the medium before the position moves past it, since a
            // restart does not look at a finished stage again.
            const Result f = target->Flush(0);
            r = Ok(f) ? api::kOk : f;
        }
        if (r == api::kOk)
            r = NotePosition(s + 1, 0);
    }
    // Reached on success and when the stage loop broke off, so the tree no longer refers to this
    // record in either case.
    tree->copyList.Clear();
    tree->ReleaseCopyBuffers();
    tree->inPlaceRecord = nullptr;
    if (swap != nullptr)
        swap->SetRecord(nullptr);
    return r == api::kOk ? r : REC_ERROR(r);
}

// --- Restart -----------------------------------------------------------------

Result CInPlaceRecord::Load(api::IDeviceRWBlock* tmp) {
    // Finds the header and brings the plan into memory without writing anything. Having no record,
    // or one that is done, gives kErrNoRestartRecord; a running record that does not hold together
    // gives kErrBadData.
    if (tmp == nullptr)
        return api::kErrNoRestartRecord;
    if (m_state != nullptr)
        return REC_ERROR(api::kErrInvalid);
    void* mem = m_mm->Malloc(sizeof(RecordState), 1u);
    if (mem == nullptr)
        return REC_ERROR(api::kErrNoMemory);
    auto* st = new (mem) RecordState(m_mm);
    m_state = st;
    st->tmp = tmp;
    // The same steps as in Prepare, as the place of the slots follows from the device's size and
    // sector size alone.
    const uint64_t tmpSector = std::max<uint64_t>(512, tmp->GetSectorSize());
    st->slotBytes = RoundUp(kSlotBytes, tmpSector);
    const uint64_t tmpBytes = tmp->GetNumberOfBytes() / st->slotBytes * st->slotBytes;
    if (tmpBytes < 2 * st->slotBytes)
        return api::kErrNoRestartRecord;
    st->slotOffset = tmpBytes - 2 * st->slotBytes;
    if (!st->scratch.Reserve(size_t(std::max<uint64_t>(st->slotBytes, kStaging))))
        return REC_ERROR(api::kErrNoMemory);
    Header& h = st->header;
    if (ReadHeader(tmp, st->slotBytes, st->slotOffset, st->scratch.Data(), &h) != api::kOk ||
        h.state != kStateRunning)
        return api::kErrNoRestartRecord;
    // A header that points outside the device, or a plan that fails its
    // CRC, is refused before anything is written.
    if (h.journalSectorBytes < 512 || h.journalSectorBytes > st->slotBytes ||
        h.journalOffset > st->slotOffset || h.journalBytes > st->slotOffset - h.journalOffset ||
        h.bodyOffset > h.journalOffset || h.bodyBytes > h.journalOffset - h.bodyOffset ||
        h.bodyBytes < 8)
        return REC_ERROR(api::kErrBadData);
    uint64_t metaBytes = 0;
    if (Result r = tmp->ReadBytes(h.bodyOffset, st->scratch.Data(), size_t(tmpSector), 0);
        r != api::kOk)
        return REC_ERROR(r);
    std::memcpy(&metaBytes, st->scratch.Data(), 8);
    // The stored length is not yet covered by a checked CRC, so it is bounded by the body and by 4
    // GiB before memory is taken for it.
    if (metaBytes > h.bodyBytes - 8 || metaBytes > (uint64_t(1) << 32))
        return REC_ERROR(api::kErrBadData);
    uint32_t crc = 0;
    // The whole body through the CRC; the plan kept in memory.
    Bytes& m = st->meta;
    if (!m.Reserve(size_t(RoundUp(metaBytes + 8, tmpSector))))
        return REC_ERROR(api::kErrNoMemory);
    const uint64_t total = RoundUp(h.bodyBytes, tmpSector);
    // A little under 1 MiB and a whole number of sectors: 1,048,064 bytes when they are 512 bytes
    // long.
    const uint64_t chunk = RoundUp(kStaging, tmpSector) - tmpSector;
    for (uint64_t done = 0; done < total;) {
        const uint64_t n = std::min(chunk, total - done);
        uint8_t* buf = st->scratch.Data();
        if (Result r = tmp->ReadBytes(h.bodyOffset + done, buf, size_t(n), 0); r != api::kOk)
            return REC_ERROR(r);
        // Stops at the exact body size, so the zeros that fill the last sector stay out of the CRC
        // as they did in Prepare.
        const uint64_t useful = done < h.bodyBytes ? std::min(n, h.bodyBytes - done) : 0;
        crc = hash::Crc32c(crc, buf, size_t(useful));
        // The plan's bytes: [8, 8 + metaBytes) of the body.
        const uint64_t lo = std::max<uint64_t>(done, 8), hi = std::min(done + n, 8 + metaBytes);
        // Copies the part of this chunk that belongs to the plan. With a plan of 2,000,000 bytes,
        // the first chunk gives body bytes 8 to 1,048,064, and the second those up to 2,000,008,
        // placed at offset 1,048,056 of the plan.
        if (lo < hi)
            std::memcpy(m.Data() + (lo - 8), buf + (lo - done), size_t(hi - lo));
        done += n;
    }
    // The plan was copied in directly, so its size has to be told before ParsePlan reads it. The
    // CRC is compared first, and the parser then checks the offsets against the data part.
    m.SetSize(size_t(metaBytes));
    if (crc != h.bodyCrc || !ParsePlan(st, h.bodyBytes - 8 - metaBytes))
        return REC_ERROR(api::kErrBadData);
    st->blobOffset = h.bodyOffset + 8 + metaBytes;
    return api::kOk;
}

Result CInPlaceRecord::Restore(UFileTree* tree, api::IDeviceRWBlock* volume,
                               api::IDeviceRWBlock* source) {
    RecordState* st = StateOf(m_state);
    if (st == nullptr || tree == nullptr || volume == nullptr)
        return REC_ERROR(api::kErrInvalid);
    const Header& h = st->header;
    // Another volume's (or source's) record: nothing is written.
    if (volume->GetNumberOfBytes() != h.volumeBytes ||
        volume->GetSectorSize() != h.volumeSectorSize)
        return REC_ERROR(api::kErrInvalid);
    if (h.sourceBytes != 0 && (source == nullptr || source->GetNumberOfBytes() != h.sourceBytes ||
                               source->GetSectorSize() != h.sourceSectorSize))
        return REC_ERROR(api::kErrInvalid);
    // The record was made without a source, so one that is passed in now is ignored.
    if (h.sourceBytes == 0)
        source = nullptr;
    {
        api::IDeviceRWBlock* device = st->sampleSource != 0 ? source : volume;
        if (device == nullptr)
            return REC_ERROR(api::kErrInvalid);
        const uint64_t ss = std::max<uint32_t>(1, device->GetSectorSize());
        uint8_t* buffer = st->scratch.Data();
        uint32_t crc = 0;
        // Reads the sectors PutSamples chose, in the same order. The run never writes them, so a
        // different CRC means different contents, and a failed read is treated the same way: the
        // record is refused.
        for (uint64_t k = 0; k < st->sampleCount; ++k) {
            if (device->ReadBytes(At(st->samples, k) * ss, buffer, size_t(ss), 0) != api::kOk)
                return REC_ERROR(api::kErrInvalid);
            crc = hash::Crc32c(crc, buffer, size_t(ss));
        }
        if (crc != st->sampleCrc)
            return REC_ERROR(api::kErrInvalid);
    }
    // Comes after the tests of identity, so kErrBadData here means a plan that does not fit a
    // volume which otherwise matches.
    if (!PlanFits(st, volume))
        return REC_ERROR(api::kErrBadData);
    st->volume = volume;
    // The journal: every sector of this run, in order, up to the first that
    // is not (a torn or never written one).
    const uint64_t js = h.journalSectorBytes;
    const uint64_t sectors = h.journalBytes / js;
    const uint64_t chunk = std::max<uint64_t>(1, kStaging / js);
    Bytes runs(m_mm);   // swap runs
    Bytes frees(m_mm);  // free-device runs
    bool ended = false;
    for (uint64_t i = 0; i < sectors && !ended; i += chunk) {
        const uint64_t n = std::min(chunk, sectors - i);
        uint8_t* buf = st->scratch.Data();
        if (Result r = st->tmp->ReadBytes(h.journalOffset + i * js, buf, size_t(n * js), 0);
            r != api::kOk)
            return REC_ERROR(r);
        for (uint64_t k = 0; k < n; ++k) {
            uint8_t* p = buf + k * js;
            JournalHead head;
            std::memcpy(&head, p, sizeof head);
            // The stored CRC is taken out and its field cleared, because the sum was made with the
            // field at zero.
            const uint32_t stored = head.crc;
            std::memset(p + offsetof(JournalHead, crc), 0, 4);
            const uint32_t perSector = uint32_t((js - sizeof head) / sizeof(JournalEntry));
            // The run id turns away sectors that an earlier run left at the same place, and the
            // sequence number must equal the sector's index. The first mismatch ends the reading:
            // volume writes waited for the journal, so nothing on the volume depends on what
            // follows.
            if (std::memcmp(head.magic, kJournalMagic, 8) != 0 || head.runId != h.runId ||
                head.seq != i + k || head.count > perSector ||
                stored != hash::Crc32c(0, p, size_t(js))) {
                ended = true;
                break;
            }
            for (uint32_t e = 0; e < head.count; ++e) {
                JournalEntry entry;
                std::memcpy(&entry, p + sizeof head + e * sizeof entry, sizeof entry);
                // The two kinds are kept apart but in their order, three values each, since the
                // free clusters must be mapped before the runs are added.
                Bytes& into = entry.kind == kEntryFree ? frees : runs;
                into.Put(entry.a);
                into.Put(entry.b);
                into.Put(entry.c);
            }
            // New entries go right behind the last good sector, over a torn one if there is any.
            st->nextSeq = i + k + 1;
        }
    }
    if (!runs.Good() || !frees.Good())
        return REC_ERROR(api::kErrNoMemory);

    // The tree's geometry and its still-to-copy bitmap.
    tree->sectorSize = uint32_t(st->geometry[0]);
    tree->reservedSectors = uint32_t(st->geometry[1]);
    tree->clusterSize = st->geometry[2];
    tree->sectorsPerCluster = st->geometry[3];
    tree->totalClusters = st->geometry[4];
    tree->totalSectors = volume->GetNumberOfBytes() / std::max<uint32_t>(1, tree->sectorSize);
    tree->device = volume;
    // The bitmap as it was at prepare time; what has been copied since is known from the recorded
    // position, not from here.
    if (Result r = LoadBitmapRuns(&tree->bitmap, m_mm, m_log, st->bitmapBits, st->bitmapRuns,
                                  st->bitmapRunCount);
        r != api::kOk)
        return REC_ERROR(r);

    // The devices: the old data's device, the swap area, the stage windows.
    api::IDeviceRWBlock* base = source != nullptr ? source : volume;
    if (source == nullptr && st->sourceSector != 0) {
        // The old data do not begin at the volume's start, so their sector numbers are shifted by
        // where they do.
        base = st->Own(new CShiftRWBlock(volume, int64_t(st->sourceSector)));
        if (base == nullptr)
            return REC_ERROR(api::kErrNoMemory);
    }
    api::IDeviceRWBlock* swapBase = st->swapOverSource != 0 && source != nullptr ? source : base;
    api::IDeviceRWBlock* swapArea = nullptr;
    if (st->swapKind == kSwapTmp) {
        const uint64_t tmpSector = std::max<uint32_t>(1, st->tmp->GetSectorSize());
        // The shift is stored in bytes and given to the device in its own sectors: 10 MiB with
        // 512-byte sectors is 20,480.
        swapArea = st->Own(new CShiftRWBlock(st->tmp, int64_t(st->swapTmpShift / tmpSector)));
        if (swapArea == nullptr)
            return REC_ERROR(api::kErrNoMemory);
    } else if (st->swapKind == kSwapFree) {
        if (Result r = LoadBitmapRuns(&st->freeBitmap, m_mm, m_log, st->freeBits, st->freeRuns,
                                      st->freeRunCount);
            r != api::kOk)
            return REC_ERROR(r);
        auto* f = st->Own(new CFreeRWBlock(volume, m_mm, st->freeAreaStart, st->freeClusterBytes,
                                           &st->freeBitmap, m_log));
        // The pieces are added in the order in which they were noted, which was by rising virtual
        // sector, so each comes back at its old virtual place. An entry takes 24 bytes, three
        // 64-bit values.
        for (size_t k = 0; k < frees.Size() / 24; ++k) {
            uint64_t e[3];
            std::memcpy(e, frees.Data() + k * 24, 24);
            if (Result r = f->AddMapped(e[0], e[1]); r != api::kOk)
                return REC_ERROR(r);
        }
        st->freeDevice = f;
        // These clusters are in the journal already; without this the next note would write them a
        // second time.
        st->freeRecorded = f->mapped;
        swapArea = f;
    }
    if (st->swapKind != kSwapNone) {
        auto* swap = st->Own(new CSwapRWBlock(swapBase, m_mm, m_log, swapArea));
        swap->limit = st->swapLimit;
        // Tells the new swap which sectors were moved before the stop, so that they are taken from
        // the swap area and not from the volume, where they may be overwritten.
        for (size_t k = 0; k < runs.Size() / 24; ++k) {
            uint64_t e[3];
            std::memcpy(e, runs.Data() + k * 24, 24);
            if (Result r = swap->AddRun(e[0], e[1], e[2]); r != api::kOk)
                return REC_ERROR(r);
        }
        st->swap = swap;
        tree->swapBlock = swap;
        tree->directReadDevice = swap;
    } else {
        // Without a swap the old data are read straight from where they lie.
        tree->directReadDevice = base;
    }
    for (uint64_t s = 0; s < st->stageCount; ++s) {
        const StagePlan& p = st->stages[s];
        api::IDeviceRWBlock* window = volume;
        // A window is needed only when the stage does not start at sector 0, and a second one
        // below only when its size differs. The order of the two matters for the destructor, which
        // deletes the sized windows before the shifted ones they stand on.
        if (p.targetSector != 0)
            window = st->Own(new CShiftRWBlock(volume, int64_t(p.targetSector)));
        if (window == nullptr)
            return REC_ERROR(api::kErrNoMemory);
        const uint64_t ss = std::max<uint32_t>(1, volume->GetSectorSize());
        if (p.targetBytes != window->GetNumberOfBytes()) {
            window = st->Own(new CSizedRWBlock(window, p.targetBytes / ss));
            if (window == nullptr)
                return REC_ERROR(api::kErrNoMemory);
        }
        st->stageTarget[s] = window;
    }
    // The header on the device already says running, so Run may start without another Commit.
    m_committed = true;
    if (m_log != nullptr)
        m_log->Trace(8, 4, "InPlace restart op=%u saved=%u stage=%u chain=0x%llx runs=%zu", h.op,
                     h.savedWritten, h.stage, static_cast<unsigned long long>(h.chain),
                     runs.Size() / 24);
    return api::kOk;
}

Result ITE_RestartInPlaceFs(api::IInterface* services, api::IDeviceRWBlock* volume,
                            api::IDeviceRWBlock* source, api::IDeviceRWBlock* tmp) {
    if (services == nullptr || volume == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_RestartInPlaceFs");
    if (tmp == nullptr)
        return api::kErrNoRestartRecord;
    CInPlaceRecord record(frame.Mm(), frame.Log(), frame.Sink());
    // Loaded before the tree is made, so that a device without a record costs nothing more than
    // reading the slots.
    if (Result r = record.Load(tmp); r != api::kOk)
        return r;
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return api::kErrNoMemory;
    Result r = record.Restore(tree, volume, source);
    if (r == api::kOk)
        r = frame.RunWithBar("Finish restructuring...", [&] { return record.Run(tree); });
    // Only a complete run is marked as done. After a failure the record stays in the running
    // state, and a later call can take it up from the last recorded position.
    if (r == api::kOk)
        r = record.Finish();
    // These devices belong to the record or to the caller, so the tree must let go of them before
    // it is destroyed. The record was declared earlier and is therefore still alive here; it
    // deletes its own when the function returns.
    tree->swapBlock = nullptr;
    tree->directReadDevice = nullptr;
    tree->dstDevice = nullptr;
    tree->Destroy();
    return r;
}

}  // namespace ite
