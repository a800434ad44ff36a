// The driver object model: names, full paths, the tree of open objects and
// the defaults of the virtual operations.
#include "vozd/src/fs_object.h"

#include <cstring>

namespace VOZD {

namespace {

// Blocks carry their manager in front of the object.
constexpr size_t kMemHeader = 16;

// Stored lowest byte first by CreateIntxLink: 0x49 is 'I', 0x6E is 'n', and the top byte 0x01
// comes last.
constexpr uint64_t kIntxSignature = 0x014B4E4C78746E49ull;  // "IntxLNK" 0x01

// Tells "." and ".." from real entries so that GetSubDirAndFilesCount can leave them out. Lengths
// are in units, so the same test serves 8-bit and 16-bit names. A name such as ".a" has two units
// but fails on the second one.
bool IsDotName(const FileInfo& info) {
    const uint32_t unit = NameUnitSize(info.nameKind);
    auto at = [&](uint32_t i) -> uint32_t {
        // The name is held as bytes, so a 16-bit unit is copied out and not read through a cast
        // pointer.
        if (unit == 2) {
            uint16_t u;
            std::memcpy(&u, info.name + 2 * i, 2);
            return u;
        }
        return info.name[i];
    };
    if (info.nameLength == 1) {
        return at(0) == '.';
    }
    return info.nameLength == 2 && at(0) == '.' && at(1) == '.';
}

// Carries the address looked for into the tree walk and the outcome back. The target is a plain
// const void* because it may not point to an object at all.
struct FindContext {
    const void* target;
    bool found;
};

// Callback for EnumOpenedDirs and EnumOpenedFiles. It compares addresses without reading the
// target, and returning true ends the walk.
bool MatchAddress(CFSObject* object, void* context) {
    auto* ctx = static_cast<FindContext*>(context);
    if (static_cast<const void*>(object) == ctx->target) {
        ctx->found = true;
        return true;
    }
    return false;
}

}  // namespace

// --- UMemBased ---------------------------------------------------------------

void* UMemBased::operator new(size_t size, api::IBaseMemoryManager* mm) noexcept {
    // The operator is noexcept, so a null result makes the whole new expression null without
    // running the constructor. Callers test the pointer and expect no exception.
    if (mm == nullptr) {
        return nullptr;
    }
    // The block is kMemHeader bytes longer than the object. The manager's address goes at its
    // start and the object begins 16 bytes in, which keeps a 16-byte alignment if the manager
    // gives one.
    auto* block = static_cast<unsigned char*>(mm->Malloc(size + kMemHeader, api::kMallocZero));
    if (block == nullptr) {
        return nullptr;
    }
    *reinterpret_cast<api::IBaseMemoryManager**>(block) = mm;
    return block + kMemHeader;
}

// Takes the manager from the header in front of the object, so deleting needs no manager argument.
// The pointer must be one that the matching operator new returned, because the 16 bytes before it
// are read.
void UMemBased::operator delete(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(p) - kMemHeader;
    (*reinterpret_cast<api::IBaseMemoryManager**>(block))->Free(block);
}

// The form C++ calls when a constructor throws after operator new(size, mm). The header already
// names the manager, so the argument is not needed.
void UMemBased::operator delete(void* p, api::IBaseMemoryManager*) noexcept {
    operator delete(p);
}

// --- FsListNode --------------------------------------------------------------

void FsListNode::Unlink() {
    // A node whose links are still null has no neighbours to join.
    if (next != nullptr && prev != nullptr) {
        next->prev = prev;
        prev->next = next;
    }
    // Leaves the node ready for another Unlink: a child that CDir::Dtor has taken out is unlinked
    // again by its own destructor. The owner must survive this call, since LinkChild unlinks
    // before it inserts and the walks read the owner.
    InitSelf();
}

// The node must be in no list, as its old neighbours are not repaired. The old first node is
// reached through head->next, so that link is changed last. The newest child ends up first in the
// list.
void FsListNode::InsertHead(FsListNode* head) {
    next = head->next;
    prev = head;
    head->next->prev = this;
    head->next = this;
}

// --- CFSObject ---------------------------------------------------------------

CFSObject::CFSObject(api::IBaseMemoryManager* mm) : UMemBased(mm) {
    m_link.InitSelf();
    m_link.owner = this;
}

// Unlinking comes first so that no walk over the parent's children can meet a destroyed object.
// Both names were allocated from m_pMM and go back to it.
CFSObject::~CFSObject() {
    m_link.Unlink();
    m_pParent = nullptr;
    if (m_pMM != nullptr) {
        m_pMM->Free(m_pName);
        m_pMM->Free(m_pAltName);
    }
    m_pName = nullptr;
    m_pAltName = nullptr;
}

// Takes the object out of the open tree but keeps it alive with its names. From then on
// IsOpenObject no longer finds it and GetFullName gives "/".
void CFSObject::Detach() {
    m_link.Unlink();
    m_pParent = nullptr;
}

// Places the object in the open tree and gives it its names. A zero length leaves the matching
// name as it was. The parent is linked before the names are set, so when a name fails the object
// is still linked, and the caller has to detach or delete it.
Result CFSObject::Init(CDir* parent, uint8_t kind, const void* name, FSObjectType type,
                       uint32_t length, uint8_t altKind, const void* altName, uint32_t altLength) {
    if (type != kDirectory && type != kFileObject) {
        return api::kErrBadObjectKind;
    }
    // Must be set before LinkChild, which chooses the file list or the directory list by it.
    m_type = type;
    if (parent != m_pParent) {
        m_link.Unlink();
        m_pParent = nullptr;
        if (parent != nullptr) {
            parent->LinkChild(this);
        }
    }
    if (length != 0) {
        const Result r = SetName(kind, name, length);
        if (r != api::kOk) {
            return r;
        }
    }
    if (altLength != 0) {
        return SetAltName(altKind, altName, altLength);
    }
    return api::kOk;
}

// Keeps a private, terminated copy of the name; `length` counts units without the terminator. The
// arguments are tested before the old name is released, so a refused call leaves it in place,
// while a failed allocation leaves the object without a name.
Result CFSObject::SetName(uint8_t kind, const void* name, uint32_t length) {
    if (length == 0) {
        return api::kOk;
    }
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0) {
        return api::kErrBadNameKind;
    }
    if (name == nullptr) {
        return api::kErrInvalid;
    }
    if (length > kMaxNameUnits) {
        return api::kErrNameTooLong;
    }
    // The old copy goes before the new one is made, so `name` must not point into the object's own
    // current name.
    m_pMM->Free(m_pName);
    m_pName = nullptr;
    m_nameLength = 0;
    // One unit more for the terminator: a UTF-16 name of 3 units takes 8 bytes, 6 copied and 2
    // zeroed.
    auto* copy = static_cast<uint8_t*>(m_pMM->Malloc((length + 1) * unit, 0));
    if (copy == nullptr) {
        return api::kErrNoMemory;
    }
    std::memcpy(copy, name, length * unit);
    std::memset(copy + length * unit, 0, unit);
    m_pName = copy;
    m_nameKind = kind;
    m_nameLength = static_cast<uint16_t>(length);
    return api::kOk;
}

