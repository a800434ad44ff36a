/*
 * Keeps a volume in memory as a tree of Node objects and serves it through the VOZD file system,
 * directory and file classes. A parent owns its children by shared_ptr, while each child points
 * back with a plain pointer. Open files and directories hold a node and act on it directly, so a
 * change made through one path is seen at once through the others. Directory calls turn a name
 * into a node through Lookup, and IoControl reaches the On... handlers through Dispatch. Init must
 * run before the root directory can be used; AddDir, AddFile and FindNode work on the tree without
 * it.
 */
#include "enginetest/fake_fs.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/api/result.h"
#include "vozd/src/fs_ioctl.h"

namespace fake_fs {

using VOZD::CDir;
using VOZD::CFile;
using VOZD::CFSObject;
using VOZD::FileInfo;

namespace {

// State of one directory search. The position is kept by the base class, and FindNext reads the
// entries from the directory's own node, so this object adds just a reference to that node.
class FakeNumerator final : public VOZD::CEntryNumerator {
public:
    FakeNumerator(api::IBaseMemoryManager* mm, std::shared_ptr<Node> dir)
        : VOZD::CEntryNumerator(mm), node(std::move(dir)) {}
    void Destroy() override { delete this; }

    // Shared ownership: the directory's node outlives an Unlink for as long as the search exists.
    std::shared_ptr<Node> node;

private:
    ~FakeNumerator() override = default;
};

// The name is passed apart from the node so that FindNext can report "." and ".." with a
// directory's data. The directory attribute and the mode are derived from node.dir, not stored.
void FillInfo(const Node& node, const std::string& name, uint8_t kind, FileInfo* info) {
    // Clears the fields not set below, and also provides the zero bytes that follow the name.
    std::memset(info, 0, sizeof(*info));
    info->objectId = node.id;
    info->creationTime = node.creation;
    info->accessTime = node.access;
    info->writeTime = node.write;
    info->dataSize = node.data.size();
    info->allocatedSize = node.data.size();
    info->attributes = node.attributes | (node.dir ? VOZD::kAttrDirectory : 0);
    info->attributes2 = node.attributes2;
    info->mode = node.dir ? VOZD::kModeDir : VOZD::kModeRegular;
    info->links = 1;
    // A longer name is cut so that the last two bytes of the field stay zero from the memset.
    // nameLength gives the bytes copied, without those zeros.
    size_t n = std::min(name.size(), sizeof(info->name) - 2);
    std::memcpy(info->name, name.data(), n);
    info->nameLength = static_cast<uint16_t>(n);
    info->nameKind = kind;
}

// Copies the fields whose bit is set in mask and leaves the others as they are; bits not tested
// here are ignored without an error.
void ApplyInfo(Node& node, const FileInfo* info, uint32_t mask) {
    if ((mask & VOZD::kSetAttributes) != 0) {
        // The directory bit is dropped because FillInfo adds it from node.dir; a caller cannot
        // turn a file into a directory by setting attributes.
        node.attributes = info->attributes & ~VOZD::kAttrDirectory;
    }
    if ((mask & VOZD::kSetAttributes2) != 0) {
        node.attributes2 = info->attributes2;
    }
    if ((mask & VOZD::kSetCreationTime) != 0) {
        node.creation = info->creationTime;
    }
    if ((mask & VOZD::kSetAccessTime) != 0) {
        node.access = info->accessTime;
    }
    if ((mask & VOZD::kSetWriteTime) != 0) {
        node.write = info->writeTime;
    }
}

// Climbs the parent pointers from node until it meets ancestor or runs out of parents. A node
// contains itself, so Rename also refuses to move a directory into itself.
bool Contains(const Node* ancestor, const Node* node) {
    for (const Node* walk = node; walk != nullptr; walk = walk->parent) {
        if (walk == ancestor) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Compares bytes exactly, so case matters, and returns the first match or null. The result shares
// ownership, which lets callers erase the entry from the list and still use the node.
std::shared_ptr<Node> Node::Find(const std::string& child) const {
    for (const auto& entry : children) {
        if (entry->name == child) {
            return entry;
        }
    }
    return nullptr;
}

// Files.

FakeFile::FakeFile(api::IBaseMemoryManager* mm, FakeFs* fs, std::shared_ptr<Node> node)
    : CFile(mm), m_fs(fs), m_node(std::move(node)) {}

// Ends the open object only; the node and its data stay in the tree.
void FakeFile::Destroy() {
    delete this;
}

api::Result FakeFile::GetObjectInfo(FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    FillInfo(*m_node, m_node->name, VOZD::kNameUtf8, info);
    return api::kOk;
}

api::Result FakeFile::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    ApplyInfo(*m_node, info, mask);
    return api::kOk;
}

// Writes go straight to the node, so there is nothing to save here.
api::Result FakeFile::Flush(bool close) {
    if (close) {
        // The object is gone after this call; neither this method nor the caller may touch it
        // again.
        Destroy();
    }
    return api::kOk;
}

// Size, valid size and allocated size are one number here, the length of the data. A null pointer
// means the caller does not want that value.
api::Result FakeFile::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    for (uint64_t* cell : {size, validSize, allocatedSize}) {
        if (cell != nullptr) {
            *cell = m_node->data.size();
        }
    }
    return api::kOk;
}

// Growing fills the new bytes with zeros and shrinking drops the tail. The valid size is ignored,
// and writeCap limits Write but not this method.
api::Result FakeFile::SetSize(uint64_t size, const uint64_t*, uint64_t* allocatedSize) {
    // Checked before the resize, so a refused size leaves the data unchanged. Exactly 1 GiB
    // (1073741824) is still accepted.
    if (size > (uint64_t{1} << 30)) {
        return api::kErrFormatLimit;
    }
    m_node->data.resize(static_cast<size_t>(size));
    if (allocatedSize != nullptr) {
        *allocatedSize = size;
    }
    return api::kOk;
}

// May return fewer bytes than asked for with kOk, so a caller has to look at done and go on from
// there.
api::Result FakeFile::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    *done = 0;
    // A request that reaches past readFailAt fails as a whole, with done at 0. With readFailAt
    // 4096, 4096 bytes at offset 0 are read, but 4096 bytes at offset 1 end at 4097 and fail. The
    // test comes before the end-of-data check, so it also applies to reads past the end.
    if (m_node->readError != 0 && offset + length > m_node->readFailAt) {
        return m_node->readError;
    }
    // Reading at or past the end succeeds with 0 bytes. This also keeps the subtraction below from
    // wrapping.
    if (offset >= m_node->data.size()) {
        return api::kOk;
    }
    // The smallest of the request, readCap and what is left. With 10 bytes of data, 5 asked at
    // offset 8 and a large readCap, n is 2.
    size_t n = std::min<uint64_t>(std::min(length, m_node->readCap), m_node->data.size() - offset);
    std::memcpy(buffer, m_node->data.data() + offset, n);
    *done = n;
    return api::kOk;
}

// Stores what fits below writeCap and reports the count in done; a short write still returns kOk.
api::Result FakeFile::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    *done = 0;
    if (offset + length > (uint64_t{1} << 30)) {
        return api::kErrFormatLimit;
    }
    // Acts like a volume that fills up. With writeCap 100, 20 bytes at offset 90 become 10, and at
    // offset 120 they become 0.
    if (offset + length > m_node->writeCap) {
        length = offset < m_node->writeCap ? static_cast<size_t>(m_node->writeCap - offset) : 0;
    }
    // Grows the data but never shrinks it. A gap between the old end and offset is filled with
    // zeros.
    if (m_node->data.size() < offset + length) {
        m_node->data.resize(static_cast<size_t>(offset + length));
    }
    // memcpy must not be given a null pointer even for 0 bytes, and an empty write may come with
    // one.
    if (length != 0) {
        std::memcpy(m_node->data.data() + offset, buffer, length);
    }
    *done = length;
    return api::kOk;
}

