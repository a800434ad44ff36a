/*
 * Nodes of an ISO 9660 directory tree: each holds an identifier, an extent and a date, and writes
 * itself as a directory record. A node built by the constructor is unlinked, and its init status
 * has to be checked before use. AddChildNode settles a free identifier before the base links the
 * child, while SetNodeName does the same for a node already in place. Both rely on the parent's
 * MakeISO9660NameUnique, which rewrites the child's identifier directly. IsLessThen gives the
 * sibling order, and the "." and ".." records are derived from the node's full record.
 */
#include "cdb/src/ccdb_iso9660_tree_node.h"

#include <cstdio>

#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr unsigned char kFlagHidden = 0x01;
constexpr unsigned char kFlagDirectory = 0x02;

// Null counts as an empty text, so the constructor can hand the base a null identifier with length
// 0.
unsigned int TextLength(const char* text) {
    return text != nullptr ? static_cast<unsigned int>(OsWrap_StringLength(text)) : 0;
}

// Writes eight bytes, the value low byte first and then high byte first, so a call on a record's
// LE field also fills the four bytes after it. 2048 becomes 00 08 00 00 00 00 08 00.
void PutBoth32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
    PutBE32(p + 4, v);
}

// The four-byte counterpart: 1 becomes 01 00 00 01. Only the low 16 bits of the value are stored.
void PutBoth16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    PutBE16(p + 2, v);
}

