// One file of a tree read as a read-only block device, whatever holds its
// data: the tree itself, the block dedup service, the volume's clusters or
// the mounted volume.
#include <algorithm>
#include <cstring>
#include <new>

#include "ite/dedup_restore.h"
#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/api/dedup_server.h"
#include "vozd/src/facade/vozd.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/uftdedup";
#define FRW_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// A buffer from the device's manager, freed on every way out.
class TempBuffer {
public:
    // The allocation can fail, so a user must test Get() for null before touching the memory.
    TempBuffer(api::IMemoryManager* mm, uint64_t bytes)
        : m_mm(mm), m_data(static_cast<uint8_t*>(mm->Malloc(bytes, 0u))) {}
    ~TempBuffer() { m_mm->Free(m_data); }
    // A copy would free the same buffer a second time.
    TempBuffer(const TempBuffer&) = delete;
    TempBuffer& operator=(const TempBuffer&) = delete;
    uint8_t* Get() const { return m_data; }

private:
    api::IMemoryManager* m_mm;
    uint8_t* m_data;
};

}  // namespace

ITEFileRWBlock::ITEFileRWBlock(api::IMemoryManager* m, api::ILog* l) : mm(m), log(l) {
    // The manager outlives the entry that made it: the device and its tree
    // allocate from it until the device goes.
    mm->AddRef();
}

// Destroying the tree here gives back the reference that Init counted. A device that goes before
// Init accepted a tree has none to give back, hence the null test.
ITEFileRWBlock::~ITEFileRWBlock() {
    if (log != nullptr)
        log->Trace(kTraceObject, 8, "~ITEFileRWBlock File id=0x%llx size=0x%llx",
                   static_cast<unsigned long long>(name != nullptr ? name->GetId() : 0),
                   static_cast<unsigned long long>(size));
    if (tree != nullptr)
        tree->Destroy();
}

// The manager is kept in a local because the member is gone once the destructor has run. The order
// is fixed: end the object, free its memory, then release the manager that did the freeing. The
// object is made by placement new in manager memory, so a plain delete must not be used on it.
void ITEFileRWBlock::Destroy() {
    api::IMemoryManager* m = mm;
    this->~ITEFileRWBlock();
    m->Free(this);
    m->Release();
}

// Sets the unit in which ReadBlocks counts both its position and its length. It need not match the
// tree's sector size; zero is refused because no byte offset could be formed from it.
Result ITEFileRWBlock::SetBlockSize(uint32_t bytes) {
    if (bytes == 0)
        return api::kErrInvalid;
    blockSize = bytes;
    return api::kOk;
}

// Binds the device to one file by walking its attribute records once. The first resident, run and
// block-id records win, while a later valid-size record replaces an earlier one. Nothing is read
// here; the pointers found decide in ReadData where the bytes come from. They point into the tree,
// so the tree must live as long as the device.
Result ITEFileRWBlock::Init(UFileTree* t, SFileName* n) {
    if (t == nullptr || n == nullptr || n->GetInfo() == nullptr)
        return FRW_ERROR(api::kErrInvalid);
    SFileInfo* info = n->GetInfo();
    if (log != nullptr)
        log->Trace(kTraceObject, 8, "ITEFileRWBlock::Init File id=0x%llx size=0x%llx",
                   static_cast<unsigned long long>(info->id),
                   static_cast<unsigned long long>(info->size));
    tree = t;
    name = n;
    sectorSize = t->sectorSize != 0 ? t->sectorSize : 512;
    // A directory gets size 0, so a read at block 0 returns zeros and any later position is
    // refused.
    size = info->IsDir() ? 0 : info->size;
    ++t->refCount;
    validSize = size;
    for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
        if (r->type == FATR_DATA_RES && residentData == nullptr)
            residentData = r;
        else if (r->type == FATR_DATA_EXT && dataRun == nullptr)
            dataRun = r;
        else if (r->type == FATR_BLOCKID && blockIds == nullptr)
            blockIds = reinterpret_cast<FAttrBlockId*>(r);
        else if (r->type == FATR_VALID_SIZE && r->size >= sizeof(FAttrValidSize))
            validSize = std::min(reinterpret_cast<FAttrValidSize*>(r)->validSize, size);
    }
    if (t->directReadDevice == nullptr)
        t->directReadDevice = t->ioDevice;
    return api::kOk;
}