// Unlike SetName, this releases the old name before it looks at the arguments, so each call
// replaces or removes the alternate name. The only error it reports is a lack of memory.
Result CFSObject::SetAltName(uint8_t kind, const void* name, uint32_t length) {
    m_pMM->Free(m_pAltName);
    m_pAltName = nullptr;
    m_altNameLength = 0;
    const uint32_t unit = NameUnitSize(kind);
    // An unusable short name is dropped: the object simply has none.
    if (length == 0 || unit == 0 || name == nullptr || length > kMaxAltNameUnits) {
        return api::kOk;
    }
    auto* copy = static_cast<uint8_t*>(m_pMM->Malloc((length + 1) * unit, 0));
    if (copy == nullptr) {
        return api::kErrNoMemory;
    }
    std::memcpy(copy, name, length * unit);
    std::memset(copy + length * unit, 0, unit);
    m_pAltName = copy;
    m_altNameKind = kind;
    m_altNameLength = static_cast<uint16_t>(length);
    return api::kOk;
}

// The result points into the object and holds until that name is set again or the object is
// destroyed. Either out-pointer may be null. Without a name the result is null and the length 0.
const void* CFSObject::GetName(uint8_t* kind, bool alternate, uint32_t* length) const {
    if (alternate) {
        if (kind != nullptr) {
            *kind = m_altNameKind;
        }
        if (length != nullptr) {
            *length = m_altNameLength;
        }
        return m_pAltName;
    }
    if (kind != nullptr) {
        *kind = m_nameKind;
    }
    if (length != nullptr) {
        *length = m_nameLength;
    }
    return m_pName;
}

