// Layout documents of a disk copy and the layout test. A document comes
// from outside (a file a user hands in), so the loader reads a bounded local
// file into memory and parses it there: no network, no document type, no
// entities, and any document that is not well formed is refused.
#include "copy_facet.h"

#include <libxml/xmlerror.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "archive/arc_file.h"
#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/comp.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace {

using fdisk::DISK_PARTITIONING_ENTRY;
using fdisk::DISK_PARTITIONING_FACET;
using Options = DISK_PARTITIONING_CALCULATE_OPTIONS;

constexpr uint32_t kBadParam = api::kEngBadParam;      // 0x10060
constexpr uint32_t kCannotOpen = api::kEngCannotOpen;  // 0x10023
constexpr uint32_t kInternal = kBioErrInternal;
constexpr uint32_t kUnreadable = api::kEngRead;  // 0x10063
// The test's own result: the calculation ran, but CopyDisk_CompareFacets found a difference.
constexpr uint32_t kFacetsDiffer = 0x11124;

// 2 MiB for one WriteFile call, whose length argument is 32 bits wide.
constexpr uint32_t kWritePiece = 0x200000;
constexpr const char* kSeparator = " -> ";
constexpr const char* kLogName = "frm_cdt.log";

// --- file-system names ---------------------------------------------------

// The names by the engine's file-system code; codes 9 to 21 have none.
struct FsName {
    uint32_t code;
    const char* name;
    // Not unique: Ext2fs, Ext3fs and Ext4fs all read back as 64, and Ntfs and BackupHaven both as
    // 2. A name therefore cannot be looked up from this column, which is why FsNameOfBit goes
    // through the code.
    uint32_t bit;  // what the reader gives back
};
constexpr FsName kFsNames[] = {
    {0, "Fat16", 4},       {1, "Fat12", 512},      {2, "Fat32", 8},   {3, "Apfs", 0x10000},
    {4, "Ntfs", 2},        {5, "Ext2fs", 64},      {6, "LSwap", 128}, {7, "LSwap2", 128},
    {8, "Ext3fs", 64},     {22, "BackupHaven", 2}, {23, "Hfs", 32},   {24, "Ext4fs", 64},
    {25, "ExFat", 16},     {26, "Refs", 0x4000},   {27, "Xfs", 8192}, {28, "Refs3", 4096},
    {29, "Btrfs", 0x8000},
};

// The bit is first converted to the engine's code and the table is searched by that code. A code
// without a row, such as 9 to 21, gives "Other".
const char* FsNameOfBit(uint32_t bit) {
    const uint64_t code = CModelRoot::ConvertVozdFsType(bit, 1);
    for (const FsName& n : kFsNames) {
        if (n.code == code) {
            return n.name;
        }
    }
    return "Other";
}

// Letter case is ignored. An unknown name leaves *bit untouched and returns false, which makes
// ReadEntry fail.
bool FsBitOfName(const char* name, uint32_t* bit) {
    for (const FsName& n : kFsNames) {
        if (strcasecmp(n.name, name) == 0) {
            *bit = n.bit;
            return true;
        }
    }
    return false;
}

// --- the writer ------------------------------------------------------------

using Writer = xmlTextWriterPtr;

const xmlChar* X(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}

// The libxml writer calls return a negative number on failure. Turning that into a bool lets the
// functions below chain their steps with &&, so the first failure stops the element and everything
// after it.
bool Start(Writer w, const char* name) {
    return xmlTextWriterStartElement(w, X(name)) >= 0;
}

bool End(Writer w) {
    return xmlTextWriterEndElement(w) >= 0;
}

bool Comment(Writer w, const char* text) {
    return xmlTextWriterWriteComment(w, X(text)) >= 0;
}

bool Text(Writer w, const char* name, const char* value) {
    return xmlTextWriterWriteElement(w, X(name), X(value)) >= 0;
}

// Padded to sixteen digits: 2048 becomes "0x0000000000000800". That is 18 characters, the longest
// form ParseHex takes, so any 64-bit value can be read back.
bool Hex(Writer w, const char* name, uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
    return Text(w, name, text);
}

// The largest 64-bit value has 20 digits, which fits the buffer and is also the length limit in
// ParseDec.
bool Dec(Writer w, const char* name, uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
    return Text(w, name, text);
}

// Any nonzero value is written as "Yes" and so comes back from ParseFlag as exactly 1.
bool Flag(Writer w, const char* name, uint8_t v) {
    return Text(w, name, v != 0 ? "Yes" : "No");
}

// A failed step leaves the element open. That does no harm, because the failure travels up to
// BuildDocument, which then drops the whole document.
bool PutGeometry(Writer w, const fdisk::_GEOMETRY& g) {
    return Start(w, "DiskGeometry") && Hex(w, "TotalSectors", g.TotalSectors) &&
           Dec(w, "Cylinders", g.Cylinders) && Dec(w, "TracksPerCylinder", g.TracksPerCylinder) &&
           Dec(w, "SectorsPerTrack", g.SectorsPerTrack) &&
           Dec(w, "BytesPerSector", g.BytesPerSector) && End(w);
}

