#include "cdb/src/ccdb_common_tree_node.h"

#include "cdb/src/ccdb_base_file_system.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr uint8_t kFlagMultiExtent = 0x80;

}  // namespace

Ccdb_CommonTreeNode::Ccdb_CommonTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                         Ccdb_ContentReader* reader,
                                         const unsigned char* identifier,
                                         unsigned int identifierLength, unsigned int location,
                                         unsigned int dataLength)
    : Ccdb_BaseTreeNode(owner, isDirectory, hidden, reader),
      m_ulongDataLengthInUchaRs(dataLength),
      m_ulongSizeInLBs(
          static_cast<unsigned int>((uint64_t{dataLength} + kCdbBlockSize - 1) / kCdbBlockSize)),
      m_ulongLocation(location) {
    if (m_ulongInitStatus != 0) {
        return;
    }
    if (identifier == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_CommonTreeNode::Ccdb_CommonTreeNode(): EXITing with failure, name pointer "
            "is not valid, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    if (identifierLength > kMaxIdentifier) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_CommonTreeNode::Ccdb_CommonTreeNode(): EXITing with failure, identifier "
            "length %u over %u, status %ld ( 0x%X )\n",
            identifierLength, kMaxIdentifier, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    // A file without a reader keeps data already on the disc, so it names
    // where; only an empty one may name nothing.
    if (m_intIsDirectory == 0 && reader == nullptr && location == 0 && dataLength != 0) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_CommonTreeNode::Ccdb_CommonTreeNode(): EXITing with failure, a file needs "
            "a reader or a location, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    OsWrap_MoveMemory(m_ucharIdentifier, identifier, identifierLength);
    m_ucharIdentifierLength = static_cast<unsigned char>(identifierLength);
}

Ccdb_CommonTreeNode::~Ccdb_CommonTreeNode() = default;

unsigned int Ccdb_CommonTreeNode::GetFileLocation() {
    return m_ulongLocation;
}

void Ccdb_CommonTreeNode::SetFileLocation(unsigned int block) {
    m_ulongLocation = block;
}

unsigned int Ccdb_CommonTreeNode::GetFileSizeInLBs() {
    return m_ulongSizeInLBs;
}

uint64_t Ccdb_CommonTreeNode::GetFileBytes() {
    return m_fileBytes != 0 ? m_fileBytes : m_ulongDataLengthInUchaRs;
}

void Ccdb_CommonTreeNode::PutFileBytes(uint64_t bytes) {
    m_fileBytes = bytes;
    m_ulongDataLengthInUchaRs = bytes > 0xFFFFFFFFu ? static_cast<unsigned int>(kExtentBytes)
                                                    : static_cast<unsigned int>(bytes);
    m_ulongSizeInLBs = static_cast<unsigned int>((bytes + kCdbBlockSize - 1) / kCdbBlockSize);
}

unsigned int Ccdb_CommonTreeNode::GetDirectoryRecordCount() {
    const uint64_t bytes = m_intIsDirectory != 0 ? 0 : GetFileBytes();
    return bytes > 0xFFFFFFFFu
               ? static_cast<unsigned int>((bytes + kExtentBytes - 1) / kExtentBytes)
               : 1;
}

int Ccdb_CommonTreeNode::GetDirectoryRecordPart(_CDB_ISO9660_DIRECTORY_ENTRY* record,
                                                unsigned int part) {
    const int status = GetDirectoryRecord(record);
    const unsigned int count = GetDirectoryRecordCount();
    if (status != 0 || count == 1) {
        return status;
    }
    if (part >= count) {
        return CDB_INVALID;
    }
    const uint64_t bytes = GetFileBytes();
    const uint64_t done = uint64_t{part} * kExtentBytes;
    const uint64_t length = bytes - done < kExtentBytes ? bytes - done : kExtentBytes;
    const unsigned int extent =
        GetLE32(record->extentLE) + static_cast<unsigned int>(done / kCdbBlockSize);
    auto both = [](uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
        PutBE32(p + 4, v);
    };
    both(record->extentLE, extent);
    both(record->dataLengthLE, static_cast<uint32_t>(length));
    if (part + 1 < count) {
        record->flags |= kFlagMultiExtent;
    } else {
        record->flags &= static_cast<uint8_t>(~kFlagMultiExtent);
    }
    return 0;
}

int Ccdb_CommonTreeNode::IsLessThen(Ccdb_BaseTreeNode*) {
    return 1;
}

int Ccdb_CommonTreeNode::GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY*) {
    return 0;
}