// Fills in just the name fields of the record. The remaining ones are left as the caller passed
// them, for an override to supply.
Result CFSObject::GetObjectInfo(FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    info->nameKind = m_nameKind;
    info->nameLength = m_nameLength;
    const uint32_t unit = NameUnitSize(m_nameKind);
    if (m_pName != nullptr && unit != 0) {
        // The terminator is copied along with the name, hence the one unit more. A name longer
        // than the field is cut to fit.
        size_t bytes = (size_t{m_nameLength} + 1) * unit;
        if (bytes > sizeof(info->name)) {
            bytes = sizeof(info->name);
        }
        std::memcpy(info->name, m_pName, bytes);
        // Zeroing the last two bytes ends a cut name for both unit sizes. A name that fitted is
        // not changed by it.
        std::memset(info->name + sizeof(info->name) - 2, 0, 2);
    } else {
        // Two zero bytes make an empty name in either unit size.
        info->name[0] = 0;
        info->name[1] = 0;
        info->nameLength = 0;
    }
    info->altNameKind = m_altNameKind;
    const uint32_t altUnit = NameUnitSize(m_altNameKind);
    if (m_pAltName != nullptr && altUnit != 0) {
        info->altNameLength = m_altNameLength;
        std::memcpy(info->altName, m_pAltName, (size_t{m_altNameLength} + 1) * altUnit);
    }
    return api::kOk;
}

// The base object knows one parent, at index 0. All bits set means there is none, so a caller can
// count upwards until it gets that value.
uint64_t CFSObject::GetParentID(uint32_t index) const {
    if (index == 0 && m_pParent != nullptr) {
        return m_pParent->GetObjectID();
    }
    return ~uint64_t{0};
}

// Counterpart of GetParentID for names: index 0 is the object's own name, and null ends the
// enumeration without touching the out-parameters.
const void* CFSObject::GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const {
    if (index != 0) {
        return nullptr;
    }
    return GetName(kind, false, length);
}

// An object without streams is no error: it answers kOk with an empty list. ReadStream below
// agrees with this by finding no stream of any name, while writing and removing are refused as
// unsupported.
Result CFSObject::ListStreams(void*, uint32_t, uint32_t* length, uint32_t* count) {
    if (length != nullptr) {
        *length = 0;
    }
    if (count != nullptr) {
        *count = 0;
    }
    return api::kOk;
}

Result CFSObject::ReadStream(uint8_t, const void*, uint32_t, uint64_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotFound;
}

Result CFSObject::WriteStream(uint8_t, const void*, uint32_t, uint64_t, const void*, uint32_t,
                              uint32_t*) {
    return api::kErrNotSupported;
}

Result CFSObject::RemoveStream(uint8_t, const void*, uint32_t) {
    return api::kErrNotSupported;
}

// Listing succeeds with nothing in the list, so generic code can ask any object, whereas reading
// or setting a single attribute is unsupported.
Result CFSObject::ListEa(void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return api::kOk;
}

Result CFSObject::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CFSObject::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