bool PutEntry(Writer w, const DISK_PARTITIONING_ENTRY& e) {
    if (!(Start(w, "PartitionParams") && Hex(w, "fdiskStart", e.Start) &&
          Hex(w, "fdiskSize", e.Size) && Hex(w, "minSize", e.MinSize) &&
          Hex(w, "maxSize", e.MaxSize) && Flag(w, "primary", e.bPrimary) &&
          Flag(w, "freespace", e.bFreeSpace) && Flag(w, "formatted", e.bFormatted) &&
          Flag(w, "resizable", e.bResizable))) {
        return false;
    }
    // The file system and cluster size mean something only for a formatted partition. When they
    // are left out, ReadEntry keeps them at zero, and CopyDisk_CompareFacets skips them under the
    // same condition.
    if (e.bFormatted != 0 &&
        !(Text(w, "fsType", FsNameOfBit(e.FsType)) && Dec(w, "clusterSize", e.ClusterSize))) {
        return false;
    }
    // Sixteen digits and the terminator. Each snprintf below writes two digits and a NUL, and the
    // next pair overwrites that NUL. A tag whose byte 0 is 1 and whose other bytes are 0 gives
    // "0000000000000001"; ParseTag undoes this order.
    char tag[17];
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first.
        std::snprintf(tag + 2 * i, 3, "%02X", e.Tag[7 - i]);
    }
    return Text(w, "tag", tag) && End(w);
}

// The element names here must match the table in ReadOptions. Their order need not, since the
// reader finds them by name.
bool PutOptions(Writer w, const Options& o) {
    return Start(w, "CopyDiskOptions") && Flag(w, "ResizeProportionaly", o.ResizeProportionaly) &&
           Flag(w, "AutoConvertToFat32", o.AutoConvertToFat32) &&
           Flag(w, "AlignPartitions", o.AlignPartitions) && Hex(w, "newStart", o.newStart) &&
           Hex(w, "newSize", o.newSize) && Hex(w, "dstFirstUsableSector", o.dstFirstUsableSector) &&
           Hex(w, "dstLastUsableSector", o.dstLastUsableSector) &&
           Comment(w, "Target disk geometry") && PutGeometry(w, o.Geometry) && End(w);
}

// --- the reader ------------------------------------------------------------

using Reader = xmlTextReaderPtr;

// Compares the local name only, so a namespace prefix plays no part. The string belongs to the
// reader and must not be freed.
bool IsName(Reader r, const char* name) {
    const xmlChar* n = xmlTextReaderConstLocalName(r);
    return n != nullptr && std::strcmp(reinterpret_cast<const char*>(n), name) == 0;
}

// One step of the walk: 1 a node, 0 the end, -1 an error. A document type
// or an entity reference anywhere is an error: this document has no use
// for them and they are how a document reaches outside itself.
int Next(Reader r) {
    const int rc = xmlTextReaderRead(r);
    if (rc != 1) {
        // Any result other than 1 or 0 is folded into -1, so callers that need another node can
        // simply test for "not 1".
        return rc == 0 ? 0 : -1;
    }
    // The check sits here because all the reading functions advance through Next. A direct call to
    // xmlTextReaderRead elsewhere would let these nodes pass unnoticed.
    const int type = xmlTextReaderNodeType(r);
    if (type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY_REFERENCE ||
        type == XML_READER_TYPE_ENTITY) {
        return -1;
    }
    return 1;
}

// The text of the element the reader stands on, read up to its end
// element (the reader is left there). False for a nested element or a
// broken document.
bool ReadText(Reader r, std::string* text) {
    text->clear();
    // An element written as <a/> produces no end-element node. Without this test the loop would
    // run on into the following siblings. The empty text is still refused later, as none of the
    // value parsers accepts an empty string.
    if (xmlTextReaderIsEmptyElement(r) == 1) {
        return true;
    }
    // The reader reports an end element at the same depth as its start, so this number identifies
    // the matching end.
    const int depth = xmlTextReaderDepth(r);
    for (;;) {
        if (Next(r) != 1) {
            return false;
        }
        const int type = xmlTextReaderNodeType(r);
        if (type == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(r) == depth) {
            return true;
        }
        if (type == XML_READER_TYPE_ELEMENT) {
            return false;
        }
        // The content can arrive as several nodes, for instance when a comment or a CDATA section
        // splits it, so the pieces are appended. Comments and other node types add nothing.
        if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
            type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
            const xmlChar* v = xmlTextReaderConstValue(r);
            if (v != nullptr) {
                text->append(reinterpret_cast<const char*>(v));
            }
        }
    }
}

// Lets a document put line breaks and indentation around a value. Blanks inside the value stay and
// make the parsers refuse it.
std::string Trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) {
        return std::string();
    }
    // For "  0x10\n" the first kept position is 2 and the last is 5, so 5 - 2 + 1 = 4 characters
    // are taken.
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "0x" and one to sixteen hex digits, nothing else.
bool ParseHex(const std::string& raw, uint64_t* v) {
    const std::string s = Trimmed(raw);
    // Three characters is "0x" and one digit, eighteen is "0x" and sixteen. The upper bound is
    // what keeps the shift below from losing high bits.
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
        return false;
    }
    uint64_t out = 0;
    for (size_t i = 2; i < s.size(); ++i) {
        const int d = HexDigit(s[i]);
        if (d < 0) {
            return false;
        }
        // "0x1F" gives 1 after the first digit, then 1 << 4 | 15 = 31.
        out = out << 4 | uint64_t(d);
    }
    *v = out;
    return true;
}

// Plain digits up to and including `limit`; signs are refused. `limit` must be at least 9, or the
// subtraction in the overflow test would wrap; the callers pass UINT32_MAX and UINT64_MAX.
bool ParseDec(const std::string& raw, uint64_t limit, uint64_t* v) {
    const std::string s = Trimmed(raw);
    if (s.empty() || s.size() > 20) {
        return false;
    }
    uint64_t out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t d = uint64_t(c - '0');
        // Tests out * 10 + d <= limit without computing a product that could overflow. With limit
        // 4294967295 and out 429496729, a next digit 5 gives (4294967295 - 5) / 10 = 429496729 and
        // passes, while 6 gives 429496728 and is refused.
        if (out > (limit - d) / 10) {
            return false;
        }
        out = out * 10 + d;
    }
    *v = out;
    return true;
}

