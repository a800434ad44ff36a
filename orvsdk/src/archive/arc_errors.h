// Result codes of the sector archive container: the archive family (upper
// 16 bits 2). The 0x210A3 to 0x210BA codes carry the container's own texts
// (naErrors); the others take the engine's common texts.
#pragma once

#include <cstdint>

#include "core/api/result_codes.h"

inline constexpr uint32_t kNaOk = 0;

// Common archive-family codes.
inline constexpr uint32_t kNaNoRoom = 0x20003;       // the medium has no room
inline constexpr uint32_t kNaOutOfMemory = 0x2001A;  // also a delete refused for memory
inline constexpr uint32_t kNaIoFailed = 0x2001B;     // file I/O, not open, damaged block header
inline constexpr uint32_t kNaInternal = 0x20022;     // inflate failure, no file name, delete
inline constexpr uint32_t kNaOpenFailed = 0x20023;   // already open, cannot open or create
inline constexpr uint32_t kNaBadArchive = 0x20025;   // not an archive, damaged data
inline constexpr uint32_t kNaNotAllowed = 0x2002F;
inline constexpr uint32_t kNaBadKey = 0x20036;  // missing or wrong archive key
inline constexpr uint32_t kNaCancelled = 0x20091;

// The container's own codes.
inline constexpr uint32_t kNaEndOfArchive = 0x210A3;
inline constexpr uint32_t kNaSectorNotStored = 0x210A4;
inline constexpr uint32_t kNaBadParam = 0x210A6;
inline constexpr uint32_t kNaBadSignature = 0x210A7;
inline constexpr uint32_t kNaBadVersion = 0x210A8;
inline constexpr uint32_t kNaIncrementImpossible = 0x210A9;
inline constexpr uint32_t kNaMapBadFirstByte = 0x210B0;
inline constexpr uint32_t kNaMapNotMap = 0x210B1;
inline constexpr uint32_t kNaMapBadVersion = 0x210B2;
inline constexpr uint32_t kNaMapOtherArchive = 0x210B3;
inline constexpr uint32_t kNaBaseOpenFailed = 0x210B4;
inline constexpr uint32_t kNaBaseNotPartition = api::kEngBaseNotPartitionImage;
inline constexpr uint32_t kNaBaseDifferent = 0x210B6;
inline constexpr uint32_t kNaChildBeforeBase = 0x210B7;
inline constexpr uint32_t kNaUnsupported = 0x210B8;
inline constexpr uint32_t kNaIncrementOfIncrement = api::kEngBaseIsIncrement;
inline constexpr uint32_t kNaAborted = 0x210BA;

// The file layer's code for a cancelled operation.
inline constexpr uint32_t kNaFileCancelled = 995;
