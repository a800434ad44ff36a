#include "cdb/src/ccdb_udf_tree_node.h"

#include <cstdio>
#include <cstring>

#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_udf_descriptors_data_section.h"
#include "cdb/src/ccdb_udf_file_system.h"
#include "cdb/src/cdb_private.h"

namespace {

bool IsDCharacter(unsigned int c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

unsigned int WideLength(const unsigned short* text) {
    unsigned int n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// A name of dots only would read as the directory itself or its parent.
template <typename Unit>
void ReplaceDotNames(Unit* name) {
    unsigned int i = 0;
    for (; name[i] == '.'; ++i) {
    }
    if (name[i] == 0) {
        for (unsigned int k = 0; k < i; ++k) {
            name[k] = '_';
        }
    }
}

}  // namespace

void Ccdb_UDFTreeNode::InitCommon(Ccdb_UDFFileSystem* owner, _UDF_TIMESTAMP* timestamp,
                                  const char* kind, bool named) {
    if (m_ulongInitStatus != 0) {
        return;
    }
    if (owner == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        return;
    }
    if (!m_intIsDirectory && m_pCcdbContentReaderFile == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_UDFTreeNode::Ccdb_UDFTreeNode(): EXITing with failure, a file needs a "
            "content reader, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    if (timestamp == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_UDFTreeNode::Ccdb_UDFTreeNode(): Invalid Date & Time ( %p ). Status = %d. "
            "EXITing with falure.\n",
            static_cast<void*>(timestamp), CDB_INVALID);
        return;
    }
    m_udfTimestampAccessTime = *timestamp;
    m_udfTimestampModificationTime = *timestamp;
    m_udfTimestampAttributeTime = *timestamp;
    if (!m_intIsDirectory) {
        unsigned int high = 0;
        unsigned int low = m_pCcdbContentReaderFile->GetSizeInUCHARs(&high);
        m_ulonglongInformationLength = uint64_t{high} << 32 | low;
        m_ulongSizeInLBs = m_pCcdbContentReaderFile->GetSizeInLBs();
        if (GetExtentCount(m_ulonglongInformationLength) > Ccdb_UDFFileSystem::kMaxExtents) {
            m_ulongInitStatus = CDB_INVALID;
            CDB_LOG(
                "Ccdb_UDFTreeNode::Ccdb_UDFTreeNode(%s): EXITing with failure, %llu bytes "
                "need more than %u extents, status %ld ( 0x%X )\n",
                kind, static_cast<unsigned long long>(m_ulonglongInformationLength),
                Ccdb_UDFFileSystem::kMaxExtents, Ld(CDB_INVALID), Hx(CDB_INVALID));
        }
    }
    if (m_ulongInitStatus == 0 && !named) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_UDFTreeNode::Ccdb_UDFTreeNode(): EXITing with failure, no name, status "
            "%ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

Ccdb_UDFTreeNode::Ccdb_UDFTreeNode(Ccdb_UDFFileSystem* owner, int isDirectory, int hidden,
                                   Ccdb_ContentReader* reader, _UDF_TIMESTAMP* timestamp,
                                   const char* name)
    : Ccdb_BaseTreeNode(owner, isDirectory, hidden, reader) {
    InitCommon(owner, timestamp, "8-bit", name != nullptr);
    if (m_ulongInitStatus != 0) {
        return;
    }
    size_t length = std::strlen(name);
    if (length > kMaxName8) {
        owner->RaiseNameTooLong(name);
        length = kMaxName8;
    }
    char* stored = m_unameName.name8;
    if (length == 0) {
        std::memcpy(stored, "______", 6);
        length = 6;
    } else {
        std::memcpy(stored, name, length);
    }
    stored[length] = '\0';
    for (size_t i = 0; i < length; ++i) {
        unsigned int c = static_cast<unsigned char>(stored[i]);
        if (c >= 'a' && c <= 'z') {
            c -= 'a' - 'A';
        }
        stored[i] = IsDCharacter(c) ? static_cast<char>(c) : '_';
    }
    ReplaceDotNames(stored);
    UpdateNameHash();
}

Ccdb_UDFTreeNode::Ccdb_UDFTreeNode(Ccdb_UDFFileSystem* owner, int isDirectory, int hidden,
                                   Ccdb_ContentReader* reader, _UDF_TIMESTAMP* timestamp,
                                   const unsigned short* name)
    : Ccdb_BaseTreeNode(owner, isDirectory, hidden, reader) {
    m_intUnicode = 1;
    InitCommon(owner, timestamp, "16-bit", name != nullptr);
    if (m_ulongInitStatus != 0) {
        return;
    }
    StoreWideName(name);
}

Ccdb_UDFTreeNode::~Ccdb_UDFTreeNode() = default;

void Ccdb_UDFTreeNode::StoreWideName(const unsigned short* name) {
    if (m_intUnicode) {
        unsigned int length = WideLength(name);
        if (length > kMaxName16) {
            if (auto* owner = GetUDFOwner()) {
                owner->RaiseNameTooLong(name);
            }
            length = kMaxName16;
        }
        unsigned short* stored = m_unameName.name16;
        std::memset(stored, 0, sizeof m_unameName);
        if (length == 0) {
            for (int i = 0; i < 6; ++i) {
                stored[i] = '_';
            }
        } else {
            std::memcpy(stored, name, length * sizeof *stored);
            Ccdb_BaseFileSystem::CheckCCharacters(stored);
        }
        ReplaceDotNames(stored);
    } else {
        char copy[64] = {};
        CopyDCharacters(copy, name);
        if (copy[0] == '\0') {
            std::memcpy(copy, "______", 6);
        }
        ReplaceDotNames(copy);
        std::memset(m_unameName.name8, 0, sizeof m_unameName);
        std::memcpy(m_unameName.name8, copy, std::strlen(copy));
    }
    UpdateNameHash();
}

std::u16string Ccdb_UDFTreeNode::KeyOf(const unsigned short* name) {
    std::u16string key;
    for (; *name != 0; ++name) {
        key.push_back(static_cast<char16_t>(*name));
    }
    return key;
}

void Ccdb_UDFTreeNode::UpdateNameHash() {
    Ccdb_UDFTreeNode* parent = GetUDFParent();
    if (parent != nullptr) {
        parent->ChildUnlinked(this);
    }
    unsigned short wide[256];
    GetWideName(wide);
    m_nameKey = KeyOf(wide);
    if (parent != nullptr) {
        parent->ChildLinked(this);
    }
}

void Ccdb_UDFTreeNode::ChildLinked(Ccdb_BaseTreeNode* child) {
    if (child->GetOwner() != GetOwner()) {
        return;
    }
    if (m_pNames == nullptr) {
        m_pNames = std::make_unique<Names>();
    }
    ++m_pNames->count[static_cast<Ccdb_UDFTreeNode*>(child)->m_nameKey];
}

void Ccdb_UDFTreeNode::ChildUnlinked(Ccdb_BaseTreeNode* child) {
    if (child->GetOwner() != GetOwner() || m_pNames == nullptr) {
        return;
    }
    auto found = m_pNames->count.find(static_cast<Ccdb_UDFTreeNode*>(child)->m_nameKey);
    if (found != m_pNames->count.end() && --found->second == 0) {
        m_pNames->count.erase(found);
    }
}

void Ccdb_UDFTreeNode::GetWideName(unsigned short* out) const {
    if (m_intUnicode) {
        unsigned int n = WideLength(m_unameName.name16);
        std::memcpy(out, m_unameName.name16, n * sizeof *out);
        out[n] = 0;
    } else {
        OsWrap_DStringToWideString(out, m_unameName.name8);
    }
}

Ccdb_UDFFileSystem* Ccdb_UDFTreeNode::GetUDFOwner() const {
    return static_cast<Ccdb_UDFFileSystem*>(m_pCcdbBaseFileSystemOwner);
}

Ccdb_UDFTreeNode* Ccdb_UDFTreeNode::GetUDFParent() const {
    return static_cast<Ccdb_UDFTreeNode*>(m_pCcdbBaseTreeNodeParent);
}

Ccdb_UDFTreeNode* Ccdb_UDFTreeNode::GetUDFKids() const {
    return static_cast<Ccdb_UDFTreeNode*>(m_pCcdbBaseTreeNodeFirstChild);
}

Ccdb_UDFTreeNode* Ccdb_UDFTreeNode::GetUDFNextSibling() const {
    return static_cast<Ccdb_UDFTreeNode*>(m_pCcdbBaseTreeNodeNextSibling);
}

int Ccdb_UDFTreeNode::KeepChildrenSorted() {
    return 0;
}

int Ccdb_UDFTreeNode::CheckUniqueName(const unsigned short* name, const Ccdb_UDFTreeNode* except) {
    if (m_pNames == nullptr) {
        return 1;
    }
    const std::u16string key = KeyOf(name);
    auto found = m_pNames->count.find(key);
    if (found == m_pNames->count.end()) {
        return 1;
    }
    const bool counted =
        except != nullptr && except->GetParent() == this && except->m_nameKey == key;
    return found->second > (counted ? 1u : 0u) ? 0 : 1;
}

int Ccdb_UDFTreeNode::MakeNodeNameUnique(Ccdb_UDFTreeNode* child) {
    if (child == nullptr) {
        CDB_LOG(
            "Ccdb_UDFTreeNode::MakeNodeNameUnique(): EXITing with failure, no child, status "
            "%ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    unsigned short name[256];
    child->GetWideName(name);
    if (CheckUniqueName(name, child)) {
        return 0;
    }
    // NAME.EXT becomes NAME_1.EXT, NAME_2.EXT, ...: the stem gives way to
    // the number, the extension is kept while it leaves room for a stem.
    const unsigned int limit = child->m_intUnicode ? kMaxName16 : kMaxName8;
    const unsigned int length = WideLength(name);
    unsigned int dot = length;
    for (unsigned int i = length; i > 1; --i) {
        if (name[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    const unsigned int extLength = length - dot;
    // The numbers go on from the last one this name took, so that many
    // names alike take one step each; those below are tried after.
    const std::u16string key = KeyOf(name);
    if (m_pNames == nullptr) {
        m_pNames = std::make_unique<Names>();
    }
    auto last = m_pNames->suffix.find(key);
    const unsigned int first = last != m_pNames->suffix.end() ? last->second + 1 : 1;
    for (unsigned int step = 0, number = first; step < 1000000; ++step, ++number) {
        if (number > 1000000) {
            number = 1;
        }
        char digits[16];
        const int digitCount = std::snprintf(digits, sizeof digits, "_%u", number);
        const auto suffix = static_cast<unsigned int>(digitCount);
        unsigned int ext = extLength;
        if (suffix + ext + 1 > limit) {
            ext = limit > suffix + 1 ? limit - suffix - 1 : 0;
        }
        unsigned int stem = dot;
        if (stem + suffix + ext > limit) {
            stem = limit - suffix - ext;
        }
        unsigned short candidate[256];
        unsigned int at = 0;
        for (unsigned int i = 0; i < stem; ++i) {
            candidate[at++] = name[i];
        }
        for (unsigned int i = 0; i < suffix; ++i) {
            candidate[at++] = static_cast<unsigned char>(digits[i]);
        }
        for (unsigned int i = 0; i < ext; ++i) {
            candidate[at++] = name[dot + i];
        }
        candidate[at] = 0;
        if (CheckUniqueName(candidate, child)) {
            // Made of the child's own valid name and digits: stored as it
            // stands, never cut again.
            std::memset(&child->m_unameName, 0, sizeof child->m_unameName);
            for (unsigned int i = 0; i < at; ++i) {
                if (child->m_intUnicode) {
                    child->m_unameName.name16[i] = candidate[i];
                } else {
                    child->m_unameName.name8[i] = static_cast<char>(candidate[i]);
                }
            }
            child->UpdateNameHash();
            m_pNames->suffix[key] = number;
            if (auto* owner = child->GetUDFOwner()) {
                owner->RaiseNameTooLong(child->m_intUnicode
                                            ? static_cast<const void*>(child->m_unameName.name16)
                                            : static_cast<const void*>(child->m_unameName.name8));
            }
            return 0;
        }
    }
    CDB_LOG(
        "Ccdb_UDFTreeNode::MakeNodeNameUnique(): EXITing with failure, no free name left, "
        "status %ld ( 0x%X )\n",
        Ld(CDB_INVALID), Hx(CDB_INVALID));
    return CDB_INVALID;
}

int Ccdb_UDFTreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
    if (child == nullptr) {
        CDB_LOG(
            "Ccdb_UDFTreeNode::AddChildNode(): EXITing with failure, no child, status %ld ( "
            "0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (child->GetOwner() != GetOwner()) {
        return Ccdb_BaseTreeNode::AddChildNode(child);
    }
    auto* node = static_cast<Ccdb_UDFTreeNode*>(child);
    // A refused link leaves the child's name as it was.
    const auto saved = node->m_unameName;
    int status = MakeNodeNameUnique(node);
    if (status == 0) {
        status = Ccdb_BaseTreeNode::AddChildNode(child);
    }
    if (status != 0) {
        node->m_unameName = saved;
        node->UpdateNameHash();
        CDB_LOG("Ccdb_UDFTreeNode::AddChildNode(): EXITing with failure, status %ld ( 0x%X )\n",
                Ld(status), Hx(status));
    }
    return status;
}

unsigned int Ccdb_UDFTreeNode::GetFileLocation() {
    Ccdb_UDFFileSystem* owner = GetUDFOwner();
    return (owner != nullptr ? owner->GetPartitionStartingLocation()
                             : Ccdb_UDFFileSystem::kPartitionStart) +
           m_ulongDataBlock;
}

void Ccdb_UDFTreeNode::SetFileLocation(unsigned int lba) {
    Ccdb_UDFFileSystem* owner = GetUDFOwner();
    m_ulongDataBlock = lba - (owner != nullptr ? owner->GetPartitionStartingLocation()
                                               : Ccdb_UDFFileSystem::kPartitionStart);
}

unsigned int Ccdb_UDFTreeNode::GetFileSizeInLBs() {
    return m_ulongSizeInLBs;
}

int Ccdb_UDFTreeNode::IsLessThen(Ccdb_BaseTreeNode* other) {
    (void)other;
    return 1;
}

int Ccdb_UDFTreeNode::GetNodeName(unsigned short* name) {
    if (name == nullptr) {
        CDB_LOG("Ccdb_UDFTreeNode::GetNodeName() : Invalid parameter. EXITing with failure.\n");
        return CDB_INVALID;
    }
    GetWideName(name);
    return 0;
}

int Ccdb_UDFTreeNode::SetNodeName(const unsigned short* name) {
    if (name == nullptr) {
        CDB_LOG(
            "Ccdb_UDFTreeNode::SetNodeName(): EXITing with failure, no name, status %ld ( "
            "0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    Ccdb_UDFTreeNode* parent = GetUDFParent();
    if (parent == nullptr) {
        if (WideLength(name) > kMaxName16) {
            if (auto* owner = GetUDFOwner()) {
                owner->RaiseNameTooLong(name);
            }
        }
        return 0;
    }
    StoreWideName(name);
    return parent->MakeNodeNameUnique(this);
}

void Ccdb_UDFTreeNode::SetUniqueID(uint64_t uniqueId) {
    m_ulonglongUniqueId = uniqueId;
}

void Ccdb_UDFTreeNode::SetDirectoryCounts(uint64_t bytes, unsigned int blocks,
                                          unsigned short children, unsigned short subdirectories) {
    m_ulonglongInformationLength = bytes;
    m_ulongSizeInLBs = blocks;
    m_ushortChildCount = children;
    m_ushortSubdirectoryCount = subdirectories;
}

unsigned int Ccdb_UDFTreeNode::GetExtentCount(uint64_t bytes) {
    return static_cast<unsigned int>(bytes / Ccdb_UDFFileSystem::kMaxExtentBytes) + 1;
}

unsigned int Ccdb_UDFTreeNode::GetFileIdentifierDescriptorSizeInBytes() {
    const unsigned int nameBytes = m_intUnicode
                                       ? 2 * WideLength(m_unameName.name16)
                                       : static_cast<unsigned int>(std::strlen(m_unameName.name8));
    return (nameBytes + 42) / 4 * 4;
}

unsigned int Ccdb_UDFTreeNode::FormatDstringOther(unsigned char* out) {
    if (m_intUnicode) {
        const unsigned int units = WideLength(m_unameName.name16);
        out[0] = 16;
        for (unsigned int i = 0; i < units; ++i) {
            PutBE16(out + 1 + 2 * i, m_unameName.name16[i]);
        }
        return 1 + 2 * units;
    }
    const auto chars = static_cast<unsigned int>(std::strlen(m_unameName.name8));
    out[0] = 8;
    std::memcpy(out + 1, m_unameName.name8, chars);
    return 1 + chars;
}

unsigned int Ccdb_UDFTreeNode::FormatFileIdentifierDescriptor(unsigned char* out,
                                                              unsigned int tagLocation,
                                                              int parentEntry) {
    Ccdb_UDFFileSystem* owner = GetUDFOwner();
    unsigned int identifierLength = 0;
    if (!parentEntry) {
        identifierLength = FormatDstringOther(out + 38);
    }
    const unsigned int size = (identifierLength + 41) / 4 * 4;
    unsigned char characteristics = 0;
    if (m_intIsDirectory) {
        characteristics |= 2;
    }
    if (m_intIsHidden) {
        characteristics |= 1;
    }
    if (parentEntry) {
        characteristics |= 8;
    }
    std::memset(out, 0, 38);
    std::memset(out + 38 + identifierLength, 0, size - 38 - identifierLength);
    UdfPut16(out + 16, 1);
    out[18] = characteristics;
    out[19] = static_cast<unsigned char>(identifierLength);
    UdfPut32(out + 20, 2048);
    UdfPut32(out + 24, m_ulongFileEntryBlock);
    UdfPut16(out + 28, 0);
    if (owner != nullptr && owner->GetLogicalVolumeIntegrityContentsUseUniqueID1()) {
        UdfPut32(out + 32, static_cast<uint32_t>(m_ulonglongUniqueId));
    }
    UdfPut16(out + 36, 0);
    Ccdb_UDFDescriptorsDataSection::FormatTagDescriptor(owner, out, size, UDF_TAG_FILE_IDENTIFIER,
                                                        tagLocation);
    return size;
}

void Ccdb_UDFTreeNode::FormatIcbTag(unsigned char* out) {
    Ccdb_UDFFileSystem* owner = GetUDFOwner();
    std::memset(out, 0, 20);
    UdfPut32(out + 0, 0);
    UdfPut16(out + 4, 4);
    UdfPut16(out + 6, 0);
    UdfPut16(out + 8, 1);
    out[11] = m_intIsDirectory ? 4 : 5;
    UdfPut16(out + 18, owner != nullptr && owner->IsDVD() ? 0x230 : 0x20);
}

unsigned short Ccdb_UDFTreeNode::CheckSum(const unsigned char* data, unsigned int length) {
    unsigned int sum = 0;
    for (unsigned int i = 0; i < length; ++i) {
        sum += data[i];
    }
    return static_cast<unsigned short>(sum);
}

void Ccdb_UDFTreeNode::FormatFileEntryDescriptor(unsigned char* out) {
    Ccdb_UDFFileSystem* owner = GetUDFOwner();
    std::memset(out, 0, 2048);
    FormatIcbTag(out + 16);
    UdfPut32(out + 36, 0xFFFFFFFF);
    UdfPut32(out + 40, 0xFFFFFFFF);
    UdfPut32(out + 44, m_intIsDirectory ? 0x14A5 : 0x1084);
    UdfPut16(out + 48, m_intIsDirectory ? m_ushortSubdirectoryCount + 1u : 1u);
    UdfPut64(out + 56, m_ulonglongInformationLength);
    UdfPut64(out + 64, m_ulongSizeInLBs);
    std::memcpy(out + 72, &m_udfTimestampAccessTime, 12);
    std::memcpy(out + 84, &m_udfTimestampModificationTime, 12);
    std::memcpy(out + 96, &m_udfTimestampAttributeTime, 12);
    UdfPut32(out + 108, 1);
    Ccdb_UDFDescriptorsDataSection::FormatImplementationIdentifier(out + 128);
    UdfPut64(out + 160, m_ulonglongUniqueId);
    UdfPut32(out + 168, 132);

    // Extended attributes: the header, then the free-space and CGMS
    // implementation attributes.
    unsigned char* header = out + 176;
    UdfPut32(header + 16, 24);
    UdfPut32(header + 20, owner != nullptr ? owner->GetApplicationAttributesLocation() : 132);
    Ccdb_UDFDescriptorsDataSection::FormatTagDescriptor(
        owner, header, 24, UDF_TAG_EXTENDED_ATTRIBUTE_HEADER, m_ulongFileEntryBlock);

    unsigned char* freeSpace = out + 200;
    UdfPut32(freeSpace + 0, 2048);
    freeSpace[4] = 1;
    UdfPut32(freeSpace + 8, 52);
    UdfPut32(freeSpace + 12, 4);
    Ccdb_UDFDescriptorsDataSection::FormatEntityIdentifier(
        freeSpace + 16, 0, "*UDF FreeEASpace",
        owner != nullptr ? owner->GetEntityIdentifierIdentifierSuffixUDFFreeEASpace() : nullptr);
    UdfPut16(freeSpace + 48, CheckSum(freeSpace, 48));

    unsigned char* cgms = out + 252;
    UdfPut32(cgms + 0, 2048);
    cgms[4] = 1;
    UdfPut32(cgms + 8, 56);
    UdfPut32(cgms + 12, 8);
    Ccdb_UDFDescriptorsDataSection::FormatEntityIdentifier(
        cgms + 16, 0, "*UDF DVD CGMS Info",
        owner != nullptr ? owner->GetEntityIdentifierIdentifierSuffixDVD_CGMSInfo() : nullptr);
    UdfPut16(cgms + 48, CheckSum(cgms, 48));

    // Short allocation descriptors over the data, at most 1 GiB - 2 KiB
    // each; the last holds the remainder, 0 included.
    uint64_t remaining = m_ulonglongInformationLength;
    unsigned int position = m_ulongDataBlock;
    unsigned int count = 0;
    unsigned char* ad = out + kFileEntryHeaderSize;
    while (remaining >= Ccdb_UDFFileSystem::kMaxExtentBytes &&
           count + 1 < Ccdb_UDFFileSystem::kMaxExtents) {
        UdfPut32(ad + 8 * count, static_cast<uint32_t>(Ccdb_UDFFileSystem::kMaxExtentBytes));
        UdfPut32(ad + 8 * count + 4, position);
        position += static_cast<unsigned int>(Ccdb_UDFFileSystem::kMaxExtentBytes / 2048);
        remaining -= Ccdb_UDFFileSystem::kMaxExtentBytes;
        ++count;
    }
    UdfPut32(ad + 8 * count, static_cast<uint32_t>(remaining));
    UdfPut32(ad + 8 * count + 4, position);
    ++count;
    UdfPut32(out + 172, 8 * count);
    Ccdb_UDFDescriptorsDataSection::FormatTagDescriptor(
        owner, out, kFileEntryHeaderSize + 8 * count, UDF_TAG_FILE_ENTRY, m_ulongFileEntryBlock);
}
