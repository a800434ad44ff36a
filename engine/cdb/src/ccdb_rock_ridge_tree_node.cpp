#include "cdb/src/ccdb_rock_ridge_tree_node.h"

#include <cstring>

#include "cdb/src/ccdb_base_file_system.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr unsigned int kMaxNamePerEntry = 250;

// The protocol this image follows, as its ER entry names it.
constexpr char kErIdentifier[] = "RRIP_1991A";
constexpr char kErDescriptor[] =
    "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
constexpr char kErSource[] =
    "PLEASE CONTACT DISC PUBLISHER FOR SPECIFI"
    "CATION SOURCE.  SEE PUBLISHER IDENTIFIER IN "
    "PRIMARY VOLUME DESCRIPTOR FOR CONTACT INFORMATION.";

void PutBoth32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
    PutBE32(p + 4, v);
}

// Both-endian 32-bit fields: mode, links, user, group.
#define CDB_PX_FIELD(v)                                                                        \
    static_cast<unsigned char>((v)&0xFF), static_cast<unsigned char>(((v) >> 8) & 0xFF),       \
        static_cast<unsigned char>(((v) >> 16) & 0xFF), static_cast<unsigned char>((v) >> 24), \
        static_cast<unsigned char>((v) >> 24), static_cast<unsigned char>(((v) >> 16) & 0xFF), \
        static_cast<unsigned char>(((v) >> 8) & 0xFF), static_cast<unsigned char>((v)&0xFF)

}  // namespace

const unsigned char Ccdb_RockRidgeTreeNode::default_px_file[kDefaultPXSize] = {
    'P', 'X', 36, 1, CDB_PX_FIELD(0x816Du), CDB_PX_FIELD(8u), CDB_PX_FIELD(0u), CDB_PX_FIELD(0u)};
const unsigned char Ccdb_RockRidgeTreeNode::default_px_dir[kDefaultPXSize] = {
    'P', 'X', 36, 1, CDB_PX_FIELD(0x416Du), CDB_PX_FIELD(8u), CDB_PX_FIELD(0u), CDB_PX_FIELD(0u)};

#undef CDB_PX_FIELD

