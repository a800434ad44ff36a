/*
 * Keeps tagged data items in a file that ends in a checksummed footer, and uses that format for
 * links holding a location and an optional metadata path. On saving, VrdLink fills the item list
 * of a temporary VrdDataFile, which writes the list, zero padding and then the footer. Opening
 * runs the other way: the footer is tested first, then the items are loaded, and only then are the
 * texts looked up by tag. A VrdDataFile needs a successful Init or Open before Save. New state is
 * built aside and swapped in at the end, so a failed Init, Open or Create leaves the object as it
 * was.
 */
#include "vbfrwb/src/vbfhdr.h"

#include <cstdio>
#include <cstring>

#include "archive/arc_errors.h"
#include "vbfrwb/src/vbf_util.h"
#include "vbfrwb/src/vbflnk.h"

namespace VBF {

using detail::ByteSum;
using detail::GetU32;
using detail::PutU32;

// Null comes back both for a null text and when memory runs out. Callers that must tell the two
// apart test the source pointer as well, as Create and VrdLink::Open do.
char* detail::CopyText(api::IMemoryManager* mm, const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(mm->Malloc(n, uint32_t{0}));
    if (copy != nullptr) {
        std::memcpy(copy, text, n);
    }
    return copy;
}

namespace {

constexpr char kListMagic[4] = {'V', 'R', 'D', 'N'};
constexpr uint32_t kChecksumAt = 8;
constexpr uint32_t kTraceMask = 8;
constexpr int32_t kTraceLevel = 4;
// Longest stretch of one item's data that goes to the trace: 4096 bytes make 256 lines of 16.
constexpr uint32_t kTraceMax = 4096;

void BuildListFooter(uint8_t* footer) {
    std::memset(footer, 0, kFooterSize);
    std::memcpy(footer, kListMagic, 4);
    PutU32(footer + 4, 0);
    // The sum is taken while the checksum byte is still zero from the memset, so it covers all
    // other bytes. With version 0 only the magic counts: 0x56 + 0x52 + 0x44 + 0x4e = 0x13a, which
    // is stored as 0x3a.
    footer[kChecksumAt] = ByteSum(footer, kFooterSize);
}

// Takes the stored checksum back out of the sum, since it was zero when the sum was made. The cast
// to uint8_t is needed because the difference may wrap: for the plain footer the full sum ends in
// 0x74, and 0x74 - 0x3a gives 0x3a again. The version field is covered by the sum but not compared
// with anything.
bool ListFooterValid(const uint8_t* footer) {
    return std::memcmp(footer, kListMagic, 4) == 0 &&
           uint8_t(ByteSum(footer, kFooterSize) - footer[kChecksumAt]) == footer[kChecksumAt];
}

// Bytes as "xx  xx  ..." lines of 16, the first one behind `first`.
void TraceBytes(api::IMemoryManager* mm, api::ILog* log, const uint8_t* bytes, size_t n,
                const char* first) {
    // A full line takes 2 + 15 * 4 = 62 characters and the NUL, so 65 bytes hold it without
    // truncation. That matters because snprintf returns the untruncated length, and adding that to
    // len could carry it past the buffer.
    constexpr size_t kLine = 16 * 4 + 1;
    auto* line = static_cast<char*>(mm->Malloc(kLine, uint32_t{0}));
    if (line == nullptr) {
        log->Trace(kTraceMask, kTraceLevel, "!!! CANNOT TRACE DATA !!!");
        return;
    }
    // With n == 0 the loop does not run, so not even the label in `first` is traced.
    for (size_t at = 0; at < n; at += 16) {
        size_t len = 0;
        for (size_t i = at; i < n && i < at + 16; ++i) {
            len += size_t(std::snprintf(line + len, kLine - len, i == at ? "%02x" : "  %02x",
                                        unsigned(bytes[i])));
        }
        line[len] = '\0';
        if (at == 0) {
            // Here `first` is the format string itself and must contain exactly one %s.
            log->Trace(kTraceMask, kTraceLevel, first, line);
        } else {
            log->Trace(kTraceMask, kTraceLevel, "%s", line);
        }
    }
    mm->Free(line);
}

}  // namespace

// --- VrdDataList ---

struct VrdDataList::Item {
    Item* prev;
    Item* next;
    uint32_t size;  // data length + kListItemHead
    uint32_t version;
    uint32_t tag;
    // The data follows the struct in the same allocation, so one Free releases both.
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
    // Relies on size >= kListItemHead. Add and Load both ensure it; a smaller size would wrap to a
    // huge length.
    uint32_t Length() const { return size - kListItemHead; }
};

VrdDataList::VrdDataList(api::IMemoryManager* mm, api::ILog* log) : m_mm(mm), m_log(log) {}

VrdDataList::~VrdDataList() {
    DeleteAll();
}

// Takes over an item that is completely filled in; from here on the list frees it. An empty list
// has both ends null, so the first item becomes m_first and m_last at once.
void VrdDataList::Append(Item* item) {
    item->prev = m_last;
    item->next = nullptr;
    (m_last != nullptr ? m_last->next : m_first) = item;
    m_last = item;
    ++m_count;
}

// Walks from the front, so the cost grows with the index. An index past the end gives null, which
// Get and Delete depend on.
VrdDataList::Item* VrdDataList::At(uint32_t index) const {
    Item* item = m_first;
    for (uint32_t i = 0; item != nullptr && i < index; ++i) {
        item = item->next;
    }
    return item;
}

uint32_t VrdDataList::Add(uint32_t tag, uint32_t length, const void* data) {
    // Without data the item is stored empty, whatever length was passed.
    if (data == nullptr) {
        length = 0;
    }
    // The size field is 32 bits wide and counts the head too. A longer length would wrap it, and
    // Length() and the saved file would then disagree with the data.
    if (length > ~uint32_t{0} - kListItemHead) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    auto* item = static_cast<Item*>(m_mm->Malloc(sizeof(Item) + length, uint32_t{0}));
    if (item == nullptr) {
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    item->size = length + kListItemHead;
    item->version = 0;
    item->tag = tag;
    if (length != 0) {
        std::memcpy(item->Data(), data, length);
    }
    Append(item);
    return 0;
}

void VrdDataList::Get(uint32_t index, uint32_t* tag, uint32_t* length, const void** data) const {
    // The outputs are cleared first, so an index out of range reads as tag 0, length 0 and null
    // data. For a real item the data pointer is not null even when its length is 0. It points into
    // the list and is valid only until that item is deleted.
    if (tag != nullptr) {
        *tag = 0;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (data != nullptr) {
        *data = nullptr;
    }
    Item* item = At(index);
    if (item == nullptr) {
        return;
    }
    if (tag != nullptr) {
        *tag = item->tag;
    }
    if (length != nullptr) {
        *length = item->Length();
    }
    if (data != nullptr) {
        *data = item->Data();
    }
}

// An index out of range is ignored. Later items move down by one, so indexes held by a caller go
// stale.
void VrdDataList::Delete(uint32_t index) {
    Item* item = At(index);
    if (item == nullptr) {
        return;
    }
    (item->prev != nullptr ? item->prev->next : m_first) = item->next;
    (item->next != nullptr ? item->next->prev : m_last) = item->prev;
    --m_count;
    m_mm->Free(item);
}

void VrdDataList::DeleteAll() {
    while (m_first != nullptr) {
        // The link has to be read before the item holding it is freed.
        Item* next = m_first->next;
        m_mm->Free(m_first);
        m_first = next;
    }
    m_last = nullptr;
    m_count = 0;
}

uint32_t VrdDataList::GetNumberOfItems() const {
    return m_count;
}

// Has to match byte for byte what Save writes, because VrdDataFile::Save places the padding and
// footer by it. The initial 4 is the zero size that ends the list, so an empty list still takes 4
// bytes.
uint64_t VrdDataList::CalcSize() const {
    uint64_t total = 4;
    for (Item* item = m_first; item != nullptr; item = item->next) {
        total += item->size;
    }
    return total;
}

// Appends the items found from offset 0 up to `end` to those already in the list. `end` lets the
// caller keep the footer out of reach.
uint32_t VrdDataList::Load(api::IFile* file, uint64_t end) {
    if (file == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    uint64_t size = 0;
    if (uint32_t rc = file->GetSize(&size); rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaInternal);
    }
    const uint64_t limit = end < size ? end : size;
    // Remembers where the old content stops, so that a failure can remove just the items added by
    // this call.
    const uint32_t before = m_count;
    uint32_t rc = 0;
    uint64_t at = 0;
    for (;;) {
        // Every item and the terminator lie inside the area: a length that
        // reaches past it is damage, never an allocation.
        if (limit - at < 4) {
            rc = kNaInternal;
            break;
        }
        uint8_t head[kListItemHead];
        if (uint32_t r = file->ReadBytes(at, head, 4); r != 0) {
            VBF_ERROR(m_log, r);
            rc = kNaInternal;
            break;
        }
        const uint32_t itemSize = GetU32(head);
        // A zero size ends the list. Whatever follows it inside the area, such as padding, is not
        // looked at.
        if (itemSize == 0) {
            break;
        }
        // The 4 bytes held back are for the next size field or the terminator. With limit 100 and
        // at 0, an item may take up to 96 bytes, which leaves exactly 4. This also keeps `at`
        // within the limit, so the unsigned subtractions cannot wrap.
        if (itemSize < kListItemHead || itemSize > limit - at - 4) {
            rc = kNaInternal;
            break;
        }
        auto* item =
            static_cast<Item*>(m_mm->Malloc(sizeof(Item) + itemSize - kListItemHead, uint32_t{0}));
        if (item == nullptr) {
            rc = kNaOutOfMemory;
            break;
        }
        uint32_t r = file->ReadBytes(at + 4, head + 4, kListItemHead - 4);
        if (r == 0 && itemSize > kListItemHead) {
            r = file->ReadBytes(at + kListItemHead, item->Data(), itemSize - kListItemHead);
        }
        if (r != 0) {
            // The item is not linked yet, so the rollback below would not find it.
            m_mm->Free(item);
            VBF_ERROR(m_log, r);
            rc = kNaInternal;
            break;
        }
        item->size = itemSize;
        // The version is kept as read, so loading and saving again preserves it; Add sets it to 0.
        item->version = GetU32(head + 4);
        item->tag = GetU32(head + 8);
        Append(item);
        at += itemSize;
    }
    if (rc != 0) {
        // A failed load leaves the list as it was.
        while (m_count > before) {
            // Removing from the end leaves the indexes of the older items unchanged.
            Delete(m_count - 1);
        }
        return VBF_ERROR(m_log, rc);
    }
    return 0;
}

// Writes from offset 0 and does not change the file's size beyond what the writes need; older
// bytes behind the terminator stay. Load stops at the terminator, so they do no harm to the list.
uint32_t VrdDataList::Save(api::IFile* file) const {
    if (file == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    uint64_t at = 0;
    for (Item* item = m_first; item != nullptr; item = item->next) {
        uint8_t head[kListItemHead];
        PutU32(head, item->size);
        PutU32(head + 4, item->version);
        PutU32(head + 8, item->tag);
        uint32_t rc = file->WriteBytes(at, head, kListItemHead);
        if (rc == 0 && item->Length() != 0) {
            rc = file->WriteBytes(at + kListItemHead, item->Data(), item->Length());
        }
        if (rc != 0) {
            VBF_ERROR(m_log, rc);
            return VBF_ERROR(m_log, kNaInternal);
        }
        at += item->size;
    }
    const uint8_t zero[4] = {};
    uint32_t rc = file->WriteBytes(at, zero, 4);
    if (rc == 0) {
        // The flush lets VrdDataFile::Save write its footer after the list has been flushed.
        rc = file->Flush(0);
    }
    if (rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaInternal);
    }
    return 0;
}

void VrdDataList::TraceInfo() const {
    // TraceBytes uses the log without a test, so this check covers it too.
    if (m_log == nullptr) {
        return;
    }
    uint32_t n = 0;
    for (Item* item = m_first; item != nullptr; item = item->next, ++n) {
        m_log->Trace(kTraceMask, kTraceLevel, "----------- Part %03u ------------", n);
        m_log->Trace(kTraceMask, kTraceLevel, "Size:              0x%08x", item->size);
        m_log->Trace(kTraceMask, kTraceLevel, "Version:           0x%08x", item->version);
        m_log->Trace(kTraceMask, kTraceLevel, "Tag:               0x%08x", item->tag);
        const uint32_t length = item->Length();
        TraceBytes(m_mm, m_log, item->Data(), length < kTraceMax ? length : kTraceMax,
                   "Data::              %s");
        if (length > kTraceMax) {
            m_log->Trace(kTraceMask, kTraceLevel,
                         "...............................................");
        }
        m_log->Trace(kTraceMask, kTraceLevel, "---------------------------------");
    }
}

// --- VrdDataFile ---

VrdDataFile::VrdDataFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo)
    : m_mm(mm), m_log(log), m_fileIo(fileIo) {}

VrdDataFile::~VrdDataFile() {
    m_mm->Free(m_footer);
    detail::Delete(m_mm, m_list);
}

// Starts an empty list with a fresh footer. On success the former list is destroyed, so a pointer
// obtained earlier from GetList no longer holds.
uint32_t VrdDataFile::Init() {
    auto* footer = static_cast<uint8_t*>(m_mm->Malloc(kFooterSize, uint32_t{0}));
    VrdDataList* list = detail::New<VrdDataList>(m_mm, m_mm, m_log);
    // Either allocation may have failed alone, so both are released here.
    if (footer == nullptr || list == nullptr) {
        m_mm->Free(footer);
        detail::Delete(m_mm, list);
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    BuildListFooter(footer);
    m_mm->Free(m_footer);
    detail::Delete(m_mm, m_list);
    m_footer = footer;
    m_list = list;
    return 0;
}

uint32_t VrdDataFile::Open(api::IFile* file) {
    if (file == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    uint64_t size = 0;
    if (uint32_t rc = file->GetSize(&size); rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaInternal);
    }
    // Not a list file: the caller may take the file for something else.
    if (size < kFooterSize) {
        // Returned without a log entry, as is a footer that does not match below: for a caller
        // probing the file type this is an answer, not an error.
        return kNaUnsupported;
    }
    auto* footer = static_cast<uint8_t*>(m_mm->Malloc(kFooterSize, uint32_t{0}));
    if (footer == nullptr) {
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    // The footer is found from the end of the file, so bytes appended behind it make the file
    // unrecognisable.
    if (uint32_t rc = file->ReadBytes(size - kFooterSize, footer, kFooterSize); rc != 0) {
        m_mm->Free(footer);
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaInternal);
    }
    if (!ListFooterValid(footer)) {
        m_mm->Free(footer);
        return kNaUnsupported;
    }
    VrdDataList* list = detail::New<VrdDataList>(m_mm, m_mm, m_log);
    if (list == nullptr) {
        m_mm->Free(footer);
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    // A file that is nothing but a footer opens as an empty list. Load would reject it, since
    // there is no terminator to read.
    if (size > kFooterSize) {
        if (uint32_t rc = list->Load(file, size - kFooterSize); rc != 0) {
            m_mm->Free(footer);
            detail::Delete(m_mm, list);
            return rc;
        }
    }
    // Only now, with everything read, is the old content given up.
    m_mm->Free(m_footer);
    detail::Delete(m_mm, m_list);
    m_footer = footer;
    m_list = list;
    return 0;
}

uint32_t VrdDataFile::Save(api::IFile* file) {
    if (file == nullptr || m_footer == nullptr || m_list == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    const uint64_t length = m_list->CalcSize();
    // Rounds the list up to whole footer-sized blocks, so the file size is a multiple of
    // kFooterSize. A list one byte longer than a block gets kFooterSize - 1 bytes of padding and
    // the file takes three blocks; a list that fits exactly gets none.
    const uint64_t padding = (length + kFooterSize - 1) / kFooterSize * kFooterSize - length;
    const uint64_t total = length + padding + kFooterSize;
    BuildListFooter(m_footer);
    static const uint8_t kZeros[kFooterSize] = {};
    // The footer slot is cleared before the list is written over the old
    // one, so that a save cut short is never read as a list.
    uint32_t rc = file->SetSize(total);
    if (rc == 0) {
        rc = file->WriteBytes(total - kFooterSize, kZeros, kFooterSize);
    }
    if (rc == 0) {
        // Without this flush the cleared slot could reach the storage after parts of the new list,
        // and the order described above would be lost.
        rc = file->Flush(0);
    }
    if (rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaInternal);
    }
    if (uint32_t r = m_list->Save(file); r != 0) {
        return VBF_ERROR(m_log, kNaInternal);
    }
    if (padding != 0) {
        // The padding is always shorter than kFooterSize, so kZeros is long enough.
        rc = file->WriteBytes(length, kZeros, size_t(padding));
    }
    if (rc == 0) {
        // The footer goes last because it is what makes Open accept the file.
        rc = file->WriteBytes(total - kFooterSize, m_footer, kFooterSize);
    }
    if (rc == 0) {
        rc = file->Flush(0);
    }
    if (rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaInternal);
    }
    return 0;
}

// Can be called before Init or Open; a footer or list that is not there is passed over.
void VrdDataFile::TraceInfo() const {
    if (m_log == nullptr) {
        return;
    }
    if (m_footer != nullptr) {
        m_log->Trace(kTraceMask, kTraceLevel, "Footer");
        m_log->Trace(kTraceMask, kTraceLevel, "Magic:             0x%08x", GetU32(m_footer));
        m_log->Trace(kTraceMask, kTraceLevel, "Version:           0x%08x", GetU32(m_footer + 4));
        m_log->Trace(kTraceMask, kTraceLevel, "Checksum:          0x%02x",
                     unsigned(m_footer[kChecksumAt]));
        const uint8_t* pad = m_footer + 13;
        const size_t padLength = kFooterSize - 13;
        bool zero = true;
        for (size_t i = 0; i < padLength; ++i) {
            zero = zero && pad[i] == 0;
        }
        if (zero) {
            m_log->Trace(kTraceMask, kTraceLevel,
                         "padding:           00  00  00  00  00  00  00  00 ...");
        } else {
            TraceBytes(m_mm, m_log, pad, padLength, "pad:               %s");
        }
    }
    m_log->Trace(kTraceMask, kTraceLevel, "Data list");
    if (m_list != nullptr) {
        m_list->TraceInfo();
    }
}

// --- VrdLink ---

namespace {

// The NUL-terminated text at data[skip...], or null when it does not end
// inside the item.
const char* ItemText(const void* data, uint32_t length, uint32_t skip) {
    // An item no longer than the skipped part has no room even for a NUL. With skip 4, a length of
    // 4 gives null, while 5 bytes ending in NUL give an empty text, which counts as present.
    if (data == nullptr || length <= skip) {
        return nullptr;
    }
    const auto* p = static_cast<const char*>(data) + skip;
    // The search is bounded by the item, so a text without NUL cannot lead a later strlen past the
    // allocation.
    return std::memchr(p, '\0', length - skip) != nullptr ? p : nullptr;
}

// The first item with the tag; false when there is none.
bool FindTag(const VrdDataList* list, uint32_t tag, const void** data, uint32_t* length) {
    // When a tag occurs twice the first item wins. After a miss, data and length hold the last
    // item visited, so they may be used only when the result is true.
    for (uint32_t i = 0; i < list->GetNumberOfItems(); ++i) {
        uint32_t t = 0;
        list->Get(i, &t, length, data);
        if (t == tag) {
            return true;
        }
    }
    return false;
}

// `path` relative to the link in the manager's memory (with its NUL).
char* RelativeText(api::IMemoryManager* mm, const char* path, const char* linkPath,
                   uint32_t* length) {
    // The first call, with a null buffer, only asks for the length without NUL; the second fills
    // the buffer. The length handed back includes the NUL, so a text of 10 characters is stored as
    // 11 bytes.
    const size_t n = fullpath2rel(path, linkPath, nullptr, 0);
    auto* text = static_cast<char*>(mm->Malloc(n + 1, uint32_t{0}));
    if (text != nullptr) {
        fullpath2rel(path, linkPath, text, n);
        text[n] = '\0';
        *length = uint32_t(n + 1);
    }
    return text;
}

// A stored relative path resolved against the link; null when it does not
// resolve or memory runs out (*oom then).
char* ResolvedText(api::IMemoryManager* mm, const char* stored, const char* linkPath, bool* oom) {
    const size_t n = relpath2full(stored, linkPath, nullptr, 0);
    // Not resolving is no error here: *oom stays as it was, and Open can still go by the absolute
    // path. The flag is only ever set, so one variable can serve several calls.
    if (n == 0) {
        return nullptr;
    }
    auto* text = static_cast<char*>(mm->Malloc(n + 1, uint32_t{0}));
    if (text == nullptr) {
        *oom = true;
        return nullptr;
    }
    relpath2full(stored, linkPath, text, n);
    text[n] = '\0';
    return text;
}

}  // namespace

VrdLink::VrdLink(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo)
    : m_mm(mm), m_log(log), m_fileIo(fileIo) {}

VrdLink::~VrdLink() {
    FreeStrings();
}

void VrdLink::FreeStrings() {
    m_mm->Free(m_absLocation);
    m_mm->Free(m_relLocation);
    m_mm->Free(m_absMetadata);
    m_mm->Free(m_relMetadata);
    // Clearing the pointers keeps the destructor from freeing them a second time.
    m_absLocation = m_relLocation = m_absMetadata = m_relMetadata = nullptr;
}

// Sets the absolute paths only; the relative ones become null and Save derives them from the
// absolute ones. A null metadata means the link has none.
uint32_t VrdLink::Create(const char* location, const char* metadata) {
    if (location == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    char* loc = detail::CopyText(m_mm, location);
    char* meta = detail::CopyText(m_mm, metadata);
    if (loc == nullptr || (metadata != nullptr && meta == nullptr)) {
        m_mm->Free(loc);
        m_mm->Free(meta);
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    // Freed after the copies are made, so the arguments may even be the object's own strings.
    FreeStrings();
    m_absLocation = loc;
    m_absMetadata = meta;
    return 0;
}

uint32_t VrdLink::Save(const char* linkPath, api::IFile* file) {
    // Each form stands in for the other when it is missing, so absLoc is null only when there is
    // no location at all. After Open, m_relLocation is already a resolved path, so it can be used
    // in either place and is made relative again for the new linkPath below.
    const char* absLoc = m_absLocation != nullptr ? m_absLocation : m_relLocation;
    const char* relLoc = m_relLocation != nullptr ? m_relLocation : m_absLocation;
    if (linkPath == nullptr || file == nullptr || absLoc == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    // Owns the list and its items, so every return below releases them. Add copies what it is
    // given, which is why the temporary buffers can be freed right after it.
    VrdDataFile out(m_mm, m_log, m_fileIo);
    if (out.Init() != 0) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    VrdDataList* list = out.GetList();
    uint32_t rc = 0;
    // Tag 3: u32 0, the text, NUL, u32 0.
    {
        const size_t n = std::strlen(absLoc);
        // The 9 extra bytes are the leading u32, the NUL and the trailing u32: a path of 10
        // characters gives 19 bytes. The memset supplies all three, so only the text has to be
        // copied.
        auto* data = static_cast<uint8_t*>(m_mm->Malloc(n + 9, uint32_t{0}));
        if (data == nullptr) {
            return VBF_ERROR(m_log, kNaOutOfMemory);
        }
        std::memset(data, 0, n + 9);
        std::memcpy(data + 4, absLoc, n);
        rc = list->Add(kLinkTagAbsLocation, uint32_t(n + 9), data);
        m_mm->Free(data);
    }
    if (rc == 0) {
        uint32_t length = 0;
        char* rel = RelativeText(m_mm, relLoc, linkPath, &length);
        rc = rel != nullptr ? list->Add(kLinkTagRelLocation, length, rel) : kNaOutOfMemory;
        m_mm->Free(rel);
    }
    const char* absMeta = m_absMetadata != nullptr ? m_absMetadata : m_relMetadata;
    const char* relMeta = m_relMetadata != nullptr ? m_relMetadata : m_absMetadata;
    // Without metadata neither of the two metadata items is written, and Open treats their absence
    // as normal.
    if (rc == 0 && absMeta != nullptr) {
        // Tag 4: the text, NUL, u32 0.
        const size_t n = std::strlen(absMeta);
        // There is no leading u32 here, so the text starts at offset 0 and a path of 10 characters
        // gives 15 bytes. Open has to skip 4 bytes for the location but none for this item.
        auto* data = static_cast<uint8_t*>(m_mm->Malloc(n + 5, uint32_t{0}));
        if (data == nullptr) {
            return VBF_ERROR(m_log, kNaOutOfMemory);
        }
        std::memset(data, 0, n + 5);
        std::memcpy(data, absMeta, n);
        rc = list->Add(kLinkTagAbsMetadata, uint32_t(n + 5), data);
        m_mm->Free(data);
        if (rc == 0) {
            uint32_t length = 0;
            char* rel = RelativeText(m_mm, relMeta, linkPath, &length);
            rc = rel != nullptr ? list->Add(kLinkTagRelMetadata, length, rel) : kNaOutOfMemory;
            m_mm->Free(rel);
        }
    }
    if (rc != 0) {
        return VBF_ERROR(m_log, rc);
    }
    // The file is first touched here, so running out of memory while the items are built leaves it
    // unchanged.
    return out.Save(file);
}

uint32_t VrdLink::Open(const char* linkPath, api::IFile* file) {
    if (linkPath == nullptr || file == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    VrdDataFile in(m_mm, m_log, m_fileIo);
    if (uint32_t rc = in.Open(file); rc != 0) {
        // A file of another kind is passed on without a log entry, so a caller can try it as
        // something else.
        return rc == kNaUnsupported ? rc : VBF_ERROR(m_log, rc);
    }
    const VrdDataList* list = in.GetList();
    // A well-formed list with no items is not a link either, but this case is logged.
    if (list->GetNumberOfItems() == 0) {
        return VBF_ERROR(m_log, kNaUnsupported);
    }
    const void* data = nullptr;
    uint32_t length = 0;
    const char* absLoc = nullptr;
    const char* relLoc = nullptr;
    const char* absMeta = nullptr;
    const char* relMeta = nullptr;
    bool damaged = false;
    // A missing tag leaves its pointer null and is accepted. Only a tag that is there with a
    // broken text counts as damage.
    if (FindTag(list, kLinkTagAbsLocation, &data, &length)) {
        absLoc = ItemText(data, length, 4);
        damaged = damaged || absLoc == nullptr;
    }
    if (FindTag(list, kLinkTagRelLocation, &data, &length)) {
        relLoc = ItemText(data, length, 0);
        damaged = damaged || relLoc == nullptr;
    }
    if (FindTag(list, kLinkTagAbsMetadata, &data, &length)) {
        absMeta = ItemText(data, length, 0);
        damaged = damaged || absMeta == nullptr;
    }
    if (FindTag(list, kLinkTagRelMetadata, &data, &length)) {
        relMeta = ItemText(data, length, 0);
        damaged = damaged || relMeta == nullptr;
    }
    // A text that does not end inside its item is damage, not a path.
    if (damaged) {
        return VBF_ERROR(m_log, kNaInternal);
    }
    bool oom = false;
    // The texts found so far lie inside the list of `in`, which is destroyed on return, so they
    // have to be copied.
    char* newAbsLoc = detail::CopyText(m_mm, absLoc);
    // Resolved against where the link is now, so a link moved together with its target still leads
    // to it, even though the absolute path has gone stale.
    char* newRelLoc = ResolvedText(m_mm, relLoc, linkPath, &oom);
    char* newAbsMeta = detail::CopyText(m_mm, absMeta);
    char* newRelMeta = ResolvedText(m_mm, relMeta, linkPath, &oom);
    // A null copy means lack of memory only when there was a text to copy.
    oom = oom || (absLoc != nullptr && newAbsLoc == nullptr) ||
          (absMeta != nullptr && newAbsMeta == nullptr);
    uint32_t rc = 0;
    // Memory is checked first, since a failed allocation could otherwise pass for a link without a
    // location.
    if (oom) {
        rc = kNaOutOfMemory;
    } else if (newAbsLoc == nullptr && newRelLoc == nullptr) {
        // One usable location of either form is enough; the metadata paths may both be missing.
        rc = kNaUnsupported;
    }
    if (rc != 0) {
        m_mm->Free(newAbsLoc);
        m_mm->Free(newRelLoc);
        m_mm->Free(newAbsMeta);
        m_mm->Free(newRelMeta);
        return VBF_ERROR(m_log, rc);
    }
    FreeStrings();
    m_absLocation = newAbsLoc;
    m_relLocation = newRelLoc;
    m_absMetadata = newAbsMeta;
    m_relMetadata = newRelMeta;
    return 0;
}

void VrdLink::TraceInfo() const {
    if (m_log == nullptr) {
        return;
    }
    m_log->Trace(kTraceMask, kTraceLevel, "--------- Veridan link -------------");
    if (m_absLocation != nullptr) {
        m_log->Trace(kTraceMask, kTraceLevel, "Location (absolute):      %s", m_absLocation);
    }
    if (m_relLocation != nullptr) {
        // After Open this is the path already resolved against the link, not the relative text
        // stored in the file.
        m_log->Trace(kTraceMask, kTraceLevel, "Location (relative):      %s", m_relLocation);
    }
    if (m_absMetadata != nullptr) {
        m_log->Trace(kTraceMask, kTraceLevel, "Metadata path (absolute): %s", m_absMetadata);
    }
    if (m_relMetadata != nullptr) {
        m_log->Trace(kTraceMask, kTraceLevel, "Metadata path (relative): %s", m_relMetadata);
    }
    m_log->Trace(kTraceMask, kTraceLevel, "-----------------------------------");
}

}  // namespace VBF