// Directories.

FakeDir::FakeDir(api::IBaseMemoryManager* mm, FakeFs* fs, std::shared_ptr<Node> node)
    : CDir(mm), m_fs(fs), m_node(std::move(node)) {}

void FakeDir::Destroy() {
    delete this;
}

api::Result FakeDir::GetObjectInfo(FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    FillInfo(*m_node, m_node->name, VOZD::kNameUtf8, info);
    return api::kOk;
}

api::Result FakeDir::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    ApplyInfo(*m_node, info, mask);
    return api::kOk;
}

api::Result FakeDir::Flush(bool close) {
    // Read before Destroy, because m_node goes away with the object. closeError is reported only
    // when closing, and the object is destroyed even then.
    api::Result r = close ? m_node->closeError : api::kOk;
    if (close) {
        Destroy();
    }
    return r;
}

// The shared first step of the calls that take a name. utf8 is filled before the search, so it is
// valid on kErrNotFound too; CreateDir and CreateFile rely on that to name the new node.
api::Result FakeDir::Lookup(uint8_t kind, const void* name, uint32_t length,
                            std::shared_ptr<Node>* node, std::string* utf8) const {
    if (name == nullptr || length == 0) {
        return api::kErrInvalid;
    }
    if (!m_fs->ToUtf8(kind, name, length, utf8)) {
        return api::kErrBadNameKind;
    }
    *node = m_node->Find(*utf8);
    return *node != nullptr ? api::kOk : api::kErrNotFound;
}