Ccdb_RockRidgeTreeNode::Ccdb_RockRidgeTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory,
                                               int hidden, Ccdb_ContentReader* reader,
                                               const _CDB_ISO9660_DATE_TIME* date,
                                               const char* isoIdentifier, const char* rockRidgeName,
                                               const unsigned char* px,
                                               const unsigned char* further)
    : Ccdb_ISO9660TreeNode(owner, isDirectory, hidden, reader, date, isoIdentifier, 0, 0) {
    m_intCallerIdentifier = 1;
    if (m_ulongInitStatus != 0) {
        return;
    }
    int status = 0;
    if (rockRidgeName == nullptr || m_ucharIdentifierLength > kMaxIdentifier ||
        (px != nullptr && px[2] < 4) || (further != nullptr && further[2] < 4)) {
        status = CDB_INVALID;
    }
    if (status != 0) {
        m_ulongInitStatus = static_cast<unsigned int>(status);
        CDB_LOG(
            "\nCcdb_RockRidgeTreeNode::Ccdb_RockRidgeTreeNode(): EXITing with failure, invalid "
            "name, identifier or entry, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return;
    }
    size_t nameLength = std::strlen(rockRidgeName);
    if (nameLength > kMaxName) {
        if (owner != nullptr) {
            owner->GenerateCriticalException(CDB_NAME_TOO_LONG, rockRidgeName);
        }
        CDB_LOG(
            "\nCcdb_RockRidgeTreeNode::Ccdb_RockRidgeTreeNode(): name %p too long (%ld should "
            "be %ld).\n",
            static_cast<const void*>(rockRidgeName), static_cast<long>(nameLength),
            static_cast<long>(kMaxName));
        nameLength = kMaxName;
    }
    std::memcpy(m_rockRidgeName, rockRidgeName, nameLength);
    m_rockRidgeName[nameLength] = '\0';
    if (px == nullptr) {
        px = isDirectory ? default_px_dir : default_px_file;
    }
    std::memcpy(m_pxEntry, px, px[2]);
    if (further != nullptr) {
        std::memcpy(m_furtherEntry, further, further[2]);
        m_hasFurtherEntry = 1;
    }
}

Ccdb_RockRidgeTreeNode::~Ccdb_RockRidgeTreeNode() = default;

void Ccdb_RockRidgeTreeNode::BuildSystemUse(SystemUse* use) {
    use->length = 0;
    use->entries = 0;
    auto append = [use](const unsigned char* bytes, unsigned int length) {
        std::memcpy(use->bytes + use->length, bytes, length);
        use->length += length;
        use->entryEnds[use->entries++] = use->length;
    };
    if (m_announcesProtocols != 0) {
        // SP must open the system use of the root's "." record.
        const unsigned char sp[7] = {'S', 'P', 7, 1, 0xBE, 0xEF, 0};
        append(sp, sizeof sp);
    }
    const auto nameLength = static_cast<unsigned int>(std::strlen(m_rockRidgeName));
    for (unsigned int done = 0; done < nameLength;) {
        const unsigned int part =
            nameLength - done > kMaxNamePerEntry ? kMaxNamePerEntry : nameLength - done;
        unsigned char nm[5 + kMaxNamePerEntry];
        nm[0] = 'N';
        nm[1] = 'M';
        nm[2] = static_cast<unsigned char>(5 + part);
        nm[3] = 1;
        nm[4] = done + part < nameLength ? 1 : 0;  // more of the name follows
        std::memcpy(nm + 5, m_rockRidgeName + done, part);
        append(nm, 5 + part);
        done += part;
    }
    append(m_pxEntry, m_pxEntry[2]);
    if (m_hasFurtherEntry != 0) {
        append(m_furtherEntry, m_furtherEntry[2]);
    }
    if (m_announcesProtocols != 0) {
        unsigned char er[8 + sizeof kErIdentifier + sizeof kErDescriptor + sizeof kErSource];
        const unsigned int id = sizeof kErIdentifier - 1;
        const unsigned int des = sizeof kErDescriptor - 1;
        const unsigned int src = sizeof kErSource - 1;
        er[0] = 'E';
        er[1] = 'R';
        er[2] = static_cast<unsigned char>(8 + id + des + src);
        er[3] = 1;
        er[4] = static_cast<unsigned char>(id);
        er[5] = static_cast<unsigned char>(des);
        er[6] = static_cast<unsigned char>(src);
        er[7] = 1;
        std::memcpy(er + 8, kErIdentifier, id);
        std::memcpy(er + 8 + id, kErDescriptor, des);
        std::memcpy(er + 8 + id + des, kErSource, src);
        append(er, 8 + id + des + src);
    }
    // All in the record when it fits; else the longest run of whole entries
    // that leaves room for the CE entry, the rest continued.
    const unsigned int room = kMaxRecord - RecordSizeFor(m_ucharIdentifierLength);
    if (use->length <= room) {
        use->inlineBytes = use->length;
        return;
    }
    use->inlineBytes = 0;
    for (unsigned int i = 0; i < use->entries; ++i) {
        if (use->entryEnds[i] + kContinuationEntrySize > room) {
            break;
        }
        use->inlineBytes = use->entryEnds[i];
    }
}

unsigned int Ccdb_RockRidgeTreeNode::GetDirectoryRecordSize() {
    SystemUse use;
    BuildSystemUse(&use);
    unsigned int size = Ccdb_ISO9660TreeNode::GetDirectoryRecordSize() + use.inlineBytes;
    if (use.inlineBytes < use.length) {
        size += kContinuationEntrySize;
    }
    return size + (size & 1);
}

int Ccdb_RockRidgeTreeNode::GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record) {
    if (record == nullptr) {
        CDB_LOG(
            "\nCcdb_RockRidgeTreeNode::GetDirectoryRecord(): EXITing with failure, "
            "p__PCDB_ISO9660_DIRECTORY_ENTRY__Value ( %p ) failed\n",
            static_cast<void*>(record));
        return CDB_INVALID;
    }
    int status = Ccdb_ISO9660TreeNode::GetDirectoryRecord(record);
    if (status != 0) {
        return status;
    }
    SystemUse use;
    BuildSystemUse(&use);
    auto* bytes = reinterpret_cast<unsigned char*>(record);
    unsigned int at = record->length;
    std::memcpy(bytes + at, use.bytes, use.inlineBytes);
    at += use.inlineBytes;
    if (use.inlineBytes < use.length) {
        unsigned char* ce = bytes + at;
        ce[0] = 'C';
        ce[1] = 'E';
        ce[2] = kContinuationEntrySize;
        ce[3] = 1;
        PutBoth32(ce + 4, m_continuationLba);
        PutBoth32(ce + 12, m_continuationOffset);
        PutBoth32(ce + 20, use.length - use.inlineBytes);
        at += kContinuationEntrySize;
    }
    if ((at & 1) != 0) {
        bytes[at++] = 0;
    }
    record->length = static_cast<uint8_t>(at);
    return 0;
}

unsigned int Ccdb_RockRidgeTreeNode::GetDotRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record,
                                                  int dotDot) {
    if (dotDot == 0 && m_announcesProtocols != 0) {
        return Ccdb_ISO9660TreeNode::GetDotRecord(record, 0);
    }
    // The base ".." form: 34 bytes, no system use.
    unsigned int length = Ccdb_ISO9660TreeNode::GetDotRecord(record, 1);
    if (length == 0 || dotDot != 0) {
        return length;
    }
    record->identifier[0] = 0;
    const unsigned int px = m_pxEntry[2];
    if (length + px <= kMaxRecord) {
        std::memcpy(reinterpret_cast<unsigned char*>(record) + length, m_pxEntry, px);
        length += px;
        length += length & 1;
        record->length = static_cast<uint8_t>(length);
    }
    return length;
}

unsigned int Ccdb_RockRidgeTreeNode::GetContinuationAreaSize() {
    SystemUse use;
    BuildSystemUse(&use);
    return use.length - use.inlineBytes;
}

void Ccdb_RockRidgeTreeNode::PutContinuationAreaLocation(unsigned int block, unsigned int offset) {
    m_continuationLba = block;
    m_continuationOffset = offset;
}

void Ccdb_RockRidgeTreeNode::GetContinuationArea(unsigned char* buffer) {
    if (buffer == nullptr) {
        return;
    }
    SystemUse use;
    BuildSystemUse(&use);
    std::memcpy(buffer, use.bytes + use.inlineBytes, use.length - use.inlineBytes);
}
