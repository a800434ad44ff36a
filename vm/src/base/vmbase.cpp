// The factory, the device handle table, the output path and the save
// sequence common to every writer, and the two passes of the XML writers.
#include "vm/src/base/vmbase.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace VM {

namespace {

// Both separators count on every platform, because folders given by the caller may be in Windows
// form, such as "D:\vms\web".
bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A configuration's enumeration that never ends is refused rather than
// followed until the memory runs out.
constexpr uint32_t kMaxDevices = 1u << 16;

// One device whose children Create has still to list. The cell only points at the handle table
// entry; the table owns the entry, so freeing a cell leaves the device in place.
struct StackCell {
    HandleTable* entry;
    StackCell* next;
};

// A relative path of the writer's that stays in the folder: not empty, not
// absolute, no "." or ".." component, no control character.
bool StaysInFolder(const char* path) {
    if (path == nullptr || path[0] == '\0' || IsSeparator(path[0])) {
        return false;
    }
    // Each component runs from `part` to the next separator or the NUL and is judged there. "a//b"
    // fails on the empty middle component and "a/" on the empty last one, while "..." is three
    // characters long and passes.
    const char* part = path;
    for (const char* p = path;; ++p) {
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would otherwise
        // be negative and be refused as control characters.
        if (static_cast<unsigned char>(*p) < 0x20 && *p != '\0') {
            return false;
        }
        if (*p == '\0' || IsSeparator(*p)) {
            size_t n = static_cast<size_t>(p - part);
            if (n == 0 || (n == 1 && part[0] == '.') ||
                (n == 2 && part[0] == '.' && part[1] == '.')) {
                return false;
            }
            if (*p == '\0') {
                return true;
            }
            part = p + 1;
        }
    }
}

}  // namespace

// On any failure `*out` is null, so the caller has nothing to release. A null `files` is accepted
// here; it is Save that refuses to work without one.
Result CreateConfig(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files, uint32_t type,
                    VMConfig** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    *out = nullptr;
    const FormatRow* row = nullptr;
    for (const FormatRow& r : s_FormatTable) {
        if (r.type == type) {
            row = &r;
        }
    }
    if (row == nullptr || row->factory == nullptr) {
        return VM_FAIL(log, kErrUnknownFormat);
    }
    if (memory == nullptr) {
        return VM_FAIL(log, kErrInvalidArg);
    }
    // The new writer starts with a reference count of 1, and that reference becomes the caller's.
    VMConfigBase* config = row->factory(log, memory, files);
    if (config == nullptr) {
        return VM_FAIL(log, kErrNoMemory);
    }
    *out = config;
    // A separate step after construction, because it calls virtual methods of the writer that a
    // base constructor could not reach. When it fails, the Release below drops the only reference,
    // which also frees the handles made so far.
    Result r = config->Create();
    if (r != kOk) {
        config->Release();
        *out = nullptr;
        return r;
    }
    return kOk;
}