// Hands out an object that is already open under this name before making a new one. out stays null
// on failure, as it is set only once an object is ready.
api::Result FakeDir::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    std::shared_ptr<Node> node;
    std::string utf8;
    api::Result r = Lookup(kind, name, length, &node, &utf8);
    if (r != api::kOk) {
        return r;
    }
    // Ensures that the name stands for a directory before an open object found under it is cast to
    // CDir.
    if (!node->dir) {
        return api::kErrWrongKind;
    }
    // Searches by the converted UTF-8 name, the same form that Init is given below, so a UTF-16
    // and a UTF-8 spelling of one name lead to the same object.
    CFSObject* open = LookupOpenObject(m_fs->GetStringManager(), VOZD::kNameUtf8, utf8.data(),
                                       static_cast<uint32_t>(utf8.size()), 1);
    if (open != nullptr) {
        *out = static_cast<CDir*>(open);
        return api::kOk;
    }
    auto* dir = new (m_pMM) FakeDir(m_pMM, m_fs, node);
    if (dir == nullptr) {
        return api::kErrNoMemory;
    }
    r = dir->Init(this, VOZD::kNameUtf8, utf8.data(), CFSObject::kDirectory,
                  static_cast<uint32_t>(utf8.size()), 0, nullptr, 0);
    if (r != api::kOk) {
        // The new object has not been handed to the caller yet, so it must be freed here.
        dir->Destroy();
        return r;
    }
    *out = dir;
    return api::kOk;
}

// Works as OpenDir does, with the kind check turned round: a directory gives kErrWrongKind.
api::Result FakeDir::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    std::shared_ptr<Node> node;
    std::string utf8;
    api::Result r = Lookup(kind, name, length, &node, &utf8);
    if (r != api::kOk) {
        return r;
    }
    if (node->dir) {
        return api::kErrWrongKind;
    }
    CFSObject* open = LookupOpenObject(m_fs->GetStringManager(), VOZD::kNameUtf8, utf8.data(),
                                       static_cast<uint32_t>(utf8.size()), 0);
    if (open != nullptr) {
        *out = static_cast<CFile*>(open);
        return api::kOk;
    }
    auto* file = new (m_pMM) FakeFile(m_pMM, m_fs, node);
    if (file == nullptr) {
        return api::kErrNoMemory;
    }
    r = file->Init(this, VOZD::kNameUtf8, utf8.data(), CFSObject::kFileObject,
                   static_cast<uint32_t>(utf8.size()), 0, nullptr, 0);
    if (r != api::kOk) {
        file->Destroy();
        return r;
    }
    *out = file;
    return api::kOk;
}