// The range is checked on the 64-bit value, so the narrowing below cannot cut anything off. *v is
// written only on success.
bool ParseU32(const std::string& raw, uint32_t* v) {
    uint64_t x = 0;
    if (!ParseDec(raw, UINT32_MAX, &x)) {
        return false;
    }
    *v = uint32_t(x);
    return true;
}

// Only the two words that Flag writes are accepted, in any letter case; "1" or "true" fails the
// document.
bool ParseFlag(const std::string& raw, uint8_t* v) {
    const std::string s = Trimmed(raw);
    if (strcasecmp(s.c_str(), "Yes") == 0) {
        *v = 1;
        return true;
    }
    if (strcasecmp(s.c_str(), "No") == 0) {
        *v = 0;
        return true;
    }
    return false;
}

// Eight pairs of hex digits, the first the most significant byte.
bool ParseTag(const std::string& raw, uint8_t tag[8]) {
    const std::string s = Trimmed(raw);
    if (s.size() != 16) {
        return false;
    }
    // The first pair goes to tag[7] and the last to tag[0]. A bad digit halfway leaves the tag
    // partly written, which is harmless because ReadEntry then fails and its entry is never
    // appended.
    for (int i = 0; i < 8; ++i) {
        const int hi = HexDigit(s[2 * i]);
        const int lo = HexDigit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        tag[7 - i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Hands each child element of the element the reader stands on (one level
// down; others are skipped) to `child`, up to its end element. False for a
// broken document or a child that fails.
template <class Child>
bool ForEachChild(Reader r, Child&& child) {
    // As in ReadText, an empty element has no end node to wait for. It counts as an element
    // without children, not as an error.
    if (xmlTextReaderIsEmptyElement(r) == 1) {
        return true;
    }
    const int depth = xmlTextReaderDepth(r);
    for (;;) {
        if (Next(r) != 1) {
            return false;
        }
        const int type = xmlTextReaderNodeType(r);
        if (type == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(r) == depth) {
            return true;
        }
        // `child` may either read its element, leaving the reader on that element's end, or not
        // move the reader at all. In both cases the loop continues correctly: an end element at
        // depth + 1 matches neither test, and the descendants of an unread child lie deeper than
        // depth + 1.
        if (type == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(r) == depth + 1 && !child()) {
            return false;
        }
    }
}

// The children of a "DiskGeometry" element the reader stands on, at
// depth + 1; others are skipped.
bool ReadGeometry(Reader r, fdisk::_GEOMETRY* g) {
    // A value missing from the document keeps what *g already held, which is zero for both
    // callers. If an element is repeated, the last one counts. The sector total is in hex and the
    // other values are decimal, as PutGeometry writes them.
    return ForEachChild(r, [&] {
        std::string t;
        bool ok = true;
        if (IsName(r, "TotalSectors")) {
            ok = ReadText(r, &t) && ParseHex(t, &g->TotalSectors);
        } else if (IsName(r, "Cylinders")) {
            ok = ReadText(r, &t) && ParseDec(t, UINT64_MAX, &g->Cylinders);
        } else if (IsName(r, "TracksPerCylinder")) {
            ok = ReadText(r, &t) && ParseU32(t, &g->TracksPerCylinder);
        } else if (IsName(r, "SectorsPerTrack")) {
            ok = ReadText(r, &t) && ParseU32(t, &g->SectorsPerTrack);
        } else if (IsName(r, "BytesPerSector")) {
            ok = ReadText(r, &t) && ParseU32(t, &g->BytesPerSector);
        }
        return ok;
    });
}

// The facet under construction: the entries grow by doubling, and the
// caller gets a block of exactly the entries read.
class FacetBuilder {
public:
    // The zeroed block matters: geometry or extended values absent from the document must read as
    // 0. The allocation can fail, so XML_GetDiskFacet tests Head() before it uses the builder, and
    // Append and Release rely on that test.
    FacetBuilder() { m_head = static_cast<DISK_PARTITIONING_FACET*>(std::calloc(1, Bytes(1))); }
    ~FacetBuilder() { std::free(m_head); }
    FacetBuilder(const FacetBuilder&) = delete;
    FacetBuilder& operator=(const FacetBuilder&) = delete;

    // The pointer stays good only until the next Append, which may move the block. Ask for it
    // again instead of keeping it.
    DISK_PARTITIONING_FACET* Head() { return m_head; }

    bool Append(const DISK_PARTITIONING_ENTRY& e) {
        const uint32_t n = m_head->PartitionsNumber;
        if (n == UINT32_MAX) {
            return false;
        }
        // Room goes 1, 2, 4, 8 and so on: a fifth entry finds n = 4 = m_capacity and grows the
        // block to 8.
        if (n == m_capacity) {
            const size_t more = m_capacity * 2;
            auto* grown = static_cast<DISK_PARTITIONING_FACET*>(std::realloc(m_head, Bytes(more)));
            // A failed realloc leaves the old block intact and still held by m_head, so the
            // destructor frees it.
            if (grown == nullptr) {
                return false;
            }
            m_head = grown;
            m_capacity = more;
        }
        // The memory realloc adds is not zeroed. The entry is written whole before the count takes
        // it in, so nobody reads an unset one.
        m_head->Partitions[n] = e;
        m_head->PartitionsNumber = n + 1;
        return true;
    }

    // Ownership passes to the caller, who must release the block with free or
    // CopyDisk_FreeFacetRecord. The builder has no block afterwards and must not be used again.
    DISK_PARTITIONING_FACET* Release() {
        // A facet always has room for one entry; the rest is trimmed away.
        const size_t keep = std::max<size_t>(1, m_head->PartitionsNumber);
        auto* out = static_cast<DISK_PARTITIONING_FACET*>(std::realloc(m_head, Bytes(keep)));
        // If even the shrinking fails, the larger block is still valid and is handed out as it is.
        if (out == nullptr) {
            out = m_head;
        }
        // Keeps the destructor from freeing the block the caller now owns.
        m_head = nullptr;
        return out;
    }

private:
    static size_t Bytes(size_t count) { return fdisk::DiskPartitioningFacetSize(count); }

    DISK_PARTITIONING_FACET* m_head = nullptr;
    // The number of entries m_head has room for, not the number in use. It starts at 1 to match
    // the constructor's allocation.
    size_t m_capacity = 1;
};

// The children of a "PartitionParams" element the reader stands on.
bool ReadEntry(Reader r, DISK_PARTITIONING_ENTRY* e) {
    *e = DISK_PARTITIONING_ENTRY{};
    // The caller's entry has been zeroed, so values missing from the document read as 0. Children
    // may come in any order and unknown ones are skipped, but a known one with a bad value fails
    // the entry and, through it, the whole document.
    return ForEachChild(r, [&] {
        std::string t;
        bool ok = true;
        if (IsName(r, "fdiskStart")) {
            ok = ReadText(r, &t) && ParseHex(t, &e->Start);
        } else if (IsName(r, "fdiskSize")) {
            ok = ReadText(r, &t) && ParseHex(t, &e->Size);
        } else if (IsName(r, "minSize")) {
            ok = ReadText(r, &t) && ParseHex(t, &e->MinSize);
        } else if (IsName(r, "maxSize")) {
            ok = ReadText(r, &t) && ParseHex(t, &e->MaxSize);
        } else if (IsName(r, "primary")) {
            ok = ReadText(r, &t) && ParseFlag(t, &e->bPrimary);
        } else if (IsName(r, "freespace")) {
            ok = ReadText(r, &t) && ParseFlag(t, &e->bFreeSpace);
        } else if (IsName(r, "formatted")) {
            ok = ReadText(r, &t) && ParseFlag(t, &e->bFormatted);
        } else if (IsName(r, "resizable")) {
            ok = ReadText(r, &t) && ParseFlag(t, &e->bResizable);
        } else if (IsName(r, "fsType")) {
            // A name that is not in kFsNames fails here; it is not replaced by a default.
            ok = ReadText(r, &t) && FsBitOfName(Trimmed(t).c_str(), &e->FsType);
        } else if (IsName(r, "clusterSize")) {
            ok = ReadText(r, &t) && ParseU32(t, &e->ClusterSize);
        } else if (IsName(r, "tag")) {
            ok = ReadText(r, &t) && ParseTag(t, e->Tag);
        }
        return ok;
    });
}

// The children of the "ExtendedPartitionParams" element the reader stands
// on.
bool ReadExtended(Reader r, DISK_PARTITIONING_FACET* f) {
    const bool read = ForEachChild(r, [&] {
        std::string t;
        if (IsName(r, "extendedStartSector")) {
            return ReadText(r, &t) && ParseHex(t, &f->ExtendedStart);
        }
        if (IsName(r, "extendedSectorsPerSize")) {
            return ReadText(r, &t) && ParseHex(t, &f->ExtendedSize);
        }
        return true;
    });
    if (!read) {
        return false;
    }
    // The presence of the element is what sets the flag, even if it holds neither value.
    // PutDiskFacet's counterpart writes the element only when this flag is set.
    f->bExtendedPresents = 1;
    return true;
}

// Expects the reader on the facet element at depth 1, below the document's root. The fixed depths
// used here follow from that: the two containers are at 2 and their contents at 3.
bool ReadFacetBody(Reader r, FacetBuilder* b, const char* name) {
    // An empty facet element is accepted and leaves the zeroed facet with no partitions.
    if (xmlTextReaderIsEmptyElement(r) == 1) {
        return true;
    }
    for (;;) {
        if (Next(r) != 1) {
            return false;
        }
        const int type = xmlTextReaderNodeType(r);
        const int depth = xmlTextReaderDepth(r);
        if (type == XML_READER_TYPE_END_ELEMENT) {
            // At depth 1 the end must be the facet's own, and this is the loop's only successful
            // way out. Deeper ends, such as those of DiskParams or of a partition just read, are
            // passed over.
            if (depth <= 1) {
                return depth == 1 && IsName(r, name);
            }
            continue;
        }
        if (type != XML_READER_TYPE_ELEMENT) {
            continue;
        }
        // The containers carry no values of their own. Only their depth is checked, and their
        // children then arrive through this same loop.
        if (IsName(r, "DiskParams") || IsName(r, "PartitionsFacet")) {
            if (depth != 2) {
                return false;
            }
        } else if (IsName(r, "DiskGeometry")) {
            if (depth != 3 || !ReadGeometry(r, &b->Head()->Geometry)) {
                return false;
            }
        } else if (IsName(r, "ExtendedPartitionParams")) {
            if (depth != 3 || !ReadExtended(r, b->Head())) {
                return false;
            }
        } else if (IsName(r, "PartitionParams")) {
            // The count comes from the entries appended; the partitionsNumber attribute is not
            // read. A wrong attribute therefore cannot make the facet claim more entries than it
            // holds.
            DISK_PARTITIONING_ENTRY e;
            if (depth != 3 || !ReadEntry(r, &e) || !b->Append(e)) {
                return false;
            }
        }
    }
}

// The "CopyDiskOptions" element the reader stands on.
bool ReadOptions(Reader r, Options* o) {
    *o = Options{};
    if (xmlTextReaderIsEmptyElement(r) == 1) {
        return true;
    }
    for (;;) {
        if (Next(r) != 1) {
            return false;
        }
        const int type = xmlTextReaderNodeType(r);
        const int depth = xmlTextReaderDepth(r);
        // The depth is fixed at 1 because CopyDisk_LoadFacet calls this only for a child of the
        // root.
        if (type == XML_READER_TYPE_END_ELEMENT && depth == 1) {
            return true;
        }
        if (type != XML_READER_TYPE_ELEMENT) {
            continue;
        }
        // `field` loses its type, so `kind` decides the cast in the switch below: 0 needs a
        // uint8_t, 1 a uint64_t and 2 a _GEOMETRY. A new row with the wrong kind would compile and
        // then write the wrong number of bytes.
        struct Known {
            const char* name;
            int kind;  // 0 flag, 1 sector value, 2 geometry
            void* field;
        };
        const Known known[] = {
            {"ResizeProportionaly", 0, &o->ResizeProportionaly},
            {"AutoConvertToFat32", 0, &o->AutoConvertToFat32},
            {"AlignPartitions", 0, &o->AlignPartitions},
            {"newStart", 1, &o->newStart},
            {"newSize", 1, &o->newSize},
            {"dstFirstUsableSector", 1, &o->dstFirstUsableSector},
            {"dstLastUsableSector", 1, &o->dstLastUsableSector},
            {"DiskGeometry", 2, &o->Geometry},
        };
        const Known* k = nullptr;
        for (const Known& c : known) {
            if (IsName(r, c.name)) {
                k = &c;
            }
        }
        if (k == nullptr) {
            continue;
        }
        // A known name deeper down is refused, not taken as an option. The children of
        // DiskGeometry do not reach this point, because ReadGeometry consumes them.
        if (depth != 2) {
            return false;
        }
        std::string t;
        bool ok = false;
        switch (k->kind) {
            case 0:
                ok = ReadText(r, &t) && ParseFlag(t, static_cast<uint8_t*>(k->field));
                break;
            case 1:
                ok = ReadText(r, &t) && ParseHex(t, static_cast<uint64_t*>(k->field));
                break;
            default:
                ok = ReadGeometry(r, static_cast<fdisk::_GEOMETRY*>(k->field));
                break;
        }
        if (!ok) {
            return false;
        }
    }
}

// --- the file ----------------------------------------------------------------

// The file object a document lives in, and the partition's volume block it
// borrows; both given back when it goes.
class DocumentFile {
public:
    // There are two ways to the file. If the partition says it needs the engine, the file is
    // opened on its volume block; otherwise, or without a partition, CreateArcFile supplies the
    // file object. The argument pair is 1, 0 for reading and 0, 1 for writing, in the query and in
    // the request alike.
    DocumentFile(CPartition* partition, bool writable) {
        if (partition != nullptr && partition->IsVozdRequired(writable ? 0 : 1, writable ? 1 : 0)) {
            api::IDeviceRWBlock* block =
                writable ? partition->GetVolumeRWBlock(0, 1) : partition->GetVolumeRWBlock(1, 0);
            if (block == nullptr) {
                const uint32_t e = partition->GetLastError();
                // A null block with no error recorded must still give a nonzero code, as callers
                // take 0 to mean the file object exists.
                m_error = e != 0 ? e : kCannotOpen;
                return;
            }
            // Set only once a block has been obtained, so the destructor returns exactly what was
            // borrowed, also when CreateVozdFile then yields nothing.
            m_partition = partition;
            m_file.reset(CreateVozdFile(block));
        } else {
            m_file.reset(CreateArcFile());
        }
        if (m_file == nullptr) {
            m_error = kCannotOpen;
        }
    }
    ~DocumentFile() {
        // The file object was created on the volume block and has to go before the block is
        // released. Left to the automatic member destruction, it would go after the release.
        m_file.reset();
        if (m_partition != nullptr) {
            m_partition->ReleaseVolumeRWBlock();
        }
    }
    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;

    // Must be checked before operator-> is used: on an error there is no file object behind it.
    uint32_t Error() const { return m_error; }
    CNAFile* operator->() { return m_file.get(); }

private:
    std::unique_ptr<CNAFile> m_file;
    CPartition* m_partition = nullptr;
    uint32_t m_error = 0;
};

// Makes the whole document in memory: the source facet, the options, then the calculated facet
// under the target's name. That is why a saved document can be loaded again as the input of a
// test. *out is changed only on success.
uint32_t BuildDocument(const DISK_PARTITIONING_FACET* source,
                       const DISK_PARTITIONING_FACET* calculated, const Options* options,
                       std::string* out) {
    xmlBufferPtr buffer = xmlBufferCreate();
    if (buffer == nullptr) {
        return kInternal;
    }
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buffer, 0);
    if (w == nullptr) {
        xmlBufferFree(buffer);
        return kInternal;
    }
    // XML_PutDiskFacet reports success as 1, not 0, hence the comparisons. The chain stops at the
    // first failure, and the writer and buffer are freed either way.
    const bool ok = xmlTextWriterSetIndent(w, 1) >= 0 &&
                    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr) >= 0 &&
                    Start(w, "CopyDiskTest") && XML_PutDiskFacet(w, source, 1) == 1 &&
                    PutOptions(w, *options) && XML_PutDiskFacet(w, calculated, 0) == 1 && End(w) &&
                    xmlTextWriterEndDocument(w) >= 0;
    // Freeing the writer flushes the rest into the buffer.
    xmlFreeTextWriter(w);
    if (ok) {
        // Copies the text, since the buffer that owns it is freed just below.
        out->assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                    size_t(xmlBufferLength(buffer)));
    }
    xmlBufferFree(buffer);
    return ok ? 0 : kInternal;
}

api::IBaseMemoryManager* Memory() {
    return static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

api::ILog* Log() {
    return static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
}

bool Empty(const char* s) {
    return s == nullptr || s[0] == '\0';
}

}  // namespace

// --- the facet element ---------------------------------------------------

int XML_PutDiskFacet(xmlTextWriterPtr writer, const DISK_PARTITIONING_FACET* facet, int source) {
    // Returns 1 for a facet written whole and 0 for any failure, in which case elements may remain
    // open and the document should be dropped.
    if (writer == nullptr || facet == nullptr) {
        return 0;
    }
    Writer w = writer;
    // DiskParams is deliberately left open here, so that the extended partition's element lands
    // inside it, at the depth 3 that ReadFacetBody demands.
    if (!(Start(w, source != 0 ? "SourceDiskFacet" : "TargetDiskFacet") &&
          Comment(w, "Disk parameters") && Start(w, "DiskParams") && Comment(w, "Disk geometry") &&
          PutGeometry(w, facet->Geometry))) {
        return 0;
    }
    if (facet->bExtendedPresents != 0 &&
        !(Comment(w, "Extended partition parameters") && Start(w, "ExtendedPartitionParams") &&
          Hex(w, "extendedStartSector", facet->ExtendedStart) &&
          Hex(w, "extendedSectorsPerSize", facet->ExtendedSize) && End(w))) {
        return 0;
    }
    char count[16];
    std::snprintf(count, sizeof count, "%u", facet->PartitionsNumber);
    // This End closes DiskParams before the second container starts.
    if (!(End(w) && Start(w, "PartitionsFacet") &&
          xmlTextWriterWriteAttribute(w, X("partitionsNumber"), X(count)) >= 0)) {
        return 0;
    }
    for (uint32_t i = 0; i < facet->PartitionsNumber; ++i) {
        if (!Comment(w, "Partition parameters") || !PutEntry(w, facet->Partitions[i])) {
            return 0;
        }
    }
    // The first End closes PartitionsFacet, the second the facet element itself.
    return End(w) && End(w) ? 1 : 0;
}

uint32_t XML_GetDiskFacet(xmlTextReaderPtr reader, DISK_PARTITIONING_FACET** facet, int source) {
    // The reader must stand on the facet's start element at depth 1. On success it is left on the
    // end element and *facet belongs to the caller; on failure *facet is untouched.
    if (reader == nullptr || facet == nullptr) {
        return kBadParam;
    }
    FacetBuilder b;
    // Running out of memory is reported with the same code as a malformed facet.
    if (b.Head() == nullptr ||
        !ReadFacetBody(reader, &b, source != 0 ? "SourceDiskFacet" : "TargetDiskFacet")) {
        return kUnreadable;
    }
    *facet = b.Release();
    return 0;
}

// For the records CopyDisk_LoadFacet hands out, options included, which come from calloc and
// realloc. A facet from the partitioning calculation belongs to the memory manager and must not be
// passed here.
void CopyDisk_FreeFacetRecord(void* record) {
    std::free(record);
}

// Stops at the first difference and returns the path to it, or an empty string if the facets
// match. If the third partition starts elsewhere, the result is "TargetDiskFacet ->
// PartitionsFacet -> PartitionParams -> 2 -> fdiskStart". Neither pointer may be null.
std::string CopyDisk_CompareFacets(const DISK_PARTITIONING_FACET* expected,
                                   const DISK_PARTITIONING_FACET* calculated) {
    std::string path = "TargetDiskFacet";
    auto add = [&path](const std::string& name) {
        path += kSeparator;
        path += name;
    };
    const fdisk::_GEOMETRY& ge = expected->Geometry;
    const fdisk::_GEOMETRY& gc = calculated->Geometry;
    // Compares the whole structure, including any bytes outside the five named fields. A
    // difference found only there is reported as "?".
    if (std::memcmp(&ge, &gc, sizeof ge) != 0) {
        add("DiskParams");
        add(ge.TotalSectors != gc.TotalSectors             ? "TotalSectors"
            : ge.Cylinders != gc.Cylinders                 ? "Cylinders"
            : ge.TracksPerCylinder != gc.TracksPerCylinder ? "TracksPerCylinder"
            : ge.SectorsPerTrack != gc.SectorsPerTrack     ? "SectorsPerTrack"
            : ge.BytesPerSector != gc.BytesPerSector       ? "BytesPerSector"
                                                           : "?");
        return path;
    }
    // Both flags are reduced to zero or nonzero first, so two different nonzero values count as
    // equal.
    if ((expected->bExtendedPresents != 0) != (calculated->bExtendedPresents != 0)) {
        add("DiskParams");
        add("ExtendedPartitionParams");
        return path;
    }
    if (expected->bExtendedPresents != 0 && (expected->ExtendedStart != calculated->ExtendedStart ||
                                             expected->ExtendedSize != calculated->ExtendedSize)) {
        add("DiskParams");
        add("ExtendedPartitionParams");
        add(expected->ExtendedStart != calculated->ExtendedStart ? "extendedStartSector"
                                                                 : "extendedSectorsPerSize");
        return path;
    }
    // Has to come before the loop, which indexes both arrays up to the expected count.
    if (expected->PartitionsNumber != calculated->PartitionsNumber) {
        add("PartitionsFacet");
        add("partitionsNumber");
        return path;
    }
    for (uint32_t i = 0; i < expected->PartitionsNumber; ++i) {
        const DISK_PARTITIONING_ENTRY& a = expected->Partitions[i];
        const DISK_PARTITIONING_ENTRY& c = calculated->Partitions[i];
        const char* field = a.Start != c.Start             ? "fdiskStart"
                            : a.Size != c.Size             ? "fdiskSize"
                            : a.MinSize != c.MinSize       ? "minSize"
                            : a.MaxSize != c.MaxSize       ? "maxSize"
                            : a.bPrimary != c.bPrimary     ? "primary"
                            : a.bFreeSpace != c.bFreeSpace ? "freespace"
                            : a.bFormatted != c.bFormatted ? "formatted"
                            : a.bResizable != c.bResizable ? "resizable"
                                                           : nullptr;
        // Reached only when bFormatted is equal on both sides, so testing one of them is enough.
        // For an unformatted partition, differences in these two fields are ignored.
        if (field == nullptr && a.bFormatted != 0) {
            field = a.FsType != c.FsType             ? "fsType"
                    : a.ClusterSize != c.ClusterSize ? "clusterSize"
                                                     : nullptr;
        }
        if (field == nullptr && std::memcmp(a.Tag, c.Tag, sizeof a.Tag) != 0) {
            field = "tag";
        }
        if (field != nullptr) {
            add("PartitionsFacet");
            add("PartitionParams");
            // The index counts from 0, in the order of the document.
            add(std::to_string(i));
            add(field);
            return path;
        }
    }
    return std::string();
}

// --- the computer's calls ------------------------------------------------

uint32_t CComputer::CopyDisk_SaveFacet(const char* path, CPartition* partition,
                                       const DISK_PARTITIONING_FACET* source,
                                       const DISK_PARTITIONING_FACET* calculated,
                                       const Options* options) {
    if (path == nullptr || source == nullptr || calculated == nullptr || options == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    // Repeated calls are harmless, so saving and loading both make it.
    xmlInitParser();
    std::string text;
    uint32_t r = BuildDocument(source, calculated, options, &text);
    // With writes disabled the document is made (so that its errors show)
    // and nothing is written.
    if (r == 0 && m_writeEnable == 0) {
        return 0;
    }
    if (r == 0) {
        // The block limits the file object's life: the file is gone and the volume block is back
        // with the partition before the result is logged.
        DocumentFile file(partition, true);
        r = file.Error();
        // A file that could not be opened skips the branch with DeleteFile, so nothing is removed
        // at that path. An error from the constructor enters neither branch and is kept as it is.
        if (r == 0 && file->OpenCreateFile(path, kNaCreate, kNaReadWrite, 0) != 0) {
            r = kCannotOpen;
        } else if (r == 0) {
            // A text of 5 MiB goes out as pieces of 2, 2 and 1 MiB. The loop stops at the first
            // piece that fails.
            for (size_t at = 0; r == 0 && at < text.size(); at += kWritePiece) {
                const auto n = uint32_t(std::min<size_t>(kWritePiece, text.size() - at));
                if (file->WriteFile(text.data() + at, n) != 0) {
                    r = api::kEngWrite;
                }
            }
            // The file is closed whatever happened before. A failure to close counts as a failed
            // write, but does not replace an earlier error.
            if (file->CloseFile() != 0 && r == 0) {
                r = api::kEngWrite;
            }
            // An incomplete document is not left behind. The deletion comes after the close.
            if (r != 0) {
                file->DeleteFile(path);
            }
        }
    }
    if (r != 0) {
        logprintf("\nSaving copy disk facet structure file \"%s\" failed with 0x%x\n", path, r);
    }
    return r;
}

uint32_t CComputer::CopyDisk_LoadFacet(const char* path, CPartition* partition,
                                       DISK_PARTITIONING_FACET** source,
                                       DISK_PARTITIONING_FACET** target, Options** options) {
    if (path == nullptr || source == nullptr || target == nullptr || options == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    std::string text;
    {
        // The file is needed only until its bytes are in `text`; this scope gives the file and the
        // volume block back before any parsing starts.
        DocumentFile file(partition, false);
        if (file.Error() != 0) {
            return file.Error();
        }
        if (path[0] == '\0' || file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
            return kCannotOpen;
        }
        const uint64_t size = file->GetFileSize();
        // The size is limited before the buffer is allocated. The casts of the size to uint32_t
        // here and to int for the parser rely on the same limit.
        bool ok = size != kNaBadSize && size <= kMaxFacetDocument;
        if (ok) {
            text.resize(size_t(size));
            uint32_t got = 0;
            // A read that succeeds but returns fewer bytes than the file's size is a failure, so
            // half a document is never parsed.
            ok = size == 0 ||
                 (file->ReadFileEx(text.data(), uint32_t(size), 0, &got) == 0 && got == size);
        }
        file->CloseFile();
        if (!ok) {
            return kUnreadable;
        }
    }
    if (text.empty()) {
        return kUnreadable;
    }
    xmlInitParser();
    // No recovery: a document that is not well formed is refused whole.
    // No network and no entity substitution or document type loading,
    // whatever the process-wide defaults are.
    const int xmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // The encoding is given explicitly and takes precedence over the document's own declaration.
    // `text` has to stay alive and unchanged until the reader is freed.
    xmlTextReaderPtr reader =
        xmlReaderForMemory(text.data(), int(text.size()), nullptr, "UTF-8", xmlOptions);
    if (reader == nullptr) {
        return kUnreadable;
    }
    DISK_PARTITIONING_FACET* src = nullptr;
    DISK_PARTITIONING_FACET* dst = nullptr;
    Options* opt = nullptr;
    bool ok = true;
    // Goes on to the end of the document even after all three parts are found, so that an error
    // behind the last of them still refuses the whole.
    for (;;) {
        const int step = Next(reader);
        if (step != 1) {
            ok = step == 0;
            break;
        }
        // Only direct children of the root are considered. After a part has been read, the reader
        // stands on its end element, which this test passes over.
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT ||
            xmlTextReaderDepth(reader) != 1) {
            continue;
        }
        const bool isSource = IsName(reader, "SourceDiskFacet");
        if (isSource || IsName(reader, "TargetDiskFacet")) {
            DISK_PARTITIONING_FACET* f = nullptr;
            if (XML_GetDiskFacet(reader, &f, isSource ? 1 : 0) != 0) {
                ok = false;
                break;
            }
            // A second element of a kind replaces the first.
            DISK_PARTITIONING_FACET*& slot = isSource ? src : dst;
            // Frees the facet of an earlier element of the same kind; for the first one the slot
            // is null and free does nothing.
            std::free(slot);
            slot = f;
        } else if (IsName(reader, "CopyDiskOptions")) {
            // Allocated with calloc so that CopyDisk_FreeFacetRecord can release it like the
            // facets.
            auto* o = static_cast<Options*>(std::calloc(1, sizeof(Options)));
            if (o == nullptr || !ReadOptions(reader, o)) {
                std::free(o);
                ok = false;
                break;
            }
            std::free(opt);
            opt = o;
        }
    }
    xmlFreeTextReader(reader);
    // A broken document hands out nothing it read.
    if (!ok) {
        std::free(src);
        std::free(dst);
        std::free(opt);
        return kUnreadable;
    }
    // A well-formed document that lacks a part still hands out the parts it has, although the
    // result is kUnreadable. The caller must therefore set its pointers to null beforehand, since
    // a missing part leaves them untouched, and must free them on failure too.
    if (src != nullptr) {
        *source = src;
    }
    if (dst != nullptr) {
        *target = dst;
    }
    if (opt != nullptr) {
        *options = opt;
    }
    return src != nullptr && dst != nullptr && opt != nullptr ? 0 : kUnreadable;
}

uint32_t CComputer::CopyDisk_TestCopy(const char* inPath, CPartition* inPartition,
                                      const char* outPath, CPartition* outPartition) {
    const std::string line(80, '#');
    // The allocation may fail without ending the test, so `log` can be null and is tested before
    // it is flushed and deleted.
    auto* log = new (std::nothrow) CLogFile(kLogName, 1, 0, 0);
    char now[64] = "";
    GetStrTime(now);
    LogPrint(log, "%s\n", line.c_str());
    LogPrint(log, "CopyDisk test started, start time: %s\n", now);
    // Passing a null pointer to %s is undefined, hence the substitute. CopyDisk_LoadFacet itself
    // refuses the null path.
    LogPrint(log, "Input facet file : %s\n", inPath != nullptr ? inPath : "");

    DISK_PARTITIONING_FACET* source = nullptr;
    DISK_PARTITIONING_FACET* expected = nullptr;
    Options* options = nullptr;
    DISK_PARTITIONING_FACET* calculated = nullptr;
    api::IBaseMemoryManager* mm = Memory();
    uint32_t r = CopyDisk_LoadFacet(inPath, inPartition, &source, &expected, &options);
    if (r == 0) {
        // The target layout is calculated afresh from the loaded source facet and options. The
        // loaded target facet is not an input; it is only what the result is compared with.
        r = MapVozError(int32_t(::CopyDisk_CalculatePartitioning(
            mm, Log(), source, options->ResizeProportionaly != 0, options->AutoConvertToFat32 != 0,
            options->AlignPartitions != 0, options->newStart, options->newSize, &options->Geometry,
            options->dstFirstUsableSector, options->dstLastUsableSector, &calculated)));
        // Success without a facet is turned into an error, because the steps below use
        // `calculated` whenever r is 0.
        if (r == 0 && calculated == nullptr) {
            r = kInternal;
        }
    }
    if (r == 0 && !Empty(outPath)) {
        // The output is a by-product of the test; its result is not the test's.
        (void)CopyDisk_SaveFacet(outPath, outPartition, source, calculated, options);
        LogPrint(log, "Output facet file: %s\n", outPath);
    }
    // The comparison does not depend on whether an output was asked for or could be saved.
    if (r == 0) {
        const std::string diff = CopyDisk_CompareFacets(expected, calculated);
        if (diff.empty()) {
            LogPrint(log, "Facets compare: Success\n");
        } else {
            LogPrint(log, "Facets compare: Failed (%s)\n", diff.c_str());
            r = kFacetsDiffer;
        }
    }
    // Failures come through here as well, so the log always gets a closing line with the final
    // result.
    LogPrint(log, "CopyDisk test finished, result = 0x%x (\"%s\")\n%s\n\n", r,
             getErrorDescription(int32_t(r)), line.c_str());
    if (log != nullptr) {
        log->Flush(GetStubMan(), 1);
        delete log;
    }
    // This facet was made with the memory manager given to the calculation and goes back to it,
    // not to free.
    if (calculated != nullptr && mm != nullptr) {
        mm->Free(calculated);
    }
    // Done whatever the result, as a failed load may have handed out some of the three. Those not
    // set are null, which free accepts.
    std::free(source);
    std::free(expected);
    std::free(options);
    return r;
}
