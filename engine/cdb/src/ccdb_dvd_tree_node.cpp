#include "cdb/src/ccdb_dvd_tree_node.h"

#include <cstring>

#include "cdb/src/ccdb_dvd_file_system.h"
#include "cdb/src/ccdb_virtual_file_reader.h"
#include "cdb/src/cdb_private.h"

namespace {

Ccdb_ISO9660FileSystem* MirrorOf(Ccdb_DVDFileSystem* owner) {
    return owner != nullptr ? owner->GetMirrorFileSystem() : nullptr;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// VTS_nn_0.BUP, the backup of a title set's information file.
bool IsTitleSetBackup(const char* name) {
    return std::strncmp(name, "VTS_", 4) == 0 && IsDigit(name[4]) && IsDigit(name[5]) &&
           std::strcmp(name + 6, "_0.BUP") == 0;
}

// Both names begin with one title set's "VTS_nn_".
bool SameTitleSet(const char* a, const char* b) {
    return std::strncmp(a, "VTS_", 4) == 0 && IsDigit(a[4]) && IsDigit(a[5]) && a[6] == '_' &&
           std::strncmp(a, b, 7) == 0;
}

// The names compare as signed bytes up to the first "."; when both reach
// it at the same place the extensions decide.
int CompareFileNames(const char* a, const char* b) {
    size_t i = 0;
    for (; a[i] != '\0' && a[i] != '.' && a[i] == b[i]; ++i) {
    }
    if (a[i] != '.' || b[i] != '.') {
        return static_cast<signed char>(a[i]) - static_cast<signed char>(b[i]);
    }
    const char* ae = a + i + 1;
    const char* be = b + i + 1;
    const int d = Ccdb_DVDTreeNode::GetExtensionIndex(ae) - Ccdb_DVDTreeNode::GetExtensionIndex(be);
    return d != 0 ? d : std::strcmp(ae, be);
}

}  // namespace

Ccdb_ContentReader* Ccdb_DVDTreeNode::MakeMirrorReader(Ccdb_ContentReader* reader,
                                                       unsigned int* status) {
    if (reader == nullptr) {
        return nullptr;
    }
    auto* mirror = new Ccdb_VirtualFileReader(reader);
    if (mirror == nullptr) {
        *status = CDB_NO_MEMORY;
        CDB_LOG(
            "Ccdb_DVDTreeNode::Ccdb_DVDTreeNode(): EXITing with failure, the mirror's reader "
            "could not be allocated, status %ld ( 0x%X )\n",
            Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
    }
    return mirror;
}

const _CDB_ISO9660_DATE_TIME* Ccdb_DVDTreeNode::MirrorDate(const _UDF_TIMESTAMP* timestamp) {
    static const _CDB_ISO9660_DATE_TIME kNone = {};
    const _CDB_ISO9660_DATE_TIME* date = CDB_ConvertTime(timestamp);
    return date != nullptr ? date : &kNone;
}

Ccdb_DVDTreeNode::Ccdb_DVDTreeNode(Ccdb_DVDFileSystem* owner, int isDirectory, int hidden,
                                   Ccdb_ContentReader* reader, _UDF_TIMESTAMP* timestamp,
                                   const char* udfName, const char* isoName)
    : Ccdb_UDFTreeNode(owner, isDirectory, hidden, reader, timestamp, udfName),
      m_mirror(MirrorOf(owner), isDirectory, hidden,
               MakeMirrorReader(reader, &m_mirrorReaderStatus), MirrorDate(timestamp), isoName, 0,
               0) {}

Ccdb_DVDTreeNode::~Ccdb_DVDTreeNode() {
    // The mirror's child list holds the children's mirrors, which those
    // children own: it is emptied before the mirror goes.
    Ccdb_ISO9660TreeNode& mirror = m_mirror;
    while (Ccdb_BaseTreeNode* kid = mirror.GetKids()) {
        if (mirror.RemoveChildNode(kid) != 0) {
            break;
        }
    }
}

unsigned int Ccdb_DVDTreeNode::GetInitStatus() {
    unsigned int status = Ccdb_UDFTreeNode::GetInitStatus();
    if (status == 0) {
        status = m_mirrorReaderStatus;
    }
    if (status == 0) {
        status = m_mirror.GetInitStatus();
    }
    return status;
}

int Ccdb_DVDTreeNode::GetExtensionIndex(const char* extension) {
    static const char* const kKnown[] = {"IFO", "INF", "VOB", "AOB", "BUP"};
    for (int i = 0; i < 5; ++i) {
        if (std::strcmp(extension, kKnown[i]) == 0) {
            return i + 1;
        }
    }
    return static_cast<signed char>(extension[0]) + 6;
}

int Ccdb_DVDTreeNode::IsLessThenByName(int aIsDirectory, const char* a, int bIsDirectory,
                                       const char* b) {
    if ((aIsDirectory != 0) != (bIsDirectory != 0)) {
        return aIsDirectory != 0 ? 1 : 0;
    }
    if (aIsDirectory != 0) {
        const bool aVideo = std::strcmp(a, "VIDEO_TS") == 0;
        const bool bVideo = std::strcmp(b, "VIDEO_TS") == 0;
        if (aVideo != bVideo) {
            return aVideo ? 1 : 0;
        }
        return std::strcmp(a, b) < 0 ? 1 : 0;
    }
    // Within one title set the backup comes after the VOBs, whatever their
    // numbers.
    if (SameTitleSet(a, b)) {
        const bool aBackup = IsTitleSetBackup(a);
        const bool bBackup = IsTitleSetBackup(b);
        if (aBackup != bBackup) {
            return bBackup ? 1 : 0;
        }
    }
    return CompareFileNames(a, b) < 0 ? 1 : 0;
}

int Ccdb_DVDTreeNode::IsLessThen(Ccdb_BaseTreeNode* other) {
    if (other == nullptr || other->GetOwner() != GetOwner()) {
        return 0;
    }
    auto* node = static_cast<Ccdb_UDFTreeNode*>(other);
    return IsLessThenByName(IsDirectory(), GetName8(), node->IsDirectory(), node->GetName8());
}

int Ccdb_DVDTreeNode::KeepChildrenSorted() {
    // An insertion sort by swaps: a sorted list costs one comparison per
    // child, a renamed child walks to its place.
    Ccdb_BaseTreeNode* node = GetKids();
    while (node != nullptr) {
        Ccdb_BaseTreeNode* next = node->GetNextSibling();
        Ccdb_BaseTreeNode* previous = node->GetPrevSibling();
        while (previous != nullptr && node->IsLessThen(previous) == 1) {
            SwapNodes(previous, node);
            previous = node->GetPrevSibling();
        }
        node = next;
    }
    return 0;
}

int Ccdb_DVDTreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
    if (child == nullptr || child->GetOwner() != GetOwner()) {
        CDB_LOG(
            "Ccdb_DVDTreeNode::AddChildNode(): EXITing with failure, child %p of another file "
            "system, status %ld ( 0x%X )\n",
            static_cast<void*>(child), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // Every node of a DVD file system is a DVD node.
    auto* node = static_cast<Ccdb_DVDTreeNode*>(child);
    int status = Ccdb_UDFTreeNode::AddChildNode(child);
    if (status != 0) {
        return status;
    }
    node->FollowUDFName();
    status = m_mirror.AddChildNode(node->GetMirror());
    if (status != 0) {
        Ccdb_BaseTreeNode::RemoveChildNode(child);
        CDB_LOG(
            "Ccdb_DVDTreeNode::AddChildNode(): EXITing with failure, the mirror refused the "
            "child, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    KeepChildrenSorted();
    return 0;
}

int Ccdb_DVDTreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
    if (child == nullptr || child->GetParent() != this || child->GetOwner() != GetOwner()) {
        CDB_LOG(
            "Ccdb_DVDTreeNode::RemoveChildNode(): EXITing with failure, invalid input "
            "parameter, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    int status = Ccdb_BaseTreeNode::RemoveChildNode(child);
    const int mirror = m_mirror.RemoveChildNode(static_cast<Ccdb_DVDTreeNode*>(child)->GetMirror());
    return status != 0 ? status : mirror;
}

void Ccdb_DVDTreeNode::FollowUDFName() {
    auto* owner = static_cast<Ccdb_DVDFileSystem*>(GetUDFOwner());
    if (owner == nullptr) {
        return;
    }
    char identifier[Ccdb_ISO9660FileSystem::kMaxIdentifier + 1] = {};
    owner->GetMirrorFileSystem()->TruncateName(identifier, IsDirectory(), GetName8());
    m_mirror.PutFileIdentifier(reinterpret_cast<const unsigned char*>(identifier),
                               static_cast<unsigned int>(std::strlen(identifier)));
}

void Ccdb_DVDTreeNode::SetFileLocation(unsigned int lba) {
    Ccdb_UDFTreeNode::SetFileLocation(lba);
    m_mirror.SetFileLocation(lba);
}

int Ccdb_DVDTreeNode::SetNodeName(const unsigned short* name) {
    int status = Ccdb_UDFTreeNode::SetNodeName(name);
    if (status != 0) {
        CDB_LOG("Ccdb_DVDTreeNode::SetNodeName(): EXITing with failure, status %ld ( 0x%X )\n",
                Ld(status), Hx(status));
        return status;
    }
    // The mirror takes the name the UDF side kept, made unique there.
    unsigned short kept[256] = {};
    GetNodeName(kept);
    status = m_mirror.SetNodeName(kept);
    // A new name may belong elsewhere among the siblings.
    if (Ccdb_BaseTreeNode* parent = GetParent()) {
        parent->KeepChildrenSorted();
    }
    return status;
}
