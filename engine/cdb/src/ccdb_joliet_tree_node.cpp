#include "cdb/src/ccdb_joliet_tree_node.h"

#include <cstdio>
#include <cstring>

#include "cdb/src/ccdb_base_file_system.h"
#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/cdb_private.h"

namespace {

void PutBoth32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
    PutBE32(p + 4, v);
}

// The version digit of file identifiers.
unsigned short VersionDigit(Ccdb_BaseFileSystem* owner) {
    Ccdb_ISO9660FileSystem* iso = owner != nullptr ? owner->GetISO9660FileSystem() : nullptr;
    const unsigned int sequence = iso != nullptr ? iso->GetVolumeSequenceNumber() : 1;
    return static_cast<unsigned short>('0' + sequence);
}

bool IsHighSurrogate(unsigned short unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

bool IsLowSurrogate(unsigned short unit) {
    return unit >= 0xDC00 && unit < 0xE000;
}

}  // namespace

Ccdb_JolietTreeNode::Ccdb_JolietTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                         Ccdb_ContentReader* reader,
                                         const _CDB_ISO9660_DATE_TIME* date,
                                         const char* isoIdentifier,
                                         const unsigned short* jolietName, unsigned int location,
                                         unsigned int size)
    : Ccdb_CommonTreeNode(owner, isDirectory, hidden, nullptr,
                          reinterpret_cast<const unsigned char*>(""), 0, 0, 0),
      m_mirror(owner, isDirectory, hidden, reader, date, isoIdentifier, location, size) {
    if (m_ulongInitStatus != 0) {
        return;
    }
    if (jolietName == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_JolietTreeNode::Ccdb_JolietTreeNode(): EXITing with failure, name pointer "
            "is not valid, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    PutJolietName(jolietName);
}

Ccdb_JolietTreeNode::~Ccdb_JolietTreeNode() {
    // The mirror's list holds the children's mirrors, which the children
    // own: empty it before the mirror goes.
    Ccdb_ISO9660TreeNode& mirror = m_mirror;
    while (mirror.GetKids() != nullptr) {
        if (mirror.Ccdb_BaseTreeNode::RemoveChildNode(mirror.GetKids()) != 0) {
            break;
        }
    }
}

unsigned int Ccdb_JolietTreeNode::GetInitStatus() {
    return m_ulongInitStatus != 0 ? m_ulongInitStatus : m_mirror.GetInitStatus();
}

void Ccdb_JolietTreeNode::PutJolietName(const unsigned short* name) {
    unsigned int length = OsWrap_WideStringLength(name);
    if (length > kMaxName) {
        if (m_pCcdbBaseFileSystemOwner != nullptr) {
            m_pCcdbBaseFileSystemOwner->GenerateCriticalException(CDB_NAME_TOO_LONG, name);
        }
        CDB_LOG(
            "Ccdb_JolietTreeNode::PutJolietName(): Identifier %p too long (%ld should be "
            "%ld).\n",
            static_cast<const void*>(name), static_cast<long>(length), static_cast<long>(kMaxName));
        length = kMaxName;
        // A character beyond 16 bits is a pair of units, kept or cut whole.
        if (IsHighSurrogate(name[length - 1])) {
            --length;
        }
    }
    static const unsigned short kEmpty[] = {'_', '_', '_', '_', '_', '_', 0};
    if (length == 0) {
        name = kEmpty;
        length = 6;
    }
    unsigned char identifier[256] = {};
    unsigned int at = 0;
    for (unsigned int i = 0; i < length; ++i) {
        unsigned short unit =
            Ccdb_BaseFileSystem::IsIllegal(name[i]) ? static_cast<unsigned short>('_') : name[i];
        // A pair stays a pair; half of one names no character.
        if (IsHighSurrogate(unit) && i + 1 < length && IsLowSurrogate(name[i + 1])) {
            PutBE16(identifier + at, unit);
            at += 2;
            unit = name[++i];
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            unit = '_';
        }
        PutBE16(identifier + at, unit);
        at += 2;
    }
    if (m_intIsDirectory == 0) {
        PutBE16(identifier + at, ';');
        PutBE16(identifier + at + 2, VersionDigit(m_pCcdbBaseFileSystemOwner));
        at += 4;
    }
    PutFileIdentifier(identifier, at);
}

std::string Ccdb_JolietTreeNode::KeyOf(const unsigned short* units, unsigned int length) {
    std::string key(size_t{length} * 2, '\0');
    for (unsigned int i = 0; i < length; ++i) {
        key[2 * i] = static_cast<char>(units[i] >> 8);
        key[2 * i + 1] = static_cast<char>(units[i]);
    }
    return key;
}

std::string Ccdb_JolietTreeNode::NameKey() const {
    unsigned short units[130];
    const unsigned int length = NameUnits(units);
    return KeyOf(units, length);
}

unsigned int Ccdb_JolietTreeNode::NameUnits(unsigned short* units) const {
    unsigned int count = m_ucharIdentifierLength / 2;
    for (unsigned int i = 0; i < count; ++i) {
        units[i] = GetBE16(m_ucharIdentifier + 2 * i);
    }
    if (m_intIsDirectory == 0 && count >= 3 && units[count - 2] == ';') {
        count -= 2;
    }
    units[count] = 0;
    return count;
}

int Ccdb_JolietTreeNode::MakeJolietNameUnique(Ccdb_JolietTreeNode* child) {
    if (child == nullptr) {
        return CDB_INVALID;
    }
    unsigned short wanted[128];
    const unsigned int wantedLength = child->NameUnits(wanted);
    // One look-up in this node's index of names, whatever the children.
    auto clashes = [this, child](const unsigned short* units, unsigned int length) {
        return HasChildNamed(KeyOf(units, length), child);
    };
    if (!clashes(wanted, wantedLength)) {
        return 0;
    }
    // "name_N.ext" for a file, "name_N" for a directory, within 107 units.
    unsigned int stem = wantedLength;
    if (child->IsDirectory() == 0) {
        for (unsigned int i = wantedLength; i > 1; --i) {
            if (wanted[i - 1] == '.') {
                stem = i - 1;
                break;
            }
        }
    }
    const unsigned int extension = wantedLength - stem;
    // 0 a free form taken, 1 in use, 2 no such form.
    auto attempt = [&](unsigned int number) {
        char digits[16];
        const int digitCount = std::snprintf(digits, sizeof digits, "_%u", number);
        const auto suffix = static_cast<unsigned int>(digitCount);
        if (number >= 1000000 || extension + suffix >= kMaxName) {
            return 2;
        }
        unsigned int keep =
            stem + suffix + extension > kMaxName ? kMaxName - suffix - extension : stem;
        if (keep < stem && keep > 0 && IsHighSurrogate(wanted[keep - 1])) {
            --keep;
        }
        unsigned short made[128];
        unsigned int at = 0;
        for (unsigned int i = 0; i < keep; ++i) {
            made[at++] = wanted[i];
        }
        for (unsigned int i = 0; i < suffix; ++i) {
            made[at++] = static_cast<unsigned char>(digits[i]);
        }
        for (unsigned int i = 0; i < extension; ++i) {
            made[at++] = wanted[stem + i];
        }
        made[at] = 0;
        if (clashes(made, at)) {
            return 1;
        }
        if (m_pCcdbBaseFileSystemOwner != nullptr) {
            m_pCcdbBaseFileSystemOwner->GenerateCriticalException(CDB_NAME_TOO_LONG, wanted);
        }
        child->PutJolietName(made);
        return 0;
    };
    // The numbers go on from the last one this name took; those below are
    // tried last.
    const std::string key = KeyOf(wanted, wantedLength);
    const unsigned int first = FirstSuffix(key);
    for (unsigned int number = first;; ++number) {
        const int r = attempt(number);
        if (r == 0) {
            PutSuffix(key, number);
            return 0;
        }
        if (r == 2) {
            break;
        }
    }
    for (unsigned int number = 1; number < first; ++number) {
        const int r = attempt(number);
        if (r == 0) {
            return 0;
        }
        if (r == 2) {
            break;
        }
    }
    CDB_LOG(
        "Ccdb_JolietTreeNode::MakeJolietNameUnique(): EXITing with failure, no distinct "
        "identifier, status %ld ( 0x%X )\n",
        Ld(CDB_INVALID), Hx(CDB_INVALID));
    return CDB_INVALID;
}

int Ccdb_JolietTreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
    auto* kid = dynamic_cast<Ccdb_JolietTreeNode*>(child);
    if (child != nullptr && kid == nullptr) {
        CDB_LOG(
            "Ccdb_JolietTreeNode::AddChildNode(): EXITing with failure, the child is not a "
            "Joliet node, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    int status = Ccdb_CommonTreeNode::AddChildNode(child);
    if (status != 0) {
        return status;
    }
    status = MakeJolietNameUnique(kid);
    if (status == 0) {
        status = m_mirror.AddChildNode(kid->GetMirror());
    }
    if (status != 0) {
        Ccdb_CommonTreeNode::RemoveChildNode(child);
    }
    return status;
}

int Ccdb_JolietTreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
    auto* kid = dynamic_cast<Ccdb_JolietTreeNode*>(child);
    if (kid == nullptr) {
        CDB_LOG(
            "Ccdb_JolietTreeNode::RemoveChildNode(): EXITing with failure, invalid input "
            "parameter, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    const int status = Ccdb_CommonTreeNode::RemoveChildNode(child);
    const int mirrorStatus = m_mirror.RemoveChildNode(kid->GetMirror());
    return status != 0 ? status : mirrorStatus;
}

unsigned int Ccdb_JolietTreeNode::GetFileLocation() {
    return m_intIsDirectory != 0 ? m_ulongLocation : m_mirror.GetFileLocation();
}

unsigned int Ccdb_JolietTreeNode::GetFileSizeInLBs() {
    return m_intIsDirectory != 0 ? m_ulongSizeInLBs : m_mirror.GetFileSizeInLBs();
}

Ccdb_ContentReader* Ccdb_JolietTreeNode::GetContentReader() {
    return m_mirror.GetContentReader();
}

int Ccdb_JolietTreeNode::IsLessThen(Ccdb_BaseTreeNode* other) {
    auto* them = dynamic_cast<Ccdb_JolietTreeNode*>(other);
    if (them == nullptr) {
        return 0;
    }
    unsigned short mine[128];
    unsigned short theirs[128];
    const unsigned int a = NameUnits(mine);
    const unsigned int b = them->NameUnits(theirs);
    const unsigned int longest = a > b ? a : b;
    for (unsigned int i = 0; i < longest; ++i) {
        const unsigned short x = i < a ? mine[i] : static_cast<unsigned short>(' ');
        const unsigned short y = i < b ? theirs[i] : static_cast<unsigned short>(' ');
        if (x != y) {
            return x < y ? 1 : 0;
        }
    }
    return 0;
}

int Ccdb_JolietTreeNode::GetNodeName(unsigned short* name) {
    if (name == nullptr) {
        CDB_LOG("Ccdb_JolietTreeNode::GetNodeName() : Invalid parameter. EXITing with failure.\n");
        return CDB_INVALID;
    }
    NameUnits(name);
    return 0;
}

int Ccdb_JolietTreeNode::SetNodeName(const unsigned short* name) {
    if (name == nullptr) {
        return CDB_INVALID;
    }
    if (m_pCcdbBaseTreeNodeParent != nullptr) {
        PutJolietName(name);
        auto* parent = dynamic_cast<Ccdb_JolietTreeNode*>(m_pCcdbBaseTreeNodeParent);
        if (parent != nullptr) {
            const int status = parent->MakeJolietNameUnique(this);
            if (status != 0) {
                return status;
            }
        }
    }
    return m_mirror.SetNodeName(name);
}

uint64_t Ccdb_JolietTreeNode::GetFileBytes() {
    return m_intIsDirectory != 0 ? Ccdb_CommonTreeNode::GetFileBytes() : m_mirror.GetFileBytes();
}

void Ccdb_JolietTreeNode::PutFileBytes(uint64_t bytes) {
    if (m_intIsDirectory == 0) {
        m_mirror.PutFileBytes(bytes);
    }
}

unsigned int Ccdb_JolietTreeNode::GetDirectoryRecordSize() {
    return RecordSizeOf(m_ucharIdentifierLength);
}

unsigned int Ccdb_JolietTreeNode::RecordSizeOf(unsigned int identifierLength) {
    const unsigned int size = 33 + identifierLength;
    return size + (size & 1);
}

int Ccdb_JolietTreeNode::GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record) {
    if (record == nullptr) {
        CDB_LOG(
            "Ccdb_JolietTreeNode::GetDirectoryRecord(): EXITing with failure, "
            "p__PCDB_ISO9660_DIRECTORY_ENTRY__Value ( %p ) failed\n",
            static_cast<void*>(record));
        return CDB_INVALID;
    }
    // Date, flags, unit size, gap and sequence number are the mirror's.
    const int status = m_mirror.GetDirectoryRecord(record);
    if (status != 0) {
        return status;
    }
    if (m_intIsDirectory != 0) {
        PutBoth32(record->extentLE, m_ulongLocation);
        PutBoth32(record->dataLengthLE, m_ulongDataLengthInUchaRs);
    }
    record->extendedAttributeLength = 0;
    record->identifierLength = m_ucharIdentifierLength;
    std::memset(record->identifier, 0, sizeof record->identifier);
    std::memcpy(record->identifier, m_ucharIdentifier, m_ucharIdentifierLength);
    record->length = static_cast<uint8_t>(GetDirectoryRecordSize());
    return 0;
}

int Ccdb_JolietTreeNode::GetNodeDirEntryOffset(unsigned int* sectionBlock,
                                               unsigned int* byteOffset) {
    return m_mirror.GetNodeDirEntryOffset(sectionBlock, byteOffset);
}