// Meant to be called twice: with a null buffer to learn the length, then with a buffer of at least
// that size. For kFormatHyperV and "C:\vm" the text is "C:/vm/Virtual Hard Disks/", 6 + 19 = 25
// characters.
uint32_t GetVirtualDiskLocation(uint32_t type, const char* folder, char* buffer) {
    if (folder == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    for (const char* p = folder; *p != '\0'; ++p, ++n) {
        if (buffer != nullptr) {
            buffer[n] = *p == '\\' ? '/' : *p;
        }
    }
    // Looks at `folder` and not at `buffer`, which may be null. An empty folder gets no slash,
    // since that would turn a relative location into one at the root.
    if (n != 0 && !IsSeparator(folder[n - 1])) {
        if (buffer != nullptr) {
            buffer[n] = '/';
        }
        ++n;
    }
    if (type == kFormatHyperV || type == kFormatExp) {
        static const char kDisks[] = "Virtual Hard Disks/";
        if (buffer != nullptr) {
            std::memcpy(buffer + n, kDisks, sizeof(kDisks) - 1);
        }
        n += sizeof(kDisks) - 1;
    }
    return n;
}

// Removing the head moves m_handles on to the next entry, which is what ends the loop. The entries
// go back through m_memory, so the memory manager must outlive the writer.
VMConfigBase::~VMConfigBase() {
    while (m_handles != nullptr) {
        RemoveHandleFromTable(m_handles);
    }
}

uint32_t VMConfigBase::AddRef() {
    return ++m_refCount;
}

void VMConfigBase::Release() {
    if (m_refCount == 0 || --m_refCount != 0) {
        return;
    }
    // The object lives in a block of the memory manager, so it is destroyed in place and freed
    // there instead of with delete. Both pointers are taken first: m_memory is gone after the
    // destructor, and the dynamic_cast, which finds the start of the complete object, needs the
    // object still alive.
    api::IMemoryManager* memory = m_memory;
    void* block = dynamic_cast<void*>(this);
    this->~VMConfigBase();
    memory->Free(block);
}

void VMConfigBase::GetInfo(VMConfigInfo* info) {
    if (info == nullptr) {
        return;
    }
    // Clears the whole structure first, so whatever a writer's GetFormatInfo leaves unset reads as
    // zero.
    std::memset(info, 0, sizeof(*info));
    info->type = GetType();
    info->memoryMiB = GetMemorySize();
    info->processors = GetProcessorsNumber();
    info->os = GetOS();
    GetFormatInfo(&info->formatInfo);
    info->name = GetName();
}

// The default accepts the request and keeps nothing; a format that can express EFI overrides it.
Result VMConfigBase::EnableEFI(bool) {
    return kOk;
}

Result VMConfigBase::PrepareStorage(const char*) {
    return kOk;
}

uint32_t VMConfigBase::GetProcessorsNumber() {
    return 1;
}

VMOS VMConfigBase::GetOS() {
    return static_cast<VMOS>(m_os);
}

// Appends at the tail with the last handle plus one, so handles ascend along the list. After 1, 2,
// 3, removing 2 makes the next handle 4, but removing 3 makes it 3 again. Entries are separate
// blocks that never move, so pointers to their ids hold until the entry is removed.
HandleTable* VMConfigBase::AddHandleToTable() {
    HandleTable* last = m_handles;
    while (last != nullptr && last->next != nullptr) {
        last = last->next;
    }
    // One more would wrap to 0, which stands for the machine itself.
    if (last != nullptr && last->handle == UINT32_MAX) {
        return nullptr;
    }
    auto* entry = static_cast<HandleTable*>(m_memory->Malloc(sizeof(HandleTable), uint32_t{0}));
    if (entry == nullptr) {
        return nullptr;
    }
    std::memset(entry, 0, sizeof(*entry));
    entry->handle = last != nullptr ? last->handle + 1 : 1;
    entry->prev = last;
    if (last != nullptr) {
        last->next = entry;
    } else {
        m_handles = entry;
    }
    return entry;
}

// The entry must belong to this writer's table: its neighbours are relinked through its own
// pointers and the block is then freed.
void VMConfigBase::RemoveHandleFromTable(HandleTable* entry) {
    if (entry == nullptr) {
        return;
    }
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    } else if (m_handles == entry) {
        m_handles = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    }
    m_memory->Free(entry);
}

HandleTable* VMConfigBase::SearchHandleTableEntry(uint32_t handle) {
    for (HandleTable* e = m_handles; e != nullptr; e = e->next) {
        if (e->handle == handle) {
            return e;
        }
    }
    return nullptr;
}