// Here kErrNotFound from Lookup is the good case. kOk means the name is taken, by a file or a
// directory alike, and other errors are passed on before the tree is changed.
api::Result FakeDir::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    std::shared_ptr<Node> node;
    std::string utf8;
    api::Result r = Lookup(kind, name, length, &node, &utf8);
    if (r == api::kOk) {
        return api::kErrExists;
    }
    if (r != api::kErrNotFound) {
        return r;
    }
    auto created = std::make_shared<Node>();
    created->name = utf8;
    created->dir = true;
    // A plain pointer, since the parent already owns the child through children; a shared_ptr both
    // ways would keep the two alive forever.
    created->parent = m_node.get();
    created->id = m_fs->NextId();
    m_node->children.push_back(created);
    // The entry is in the tree by now and stays there even if opening it fails. With a null out it
    // is created without being opened.
    return out != nullptr ? OpenDir(kind, name, length, out) : api::kOk;
}

// Follows the steps of CreateDir but leaves dir at its default, which OpenFile then requires to be
// false.
api::Result FakeDir::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    std::shared_ptr<Node> node;
    std::string utf8;
    api::Result r = Lookup(kind, name, length, &node, &utf8);
    if (r == api::kOk) {
        return api::kErrExists;
    }
    if (r != api::kErrNotFound) {
        return r;
    }
    auto created = std::make_shared<Node>();
    created->name = utf8;
    created->parent = m_node.get();
    created->id = m_fs->NextId();
    m_node->children.push_back(created);
    return out != nullptr ? OpenFile(kind, name, length, out) : api::kOk;
}

// Changes the node by name without opening it. An object open on the same node reports the new
// values at its next GetObjectInfo.
api::Result FakeDir::SetFileInfo(uint8_t kind, const void* name, uint32_t length,
                                 const FileInfo* info, uint32_t mask) {
    std::shared_ptr<Node> node;
    std::string utf8;
    api::Result r = Lookup(kind, name, length, &node, &utf8);
    if (r != api::kOk) {
        return r;
    }
    // Tested after the lookup, so a missing name gives kErrNotFound even when info is null.
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    ApplyInfo(*node, info, mask);
    return api::kOk;
}

api::Result FakeDir::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    std::shared_ptr<Node> node;
    std::string utf8;
    api::Result r = Lookup(kind, name, length, &node, &utf8);
    if (r != api::kOk) {
        return r;
    }
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    FillInfo(*node, node->name, VOZD::kNameUtf8, info);
    return api::kOk;
}

// Takes the entry out of the list; the open object passed in is not used.
api::Result FakeDir::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject*) {
    std::shared_ptr<Node> node;
    std::string utf8;
    api::Result r = Lookup(kind, name, length, &node, &utf8);
    if (r != api::kOk) {
        return r;
    }
    // Only an empty directory can go, so no children are cut off from the tree.
    if (node->dir && !node->children.empty()) {
        return api::kErrDirNotEmpty;
    }
    // An open object keeps its node alive until it is closed.
    auto& list = m_node->children;
    // The find cannot miss, because Lookup took node from this same list. The local shared_ptr
    // keeps the node alive after the erase.
    list.erase(std::find(list.begin(), list.end(), node));
    // The node may outlive its old parent through an open object, so the plain pointer must not be
    // left behind.
    node->parent = nullptr;
    return api::kOk;
}

api::Result FakeDir::StartFind(VOZD::CEntryNumerator** out, uint32_t) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = new (m_pMM) FakeNumerator(m_pMM, m_node);
    return *out != nullptr ? api::kOk : api::kErrNoMemory;
}

// Positions 0 and 1 are the dot entries and position p from 2 on is children[p - 2], so position 5
// gives children[3]. As these are plain indexes, a removal shifts the later entries down by one.
api::Result FakeDir::FindNext(VOZD::CEntryNumerator* numerator, FileInfo* info) {
    if (numerator == nullptr || info == nullptr) {
        return api::kErrInvalid;
    }
    // "." and ".." first, then the entries as they stand now: an entry
    // added during a search is met when it lies past the position.
    uint64_t position = numerator->GetPosition();
    const Node& node = *m_node;
    if (position < 2) {
        // Both names carry the data of the searched directory itself; the parent is not consulted
        // for "..".
        FillInfo(node, position == 0 ? "." : "..", VOZD::kNameUtf8, info);
    } else if (position - 2 < node.children.size()) {
        const Node& entry = *node.children[static_cast<size_t>(position - 2)];
        // The kind is the one stored in the entry, while the name bytes are copied unchanged.
        FillInfo(entry, entry.name, entry.reportedKind, info);
    } else {
        // Marks the end of the search. The position does not move, so asking again gives the same
        // answer until an entry is added.
        return api::kErrNotFound;
    }
    numerator->SetPosition(position + 1);
    return api::kOk;
}

