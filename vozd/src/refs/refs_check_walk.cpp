// The walk and the read-only device of the ReFS checks.
#include "vozd/src/refs/refs_check_walk.h"

#include <cstring>

#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

namespace {

// Walks a directory tree depth first with an explicit stack of frames, opening and reading what it
// finds, to show whether the tree is sound. For each entry, Walk checks the name, counts it, then
// either pushes the opened directory as a new frame or reads the file in chunks through one shared
// buffer. A set of visited object ids, together with the frames on the stack, stops cycles and
// repeated directories. The first failure ends the walk, and one cleanup loop then releases the
// frames still open.
constexpr const char* kSource = "chkrefs";
constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

namespace {

// Directory object ids already walked: open addressing over a table from
// the volume's manager, grown by doubling. Id 0 is kept apart.
class CVisitedIds {
public:
    explicit CVisitedIds(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~CVisitedIds() {
        if (m_slots != nullptr) {
            m_mm->Free(m_slots);
        }
    }
    // The table is owned through a raw pointer, so a copy would free it a second time.
    CVisitedIds(const CVisitedIds&) = delete;
    CVisitedIds& operator=(const CVisitedIds&) = delete;

    // kOk when added, kErrExists when it was there, kErrNoMemory.
    Result Add(uint64_t id) {
        // A zero slot means empty in the table, so id 0 could not be told from a free slot and has
        // its own flag.
        if (id == 0) {
            if (m_haveZero) {
                return api::kErrExists;
            }
            m_haveZero = true;
            return api::kOk;
        }
        // Keeps the table at most half full, so the probe below always meets an empty slot and
        // ends. The first nonzero id makes 2 > 0 and allocates 64 slots; the 33rd makes 66 > 64
        // and doubles them to 128.
        if ((m_count + 1) * 2 > m_capacity) {
            const Result grown = Grow();
            if (grown != api::kOk) {
                return grown;
            }
        }
        // The capacity is a power of two, so the mask acts as a modulo and carries the probe from
        // the last slot back to the first.
        for (uint64_t i = Hash(id) & (m_capacity - 1);; i = (i + 1) & (m_capacity - 1)) {
            if (m_slots[i] == id) {
                return api::kErrExists;
            }
            if (m_slots[i] == 0) {
                m_slots[i] = id;
                ++m_count;
                return api::kOk;
            }
        }
    }

private:
    // The mask keeps only low bits, so the shifts fold the high half of the id down into them; ids
    // that differ only in high bits then spread out too.
    static uint64_t Hash(uint64_t id) {
        id ^= id >> 33;
        id *= 0xff51afd7ed558ccdULL;
        id ^= id >> 33;
        return id;
    }
    Result Grow() {
        const uint64_t capacity = m_capacity == 0 ? 64 : m_capacity * 2;
        // The memory must come zeroed, since zero marks a free slot. The old table is freed only
        // after the move, so a failed allocation leaves the set as it was.
        auto* slots = static_cast<uint64_t*>(
            m_mm->Malloc(size_t(capacity * sizeof(uint64_t)), api::kMallocZero));
        if (slots == nullptr) {
            return api::kErrNoMemory;
        }
        for (uint64_t i = 0; i < m_capacity; ++i) {
            const uint64_t id = m_slots[i];
            if (id == 0) {
                continue;
            }
            uint64_t j = Hash(id) & (capacity - 1);
            // The ids in the old table are distinct, so looking for a free slot is enough here.
            while (slots[j] != 0) {
                j = (j + 1) & (capacity - 1);
            }
            slots[j] = id;
        }
        if (m_slots != nullptr) {
            m_mm->Free(m_slots);
        }
        m_slots = slots;
        m_capacity = capacity;
        return api::kOk;
    }

    api::IBaseMemoryManager* m_mm;
    uint64_t* m_slots = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_count = 0;
    bool m_haveZero = false;
};

// One directory of the walk: its search, and whether the walk opened it.
struct WalkFrame {
    CDir* dir;
    CEntryNumerator* numerator;
    // False only for the root, which belongs to the caller; a true value means the parent's frame
    // has to close this directory.
    bool opened;
};

// The byte form of RefsCheckNameUsable, with the same rules. Only the exact names "." and ".." are
// refused, so "..." and ".a" pass.
bool ByteNameUsable(const uint8_t* name, uint32_t bytes) {
    if (bytes == 0 || (bytes == 1 && name[0] == '.') ||
        (bytes == 2 && name[0] == '.' && name[1] == '.')) {
        return false;
    }
    for (uint32_t i = 0; i < bytes; ++i) {
        if (name[i] == '/' || name[i] == 0) {
            return false;
        }
    }
    return true;
}

// Whether the entry's name may be handed on: it fits the record, and the
// rule of names holds for its kind.
bool EntryNameUsable(const FileInfo& info) {
    // For these kinds nameLength counts 16-bit units; for the others it counts bytes, which is why
    // the size tests differ.
    if ((info.nameKind & kNameKindMask) == kNameUtf16 || (info.nameKind & kName16Alt) != 0) {
        if (uint64_t(info.nameLength) * 2 > sizeof(info.name)) {
            return false;
        }
        uint16_t units[sizeof(info.name) / 2];
        // Copied into a real 16-bit array, so the units are read with correct alignment. The size
        // test above keeps the copy within both arrays.
        std::memcpy(units, info.name, size_t(info.nameLength) * 2);
        return RefsCheckNameUsable(units, info.nameLength);
    }
    if (info.nameLength > sizeof(info.name)) {
        return false;
    }
    return ByteNameUsable(info.name, info.nameLength);
}

// Reads the whole file through `buffer` (kReadChunk bytes).
Result ReadAll(CFile* file, uint8_t* buffer) {
    uint64_t size = 0;
    uint64_t valid = 0;
    uint64_t allocated = 0;
    Result status = file->GetSize(&size, &valid, &allocated);
    for (uint64_t at = 0; status == api::kOk && at < size;) {
        size_t done = 0;
        // A file of 600 KiB is asked for as 256, 256 and 88 KiB. A shorter read is fine, as the
        // next one starts where it stopped.
        const size_t want = size_t(size - at < kReadChunk ? size - at : kReadChunk);
        status = file->Read(at, &done, buffer, want);
        // Success with no bytes would leave `at` unchanged and repeat this read forever.
        if (status == api::kOk && done == 0) {
            // A file that ends before its size.
            status = api::kErrInconsistent;
        }
        at += done;
    }
    return status;
}

}  // namespace

// Failures such as lack of memory or a cancelled walk say nothing about the volume and answer
// false.
bool RefsCheckIsDamage(Result status) {
    return status == api::kErrInconsistent || status == api::kErrInvalid;
}

bool RefsCheckNameUsable(const uint16_t* name, uint32_t units) {
    if (name == nullptr || units == 0) {
        return false;
    }
    if ((units == 1 && name[0] == u'.') || (units == 2 && name[0] == u'.' && name[1] == u'.')) {
        return false;
    }
    for (uint32_t i = 0; i < units; ++i) {
        if (name[i] == u'/' || name[i] == 0) {
            return false;
        }
    }
    return true;
}

// Runs before the entry is opened, so an entry that then fails is still in the summary. Allocated
// bytes are added for directories as well as files.
void RefsCheckWalk::CountEntry(const FileInfo& info) {
    if ((info.attributes & kDirectoryAttribute) != 0) {
        ++m_summary->Directories;
    } else {
        ++m_summary->RecordsChecked;
        ++m_summary->Files;
    }
    m_summary->FileBytes += info.allocatedSize;
}

// The caller keeps ownership of `dir`; the walk closes the directories and files it opened itself,
// on success and on failure alike.
Result RefsCheckWalk::Walk(api::IMessage* sink, CDir* dir) {
    if (dir == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // One frame for the root and one for each level below it: a depth limit of 2 gives three
    // frames.
    const size_t frameBytes = sizeof(WalkFrame) * (size_t(m_depthLimit) + 1);
    auto* frames = static_cast<WalkFrame*>(m_pMM->Malloc(frameBytes, api::kMallocZero));
    if (frames == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    // Every file's data is read: a run that points past the volume or at
    // the wrong blocks shows only there.
    auto* data = static_cast<uint8_t*>(m_pMM->Malloc(kReadChunk, 0));
    if (data == nullptr) {
        m_pMM->Free(frames);
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    CVisitedIds visited(m_pMM);
    uint32_t depth = 0;
    uint64_t directories = 0;
    Result status = visited.Add(dir->GetObjectID());
    CEntryNumerator* numerator = nullptr;
    if (status == api::kOk) {
        status = dir->StartFind(&numerator, 0);
    }
    if (status == api::kOk && numerator == nullptr) {
        status = api::kErrInconsistent;
    }
    if (status == api::kOk) {
        frames[depth++] = {dir, numerator, false};
    } else {
        // No frame was pushed, so both loops below are skipped and only the buffers are released
        // before this status is returned.
        REFS_ERROR(m_pLog, status, kSource);
    }

    FileInfo info;
    while (status == api::kOk && depth != 0) {
        // The array never moves during the walk, so this reference stays valid when a child frame
        // is written behind it.
        WalkFrame& top = frames[depth - 1];
        if (sink != nullptr && sink->IsBreak(false)) {
            status = REFS_ERROR(m_pLog, api::kErrCancelled, kSource);
            break;
        }
        // Cleared for each entry, so no field of the previous one can be taken for this one's.
        std::memset(&info, 0, sizeof(info));
        Result step = top.dir->FindNext(top.numerator, &info);
        if (step == api::kErrNotFound) {
            // This directory is done: back to its parent.
            top.numerator->Destroy();
            // The search goes before its directory, and the directory is closed through its
            // parent. The frame is popped even if the close fails, so the cleanup loop does not
            // release it again.
            step = top.opened ? frames[depth - 2].dir->CloseDir(top.dir) : api::kOk;
            --depth;
            if (step != api::kOk) {
                status = REFS_ERROR(m_pLog, step, kSource);
            }
            continue;
        }
        if (step != api::kOk) {
            status = REFS_ERROR(m_pLog, step, kSource);
            break;
        }
        if (!EntryNameUsable(info)) {
            ++m_badEntries;
            status = REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
            break;
        }
        CountEntry(info);
        const uint32_t length = info.nameLength;
        if ((info.attributes & kDirectoryAttribute) != 0) {
            // The depth test keeps the push below inside the array: with a limit of 2, a directory
            // listed at depth 3 is refused, while one at depth 2 takes the last frame. The second
            // counter covers the whole tree, without the root.
            if (depth > m_depthLimit || ++directories > m_directoryLimit) {
                ++m_badEntries;
                status = REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
                break;
            }
            // An entry naming a directory the walk stands in leads back up:
            // named, and not opened (the open would meet the same object).
            bool ancestor = false;
            // The current directory is compared too, so one that lists itself is caught here.
            for (uint32_t k = 0; k < depth && !ancestor; ++k) {
                ancestor = frames[k].dir->GetObjectID() == info.objectId;
            }
            if (ancestor) {
                ++m_badEntries;
                if (sink != nullptr) {
                    sink->PutMessage(api::kMsgInfo,
                                     "Directory 0x%llX lists directory 0x%llX above it: the "
                                     "directory tree has a cycle.",
                                     static_cast<unsigned long long>(top.dir->GetObjectID()),
                                     static_cast<unsigned long long>(info.objectId));
                }
                status = REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
                break;
            }
            CDir* child = nullptr;
            step = top.dir->OpenDir(info.nameKind, info.name, length, &child);
            if ((step == api::kOk && child == nullptr) || step == api::kErrNotFound) {
                // Listed but not there: the entry names nothing it can open.
                step = api::kErrInconsistent;
            }
            if (step != api::kOk) {
                status = REFS_ERROR(m_pLog, step, kSource);
                break;
            }
            // This id comes from the opened object, whereas the test above used the one in the
            // entry, so a directory reached under a differing entry id is still recognised.
            step = visited.Add(child->GetObjectID());
            if (step == api::kErrExists) {
                // A directory met twice: the tree has a cycle or a second
                // link to a directory.
                ++m_badEntries;
                if (sink != nullptr) {
                    sink->PutMessage(api::kMsgInfo,
                                     "Directory 0x%llX is listed a second time (in directory "
                                     "0x%llX).",
                                     static_cast<unsigned long long>(child->GetObjectID()),
                                     static_cast<unsigned long long>(top.dir->GetObjectID()));
                }
                step = api::kErrInconsistent;
            }
            CEntryNumerator* childNumerator = nullptr;
            if (step == api::kOk) {
                step = child->StartFind(&childNumerator, 0);
                if (step == api::kOk && childNumerator == nullptr) {
                    step = api::kErrInconsistent;
                }
            }
            // The child is not on the stack yet, so the cleanup loop would not find it. The result
            // of the close is dropped to keep the first error.
            if (step != api::kOk) {
                top.dir->CloseDir(child);
                status = REFS_ERROR(m_pLog, step, kSource);
                break;
            }
            // From here the stack is responsible for the child. The parent's search keeps its
            // place and resumes once the child's frame is popped.
            frames[depth++] = {child, childNumerator, true};
            continue;
        }
        CFSObject* object = nullptr;
        step = top.dir->Open(info.nameKind, info.name, length, &object, nullptr);
        if ((step == api::kOk && object == nullptr) || step == api::kErrNotFound) {
            step = api::kErrInconsistent;
        }
        if (step == api::kOk) {
            FileInfo read;
            std::memset(&read, 0, sizeof(read));
            step = object->GetObjectInfo(&read);
            // Guards the cast to CFile; an object that is not a file has only its information
            // read.
            if (step == api::kOk && object->IsFile()) {
                step = ReadAll(static_cast<CFile*>(object), data);
            }
            if (step == api::kOk && m_visitor != nullptr) {
                step = m_visitor->OnFile(object);
            }
            // Closed whatever happened before; a close failure counts only if nothing failed
            // earlier.
            const Result closed = top.dir->Close(object);
            if (step == api::kOk) {
                step = closed;
            }
        }
        if (step != api::kOk) {
            status = REFS_ERROR(m_pLog, step, kSource);
            break;
        }
    }
    // Whatever ended the walk, every search and directory it opened goes.
    while (depth != 0) {
        // Goes from the deepest frame up, because each directory is closed through the one above
        // it, which must still be open. The status that ended the walk is left alone.
        WalkFrame& top = frames[depth - 1];
        top.numerator->Destroy();
        if (top.opened) {
            frames[depth - 2].dir->CloseDir(top.dir);
        }
        --depth;
    }
    m_pMM->Free(data);
    m_pMM->Free(frames);
    return status;
}

}  // namespace VOZD
