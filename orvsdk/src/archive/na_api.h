// The archive library's C functions over archive objects and over the
// reference records of a volume header. Internal to the engine.
#pragma once

#include <cstdint>

#include "archive/arc_records.h"
#include "archive/imgref.h"

class CHDArchive;

// Archive handles. A failed create or open leaves *handle null.
uint32_t naCrtArch(const archprms_* params, const IMGHDR* header, CHDArchive* parent,
                   CHDArchive* base, CHDArchive** handle);
uint32_t naOpenArch(const archprms_* params, IMGHDR** header, CHDArchive** handle, CHDArchive* base,
                    uint32_t openFlag);
// Closes the current part and destroys the object; null is allowed.
uint32_t naCloseArch(CHDArchive* handle);
uint32_t naReadHeader(CHDArchive* handle, IMGHDR** header);
uint32_t naUpdtArchHdr(CHDArchive* handle, const IMGHDR* header);
// Frees a header copy of naReadHeader and nulls the pointer.
void naFreeBuffer(void* bufferAddress);
const arcdiskinfo_* naGetDiskInfo(CHDArchive* handle);
// The last part-switch result.
uint32_t naGetCallbackError(CHDArchive* handle);

// Blocks and sectors. Direction 0 reads, 1 writes.
uint32_t naArchRW(uint32_t direction, CHDArchive* handle, imgblk_* header, uint8_t** bitmap,
                  void* data, uint32_t* units);
uint32_t naArchAbsRWInit(CHDArchive* handle);
uint32_t naArchAbsRW(uint32_t direction, CHDArchive* handle, uint64_t first, uint32_t count,
                     void* buffer);
uint32_t naArchAbsRW2(uint32_t direction, CHDArchive* handle, uint64_t first, uint32_t count,
                      void* buffer, uint32_t* done);

// Reference records in a header as naReadHeader gives it. Every record and
// position is checked against the header's reference area; a damaged list
// answers null.
uint32_t naGetRefCnt(const IMGHDR* header);
imgref_* naGetFirstRef(IMGHDR* header);
imgref_* naGetNextRef(imgref_* record);
// The end of the last record: where the next one would go.
imgref_* naGetLastRef(IMGHDR* header);
// The inserted record, or null when there is no room or no such place.
imgref_* naInsertFirstRef(IMGHDR* header, const imgref_* record);
imgref_* naInsertRef(IMGHDR* header, const imgref_* record, imgref_* position);
// Removes one of the header's records; the same address, now the record
// that followed.
imgref_* naRemoveRef(IMGHDR* header, imgref_* record);