// Makes its checks first and changes the tree last, so an error leaves the old name and place
// intact. The entry goes to the end of the target's list, even within one directory.
api::Result FakeDir::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                            CDir* newDir, const void* newName, uint32_t newLength) {
    std::shared_ptr<Node> node;
    std::string utf8;
    api::Result r = Lookup(kind, oldName, oldLength, &node, &utf8);
    if (r != api::kOk) {
        return r;
    }
    // newDir has to be a FakeDir, as the cast is not checked and m_node is read from it.
    auto* target = static_cast<FakeDir*>(newDir);
    if (target == nullptr || newName == nullptr || newLength == 0) {
        return api::kErrInvalid;
    }
    std::string newUtf8;
    if (!m_fs->ToUtf8(kind, newName, newLength, &newUtf8)) {
        return api::kErrBadNameKind;
    }
    // An existing target is never replaced. Renaming an entry to its own name in its own directory
    // also ends here, because it finds itself.
    if (target->m_node->Find(newUtf8) != nullptr) {
        return api::kErrExists;
    }
    // Moving /a into /a/b would make a its own descendant: the walk from b reaches a, and the move
    // is refused. Files have nothing below them and skip the test.
    if (node->dir && Contains(node.get(), target->m_node.get())) {
        return api::kErrInvalid;  // into its own subtree
    }
    // The open object is renamed before the tree is touched because SetName can fail, and
    // returning then needs no undo.
    if (open != nullptr) {
        r = open->SetName(VOZD::kNameUtf8, newUtf8.data(), static_cast<uint32_t>(newUtf8.size()));
        if (r != api::kOk) {
            return r;
        }
    }
    auto& list = m_node->children;
    // The local node holds the entry while it is in neither list.
    list.erase(std::find(list.begin(), list.end(), node));
    node->name = newUtf8;
    node->parent = target->m_node.get();
    target->m_node->children.push_back(node);
    // Done last, when the node already has its new name and parent.
    if (open != nullptr) {
        target->Relink(open);
    }
    return api::kOk;
}

// The volume.

FakeFs::FakeFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
               api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log), CFsIoDispatch(this, "CFileSystemFake") {
    m_root = std::make_shared<Node>();
    m_root->dir = true;
    m_root->id = 1;
}

// Open objects are closed while the FakeFs part still exists; once the base destructor runs,
// m_root and the other members are gone.
FakeFs::~FakeFs() {
    CloseAll();
}

FakeFs* FakeFs::Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                       api::IBaseLog* log) {
    return new (mm) FakeFs(mm, sm, time, log);
}

VOZD::CFileSystem* CreateFakeFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                api::ITime* time, api::IBaseLog* log) {
    return FakeFs::Create(mm, sm, time, log);
}

void FakeFs::Destroy() {
    delete this;
}

// A nonzero initResult is returned before anything is set up. File content comes from the nodes,
// not from the devices passed in.
api::Result FakeFs::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                         uint64_t* status) {
    if (initResult != 0) {
        return initResult;
    }
    SetDevices(devices, count, flags);
    auto* root = new (m_pMM) FakeDir(m_pMM, this, m_root);
    if (root == nullptr) {
        return api::kErrNoMemory;
    }
    // The root has no parent and no name, hence the null pointers and the zero lengths.
    root->Init(nullptr, VOZD::kNameUtf8, nullptr, CFSObject::kDirectory, 0, 0, nullptr, 0);
    SetRoot(root);
    if (status != nullptr) {
        *status = 0;
    }
    return api::kOk;
}