Result CFSObject::ReadSymLink(void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

// Builds the path by recursion up to the root and returns its length without the terminator,
// whether or not it fitted. Directories end in '/', so "/dir/a.txt" is 1 + 4 + 5 = 10 bytes and
// needs a size of at least 11. With a null buffer it only measures. An object without a parent is
// taken for the root and gives "/".
uint64_t CFSObject::GetFullName(api::IBaseStringManager* sm, char* buffer, uint64_t size) const {
    if (m_pParent == nullptr) {
        if (buffer != nullptr && size > 1) {
            buffer[0] = '/';
            buffer[1] = 0;
        }
        return 1;
    }

    const void* name = m_pName;
    uint8_t kind = m_nameKind;
    uint32_t length = m_nameLength;
    // An object that has only an alternate name appears in the path under that one.
    if (name == nullptr) {
        name = m_pAltName;
        kind = m_altNameKind;
        length = m_altNameLength;
    }
    const uint32_t unit = NameUnitSize(kind);
    const bool wide = unit == 2;

    // Measure the own part in UTF-8 bytes.
    uint64_t nameBytes = 0;
    char* converted = nullptr;
    if (name != nullptr && length != 0 && unit != 0) {
        if (!wide) {
            // Names in 8-bit units go into the path unchanged, one byte for each unit.
            nameBytes = length;
        } else {
            // A UTF-16 unit takes at most 3 bytes in UTF-8, so 4 for each unit and one for a
            // terminator are enough. If the allocation or the conversion fails, nameBytes stays 0
            // and the path is built without this name.
            const uint64_t room = uint64_t{length} * 4 + 1;
            converted = static_cast<char*>(m_pMM->Malloc(room, 0));
            if (converted != nullptr) {
                uint64_t out = 0;
                if (sm != nullptr &&
                    sm->Convert(kind, name, length, kNameUtf8, converted, room, &out) == 0) {
                    nameBytes = out;
                } else if (sm == nullptr) {
                    // Without a string manager: the low byte of each unit.
                    const auto* units = static_cast<const uint16_t*>(name);
                    for (uint32_t i = 0; i < length; ++i) {
                        converted[i] = static_cast<char>(units[i] & 0xFF);
                    }
                    nameBytes = length;
                }
            }
        }
    }
    const uint64_t part = nameBytes + (IsDir() ? 1 : 0);

    // The parent gets what is left once the own part is taken off. Its own test then fails exactly
    // when this level's does, so a path that does not fit leaves the buffer untouched at every
    // level. For the 10-byte path above and a size of 10, the levels get 10, 5 and 1, and the root
    // writes nothing.
    const uint64_t parentSize = (buffer != nullptr && size > part) ? size - part : 0;
    const uint64_t at = m_pParent->GetFullName(sm, parentSize != 0 ? buffer : nullptr, parentSize);
    // Equality counts as too small because the terminator needs a byte as well.
    if (buffer == nullptr || at + part >= size) {
        m_pMM->Free(converted);
        return at + part;
    }
    if (nameBytes != 0) {
        // For a 16-bit name, nameBytes is non-zero only after a conversion, so `converted` is not
        // null here.
        std::memcpy(buffer + at, wide ? converted : static_cast<const char*>(name), nameBytes);
    }
    if (IsDir()) {
        buffer[at + nameBytes] = '/';
    }
    buffer[at + part] = 0;
    m_pMM->Free(converted);
    return at + part;
}

// Compares whole names exactly, with no folding of case. kOk means equal and kErrFailed different
// or unnamed; other codes mean that no comparison could be made.
Result CFSObject::CompareName(api::IBaseStringManager* sm, uint8_t kind, const void* name,
                              uint32_t length) const {
    if (name == nullptr || length == 0) {
        return api::kErrInvalid;
    }
    const uint32_t unit = NameUnitSize(m_nameKind);
    if (m_pName == nullptr || unit == 0) {
        return api::kErrFailed;
    }
    // The same encoding on both sides needs no string manager: the lengths in units must agree,
    // then the bytes.
    if ((kind & kNameKindMask) == (m_nameKind & kNameKindMask)) {
        if (length != m_nameLength) {
            return api::kErrFailed;
        }
        return std::memcmp(m_pName, name, size_t{length} * unit) == 0 ? api::kOk : api::kErrFailed;
    }
    if (sm == nullptr) {
        return api::kErrInvalid;
    }
    const uint64_t bytes = uint64_t{length} * 2 + 2;
    void* converted = m_pMM->Malloc(bytes, 0);
    if (converted == nullptr) {
        return api::kErrNoMemory;
    }
    uint64_t out = 0;
    // The given name is converted to the stored name's kind, so that the two can be compared byte
    // by byte. The capacity is passed in units of that kind, hence the division.
    const int32_t r = sm->Convert(kind, name, length, m_nameKind, converted, bytes / unit, &out);
    Result result;
    if (r != 0) {
        result = static_cast<Result>(r);
    } else if (out != m_nameLength) {
        result = api::kErrFailed;
    } else {
        result =
            std::memcmp(m_pName, converted, size_t{out} * unit) == 0 ? api::kOk : api::kErrFailed;
    }
    m_pMM->Free(converted);
    return result;
}

// --- CDir --------------------------------------------------------------------

CDir::CDir(api::IBaseMemoryManager* mm) : CFSObject(mm) {
    // The list heads have no owner. The lists are circular, so a walk that has passed the last
    // child arrives at the head, and its null owner is what makes NextOpen answer null.
    m_files.InitSelf();
    m_files.owner = nullptr;
    m_dirs.InitSelf();
    m_dirs.owner = nullptr;
}

// Runs while the lists still exist; the base destructor that follows takes the directory out of
// its own parent.
CDir::~CDir() {
    Dtor();
}

// Children are released and not destroyed: each loses its parent and its place in the list, so
// that none keeps a pointer to a directory that is gone. Unlinking the first child brings up the
// next one, which ends the loop.
void CDir::Dtor() {
    for (FsListNode* head : {&m_files, &m_dirs}) {
        while (!head->Empty()) {
            CFSObject* child = head->next->owner;
            child->m_pParent = nullptr;
            child->m_link.Unlink();
        }
    }
}

// Moves the object here from wherever it was linked. It is unlinked first because InsertHead does
// not repair the old list. m_type must already be set: with any other type the object gets a
// parent but enters no list.
void CDir::LinkChild(CFSObject* object) {
    object->m_link.Unlink();
    object->m_pParent = this;
    if (object->m_type == kFileObject) {
        object->m_link.InsertHead(&m_files);
    } else if (object->m_type == kDirectory) {
        object->m_link.InsertHead(&m_dirs);
    }
}

// An object already in this directory keeps its place in the list, so relinking it does not
// disturb the order.
void CDir::Relink(CFSObject* object) {
    if (object == nullptr || object->m_pParent == this) {
        return;
    }
    LinkChild(object);
}

// Reads the object's link, so a loop that closes objects must fetch the successor before closing
// the current one, as CloseAll_hlp does.
CFSObject* CDir::NextOpen(const CFSObject* object) const {
    if (object == nullptr) {
        return nullptr;
    }
    const FsListNode* next = object->m_link.next;
    return next == nullptr ? nullptr : next->owner;
}

// Closing is a Flush with true; CloseDir and CloseFile below do the same. The caller should not
// use the pointer afterwards.
Result CDir::Close(CFSObject* object) {
    return object == nullptr ? api::kErrInvalid : object->Flush(true);
}

// Searches the direct children only. A negative `which` looks at files and then directories, 0 at
// files alone, and a positive one at directories alone. A comparison that fails for any reason
// counts as no match, so an error in converting the name also ends in null.
CFSObject* CDir::LookupOpenObject(api::IBaseStringManager* sm, uint8_t kind, const void* name,
                                  uint32_t length, int which) const {
    if (which <= 0) {
        for (CFSObject* o = FirstOpenFile(); o != nullptr; o = NextOpen(o)) {
            if (o->CompareName(sm, kind, name, length) == api::kOk) {
                return o;
            }
        }
        if (which == 0) {
            return nullptr;
        }
    }
    for (CFSObject* o = FirstOpenDir(); o != nullptr; o = NextOpen(o)) {
        if (o->CompareName(sm, kind, name, length) == api::kOk) {
            return o;
        }
    }
    return nullptr;
}

// Visits all directories of one level before it goes down into them, and returns how often the
// callback ran. With A and B open here and C open in A, it is called for A and B first, then C,
// and returns 3. This directory itself is not visited. The callback must not unlink objects, since
// the walk goes on from their links.
uint32_t CDir::EnumOpenedDirs(EnumCallback callback, void* context, bool* stop) const {
    bool local = false;
    bool& halt = stop != nullptr ? *stop : local;
    halt = false;
    uint32_t calls = 0;
    for (CFSObject* o = FirstOpenDir(); o != nullptr; o = NextOpen(o)) {
        ++calls;
        halt = callback(o, context);
        if (halt) {
            return calls;
        }
    }
    for (CFSObject* o = FirstOpenDir(); o != nullptr; o = NextOpen(o)) {
        // `halt` is handed down by address, so a stop deep in the tree ends the walk at every
        // level above as well.
        calls += static_cast<CDir*>(o)->EnumOpenedDirs(callback, context, &halt);
        if (halt) {
            return calls;
        }
    }
    return calls;
}

// The same walk for files: those of this directory first, then those below each open directory.
// Directories are passed through without a callback and are not counted.
uint32_t CDir::EnumOpenedFiles(EnumCallback callback, void* context, bool* stop) const {
    bool local = false;
    bool& halt = stop != nullptr ? *stop : local;
    halt = false;
    uint32_t calls = 0;
    for (CFSObject* o = FirstOpenFile(); o != nullptr; o = NextOpen(o)) {
        ++calls;
        halt = callback(o, context);
        if (halt) {
            return calls;
        }
    }
    for (CFSObject* o = FirstOpenDir(); o != nullptr; o = NextOpen(o)) {
        calls += static_cast<CDir*>(o)->EnumOpenedFiles(callback, context, &halt);
        if (halt) {
            return calls;
        }
    }
    return calls;
}

// The defaults from here to Link refuse their operation and leave the out-parameters alone, so a
// caller must look at the result before using them.
Result CDir::Open(uint8_t, const void*, uint32_t, CFSObject**, FileInfo*) {
    return api::kErrNotSupported;
}

Result CDir::Create(uint8_t, const void*, uint32_t, uint16_t, uint32_t, uint32_t, const void*,
                    uint32_t, CFSObject**) {
    return api::kErrNotSupported;
}

Result CDir::CreateDir(uint8_t, const void*, uint32_t, CDir**) {
    return api::kErrNotSupported;
}

Result CDir::OpenDir(uint8_t, const void*, uint32_t, CDir**) {
    return api::kErrNotSupported;
}

Result CDir::CloseDir(CDir* dir) {
    return dir == nullptr ? api::kErrInvalid : dir->Flush(true);
}

Result CDir::CreateFile(uint8_t, const void*, uint32_t, CFile**) {
    return api::kErrNotSupported;
}

Result CDir::OpenFile(uint8_t, const void*, uint32_t, CFile**) {
    return api::kErrNotSupported;
}

Result CDir::CloseFile(CFile* file) {
    return file == nullptr ? api::kErrInvalid : file->Flush(true);
}

Result CDir::SetFileInfo(uint8_t, const void*, uint32_t, const FileInfo*, uint32_t) {
    return api::kErrNotSupported;
}

Result CDir::GetFSObjID(uint8_t, const void*, uint32_t, uint64_t*, bool) {
    return api::kErrNotSupported;
}

Result CDir::CreateSymLink(uint8_t, const void*, uint32_t, const void*, uint32_t, uint64_t*) {
    return api::kErrNotSupported;
}

Result CDir::ReadSymLink(uint8_t, const void*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CDir::CheckSymLink(uint8_t, const void*, uint32_t) {
    return api::kErrNotSupported;
}

Result CDir::Link(CFSObject*, uint8_t, const void*, uint32_t) {
    return api::kErrNotSupported;
}

// Counts the entries on the volume, not the open objects. Any of the three results may be null.
// `empty` is written as the walk goes, while the counts are written only after a walk that ended
// without error.
Result CDir::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    auto* info = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 0));
    if (info == nullptr) {
        return api::kErrNoMemory;
    }
    CEntryNumerator* e = nullptr;
    Result r = StartFind(&e, 0);
    if (r != api::kOk) {
        m_pMM->Free(info);
        return r;
    }
    if (empty != nullptr) {
        *empty = true;
    }
    uint64_t nDirs = 0;
    uint64_t nFiles = 0;
    while ((r = FindNext(e, info)) == api::kOk) {
        // IsDotName and the counts rely on a known unit size, so a name of unknown kind ends the
        // walk with an error.
        if (NameUnitSize(info->nameKind) == 0) {
            r = api::kErrInvalid;
            break;
        }
        if (IsDotName(*info)) {
            continue;
        }
        if (empty != nullptr) {
            *empty = false;
        }
        // When only emptiness is asked, the first real entry settles it and the rest need not be
        // read.
        if (dirs == nullptr && files == nullptr) {
            break;
        }
        if ((info->attributes & kAttrDirectory) != 0) {
            ++nDirs;
        } else {
            ++nFiles;
        }
    }
    // kErrNotFound is how FindNext reports the end of the directory, so it becomes success here.
    // Other errors are kept.
    if (r == api::kErrNotFound) {
        r = api::kOk;
    }
    // Reached after a normal end, an early break and an error alike, so the enumerator is
    // destroyed before any return.
    if (e != nullptr) {
        e->Destroy();
    }
    m_pMM->Free(info);
    if (r != api::kOk) {
        return r;
    }
    if (dirs != nullptr) {
        *dirs = nDirs;
    }
    if (files != nullptr) {
        *files = nFiles;
    }
    return api::kOk;
}