// Reads the valid part through ReadData and fills the rest with zeros. With 512-byte blocks, size
// 1000 and valid size 600, two blocks from block 1 start at 512: 88 bytes are read and 936 are
// zeroed. Block 2 starts at 1024, past the size, and is refused. A start exactly at the size is
// accepted and gives zeros.
Result ITEFileRWBlock::ReadBlocks(const uint64_t& block, void* buffer, uint64_t count) {
    if (buffer == nullptr || tree == nullptr)
        return FRW_ERROR(api::kErrInvalid);
    const uint64_t bs = blockSize;
    // Dividing first catches a product that would wrap in 64 bits and pass the range check below
    // as a small number.
    if (count != 0 && bs > ~uint64_t{0} / count)
        return FRW_ERROR(api::kErrInvalid);
    if (block != 0 && bs > ~uint64_t{0} / block)
        return FRW_ERROR(api::kErrInvalid);
    const uint64_t o = block * bs;
    if (o > size)
        return FRW_ERROR(api::kErrInvalid);
    const uint64_t w = count * bs;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t d = 0;
    Result r = api::kOk;
    if (o < validSize) {
        d = std::min(w, validSize - o);
        r = ReadData(o, out, d);
    }
    std::memset(out + d, 0, w - d);
    return r;
}

// Picks the source by a fixed priority: data held in the record, then block ids, then cluster
// runs, and last the mounted volume when the file has none of these. Ids come before runs, so a
// file with both is read from the dedup service. The caller keeps the range within the valid size.
Result ITEFileRWBlock::ReadData(uint64_t o, uint8_t* out, uint64_t d) {
    if (residentData != nullptr) {
        auto* res = reinterpret_cast<FAttrDataRes*>(residentData);
        // The record may claim more than it has room for, so the smaller figure counts. With
        // length 120 and room for 100, a read of 20 bytes at 90 copies 10 and zeroes 10.
        const uint64_t held =
            res->hdr.size >= offsetof(FAttrDataRes, data)
                ? std::min<uint64_t>(res->length, res->hdr.size - offsetof(FAttrDataRes, data))
                : 0;
        const uint64_t n = o < held ? std::min(d, held - o) : 0;
        if (n > 0)
            std::memcpy(out, res->data + o, n);
        std::memset(out + n, 0, d - n);
        return api::kOk;
    }
    if (blockIds != nullptr)
        return ReadDedup(o, out, d);
    if (dataRun == nullptr)
        return ReadThroughVolume(o, out, d);
    return ReadClustersOf(o, out, d);
}

