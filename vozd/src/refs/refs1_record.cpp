// The file record: binding to the tables, the standard information, data
// through the streams, file ids, deletion and flush.
#include "vozd/src/refs/refs1_record.h"

namespace VOZD {

namespace {

// The key bytes of the constant keys (little-endian words).
constexpr uint8_t kStdAttributeKey[4] = {0x10, 0, 0, 0};
constexpr uint8_t kDirStreamKey[6] = {0x38, 0, 0, 0, 0, 0};
constexpr uint8_t kDataStreamKey[6] = {0x80, 0, 0, 0, 0, 0};
constexpr uint8_t kRootAttributeKey[12] = {0x90, 0, 0, 0, '$', 0, 'I', 0, '3', 0, '0', 0};

}  // namespace

const CmsKey CFileReFsRecord1::s_StdAttribute{sizeof(kStdAttributeKey), kStdAttributeKey};
const CmsKey CFileReFsRecord1::s_DirStream{sizeof(kDirStreamKey), kDirStreamKey};
const CmsKey CFileReFsRecord1::s_DataStream{sizeof(kDataStreamKey), kDataStreamKey};
const CmsKey CFileReFsRecord1::s_RootAttribute{sizeof(kRootAttributeKey), kRootAttributeKey};
const RefsNameKey1 CFileReFsRecord1::ProtogonIndexFileKey{0, kRefs1KeyStdAttribute, 0, {0}};

}  // namespace VOZD