Result VMConfigBase::Create() {
    Result r = InternalCreate();
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    // Depth first with an explicit stack: the top level gets 1..n, then the
    // children of the last-pushed device, and so on.
    StackCell* stack = nullptr;
    // A null parent asks the writer for its top-level devices. With A and B at the top, they get
    // handles 1 and 2; B was pushed last, so its children are numbered from 3, and those of A come
    // after everything below B.
    InternalID* parent = nullptr;
    uint32_t made = 0;
    for (;;) {
        uint32_t n = GetNumberOfDevicesInternal(parent);
        for (uint32_t i = 0; i < n; ++i) {
            HandleTable* entry = nullptr;
            auto* cell = static_cast<StackCell*>(m_memory->Malloc(sizeof(StackCell), uint32_t{0}));
            // The cell comes first, so a failed allocation adds no entry to the table. `made`
            // counts over the whole tree: device 65536 is accepted and the next one is refused.
            if (cell != nullptr && ++made <= kMaxDevices) {
                entry = AddHandleToTable();
            }
            if (entry == nullptr) {
                m_memory->Free(cell);
                // Only the pending cells are freed here. Entries already in the table stay there
                // until the destructor removes them.
                while (stack != nullptr) {
                    StackCell* next = stack->next;
                    m_memory->Free(stack);
                    stack = next;
                }
                return VM_FAIL(m_log, made > kMaxDevices ? kErrInvalidArg : kErrNoMemory);
            }
            GetDeviceInternal(parent, i, &entry->id);
            cell->entry = entry;
            cell->next = stack;
            stack = cell;
        }
        if (stack == nullptr) {
            return kOk;
        }
        StackCell* top = stack;
        stack = top->next;
        // Points into the table entry and not into the cell, so it is still valid after the cell
        // is freed.
        parent = &top->entry->id;
        m_memory->Free(top);
    }
}

uint32_t VMConfigBase::GetNumberOfDevices(uint32_t parent) {
    if (parent == 0) {
        return GetNumberOfDevicesInternal(nullptr);
    }
    HandleTable* entry = SearchHandleTableEntry(parent);
    if (entry == nullptr) {
        return VM_FAIL(m_log, kErrUnknownHandle);
    }
    return GetNumberOfDevicesInternal(&entry->id);
}

// The writer knows devices by its own ids, so it is asked for the id at this index, and the table
// is then searched with the writer's own comparison. 0 means not found, as no device has that
// handle.
uint32_t VMConfigBase::GetDevice(uint32_t parent, uint32_t index) {
    InternalID* parentId = nullptr;
    if (parent != 0) {
        HandleTable* entry = SearchHandleTableEntry(parent);
        if (entry == nullptr) {
            return 0;
        }
        parentId = &entry->id;
    }
    InternalID scratch;
    // Bytes the writer does not set are then zero instead of leftover stack contents, which keeps
    // the comparison repeatable.
    std::memset(&scratch, 0, sizeof(scratch));
    GetDeviceInternal(parentId, index, &scratch);
    for (HandleTable* e = m_handles; e != nullptr; e = e->next) {
        if (CompareInternalId(&e->id, &scratch)) {
            return e->handle;
        }
    }
    return 0;
}