// Splits the range into a partial head, a run of whole blocks and a partial tail, since chunks are
// restored in whole blocks counted in sectors. With 4096-byte blocks, 10000 bytes from 1000 become
// 3096 bytes of block 0, all of block 1 and 2808 bytes of block 2.
Result ITEFileRWBlock::ReadDedup(uint64_t o, uint8_t* out, uint64_t d) {
    // Without a service the tree has no blocks to read the ids with.
    if (!tree->restoreReady || tree->dedupServer == nullptr)
        return FRW_ERROR(api::kErrNotSupported);
    const uint64_t f = tree->dedupBlockSize;
    const uint64_t ss = tree->sectorSize;
    if (f == 0 || ss == 0 || f % ss != 0)
        return FRW_ERROR(api::kErrInvalid);
    const uint64_t perBlock = f / ss;
    uint64_t pos = o;
    const uint64_t end = o + d;
    // Partial blocks go through a block of our own.
    auto partial = [&](uint64_t blockNo, uint64_t from, uint64_t n) -> Result {
        TempBuffer tmp(mm, f);
        if (tmp.Get() == nullptr)
            return api::kErrNoMemory;
        Result r = tree->RestoreFileChunk(0, perBlock, blockNo * perBlock, blockIds,
                                          reinterpret_cast<char*>(tmp.Get()));
        if (r == api::kOk)
            std::memcpy(out + (pos - o), tmp.Get() + from, n);
        return r;
    };
    if (pos % f != 0) {
        // The minimum also covers a read that ends inside its first block: pos then equals end and
        // both later steps are skipped.
        const uint64_t n = std::min(end - pos, f - pos % f);
        if (Result r = partial(pos / f, pos % f, n); r != api::kOk)
            return FRW_ERROR(r);
        pos += n;
    }
    if (const uint64_t whole = (end - pos) / f; whole > 0) {
        if (Result r = tree->RestoreFileChunk(0, whole * perBlock, pos / f * perBlock, blockIds,
                                              reinterpret_cast<char*>(out + (pos - o)));
            r != api::kOk)
            return FRW_ERROR(r);
        pos += whole * f;
    }
    if (pos < end) {
        if (Result r = partial(pos / f, 0, end - pos); r != api::kOk)
            return FRW_ERROR(r);
    }
    return api::kOk;
}

// Mounts the volume on first need and leaves it mounted on the tree for later reads. The path is
// built anew for each read because pathBuf belongs to the tree and other work on the tree changes
// it.
Result ITEFileRWBlock::ReadThroughVolume(uint64_t o, uint8_t* out, uint64_t d) {
    if (tree->vozd == nullptr) {
        if (tree->device == nullptr)
            return FRW_ERROR(api::kErrNoDevice);
        if (Result r = tree->OpenVozd(nullptr, true); r != api::kOk)
            return FRW_ERROR(r);
    }
    if (tree->vozd == nullptr)
        return FRW_ERROR(api::kErrNotMounted);
    if (Result r = tree->GetFilePath(name->owner, false); r != api::kOk)
        return FRW_ERROR(r);
    VOZD::VOZDFileHandle* h = nullptr;
    Result r = tree->vozd->Open(&h, 2, tree->pathBuf, 0);
    if (r != api::kOk)
        return FRW_ERROR(r);
    if (o != 0)
        r = tree->vozd->Seek(h, static_cast<int64_t>(o), VOZD::kSeekAbsolute);
    size_t done = 0;
    if (r == api::kOk)
        r = tree->vozd->Read(&done, out, static_cast<size_t>(d), h);
    // The range lies within the valid size, so a short read is an error and not the end of the
    // file.
    if (r == api::kOk && done != d)
        r = api::kEngRead;
    // The handle is closed even after a failed seek or read; the earlier error is the one
    // returned.
    const Result c = tree->vozd->Close(h);
    if (r == api::kOk)
        r = c;
    return r != api::kOk ? FRW_ERROR(r) : api::kOk;
}

