// What the checksum families read of the volume.
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

// Copies the size-dependent checksum values of a volume into a plain geometry and lets callers
// that hold only a transaction copy entries by cluster, with the volume taken from the context.
SmsChecksumGeometry Refs3ChecksumGeometryOf(const CFileSystemRefs* volume) {
    if (volume == nullptr) {
        return SmsChecksumGeometry{};
    }
    // The initializers are positional and must follow the field order of SmsChecksumGeometry; two
    // swapped shifts would still compile.
    return SmsChecksumGeometry{volume->GetClusterShift(),
                               volume->GetMetadataChecksumChunkLength(),
                               volume->GetMetadataChecksumChunkShift(),
                               volume->GetMetadata32BufferShift(),
                               volume->GetStream64BufferShift(),
                               volume->GetMetadata64BufferShift()};
}

Result CopyChecksumLcns(const SmsChecksumFamily* row, CmsTrCtx* ctx, uint64_t firstCluster,
                        const void* source, uint32_t count, void* target) {
    if (ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    const CmsTransactionCore* core = ctx;
    return CopyChecksumLcns(row, core->Volume, firstCluster, source, count, target);
}

}  // namespace VOZD
