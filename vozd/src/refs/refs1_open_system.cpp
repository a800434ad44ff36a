// The volume's system streams the mount opens: the up-case table and the
// verify block.
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

constexpr uint32_t kUpcaseUnits = 65536;
// Two bytes for each 16-bit unit: 65536 * 2 = 131072 bytes.
constexpr uint32_t kUpcaseBytes = kUpcaseUnits * 2;
// The context flag held while checksums are generated.
constexpr uint32_t kCtxChecksumGeneration = 0x100000;

// A row number wrapped as an 8-byte table key in the machine's own byte order. The key points into
// this same object, so the object must outlive the call that uses the key, and a copy's key would
// still point at the original's number.
struct RowNumberKey {
    uint64_t number;
    CmsKey key;
    explicit RowNumberKey(uint64_t n)
        : number(n), key{8, reinterpret_cast<const uint8_t*>(&number)} {}
};

}  // namespace

// Reads the table once: later calls return success at once and keep the loaded copy. The volume
// information table must already be open. On failure the buffer is freed and m_upcase stays null,
// so another call starts afresh.
Result CFileSystemRefs1::LoadUpcase(CmsTrCtx1* ctx, uint32_t infoFlags) {
    if (m_upcase != nullptr) {
        return api::kOk;
    }
    if (m_volumeInfoTable == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    auto* table = static_cast<uint16_t*>(m_pMM->Malloc(kUpcaseBytes, api::kMallocZero));
    if (table == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    std::memset(table, 0, kUpcaseBytes);
    RowNumberKey key(kRefs1UpcaseRow);
    CmsStream1* stream = nullptr;
    Result status =
        m_volumeInfoTable->MsCreateStream(&stream, ctx, &key.key, kRefs1SystemStreamOwner,
                                          kRefs1StreamCreateRowExists, m_checksumKind);
    if (status == api::kOk) {
        // A table shorter than its 65536 units reads into a hole: refused.
        status = stream->ReadWriteRaw(ctx, 0, table, kUpcaseBytes, false);
    }
    // Checksums are produced only when the caller passes the new-info flag and the volume may be
    // written; otherwise the stream is just read.
    if (status == api::kOk && (infoFlags & kRefs1InfoNew) != 0 && MayWrite()) {
        MINSTORE_INTEGRITY_INFORMATION_BUFFER integrity{kRefs1IntegrityCrc64, 0, 0};
        status = stream->RunTable()->SetIntegrityInformation(ctx, &integrity);
        if (status == api::kOk) {
            const uint32_t held = ctx->Flags & kCtxChecksumGeneration;
            ctx->Flags |= kCtxChecksumGeneration;
            status = stream->GenerateChecksum(ctx, 0, table, kUpcaseBytes);
            // Puts back only this one bit as it was before. If it was clear, held is 0 and the bit
            // is cleared; if it was set, held is 0x100000 and it stays set. Other flags changed
            // during the call survive.
            ctx->Flags = (ctx->Flags & ~kCtxChecksumGeneration) | held;
        }
    }
    if (stream != nullptr) {
        stream->Release();
    }
    if (status != api::kOk) {
        m_pMM->Free(table);
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    // Published only after every step succeeded. The context and the transaction core share this
    // pointer without owning a copy, so the table must not be freed while either can still fold
    // names.
    m_upcase = table;
    // Names fold through the volume's own table from now on.
    ctx->Upcase = m_upcase;
    if (m_trcore != nullptr) {
        m_trcore->Upcase = m_upcase;
    }
    return api::kOk;
}

// Finds where the verify block lies, generates its checksums on a writable volume and keeps the
// stream open in m_verifyBlock. It may run again: the stream from an earlier run is released
// first.
Result CFileSystemRefs1::InitVerifyBlock(CmsTrCtx1* ctx) {
    if (m_volumeInfoTable == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    if (m_verifyBlock != nullptr) {
        m_verifyBlock->Release();
        m_verifyBlock = nullptr;
    }
    RowNumberKey key(kRefs1VerifyBlockRow);
    CmsStream1* stream = nullptr;
    Result status =
        m_volumeInfoTable->MsCreateStream(&stream, ctx, &key.key, kRefs1SystemStreamOwner,
                                          kRefs1StreamCreateRowExists, m_checksumKind);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    RANGE run{0, 0};
    // Asks for the run at offset 0, and the block's start and length are taken from that run
    // alone.
    status = stream->LookupAllocation(ctx, 0, &run, nullptr);
    if (status == api::kOk) {
        const uint64_t clusters = run.Length / kRefs1BlocksPerCluster;
        // The run comes from disk, so it is checked before use. Testing Start against m_pageCount
        // first keeps the subtraction from wrapping, and subtracting avoids an overflowing Start +
        // Length. With 1000 pages, a run at 990 of length 16 fails because 16 > 10. The upper
        // limit on clusters lets the count fit in 32 bits.
        if (run.Start == kRefs1HoleLcn || clusters == 0 || clusters > 0xFFFFFFFEu ||
            run.Start >= m_pageCount || run.Length > m_pageCount - run.Start) {
            status = api::kNtDiskCorrupt;
        } else {
            // The run is measured in blocks while both members are kept in clusters, hence the
            // division.
            m_verifyBlockStart = run.Start / kRefs1BlocksPerCluster;
            m_verifyBlockLength = uint32_t(clusters);
        }
    }
    if (status == api::kOk && MayWrite()) {
        MINSTORE_INTEGRITY_INFORMATION_BUFFER integrity{kRefs1IntegrityCrc64, 0, 0};
        status = stream->RunTable()->SetIntegrityInformation(ctx, &integrity);
        // One cluster at a time: the block's length comes from disk.
        auto* chunk = static_cast<uint8_t*>(m_pMM->Malloc(kRefs1ClusterSize, api::kMallocZero));
        // An earlier integrity error takes precedence over a failed allocation, so the first cause
        // is the one reported.
        if (status == api::kOk && chunk == nullptr) {
            status = api::kErrNoMemory;
        }
        const uint64_t clusters = m_verifyBlockLength % 0x10000;
        // Each cluster is read and then checksummed from the same buffer at the same position. The
        // first failure ends the loop, and the buffer is freed below either way.
        for (uint64_t i = 0; status == api::kOk && i < clusters; ++i) {
            const uint64_t position = i * kRefs1ClusterSize;
            status = stream->ReadWriteRaw(ctx, position, chunk, kRefs1ClusterSize, false);
            if (status == api::kOk) {
                const uint32_t held = ctx->Flags & kCtxChecksumGeneration;
                ctx->Flags |= kCtxChecksumGeneration;
                status = stream->GenerateChecksum(ctx, position, chunk, kRefs1ClusterSize);
                ctx->Flags = (ctx->Flags & ~kCtxChecksumGeneration) | held;
            }
        }
        if (chunk != nullptr) {
            m_pMM->Free(chunk);
        }
    }
    if (status != api::kOk) {
        stream->Release();
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    // The stream's reference passes to the member here, so unlike the failure path above this one
    // must not release it.
    m_verifyBlock = stream;
    return api::kOk;
}

}  // namespace VOZD
