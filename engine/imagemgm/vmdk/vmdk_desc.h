// The VMDK text descriptor: header keys, one line per extent and the disk
// database ("ddb." keys). VMDKDescParser turns the text into a record and
// writes a record back as text; sizing and writing share one routine, so a
// descriptor area can be sized exactly before anything is written.
//
// The text is outside data: every value is bounded by a fixed buffer, the
// scan stops after 64 KiB, and what a name means (a file beside the
// descriptor) is judged by the disk, not here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imbase.h"
#include "imagemgm/base/imutil.h"

namespace imagemgm {

// Presence and origin bits of VMDKDescInfo::flags.
enum VmdkDescFlag : uint32_t {
    kVmdkHasVersion = 0x1,
    kVmdkHasCid = 0x2,
    kVmdkHasParentCid = 0x4,
    kVmdkHasCreateType = 0x8,
    kVmdkHasAdapter = 0x10,
    kVmdkHasCylinders = 0x20,
    kVmdkHasHeads = 0x40,
    kVmdkHasSectors = 0x80,
    kVmdkHasHwVersion = 0x100,
    kVmdkHasToolsVersion = 0x200,
    kVmdkCrLf = 0x4000000,
    kVmdkAsciiNames = 0x8000000,
    kVmdkUnclosedName = 0x10000000,
    kVmdkDdbComment = 0x20000000,
    kVmdkEmbedded = 0x40000000,
    kVmdkFlawed = 0x80000000,  // the parser met lines it could not take
};

enum VmdkExtentType : uint32_t {
    kVmdkFlat = 0,
    kVmdkSparse = 1,
    kVmdkZero = 2,
    kVmdkVmfs = 3,
    kVmdkVmfsSparse = 4,
    kVmdkVmfsRdm = 5,
    kVmdkVmfsRaw = 6,
};

enum VmdkAccess : uint32_t { kVmdkRW = 0, kVmdkRdOnly = 1, kVmdkNoAccess = 2 };

// Create types by code.
enum VmdkCreateType : uint32_t {
    kVmdkMonolithicSparse = 1,
    kVmdkVmfsSparseType = 2,
    kVmdkMonolithicFlat = 3,
    kVmdkVmfsType = 4,
    kVmdkTwoGbSparse = 5,
    kVmdkTwoGbFlat = 6,
    kVmdkStreamOptimized = 12,
    kVmdkDimensionlessFlat = 19,
    kVmdkDimensionlessSparse = 20,
};

inline constexpr uint32_t kVmdkNoParent = 0xFFFFFFFF;
// Single end-of-line, blank, double end-of-line: LF, space, CR, LF.
inline constexpr uint32_t kVmdkDefaultEol = 0x0A0D200A;
inline constexpr size_t kVmdkMaxText = 65536;  // bytes of a descriptor read
inline constexpr uint32_t kVmdkTerm = 260;
inline constexpr uint32_t kVmdkName = 270;

struct VMDKDescInfo {
    uint32_t flags;
    uint32_t version;
    uint32_t CID;
    uint32_t parentCID;
    uint32_t createType;
    uint32_t adapterType;
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors;
    uint32_t virtualHWVersion;
    uint32_t toolsVersion;
    uint32_t uuidKind;     // 0 none, 1 the four "ddb.uuid." keys, 2 "ddb.uuid"
    uint8_t uuid[16];      // kind 2, in text order
    uint8_t uuidPresence;  // kind 1: bit 0 image ... bit 3 parentmodification
    GUID uuids[4];         // image, parent, modification, parentmodification
};

struct VMDKDescExtent {
    uint32_t access;
    uint64_t size;  // sectors
    uint32_t type;
    uint64_t offset;  // sectors, FLAT only
    char* fileName;   // as written, relative to the descriptor's folder
};

// One allocation from the owner's memory manager with the hint and the
// names in it; free with VMDKDescParser::FreeResult.
struct VMDKDescParserResult {
    VMDKDescInfo info;
    char* parentFileNameHint;  // null when absent
    VMDKDescExtent* extents;
    uint32_t extentCount;
};

// ReadDesc mode bits.
inline constexpr uint32_t kVmdkParseStrict = 0x1;
inline constexpr uint32_t kVmdkParseRenameFirst = 0x4;
inline constexpr uint32_t kVmdkParseDdbComment = 0x8;

// The name of a create type or extent type, null for an unknown code; the
// code of a name, 0 (create) or ~0 (extent) when unknown.
const char* VmdkCreateTypeName(uint32_t code);
const char* VmdkExtentTypeName(uint32_t code);

// Reads the descriptor text one character at a time, the next unread one
// always in hand.
class ParseHelper : public ImBase {
public:
    ParseHelper(api::IMemoryManager* mm, api::ILog* log, const uint8_t* text, size_t length,
                uint32_t eol);

    bool AtEnd() const { return m_pos > m_length; }
    int Current() const { return m_current; }
    void Next();
    bool IsBlank(int c) const;
    bool IsLineEnd() const;  // the single end-of-line, or CR before it
    // Blanks skipped; their count.
    uint32_t SkipBlanks();
    // A term up to a line end, "=", or a blank; cut at size - 1 characters.
    uint32_t ReadTerm(char* out, uint32_t size);
    void SkipLine();
    // Blanks, "=", blanks; false when the "=" is missing.
    bool SkipJunction();
    // A value, quoted ("..." with blanks inside) or up to a blank or line
    // end; cut at size - 1. quotes: 0 none, 1 opening only, 2 both.
    uint32_t ReadVal(char* out, uint32_t size, uint32_t* quotes);

private:
    const uint8_t* m_pText;
    size_t m_length;
    size_t m_pos = 0;  // of the character after m_current
    int m_current = -1;
    char m_eol;
    char m_blank;
};

class VMDKDescParser : public ImBase {
public:
    using ImBase::ImBase;

    // Parses `length` bytes of text (no more than kVmdkMaxText are looked
    // at). An empty text gives kOk and no record. Tolerance: 0 lenient, 1
    // normal, 2 and more strict. A text that does not parse is kErrDamaged
    // in strict mode, else kErrNotImplemented (not this format).
    Result ReadDesc(const uint8_t* text, size_t length, uint32_t mode, uint32_t tolerance,
                    uint32_t eol, const char* firstExtentName, uint32_t* anomalies,
                    uint32_t* extentCount, VMDKDescParserResult** out);
    // The text into out (size bytes); kErrBufferTooSmall when it does not fit.
    Result WriteDesc(uint8_t* out, size_t size, uint32_t eol, const VMDKDescParserResult* record);
    // The exact length WriteDesc writes.
    size_t CalcSize(uint32_t eol, const VMDKDescParserResult* record);
    // Both: adds every piece to *size and, with out, writes it.
    Result WriteCalcSize(uint8_t* out, size_t capacity, uint32_t eol,
                         const VMDKDescParserResult* record, size_t* size);

    // A record with room for `extents` entries, zeroed; null without memory.
    VMDKDescParserResult* NewResult(uint32_t extents);
    // A deep copy (names and hint included); null without memory.
    VMDKDescParserResult* CopyResult(const VMDKDescParserResult* record);
    void FreeResult(VMDKDescParserResult* record);
    // Replaces a text of the record with a copy of `text` (null clears it).
    Result SetText(char** slot, const char* text);

    void TraceBaseInfo(const VMDKDescParserResult* record);
    void TraceExtentInfo(const VMDKDescExtent* extent);

private:
    Result Fail(uint32_t mode, const char* key, int line);
};

}  // namespace imagemgm
