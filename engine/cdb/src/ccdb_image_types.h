// Records shared by the image builders: the directory record of ECMA-119 and
// the description of what supplied a block.
#pragma once

#include <cstdint>

#include "cdb/src/cdb.h"

extern "C" {

#pragma pack(push, 1)
// A directory record as ECMA-119 lays it out: 33 fixed bytes, the identifier,
// the padding byte and system use. A record is at most 255 bytes; the buffer
// has room for one more so that a writer may terminate it.
struct _CDB_ISO9660_DIRECTORY_ENTRY {
    uint8_t length;
    uint8_t extendedAttributeLength;
    uint8_t extentLE[4];
    uint8_t extentBE[4];
    uint8_t dataLengthLE[4];
    uint8_t dataLengthBE[4];
    _CDB_ISO9660_DATE_TIME date;
    uint8_t flags;
    uint8_t fileUnitSize;
    uint8_t interleaveGapSize;
    uint8_t volumeSequenceLE[2];
    uint8_t volumeSequenceBE[2];
    uint8_t identifierLength;
    uint8_t identifier[223];  // identifier, padding byte, system use
};
#pragma pack(pop)
static_assert(sizeof(_CDB_ISO9660_DIRECTORY_ENTRY) == 256);

// Filled by every GetData of the image layer when the caller passes one.
struct _CDB_FILESYSTEM_CURRENT_DATA_INFO {
    int32_t kind;  // 0: text is 8-bit; 1: text holds 16-bit units
    union {
        char text[2048];
        unsigned short wideText[1024];
    };
};
static_assert(sizeof(_CDB_FILESYSTEM_CURRENT_DATA_INFO) == 2052);

// Warnings of an image file system; the answer is ignored.
typedef int (*CDB_CRITICAL_CALLBACK)(unsigned int code, const void* text);

}  // extern "C"

// Logical block of every image.
constexpr unsigned int kCdbBlockSize = 2048;

// Fills an information record with an 8-bit text (cut to fit); null does
// nothing.
void cdbi_PutDataInfo(_CDB_FILESYSTEM_CURRENT_DATA_INFO* info, const char* text);