// Counts the call whether or not preInitResult is an error.
api::Result FakeFs::PreInit(const VOZD::PreInitParams*) {
    ++preInitCalls;
    return preInitResult;
}

// The space figures are fixed and do not follow the tree: 100 free clusters of 4096 bytes are
// 409600 bytes, out of 4096000. Only the state can change, through SetVolumeInfo. Null pointers
// are skipped.
api::Result FakeFs::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                  uint32_t* bytesPerCluster, void*, uint32_t,
                                  uint32_t* serialLength, uint8_t, void*, uint32_t,
                                  VOZD::VolumeState* volumeState, uint32_t* bytesPerSector) {
    if (freeClusters != nullptr) {
        *freeClusters = 100;
    }
    if (totalClusters != nullptr) {
        *totalClusters = 1000;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = 4096;
    }
    if (serialLength != nullptr) {
        *serialLength = 0;
    }
    if (volumeState != nullptr) {
        *volumeState = state;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = 512;
    }
    return api::kOk;
}

api::Result FakeFs::SetVolumeInfo(const void*, uint32_t, uint8_t, const void*,
                                  VOZD::VolumeState newState) {
    // kVolumeUnchanged is a request to leave the state alone, so it must not be stored as a state.
    if (newState != VOZD::kVolumeUnchanged) {
        state = newState;
    }
    return api::kOk;
}

// Dispatch leads to the handlers below, which take their input from m_ioIn and put the answer in
// m_ioOut and its length in m_ioReturned.
api::Result FakeFs::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                              size_t outLength, size_t* returned) {
    return Dispatch(code, in, inLength, out, outLength, returned);
}

api::Result FakeFs::OnGetFsType() {
    // Copied as bytes, since the caller's buffer need not be aligned for a 64-bit value.
    std::memcpy(m_ioOut, &typeBit, 8);
    *m_ioReturned = 8;
    return api::kOk;
}

api::Result FakeFs::OnGetDirty() {
    // Any state other than kVolumeDirty is reported as 0.
    uint32_t dirty = state == VOZD::kVolumeDirty ? 1 : 0;
    std::memcpy(m_ioOut, &dirty, 4);
    *m_ioReturned = 4;
    return api::kOk;
}

api::Result FakeFs::OnGetSizes() {
    // Must come before the cast to FakeFile, which is valid for files only.
    if (!m_ioObject->IsFile()) {
        return api::kErrWrongKind;
    }
    // Size, valid size, allocated size, then the size again: a 10-byte file gives 10 four times,
    // 32 bytes in total.
    uint64_t sizes[4] = {};
    static_cast<FakeFile*>(m_ioObject)->GetSize(&sizes[0], &sizes[1], &sizes[2]);
    sizes[3] = sizes[0];
    std::memcpy(m_ioOut, sizes, sizeof(sizes));
    *m_ioReturned = sizeof(sizes);
    return api::kOk;
}

// Works for files and directories, as GetObjectInfo is virtual; for a directory the value includes
// kAttrDirectory.
api::Result FakeFs::OnGetAttributes() {
    FileInfo info;
    api::Result r = m_ioObject->GetObjectInfo(&info);
    if (r != api::kOk) {
        return r;
    }
    std::memcpy(m_ioOut, &info.attributes, 4);
    *m_ioReturned = 4;
    return api::kOk;
}

api::Result FakeFs::OnGetRetrievalPointers() {
    if (!m_ioObject->IsFile()) {
        return api::kErrWrongKind;
    }
    const Node& node = *static_cast<FakeFile*>(m_ioObject)->GetNode();
    // A firstCluster of 0 means that the node has no place on the volume, and the base class
    // answers instead.
    if (node.firstCluster == 0) {
        return CFsIoDispatch::OnGetRetrievalPointers();
    }
    // Describes one extent of a single cluster, whatever the file's size. With firstCluster 20,
    // NextVcn is 1 and Lcn is 20; the remaining fields stay zero.
    VOZD::RETRIEVAL_POINTERS_BUFFER extents = {};
    extents.ExtentCount = 1;
    extents.Extents[0].NextVcn = 1;
    extents.Extents[0].Lcn = node.firstCluster;
    std::memcpy(m_ioOut, &extents, sizeof(extents));
    *m_ioReturned = sizeof(extents);
    return api::kOk;
}