// Plain files are read straight from their runs. Specially compressed ones are decoded in units of
// 16 clusters: with 4096-byte clusters a unit is 65536 bytes, so 100000 bytes from 70000 take
// 61072 bytes of unit 1 from offset 4464, then 38928 bytes of unit 2.
Result ITEFileRWBlock::ReadClustersOf(uint64_t o, uint8_t* out, uint64_t d) {
    SFileInfo* info = name->GetInfo();
    if ((info->flags & kObjSpecialCompressed) == 0) {
        uint64_t done = 0;
        if (Result r = tree->DirectReadData(true, o, d, dataRun, out, &done); r != api::kOk)
            return FRW_ERROR(r);
        // Past the mapped runs the file reads as zeros.
        std::memset(out + done, 0, d - done);
        return api::kOk;
    }
    const uint64_t unitBytes = 16 * tree->clusterSize;
    if (unitBytes == 0)
        return FRW_ERROR(api::kErrInvalid);
    TempBuffer tmp(mm, unitBytes);
    if (tmp.Get() == nullptr)
        return FRW_ERROR(api::kErrNoMemory);
    for (uint64_t pos = o; pos < o + d;) {
        const uint64_t unit = pos / unitBytes;
        const uint64_t from = pos % unitBytes;
        const uint64_t n = std::min(o + d - pos, unitBytes - from);
        uint64_t bytes = 0;
        const bool whole = from == 0 && n == unitBytes;
        // A whole unit is decoded directly into the caller's buffer. A partial one goes through
        // tmp, because the caller's buffer has no room for the rest of the unit.
        uint8_t* to = whole ? out + (pos - o) : tmp.Get();
        if (Result r = tree->ReadCompressedBlock(size, dataRun, to, unit, &bytes); r != api::kOk)
            return FRW_ERROR(r);
        if (!whole)
            std::memcpy(out + (pos - o), tmp.Get() + from, n);
        pos += n;
    }
    return api::kOk;
}

// --- Made from a tree or an index file ---------------------------------------------

Result UFileTree::GetFileRWBlock(uint8_t nameKind, const void* path,
                                 api::IFileBlockDedupServer* server, api::IDeviceRWBlock** out) {
    if (path == nullptr || out == nullptr)
        return FRW_ERROR(api::kErrInvalid);
    *out = nullptr;
    NameNode* node = nullptr;
    if (Result r = FindFile(nameKind, path, false, &node); r != api::kOk)
        return FRW_ERROR(r);
    if (node == nullptr || node->fileName == nullptr)
        return FRW_ERROR(api::kErrNotFound);
    // The service is attached to the tree once. Without a server the device is still made, and
    // only a file with block ids then fails, at its first read.
    if (server != nullptr && !restoreReady) {
        if (Result r = InitDedup(server); r != api::kOk)
            return FRW_ERROR(r);
    }
    void* place = mm->Malloc(sizeof(ITEFileRWBlock), 0u);
    if (place == nullptr)
        return FRW_ERROR(api::kErrNoMemory);
    auto* dev = new (place) ITEFileRWBlock(mm, nullptr);
    if (Result r = dev->Init(this, node->fileName); r != api::kOk) {
        // Destroy, not Free alone, since the constructor already took a reference on the manager.
        dev->Destroy();
        return FRW_ERROR(r);
    }
    *out = dev;
    return api::kOk;
}

Result ITE_GetFileRWBlock(api::IInterface* services, api::IIndexFile* index,
                          api::IDeviceRWBlock* volume, uint8_t nameKind, const void* path,
                          api::IDeviceRWBlock** out) {
    // Cleared before the argument checks, so a caller finds null after every failure, even one
    // caused by another argument.
    if (out != nullptr)
        *out = nullptr;
    if (services == nullptr || index == nullptr || volume == nullptr || path == nullptr ||
        out == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    // The service may be absent here: files that hold no block ids are read without it.
    auto* server = frame.Service<api::IFileBlockDedupServer>(api::kSvcDedupServer);
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return FRW_ERROR(api::kErrNoMemory);
    frame.Trace("ITE_GetFileRWBlock");
    FTreeStat stat{};
    // A reader never writes: a mount for a read goes through an overlay.
    Result r = tree->Init(volume, nullptr, true);
    if (r == api::kOk)
        r = tree->LoadIndexFile(index, 2);
    if (r == api::kOk)
        r = tree->GetStat(&stat);
    if (r == api::kOk)
        r = tree->GetFileRWBlock(nameKind, path, server, out);
    // The device keeps the tree, and the manager, for as long as it lives.
    tree->Destroy();
    return r != api::kOk ? FRW_ERROR(r) : api::kOk;
}

}  // namespace ite