unsigned int Ccdb_CommonTreeNode::GetDirectoryRecordSize() {
    return 0;
}

int Ccdb_CommonTreeNode::GetNodeDirEntryOffset(unsigned int* sectionBlock,
                                               unsigned int* byteOffset) {
    if (m_pCcdbBaseFileSystemOwner == nullptr) {
        return CDB_WRONG_STATE;
    }
    return m_pCcdbBaseFileSystemOwner->GetNodeDirEntryOffset(
        reinterpret_cast<const char*>(m_ucharIdentifier), m_ucharIdentifierLength, sectionBlock,
        byteOffset);
}

bool Ccdb_CommonTreeNode::PutFileIdentifier(const unsigned char* identifier, unsigned int length) {
    if (identifier == nullptr || length > kMaxIdentifier) {
        return false;
    }
    // The parent's index follows the name.
    auto* parent = dynamic_cast<Ccdb_CommonTreeNode*>(m_pCcdbBaseTreeNodeParent);
    if (parent != nullptr) {
        parent->ChildUnlinked(this);
    }
    OsWrap_MoveMemory(m_ucharIdentifier, identifier, length);
    OsWrap_ZeroMemory(m_ucharIdentifier + length, sizeof m_ucharIdentifier - length);
    m_ucharIdentifierLength = static_cast<unsigned char>(length);
    if (parent != nullptr) {
        parent->ChildLinked(this);
    }
    return true;
}

std::string Ccdb_CommonTreeNode::NameKey() const {
    unsigned int n = m_ucharIdentifierLength;
    for (unsigned int i = 0; i < m_ucharIdentifierLength; ++i) {
        if (m_ucharIdentifier[i] == ';') {
            n = i;
            break;
        }
    }
    if (n > 0 && m_ucharIdentifier[n - 1] == '.') {
        --n;
    }
    return std::string(reinterpret_cast<const char*>(m_ucharIdentifier), n);
}

void Ccdb_CommonTreeNode::ChildLinked(Ccdb_BaseTreeNode* child) {
    auto* kid = dynamic_cast<Ccdb_CommonTreeNode*>(child);
    if (kid == nullptr) {
        return;
    }
    if (m_pNames == nullptr) {
        m_pNames = std::make_unique<Names>();
    }
    ++m_pNames->count[kid->NameKey()];
}

void Ccdb_CommonTreeNode::ChildUnlinked(Ccdb_BaseTreeNode* child) {
    auto* kid = dynamic_cast<Ccdb_CommonTreeNode*>(child);
    if (kid == nullptr || m_pNames == nullptr) {
        return;
    }
    auto found = m_pNames->count.find(kid->NameKey());
    if (found != m_pNames->count.end() && --found->second == 0) {
        m_pNames->count.erase(found);
    }
}

bool Ccdb_CommonTreeNode::HasChildNamed(const std::string& key,
                                        const Ccdb_CommonTreeNode* except) const {
    if (m_pNames == nullptr) {
        return false;
    }
    auto found = m_pNames->count.find(key);
    if (found == m_pNames->count.end()) {
        return false;
    }
    const bool counted =
        except != nullptr && except->m_pCcdbBaseTreeNodeParent == this && except->NameKey() == key;
    return found->second > (counted ? 1u : 0u);
}

unsigned int Ccdb_CommonTreeNode::FirstSuffix(const std::string& key) const {
    if (m_pNames == nullptr) {
        return 1;
    }
    auto found = m_pNames->suffix.find(key);
    return found != m_pNames->suffix.end() ? found->second + 1 : 1;
}

void Ccdb_CommonTreeNode::PutSuffix(const std::string& key, unsigned int used) {
    if (m_pNames == nullptr) {
        m_pNames = std::make_unique<Names>();
    }
    m_pNames->suffix[key] = used;
}
