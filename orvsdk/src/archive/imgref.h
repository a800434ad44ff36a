// The reference record that names an archive volume: where the volume lies
// and under which names. Archive headers, link blocks and act records carry
// it; the readers below never look past its own length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"

#pragma pack(push, 1)

// Texts from offset 164, each NUL-terminated: a leading text, the file name,
// the index-file name; an optional "?LGUID=0x%08x&HGUID=0x%08x" suffix lies
// 36 bytes before the record's end.
struct imgref_ {
    uint16_t length;  // the whole record, texts included
    uint8_t kind;     // bits 0 to 6; bit 7 belongs to the users
    uint8_t media;
    ObjID_tag holder;  // the partition or disk that holds the volume
    uint8_t reserved[4];

    static constexpr size_t kOffTexts = 164;
    static constexpr size_t kGuidSuffixBack = 36;
    static constexpr uint8_t kKindMask = 0x7F;
};

#pragma pack(pop)

static_assert(sizeof(imgref_) == imgref_::kOffTexts);
static_assert(offsetof(imgref_, holder) == 4);

// The volume's file name, or null when the record is null, shorter than its
// head, or the text does not end within the record.
const char* imgRef_GetFileName(const imgref_* ref);
// The index-file name that follows the file name; null as above.
const char* imgRef_GetIdxFName(const imgref_* ref);
// The 64-bit identifier of the GUID suffix (high word from "HGUID"); 0 when
// the record has none or it does not parse.
uint64_t imgRef_GetGUID(const imgref_* ref);

// Writes the GUID suffix (with its NUL) 36 bytes before the record's end.
// Without force only over a suffix already there. 1 when written, else 0
// (also for a record too short to hold it after its head).
uint32_t imgRef_SetGUID(imgref_* ref, uint64_t guid, uint32_t force);
// 1 when the file name, or the index-file name when the file name is empty,
// starts with "pipe:/", "ftp://", "sftp://" or "\\" respectively, in either
// case; else 0.
uint32_t imgRef_IsFileNamePipe(const imgref_* ref);
uint32_t imgRef_IsFileNameFtp(const imgref_* ref);
uint32_t imgRef_IsFileNameSFtp(const imgref_* ref);
uint32_t imgRef_IsFileNameSmb(const imgref_* ref);