// Compares space-padded byte runs; <0, 0, >0.
int ComparePadded(const unsigned char* a, unsigned int aLength, const unsigned char* b,
                  unsigned int bLength) {
    // Running to the longer length makes trailing spaces irrelevant: "AB" equals "AB ", and "AB"
    // sorts before "ABC" because a space is less than "C".
    const unsigned int n = aLength > bLength ? aLength : bLength;
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int x = i < aLength ? a[i] : ' ';
        const unsigned int y = i < bLength ? b[i] : ' ';
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

// Splits an identifier into name and extension (both without separators)
// and drops the version.
void Split(const unsigned char* identifier, unsigned int length, unsigned int* nameLength,
           unsigned int* extensionStart, unsigned int* extensionLength) {
    // The version starts at the first ";" and the extension after the first "." before it.
    // "README.TXT;1" gives end 10, name length 6, extension start 7 and extension length 3.
    // Without a dot the whole text up to end is the name and the extension is empty.
    unsigned int end = length;
    for (unsigned int i = 0; i < length; ++i) {
        if (identifier[i] == ';') {
            end = i;
            break;
        }
    }
    unsigned int dot = end;
    for (unsigned int i = 0; i < end; ++i) {
        if (identifier[i] == '.') {
            dot = i;
            break;
        }
    }
    *nameLength = dot;
    *extensionStart = dot < end ? dot + 1 : end;
    *extensionLength = end - *extensionStart;
}

// The base refuses to link a node below itself; such a child keeps its name.
bool IsOrIsBelow(const Ccdb_BaseTreeNode* node, const Ccdb_BaseTreeNode* ancestor) {
    // The walk starts at the node itself, so a node counts as being below itself.
    for (const Ccdb_BaseTreeNode* up = node; up != nullptr; up = up->GetParent()) {
        if (up == ancestor) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Failure is reported through m_ulongInitStatus alone. The location and data length go to the base
// first; for a file with a reader, the size is then taken from the reader instead.
Ccdb_ISO9660TreeNode::Ccdb_ISO9660TreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                           Ccdb_ContentReader* reader,
                                           const _CDB_ISO9660_DATE_TIME* date,
                                           const char* identifier, unsigned int location,
                                           unsigned int dataLength)
    : Ccdb_CommonTreeNode(owner, isDirectory, hidden, reader,
                          reinterpret_cast<const unsigned char*>(identifier),
                          TextLength(identifier), location, dataLength) {
    // A failure of the base is kept as it is, so the caller sees the first cause.
    if (m_ulongInitStatus != 0) {
        return;
    }
    if (date == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_ISO9660TreeNode::Ccdb_ISO9660TreeNode(): EXITing with failure, invalid "
            "date, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    m_cdbIsO9660DateTimeRecordingDate = *date;
    // The bits combine: a hidden directory gets 0x03.
    m_ucharFileFlags = static_cast<unsigned char>((m_intIsDirectory != 0 ? kFlagDirectory : 0) |
                                                  (m_intIsHidden != 0 ? kFlagHidden : 0));
    m_ucharFileUnitSize = 0;
    m_ucharInterleaveGapSize = 0;
    m_ushortVolumeSequenceNumber = 1;
    // Directories and files without a reader skip this block and keep the length passed in.
    if (m_intIsDirectory == 0 && reader != nullptr) {
        unsigned int high = 0;
        const unsigned int low = reader->GetSizeInUCHARs(&high);
        Ccdb_ISO9660FileSystem* iso = owner != nullptr ? owner->GetISO9660FileSystem() : nullptr;
        // A nonzero high half means 4 GiB or more, which needs a file system that allows several
        // extents. High 1 and low 0x40000000 join to 5368709120 bytes.
        if (high != 0 && iso != nullptr && iso->AllowsExtents() != 0) {
            PutFileBytes(uint64_t{high} << 32 | low);
            m_ulongSizeInLBs = reader->GetSizeInLBs();
            return;
        }
        // Reached when there is no ISO 9660 file system or it does not allow extents.
        if (high != 0) {
            m_ulongInitStatus = CDB_FILE_TOO_LARGE;
            CDB_LOG(
                "Ccdb_ISO9660TreeNode::Ccdb_ISO9660TreeNode(): EXITing with failure, "
                "l__ULONG__FileSizeHighInUCHARs ( %ld ) failed, status %ld ( 0x%X )\n",
                static_cast<long>(high), Ld(CDB_FILE_TOO_LARGE), Hx(CDB_FILE_TOO_LARGE));
            return;
        }
        m_ulongDataLengthInUchaRs = low;
        m_ulongSizeInLBs = reader->GetSizeInLBs();
        // Files from 2 GiB to just under 4 GiB come here; the init status stays 0 and the node
        // remains usable.
        if (low >= 0x80000000u) {
            // Some readers take extents as signed: a warning, not a refusal.
            char text[257];
            CopyIdentifier(text);
            CDB_LOG(
                "Ccdb_ISO9660TreeNode::Ccdb_ISO9660TreeNode(): "
                "m__ULONG__DataLengthInUCHARs > %ld for ( %p ) and <%s>\n",
                0x7FFFFFFFL, static_cast<void*>(this), text);
            if (owner != nullptr) {
                owner->GenerateCriticalException(CDB_FILE_TOO_LARGE, m_ucharIdentifier);
            }
        }
    }
}

Ccdb_ISO9660TreeNode::~Ccdb_ISO9660TreeNode() = default;

// SetNodeName asks this about a node already linked here, so the child is passed along with its
// own key.
bool Ccdb_ISO9660TreeNode::HasSiblingIdentifier(const Ccdb_ISO9660TreeNode* child) const {
    return HasChildNamed(child->NameKey(), child);
}

// Works for a child not yet linked and for one being renamed in place. On success the child holds
// an identifier not found among its siblings, possibly a numbered one; when no number is free it
// gets back the identifier it had before the search.
int Ccdb_ISO9660TreeNode::MakeISO9660NameUnique(Ccdb_ISO9660TreeNode* child) {
    if (child == nullptr) {
        return CDB_INVALID;
    }
    // An empty identifier is replaced first, so the search below has a name to compare and number.
    if (child->m_ucharIdentifierLength == 0) {
        child->PutFileIdentifier(reinterpret_cast<const unsigned char*>("_"), 1);
    }
    if (!HasSiblingIdentifier(child)) {
        return 0;
    }
    char original[257] = {};
    OsWrap_MoveMemory(original, child->m_ucharIdentifier, child->m_ucharIdentifierLength);
    // An identifier marked as the caller's is not altered; a clash is an error instead of a reason
    // to number it.
    if (child->m_intCallerIdentifier != 0) {
        CDB_LOG(
            "Ccdb_ISO9660TreeNode::MakeISO9660NameUnique(): EXITing with failure, "
            "identifier <%s> is already in the directory, status %ld ( 0x%X )\n",
            original, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }

    // Name and extension limits of the naming level.
    Ccdb_ISO9660FileSystem* iso = m_pCcdbBaseFileSystemOwner != nullptr
                                      ? m_pCcdbBaseFileSystemOwner->GetISO9660FileSystem()
                                      : nullptr;
    // Without an ISO 9660 file system the longer level 2 limits apply.
    const bool level2 = iso == nullptr || iso->IsLevel2() != 0;
    const unsigned char* id = child->m_ucharIdentifier;
    const unsigned int length = child->m_ucharIdentifierLength;
    unsigned int nameLength = 0;
    unsigned int extensionStart = 0;
    unsigned int extensionLength = 0;
    // A directory has no extension or version here: a dot is part of its name, and its tail is
    // empty.
    if (child->m_intIsDirectory != 0) {
        nameLength = length;
        extensionStart = length;
    } else {
        Split(id, length, &nameLength, &extensionStart, &extensionLength);
    }
    // The limit covers the name with its number, not the tail. At level 2 "REPORT.TXT;1" may use
    // 30 - 3 = 27 characters; at level 1 it may use 8.
    unsigned int limit = 8;
    if (level2) {
        limit = child->m_intIsDirectory != 0 ? 31 : 30 - extensionLength;
    }
    // Everything after the name: ".EXT;1" for a file.
    char tail[257] = {};
    // id points at the child's live identifier, which each attempt overwrites, so the tail and the
    // name are copied out before the search.
    OsWrap_MoveMemory(tail, id + nameLength, length - nameLength);
    char name[257] = {};
    OsWrap_MoveMemory(name, id, nameLength);

    // Numbered forms: 0 one is free and taken, 1 it is in use, 2 there is
    // no such form.
    auto attempt = [&](unsigned int k) {
        char digits[8];
        const int n = std::snprintf(digits, sizeof digits, "%u", k);
        // At most five digits are tried, and the number alone has to fit the limit. This is also
        // what ends the open loop below.
        if (k >= 100000 || n <= 0 || static_cast<unsigned int>(n) > limit) {
            return 2;
        }
        // The name gives up characters only when the number would not fit. With limit 8,
        // "LONGNAME.TXT;1" and number 1 keep 7 characters and give "LONGNAM1.TXT;1", while
        // "DATA.TXT;1" and 12 give "DATA12.TXT;1".
        const unsigned int keep = nameLength + static_cast<unsigned int>(n) > limit
                                      ? limit - static_cast<unsigned int>(n)
                                      : nameLength;
        char candidate[300];
        std::snprintf(candidate, sizeof candidate, "%.*s%s%s", static_cast<int>(keep), name, digits,
                      tail);
        const unsigned int candidateLength = TextLength(candidate);
        // The limit above leaves out the separators and the version, so the full length is checked
        // as well.
        if (candidateLength > kMaxIdentifier) {
            return 2;
        }
        // The candidate is stored before the test because HasSiblingIdentifier reads the key from
        // the child. A rejected candidate therefore stays in the child until the next attempt or
        // the final restore.
        child->PutFileIdentifier(reinterpret_cast<const unsigned char*>(candidate),
                                 candidateLength);
        if (HasSiblingIdentifier(child)) {
            return 1;
        }
        CDB_LOG(
            "Ccdb_ISO9660TreeNode::MakeISO9660NameUnique(): identifier <%s> is already "
            "in the directory, the node takes <%s>\n",
            original, candidate);
        // The callback is told of the change with the old identifier, although the call succeeds.
        if (m_pCcdbBaseFileSystemOwner != nullptr) {
            m_pCcdbBaseFileSystemOwner->GenerateCriticalException(CDB_NAME_TOO_LONG, original);
        }
        return 0;
    };
    // The numbers go on from the last one this name took, so that many
    // names alike take one step each; those below are tried last.
    const std::string key = child->NameKey();
    // The key belongs to the identifier before numbering; taken after an attempt, it would be that
    // of a candidate and the stored number would be filed under the wrong name.
    const unsigned int first = FirstSuffix(key);
    for (unsigned int k = first;; ++k) {
        const int r = attempt(k);
        if (r == 0) {
            PutSuffix(key, k);
            return 0;
        }
        if (r == 2) {
            break;
        }
    }
    // Lower numbers can still be free. One found here is not stored, so the starting point for
    // this name does not move back.
    for (unsigned int k = 1; k < first; ++k) {
        const int r = attempt(k);
        if (r == 0) {
            return 0;
        }
        if (r == 2) {
            break;
        }
    }
    // Undoes the last candidate, so a failed call does not leave the child with a name that is in
    // use.
    child->PutFileIdentifier(reinterpret_cast<const unsigned char*>(original), length);
    CDB_LOG(
        "Ccdb_ISO9660TreeNode::MakeISO9660NameUnique(): EXITing with failure, no free "
        "identifier for <%s>, status %ld ( 0x%X )\n",
        original, Ld(CDB_INVALID), Hx(CDB_INVALID));
    return CDB_INVALID;
}

// The name is settled before linking; if that fails, the child is not linked and the status is
// returned. A child that does not meet the conditions goes to the base unchanged, which decides
// what to do with it.
int Ccdb_ISO9660TreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
    // Only a child the base would link is renamed.
    auto* iso = dynamic_cast<Ccdb_ISO9660TreeNode*>(child);
    // A child that already has a parent or siblings must not be renamed here, since its name would
    // change inside another directory.
    if (m_ulongInitStatus == 0 && iso != nullptr && iso->GetInitStatus() == 0 &&
        iso->GetOwner() == m_pCcdbBaseFileSystemOwner && iso->GetParent() == nullptr &&
        iso->GetNextSibling() == nullptr && iso->GetPrevSibling() == nullptr &&
        !IsOrIsBelow(this, iso)) {
        const int status = MakeISO9660NameUnique(iso);
        if (status != 0) {
            return status;
        }
    }
    return Ccdb_CommonTreeNode::AddChildNode(child);
}

// Orders by name, then by extension, each padded with spaces. "A.TXT;1" comes before "AB.TXT;1"
// because the padding is less than "B". The version is ignored, so "A.TXT;1" and "A.TXT;2" are not
// less than each other in either direction.
int Ccdb_ISO9660TreeNode::IsLessThen(Ccdb_BaseTreeNode* other) {
    auto* node = dynamic_cast<Ccdb_CommonTreeNode*>(other);
    if (node == nullptr) {
        return 0;
    }
    const unsigned char* a = m_ucharIdentifier;
    const unsigned char* b = node->GetFileIdentifier();
    unsigned int aName = 0, aExt = 0, aExtLength = 0;
    unsigned int bName = 0, bExt = 0, bExtLength = 0;
    Split(a, m_ucharIdentifierLength, &aName, &aExt, &aExtLength);
    Split(b, node->GetFileIdentifierLength(), &bName, &bExt, &bExtLength);
    int order = ComparePadded(a, aName, b, bName);
    if (order == 0) {
        order = ComparePadded(a + aExt, aExtLength, b + bExt, bExtLength);
    }
    return order < 0 ? 1 : 0;
}

// The caller's buffer has to hold the whole identifier and the NUL, because the version is cut off
// only after the copy.
int Ccdb_ISO9660TreeNode::GetNodeName(unsigned short* name) {
    if (name == nullptr) {
        CDB_LOG(
            "Ccdb_ISO9660TreeNode::GetNodeName() : Invalid parameter. EXITing with "
            "failure.\n");
        return CDB_INVALID;
    }
    // The identifier is copied by length; the zeroed buffer supplies the NUL that the conversion
    // needs.
    char text[257] = {};
    OsWrap_MoveMemory(text, m_ucharIdentifier, m_ucharIdentifierLength);
    OsWrap_DStringToWideString(name, text);
    const unsigned int n = OsWrap_WideStringLength(name);
    // Only a version of one character is cut: "README.TXT;1" has length 12, and the ";" at index
    // 10 becomes the end.
    if (n >= 2 && name[n - 2] == ';') {
        name[n - 2] = 0;
    }
    return 0;
}

// The wide name is reduced to the permitted characters, shortened for the naming level and then
// made unique among the siblings. If no free identifier is found, the old one is put back.
int Ccdb_ISO9660TreeNode::SetNodeName(const unsigned short* name) {
    if (name == nullptr) {
        return CDB_INVALID;
    }
    if (m_pCcdbBaseTreeNodeParent == nullptr) {
        return 0;  // the root keeps its identifier
    }
    Ccdb_ISO9660FileSystem* iso = m_pCcdbBaseFileSystemOwner != nullptr
                                      ? m_pCcdbBaseFileSystemOwner->GetISO9660FileSystem()
                                      : nullptr;
    if (iso == nullptr) {
        return CDB_WRONG_STATE;
    }
    char reduced[64] = {};
    CopyDCharacters(reduced, name);
    char identifier[Ccdb_ISO9660FileSystem::kMaxIdentifier + 8] = {};
    iso->TruncateName(identifier, m_intIsDirectory, reduced);
    // The array starts zeroed, so this one character is already a terminated text.
    if (identifier[0] == '\0') {
        identifier[0] = '_';
    }
    unsigned char old[256];
    const unsigned int oldLength = m_ucharIdentifierLength;
    OsWrap_MoveMemory(old, m_ucharIdentifier, oldLength);
    PutFileIdentifier(reinterpret_cast<const unsigned char*>(identifier), TextLength(identifier));
    // The new identifier has to be in place first, because the parent tests and numbers what the
    // node holds. A parent of another type makes no such check.
    auto* parent = dynamic_cast<Ccdb_ISO9660TreeNode*>(m_pCcdbBaseTreeNodeParent);
    if (parent != nullptr) {
        const int status = parent->MakeISO9660NameUnique(this);
        if (status != 0) {
            PutFileIdentifier(old, oldLength);
            return status;
        }
    }
    return 0;
}

// Fills a fixed-size structure, of which only the first record->length bytes are the record. On
// failure the caller's buffer is left untouched.
int Ccdb_ISO9660TreeNode::GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record) {
    if (record == nullptr) {
        CDB_LOG(
            "Ccdb_ISO9660TreeNode::GetDirectoryRecord(): EXITing with failure, "
            "p__PCDB_ISO9660_DIRECTORY_ENTRY__Value ( %p ) failed\n",
            static_cast<void*>(record));
        return CDB_BAD_BUFFER;
    }
    // The length field is one byte, so a larger size would be cut short when stored.
    const unsigned int size = RecordSizeFor(m_ucharIdentifierLength);
    if (size > 255) {
        CDB_LOG(
            "Ccdb_ISO9660TreeNode::GetDirectoryRecord(): EXITing with failure, identifier "
            "of %u bytes does not fit a record, status %ld ( 0x%X )\n",
            static_cast<unsigned int>(m_ucharIdentifierLength), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // Clearing first makes the padding byte and the unused identifier space zero.
    OsWrap_ZeroMemory(record, sizeof *record);
    record->length = static_cast<uint8_t>(size);
    record->extendedAttributeLength = 0;
    PutBoth32(record->extentLE, m_ulongLocation);
    PutBoth32(record->dataLengthLE, m_ulongDataLengthInUchaRs);
    record->date = m_cdbIsO9660DateTimeRecordingDate;
    record->flags = m_ucharFileFlags;
    record->fileUnitSize = m_ucharFileUnitSize;
    record->interleaveGapSize = m_ucharInterleaveGapSize;
    PutBoth16(record->volumeSequenceLE, m_ushortVolumeSequenceNumber);
    record->identifierLength = m_ucharIdentifierLength;
    OsWrap_MoveMemory(record->identifier, m_ucharIdentifier, m_ucharIdentifierLength);
    return 0;
}

// Uses the same formula as the length written by GetDirectoryRecord, so space planned with it
// matches the record. It does not apply the 255-byte limit itself.
unsigned int Ccdb_ISO9660TreeNode::GetDirectoryRecordSize() {
    return RecordSizeFor(m_ucharIdentifierLength);
}

// Builds the entry from this node's own extent, date and flags, so ".." has to be requested from
// the parent node. Returns the record's length, or 0 on failure.
unsigned int Ccdb_ISO9660TreeNode::GetDotRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record, int dotDot) {
    if (record == nullptr) {
        return 0;
    }
    _CDB_ISO9660_DIRECTORY_ENTRY own;
    if (GetDirectoryRecord(&own) != 0) {
        return 0;
    }
    const unsigned int ownLength = own.length;
    // Bytes beyond the fixed part and the padded identifier are system use data, which is carried
    // over for "." only. A record written by this class ends exactly there, so systemUse is 0.
    const unsigned int systemUseStart = RecordSizeFor(own.identifierLength);
    unsigned int systemUse =
        dotDot == 0 && ownLength > systemUseStart ? ownLength - systemUseStart : 0;
    OsWrap_ZeroMemory(record, sizeof *record);
    // Copies only the part before the identifier; the length and identifier length it brings along
    // are replaced below.
    OsWrap_MoveMemory(record, &own, kRecordFixedSize);
    record->identifierLength = 1;
    record->identifier[0] = static_cast<uint8_t>(dotDot == 0 ? 0x00 : 0x01);
    const auto* source = reinterpret_cast<const unsigned char*>(&own) + systemUseStart;
    OsWrap_MoveMemory(record->identifier + 1, source, systemUse);
    unsigned int length = kRecordFixedSize + 1 + systemUse;
    // Records have even lengths: 35 becomes 36, and the added byte is already zero.
    length += length & 1;
    if (length > 255) {
        return 0;
    }
    record->length = static_cast<uint8_t>(length);
    return length;
}

// Builds the record and discards it, so the size cannot differ from what GetDotRecord returns,
// including 0 on failure.
unsigned int Ccdb_ISO9660TreeNode::GetDotRecordSize(int dotDot) {
    _CDB_ISO9660_DIRECTORY_ENTRY record;
    return GetDotRecord(&record, dotDot);
}

// These records have no continuation area, so the size is 0 and the two methods below have nothing
// to place or write.
unsigned int Ccdb_ISO9660TreeNode::GetContinuationAreaSize() {
    return 0;
}

void Ccdb_ISO9660TreeNode::PutContinuationAreaLocation(unsigned int, unsigned int) {}

void Ccdb_ISO9660TreeNode::GetContinuationArea(unsigned char*) {}

// Returns the length without the NUL. The destination has to hold the full identifier and the NUL;
// the constructor passes 257 bytes.
unsigned int Ccdb_ISO9660TreeNode::CopyIdentifier(char* destination) {
    if (destination == nullptr) {
        CDB_LOG(
            "Ccdb_ISO9660TreeNode::CopyIdentifier(): EXITing with failure, invalid "
            "destination\n");
        return 0;
    }
    unsigned int n = m_ucharIdentifierLength;
    if (m_intIsDirectory == 0) {
        // Searches from the end, so only the last ";" and what follows are dropped: "A;B;1" gives
        // "A;B". A file without ";" and a directory are copied whole.
        for (unsigned int i = m_ucharIdentifierLength; i > 0; --i) {
            if (m_ucharIdentifier[i - 1] == ';') {
                n = i - 1;
                break;
            }
        }
    }
    OsWrap_MoveMemory(destination, m_ucharIdentifier, n);
    destination[n] = '\0';
    return n;
}