uint64_t CDir::GetSize() {
    return 0;
}

// --- CFile -------------------------------------------------------------------

Result CFile::GetMap(uint64_t, uint64_t, uint32_t, MapInfo*) {
    return api::kErrNotSupported;
}

// A driver that implements GetMap gets allocation through it: the call is passed on with 1 as the
// third argument and the caller's own value is ignored. With neither overridden the answer is
// kErrNotSupported.
Result CFile::Allocate(uint64_t offset, uint64_t count, uint32_t, MapInfo* map) {
    return GetMap(offset, count, 1, map);
}

// --- the open tree -----------------------------------------------------------

Result FlushDirTree(CDir* dir) {
    if (dir == nullptr) {
        return api::kErrInvalid;
    }
    // The first error is remembered and the walk goes on, so one failing object does not keep the
    // others from being flushed.
    Result first = api::kOk;
    for (CFSObject* o = dir->FirstOpenFile(); o != nullptr; o = dir->NextOpen(o)) {
        const Result r = o->Flush(false);
        if (first == api::kOk) {
            first = r;
        }
    }
    for (CFSObject* o = dir->FirstOpenDir(); o != nullptr; o = dir->NextOpen(o)) {
        // The contents of a directory are flushed before the directory itself. `dir` is not
        // flushed here, which is why CFileSystem::Flush does the root separately.
        Result r = FlushDirTree(static_cast<CDir*>(o));
        if (first == api::kOk) {
            first = r;
        }
        r = o->Flush(false);
        if (first == api::kOk) {
            first = r;
        }
    }
    return first;
}

