// What the checksum families read of the volume.
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_fs.h"

namespace VOZD {

SmsChecksumGeometry Refs3ChecksumGeometryOf(const CFileSystemRefs* volume) {
    if (volume == nullptr) {
        return SmsChecksumGeometry{};
    }
    return SmsChecksumGeometry{volume->GetClusterShift(),
                               volume->GetMetadataChecksumChunkLength(),
                               volume->GetMetadataChecksumChunkShift(),
                               volume->GetMetadata32BufferShift(),
                               volume->GetStream64BufferShift(),
                               volume->GetMetadata64BufferShift()};
}

}  // namespace VOZD
