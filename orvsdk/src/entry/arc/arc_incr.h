// The incremental backup acts' record checks and the linking of a new
// increment into its chain, as the acts use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"

class CLogFile;
class CModelRoot;
namespace StubBackupInfoIndex {
class CBackupIndexBlock;
}

namespace arc_incr {

// The variable part's two list lengths of the increment record.
inline constexpr size_t kOffFirstListLength = 6631;
inline constexpr size_t kOffSecondListLength = 6639;
// The new archive's identifier the act writes, low word then high word.
inline constexpr size_t kOffNewArchiveId = 6098;
// Kind of a virtual-drive locator that names an image file.
inline constexpr uint32_t kLocatorFile = 1;

// The increment record as the act reads it: 0; 0x10060 for a null record,
// texts not ended inside their fields or a locator (flag bit 0) that is not
// a file locator wholly inside the record behind the lists; 0x1101A for a
// record shorter than its fixed part and its lists.
uint32_t CheckIncrementRecord(const void* record, size_t length);
// The image file locator of the record's virtual-drive locator, or null
// when the record has none that CheckIncrementRecord would take.
const _STUB_FILE_INFO* IncrementImageLocator(const void* record, size_t length);

// The record of the archive opener (act 278) for an index file: size,
// password, host, identifier and the path; false when the path does not
// fit `room` bytes.
bool BuildOpenRecord(uint8_t* out, size_t room, const char* indexPath, const char* password,
                     const _STUB_FILE_INFO* indexLocator, ARCHIV_GUID id, size_t* length);

// Links the increment the object increment wrote (its index file named by
// the record's target locator) to `base`: its own information block (or,
// for several objects, a merge entry and a new information block for the
// image), the chain links and the can-be-incremented flags of the chain.
// `baseId` is the base's last merge entry, `newId` the increment's.
uint32_t LinkIncrement(CModelRoot* manager, _MAKE_INCREMENT_INFO* record, size_t length,
                       StubBackupInfoIndex::CBackupIndexBlock* base, ARCHIV_GUID baseId,
                       ARCHIV_GUID newId, CLogFile* log);

}  // namespace arc_incr