// Closes what is still open below `dir`, deepest first, and traces each object. `dir` must not be
// null and stays open itself. Results of the closing are not collected.
void CloseAll_hlp(CDir* dir, api::IBaseLog* log) {
    for (CFSObject* o = dir->FirstOpenDir(); o != nullptr;) {
        // Taken before the object is closed, since its link can no longer be relied on afterwards.
        CFSObject* next = dir->NextOpen(o);
        if (log != nullptr) {
            log->Trace(2, 0, "Close lost dir %p, r=%llx, rf=%d", static_cast<void*>(o),
                       static_cast<unsigned long long>(o->GetObjectID()), o->GetOpenCount());
        }
        // The children must go while their directory still exists, because closing it may end its
        // life.
        CloseAll_hlp(static_cast<CDir*>(o), log);
        o->Flush(true);
        o = next;
    }
    for (CFSObject* o = dir->FirstOpenFile(); o != nullptr;) {
        CFSObject* next = dir->NextOpen(o);
        if (log != nullptr) {
            log->Trace(2, 0, "Close lost file %p, r=%llx, rf=%d", static_cast<void*>(o),
                       static_cast<unsigned long long>(o->GetObjectID()), o->GetOpenCount());
        }
        o->Flush(true);
        o = next;
    }
}

// --- CFileSystem -------------------------------------------------------------