Result VMConfigBase::CreateDevice(uint32_t parent, DeviceInfo* info, uint32_t* handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    InternalID* parentId = nullptr;
    if (parent != 0) {
        HandleTable* entry = SearchHandleTableEntry(parent);
        if (entry == nullptr) {
            return VM_FAIL(m_log, kErrUnknownHandle);
        }
        parentId = &entry->id;
    }
    if (info == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    // The entry is made before the writer is called, because the writer fills the id directly in
    // it. If the writer refuses, the entry is removed again and the handle is reset to 0.
    HandleTable* entry = AddHandleToTable();
    if (entry == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    if (handle != nullptr) {
        *handle = entry->handle;
    }
    Result r = CreateDeviceInternal(parentId, info, &entry->id);
    if (r != kOk) {
        if (handle != nullptr) {
            *handle = 0;
        }
        RemoveHandleFromTable(entry);
        return r;
    }
    return kOk;
}

// Only one separator is dropped, so "a//" becomes "a/". For "/" the length is 0, and callers get
// the root back by adding their own slash.
uint32_t VMConfigBase::NormalizePath(const char* path, char* buffer) {
    uint32_t n = Strlen(path);
    if (n == 0) {
        return 0;
    }
    if (IsSeparator(path[n - 1])) {
        --n;
    }
    if (buffer != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            buffer[i] = path[i] == '\\' ? '/' : path[i];
        }
    }
    return n;
}

uint32_t VMConfigBase::BuildDefaultFileName(const char* folder, char* buffer) {
    if (folder == nullptr) {
        return 0;
    }
    // For "D:\vms\web\" the end moves back from 11 to 10 and the start stops at 7, which leaves
    // "web". A bare "C:" loses its colon and gives "C".
    uint32_t end = Strlen(folder);
    if (end != 0 && (IsSeparator(folder[end - 1]) || folder[end - 1] == ':')) {
        --end;
    }
    uint32_t start = end;
    while (start > 0 && !IsSeparator(folder[start - 1])) {
        --start;
    }
    return SafeFileName(folder + start, end - start, buffer);
}

// The slash is added here because NormalizePath leaves none at the end. The terminator, and
// whether the returned length counts it, are up to the writer's BuildConfigPath.
uint32_t VMConfigBase::GetRootFilePath(const char* folder, char* buffer) {
    uint32_t n = NormalizePath(folder, buffer);
    if (buffer != nullptr) {
        buffer[n] = '/';
    }
    ++n;
    return n + BuildConfigPath(folder, buffer != nullptr ? buffer + n : nullptr);
}

Result VMConfigBase::Save(const char* folder, char* path, unsigned long limit) {
    if (folder == nullptr || m_files == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    uint32_t folderLength = NormalizePath(folder, nullptr);
    auto* normal = static_cast<char*>(m_memory->Malloc(folderLength + 1, uint32_t{0}));
    if (normal == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    NormalizePath(folder, normal);
    normal[folderLength] = '\0';

    // Runs before the file is opened, since the file itself may belong in a sub-folder that the
    // format needs.
    Result r = PrepareStorage(normal);
    if (r != kOk) {
        m_memory->Free(normal);
        return r;
    }

    // The writer's count may or may not hold the NUL: the text ends at the
    // first NUL of a zeroed buffer one longer.
    uint32_t nameRoom = BuildConfigPath(normal, nullptr) + 1;
    auto* name = static_cast<char*>(m_memory->Malloc(nameRoom, uint32_t{0}));
    if (name == nullptr) {
        m_memory->Free(normal);
        return VM_FAIL(m_log, kErrNoMemory);
    }
    std::memset(name, 0, nameRoom);
    BuildConfigPath(normal, name);
    name[nameRoom - 1] = '\0';
    // The search for the file's directory further down looks for '/' only, so no backslash may
    // remain.
    ReplaceChars(name, nameRoom, '\\', '/');
    if (!StaysInFolder(name)) {
        m_memory->Free(name);
        m_memory->Free(normal);
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    // The file is written under a temporary name beside it and renamed only
    // once complete, so a failed save leaves no partial file. The temporary
    // name is short: a long file name must not fail only for it.
    static const char kTemp[] = ".vmcfg-";
    constexpr uint32_t kTempDigits = 8;
    uint32_t nameLength = Strlen(name);
    uint32_t fullLength = folderLength + 1 + nameLength;
    // Enough for either path. For "/vm/web" and "web.vmx", fullLength is 7 + 1 + 7 = 15 and room
    // is 15 + 7 + 8 + 1 = 31. One block holds both, `full` at the start and `temp` at `room`, so a
    // single Free releases them.
    uint32_t room = fullLength + sizeof(kTemp) - 1 + kTempDigits + 1;
    auto* full = static_cast<char*>(m_memory->Malloc(2 * size_t{room}, uint32_t{0}));
    if (full == nullptr) {
        m_memory->Free(name);
        m_memory->Free(normal);
        return VM_FAIL(m_log, kErrNoMemory);
    }
    std::memcpy(full, normal, folderLength);
    full[folderLength] = '/';
    std::memcpy(full + folderLength + 1, name, nameLength);
    full[fullLength] = '\0';
    m_memory->Free(name);
    m_memory->Free(normal);

    char* temp = full + room;
    uint32_t directory = fullLength;
    // Stops at the latest at the slash placed after the folder. The name may contain sub-folders,
    // so the temporary file goes beside the final one, and the rename stays within one directory.
    while (full[directory - 1] != '/') {
        --directory;
    }
    std::memcpy(temp, full, directory);
    std::memcpy(temp + directory, kTemp, sizeof(kTemp) - 1);
    uint32_t salt = 0;
    while (getrandom(&salt, sizeof(salt), 0) != static_cast<ssize_t>(sizeof(salt)) &&
           errno == EINTR) {
    }
    uint32_t at = directory + sizeof(kTemp) - 1;
    // Minimum and room are both eight digits, so a 32-bit salt fills them exactly: 0x2a gives
    // "0000002a".
    at += Num2Str(salt, temp + at, kTempDigits, kTempDigits, 16, false);
    temp[at] = '\0';

    api::IFile* file = nullptr;
    r = m_files->OpenCreate(temp, "", api::kFileCreate | api::kFileRead | api::kFileWrite, &file);
    // Success without a file is treated as a failure, because the steps below use the pointer
    // unchecked.
    if (r == kOk && file == nullptr) {
        r = kErrInvalidArg;
    }
    // The caller gets the final path, not the temporary one, and gets it even when the open
    // failed. The buffer must hold limit + 1 bytes; a limit of 10 cuts "/vm/web/web.vmx" to
    // "/vm/web/we".
    if (path != nullptr) {
        unsigned long n = fullLength < limit ? fullLength : limit;
        std::memcpy(path, full, n);
        path[n] = '\0';
    }
    if (r != kOk) {
        m_memory->Free(full);
        return VM_FAIL(m_log, r);
    }

    uint64_t size = 0;
    // The size is computed first so that the file can be set to its full length before any content
    // is written.
    r = InternalCalcSize(size);
    if (r == kOk) {
        r = file->SetSize(size);
        if (r != kOk) {
            VM_FAIL(m_log, r);
        }
    }
    if (r == kOk) {
        r = InternalWrite(file, size);
    }
    // Closed whether or not the write worked, and before the rename or delete. A failed close
    // counts as a failed save, but it does not replace an earlier error.
    Result closed = file->Close();
    if (r == kOk && closed != kOk) {
        r = VM_FAIL(m_log, closed);
    }
    if (r == kOk) {
        // Replaces a configuration saved before; when it cannot, that one
        // stays as it was.
        r = m_files->Rename(temp, full);
        if (r != kOk) {
            VM_FAIL(m_log, r);
        }
    }
    if (r != kOk) {
        // The result of the delete is ignored, so the caller sees the error that made the save
        // fail.
        m_files->Delete(temp);
    }
    m_memory->Free(full);
    return r;
}

XMLStandalone VmXMLConfig::GetXMLStandalone() {
    return kStandaloneNone;
}

// First pass: with a null file, ProcessDoc only counts the bytes. InternalWrite builds the
// document again, so AddToXML must yield the same text both times; a value generated at random
// inside it could make the size wrong.
Result VmXMLConfig::InternalCalcSize(uint64_t& size) {
    size = 0;
    VmXMLDoc* doc = nullptr;
    Result r = m_xml.CreateXML(&doc);
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    r = AddToXML(doc);
    uint32_t count = 0;
    if (r == kOk) {
        r = m_xml.ProcessDoc(nullptr, &count, doc, GetXMLTabSize(), GetXMLEncode(),
                             GetXMLStandalone());
    }
    // Released before the result is looked at, so a failed AddToXML or ProcessDoc does not leak
    // the document.
    doc->Release();
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    size = count;
    return kOk;
}

Result VmXMLConfig::InternalWrite(api::IFile* file, uint64_t size) {
    // ProcessDoc takes a 32-bit count, and a larger size would be silently cut by the cast below.
    if (file == nullptr || size > UINT32_MAX) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    VmXMLDoc* doc = nullptr;
    Result r = m_xml.CreateXML(&doc);
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    r = AddToXML(doc);
    // Hands ProcessDoc the size found in the first pass, the same length the file was set to.
    uint32_t count = static_cast<uint32_t>(size);
    if (r == kOk) {
        r = m_xml.ProcessDoc(file, &count, doc, GetXMLTabSize(), GetXMLEncode(),
                             GetXMLStandalone());
    }
    doc->Release();
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    return kOk;
}

}  // namespace VM