api::Result FakeFs::OnGetVolumeLcn2Lbo() {
    // Without a cluster size no offset can be worked out, so the base class answers.
    if (clusterBytes == 0) {
        return CFsIoDispatch::OnGetVolumeLcn2Lbo();
    }
    uint32_t cluster = 0;
    std::memcpy(&cluster, m_ioIn, 4);
    // Widened before multiplying: cluster 1048576 of 4096 bytes lies at 4294967296, which no
    // longer fits in 32 bits. Cluster 5 lies at 20480.
    uint64_t offset = uint64_t{cluster} * clusterBytes;
    std::memcpy(m_ioOut, &offset, 8);
    *m_ioReturned = 8;
    return api::kOk;
}

// Brings a name to the one form that nodes store. UTF-8 bytes are taken as they are, UTF-16 goes
// through the string manager, and other kinds give false, which callers report as kErrBadNameKind.
bool FakeFs::ToUtf8(uint8_t kind, const void* name, uint32_t length, std::string* out) {
    switch (kind & VOZD::kNameKindMask) {
        case VOZD::kNameUtf8:
            out->assign(static_cast<const char*>(name), length);
            return true;
        case VOZD::kNameUtf16: {
            // Four bytes for each unit is ample: one UTF-16 unit needs at most three bytes in
            // UTF-8, and a surrogate pair needs four for its two units.
            char buffer[4 * VOZD::kMaxNameUnits + 4];
            uint64_t n = 0;
            // The whole kind is passed on, including bits outside the mask used by the switch.
            if (m_pStrMan->Convert(kind, name, length, VOZD::kNameUtf8, buffer, sizeof(buffer),
                                   &n) != 0) {
                return false;
            }
            out->assign(buffer, static_cast<size_t>(n));
            return true;
        }
        default:
            return false;
    }
}

// Returns null as soon as a part is missing. Empty parts are skipped, so "/a//b" finds the same
// node as "a/b", and "" or "/" gives the root.
std::shared_ptr<Node> FakeFs::FindNode(const std::string& path) const {
    std::shared_ptr<Node> node = m_root;
    size_t pos = 0;
    while (node != nullptr && pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > pos) {
            node = node->Find(path.substr(pos, end - pos));
        }
        // Steps over the slash. For "a/b" the parts start at 0 and 2, and pos ends at 4, past the
        // length of 3, which stops the loop.
        pos = end + 1;
    }
    return node;
}

// Walks the path and creates the directories it lacks, so a path that exists is returned
// unchanged.
std::shared_ptr<Node> FakeFs::AddDir(const std::string& path) {
    std::shared_ptr<Node> node = m_root;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(pos, end - pos);
        std::shared_ptr<Node> next = node->Find(part);
        if (next == nullptr) {
            next = std::make_shared<Node>();
            next->name = part;
            next->dir = true;
            next->parent = node.get();
            next->id = NextId();
            node->children.push_back(next);
        }
        node = next;
        pos = end + 1;
    }
    return node;
}

// Creates the missing parent directories too: "a/b.txt" has its slash at 1, so AddDir gets "a" and
// the file is named "b.txt". A path without a slash goes in the root.
std::shared_ptr<Node> FakeFs::AddFile(const std::string& path, const std::string& content) {
    size_t slash = path.rfind('/');
    std::shared_ptr<Node> dir = slash == std::string::npos ? m_root : AddDir(path.substr(0, slash));
    auto file = std::make_shared<Node>();
    file->name = slash == std::string::npos ? path : path.substr(slash + 1);
    file->data.assign(content.begin(), content.end());
    file->parent = dir.get();
    file->id = NextId();
    dir->children.push_back(file);
    // The caller shares the node and can go on to set fields such as readError or writeCap, which
    // Read and Write consult on each call.
    return file;
}

}  // namespace fake_fs