CFileSystem::CFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                         api::IBaseLog* log)
    : UMemBased(mm), m_pStrMan(sm), m_pTime(time), m_pLog(log) {}

// In a destructor, calls reach the versions of CFileSystem and not those of the driver, whose part
// is gone by now. A driver that needs its own Flush at closing time has to call CloseAll in its
// own destructor; this call then finds no root and returns.
CFileSystem::~CFileSystem() {
    CloseAll();
    m_pMM->Free(m_pNameBuf);
    m_pNameBuf = nullptr;
}

// The array is not copied, so it must stay valid as long as m_ppDevices is used. m_pDevice is its
// first entry, or null when there is none.
void CFileSystem::SetDevices(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags) {
    m_ppDevices = devices;
    m_nDevices = count;
    m_pDevice = (devices != nullptr && count != 0) ? devices[0] : nullptr;
    m_mountFlags = flags;
}

// One buffer of 1024 bytes per file system, allocated at first use. GetFullNameA and U2A share it,
// so the text of one call is overwritten by the next. After a failed allocation the next call
// tries again.
char* CFileSystem::ScratchBuffer() {
    if (m_pNameBuf == nullptr) {
        m_pNameBuf = static_cast<char*>(m_pMM->Malloc(1024, api::kMallocZero));
    }
    return m_pNameBuf;
}

Result CFileSystem::ReInit(uint64_t flags, uint64_t*) {
    m_mountFlags = flags;
    return api::kOk;
}

// Without a root there is nothing to flush and the answer is kOk. The root is flushed after the
// tree below it and even if that failed, in which case the error of the tree is the one returned.
Result CFileSystem::Flush(bool) {
    if (m_pRoot == nullptr) {
        return api::kOk;
    }
    const Result tree = FlushDirTree(m_pRoot);
    const Result root = m_pRoot->Flush(false);
    return tree != api::kOk ? tree : root;
}

Result CFileSystem::PreInit(const PreInitParams*) {
    return api::kErrNotSupported;
}

Result CFileSystem::OpenByID(uint64_t, CFSObject**, bool) {
    return api::kErrNotSupported;
}

Result CFileSystem::GetParent(CFSObject*, CDir**) {
    return api::kErrNotSupported;
}

// Closes the objects still open, then the root. A second call finds m_pRoot null and does nothing,
// so a driver and the destructor may both call it.
void CFileSystem::CloseAll() {
    if (m_pRoot == nullptr) {
        return;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CloseAll: Fs %p, root %p", static_cast<void*>(this),
                      static_cast<void*>(m_pRoot));
    }
    bool closed = false;
    if (m_pRoot->HasOpenChildren()) {
        // The root counts as opened once more while its children are closed, so that it is still
        // there when the walk returns to it.
        m_pRoot->AddOpen();
        CloseAll_hlp(m_pRoot, m_pLog);
        m_pRoot->ReleaseOpen();
        closed = true;
    }
    // The members are cleared before the root is closed, so code that runs during the closing sees
    // a file system without a root and not one that is going away.
    CDir* root = m_pRoot;
    m_pRoot = nullptr;
    m_pCurDir = nullptr;
    root->Flush(true);
    if (closed) {
        Flush(true);
    }
}

// For traces and messages: it gives "" and not null on failure. The text lies in the shared
// scratch buffer, so two calls in one trace would show the same path twice.
const char* CFileSystem::GetFullNameA(const CFSObject* object) {
    char* buffer = ScratchBuffer();
    if (buffer == nullptr || object == nullptr) {
        return "";
    }
    // GetFullName writes nothing when the path does not fit, so this leaves an empty text for
    // paths of 512 bytes or more.
    buffer[0] = 0;
    object->GetFullName(m_pStrMan, buffer, 512);
    buffer[511] = 0;
    return buffer;
}

// Converts a 16-bit name to 8-bit text. A buffer of the caller's own must hold 1024 bytes, since
// the last of them is written in any case; null selects the shared scratch buffer. Null is
// returned only when that cannot be allocated.
const char* CFileSystem::U2A(const uint16_t* name, uint32_t length, char* buffer) {
    if (buffer == nullptr) {
        buffer = ScratchBuffer();
        if (buffer == nullptr) {
            return nullptr;
        }
    }
    constexpr uint32_t kCapacity = 1024;
    buffer[0] = 0;
    if (name == nullptr) {
        return buffer;
    }
    if (m_pStrMan == nullptr) {
        // Without a string manager the low byte of each unit is kept, at most 1023 of them, which
        // leaves room for the terminator.
        uint32_t n = length < kCapacity - 1 ? length : kCapacity - 1;
        for (uint32_t i = 0; i < n; ++i) {
            buffer[i] = static_cast<char>(name[i] & 0xFF);
        }
        buffer[n] = 0;
        return buffer;
    }
    uint64_t out = 0;
    if (length == 0 ||
        m_pStrMan->Convert(kNameUtf16, name, length, kNameUtf8, buffer, kCapacity - 1, &out) != 0) {
        buffer[0] = 0;
    }
    buffer[kCapacity - 1] = 0;
    return buffer;
}

// Builds the content of a link file: 8 signature bytes, the target in UTF-16 and a zero unit. `n`
// counts the target's terminator, so "/bin" comes with n = 5, gives 4 units and a length of 8 + 8
// + 2 = 18. The caller owns the buffer and frees it with the manager of the file system.
Result CFileSystem::CreateIntxLink(const char* target, uint32_t n, void** content,
                                   uint32_t* length) {
    if (target == nullptr || n == 0 || content == nullptr || length == nullptr) {
        return api::kErrInvalid;
    }
    // Eight bytes for each byte of the target are more than its UTF-16 form needs, so the zero
    // unit fits too. The sum is made in 64 bits so that a large `n` cannot wrap.
    const uint64_t size = uint64_t{n} * 8 + 8;
    auto* buffer = static_cast<uint8_t*>(m_pMM->Malloc(size, api::kMallocZero));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    // Shifting the bytes out one by one gives the same order in the file whatever the byte order
    // of the processor.
    for (int i = 0; i < 8; ++i) {
        buffer[i] = static_cast<uint8_t>(kIntxSignature >> (8 * i));
    }
    uint64_t units = 0;
    // With n = 1 there is only the terminator to convert: units stays 0, no string manager is
    // needed and the length is 10.
    if (n > 1) {
        if (m_pStrMan == nullptr || m_pStrMan->Convert(kNameUtf8, target, n - 1, kNameUtf16,
                                                       buffer + 8, (size - 8) / 2, &units) != 0) {
            m_pMM->Free(buffer);
            return api::kErrBadValue;
        }
    }
    buffer[8 + 2 * units] = 0;
    buffer[9 + 2 * units] = 0;
    *content = buffer;
    *length = static_cast<uint32_t>(8 + 2 * units + 2);
    return api::kOk;
}

// Answers whether an address from outside is that of an open object, without reading through it.
// The root is tested on its own because the walks below do not report the directory they start
// from. Each call may walk the whole open tree.
bool CFileSystem::IsOpenObject(const void* object) const {
    if (object == nullptr || m_pRoot == nullptr) {
        return false;
    }
    if (object == static_cast<const void*>(m_pRoot)) {
        return true;
    }
    FindContext ctx{object, false};
    bool stop = false;
    m_pRoot->EnumOpenedDirs(MatchAddress, &ctx, &stop);
    // The file walk is needed only when no directory matched.
    if (!ctx.found) {
        m_pRoot->EnumOpenedFiles(MatchAddress, &ctx, &stop);
    }
    return ctx.found;
}

// Gives a name as text for messages, with "" in place of null. A 16-bit name is converted into the
// scratch buffer of `fs`, so it holds until the next such call; an 8-bit name is returned in place
// and lives as long as the caller's own.
const char* GetNameA(CFileSystem* fs, uint8_t kind, const void* name, int64_t length) {
    if (name == nullptr) {
        return "";
    }
    if (NameUnitSize(kind) == 2) {
        if (fs == nullptr) {
            return "";
        }
        const auto* units = static_cast<const uint16_t*>(name);
        uint32_t n = 0;
        // A negative length means a terminated name, which is measured up to 1023 units, as many
        // as the scratch buffer can show.
        if (length < 0) {
            while (units[n] != 0 && n < 1023) {
                ++n;
            }
        } else {
            n = static_cast<uint32_t>(length);
        }
        const char* text = fs->U2A(units, n, nullptr);
        return text == nullptr ? "" : text;
    }
    const auto* bytes = static_cast<const char*>(name);
    // The bytes are not copied, so an 8-bit name can be returned only if it is terminated right at
    // `length`; otherwise the answer is "". The unit after the name is read for this test and must
    // be readable.
    if (length < 0 || bytes[length] == 0) {
        return bytes;
    }
    return "";
}

}  // namespace VOZD
