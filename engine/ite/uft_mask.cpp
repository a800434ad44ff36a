// Exclusion lists and masks of a file tree: parsing path lists into mask
// lists, marking the names they match, deleting excluded objects from the
// mounted volume and estimating what an exclusion saves.
#include <cstring>

#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"

namespace ite {

namespace {

// Turns path lists into FileMask entries and runs them against the tree through callbacks that set
// flags on names or objects. AddPathList and AddFilePath fill excludeList; ExcludePathList picks a
// callback for each entry, and MarkPath finds the directory and hands over to MarkMask or
// MarkFile. An excluded name lowers the link count of its object, and EstimateExcludes counts
// files whose links reached 0. DelExcludes must run after marking, as it removes just the names
// marked excluded. The walks share one current path, so each AddCurName needs its CutLastName.
constexpr const char* kUnit = "core/utree";

// These kinds are read in one-byte units; AddPathList takes every other kind as two-byte units.
bool IsByteKind(uint8_t kind) {
    return kind == 1 || kind == 8 || kind == 16;
}

// A UTF-16 text as UTF-8 for the log, cut to the buffer.
void ToUtf8(api::IStringManager* sm, const uint16_t* text, char* out, size_t size) {
    uint64_t len = 0;
    while (text != nullptr && text[len] != 0)
        ++len;
    // No manager, an empty text or a failed conversion all give an empty string. One byte of the
    // buffer is kept for the terminator, so size must be at least 1.
    uint64_t done = 0;
    if (sm == nullptr || len == 0 ||
        sm->Convert(api::kStrUtf16, text, len, api::kStrUtf8, out, size - 1, &done) != api::kOk) {
        done = 0;
    }
    out[done] = 0;
}

// Goes by the stored length of the name and does not look for a terminator.
void NameToUtf8(api::IStringManager* sm, const SFileName* name, char* out, size_t size) {
    uint64_t done = 0;
    if (sm == nullptr || name->nameLen == 0 ||
        sm->Convert(name->Kind(), name->name, name->nameLen, api::kStrUtf8, out, size - 1, &done) !=
            api::kOk) {
        done = 0;
    }
    out[done] = 0;
}

bool IsExcluded(const SFileName* name) {
    return (name->nameFlags & kNameExcluded) != 0;
}

// The directory whose contents a name leads to, or null: the name must be
// the one its directory was walked through, so a directory reached by
// several names is walked once.
NameNode* SubdirOf(SFileName* name) {
    NameNode* node = name->owner;
    if (node == nullptr || node->info == nullptr || !node->info->IsDir())
        return nullptr;
    FAttrFileList* list = node->info->dirList;
    if (list == nullptr)
        return nullptr;
    if (list->linkMe != nullptr && list->linkMe != name)
        return nullptr;
    return node;
}

}  // namespace

// Expects a variable or member called log in scope and records the line of the failure.
#define MASK_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// --- Lists --------------------------------------------------------------------

void UFileTree::ClearMaskList(FileMaskList* head) {
    if (head == nullptr)
        return;
    for (FileMask* m = head->first; m != nullptr;) {
        // The link is read before the entry is freed.
        FileMask* next = m->next;
        mm->Free(m);
        m = next;
    }
    // AddFilePath tells an empty list by these null ends, so the list can be filled again at once.
    head->first = head->last = nullptr;
}

// Adds to excludeList without clearing it, unlike DelExcludeList, which replaces the list.
Result UFileTree::SetExcludeList(uint8_t kind, const void* list) {
    return AddPathList(kind, list, false, &excludeList);
}

// Reads strings one after another until an empty one. For one-byte units, "ab", "c" and the
// closing zero give offsets 0, 3 and 5, and the dump covers 6 bytes. A null list counts as nothing
// to add.
Result UFileTree::AddPathList(uint8_t kind, const void* list, bool caseSensitive,
                              FileMaskList* head) {
    if (list == nullptr || head == nullptr)
        return api::kOk;
    const bool bytes = IsByteKind(kind);
    const uint32_t width = bytes ? 1 : 2;
    const auto* base = static_cast<const uint8_t*>(list);
    uint64_t offset = 0;  // bytes
    Result result = api::kOk;
    for (;;) {
        uint64_t len = 0;
        if (bytes) {
            while (base[offset + len] != 0)
                ++len;
        } else {
            const auto* s = reinterpret_cast<const uint16_t*>(base + offset);
            while (s[len] != 0)
                ++len;
        }
        if (len == 0)
            break;
        // A bad path does not stop the loop: the good ones are still added, and the last error is
        // returned.
        Result r = AddFilePath(kind, base + offset, len, caseSensitive, head);
        if (r != api::kOk) {
            if (log != nullptr) {
                log->Error(r, kUnit, __LINE__, "incorrect path 0x%x",
                           static_cast<unsigned>(offset));
            }
            result = r;
        }
        // len counts units but offset counts bytes, hence the width; the extra unit is the
        // terminator.
        offset += (len + 1) * width;
    }
    if (log != nullptr) {
        log->Trace(8, 6, "Parsed list dump [%x]", static_cast<unsigned>(offset + width));
        log->Dump(8, 6, list, offset + width);
    }
    return result;
}

// Brings a path into its UTF-16 form with FixPath and stores it once. A length of 0 asks for the
// length to be measured.
Result UFileTree::AddFilePath(uint8_t kind, const void* path, uint64_t length, bool caseSensitive,
                              FileMaskList* head) {
    if (path == nullptr || head == nullptr || strMgr == nullptr)
        return MASK_ERROR(api::kErrInvalid);
    if (length == 0)
        length = strMgr->strlen(kind, path);
    // Entries keep a 16-bit length.
    if (length == 0 || length > 0xFFFE)
        return MASK_ERROR(api::kErrInvalid);
    // One more unit for the terminator. At the longest accepted length, 0xFFFE, this makes 0xFFFF
    // units.
    const uint32_t units = static_cast<uint32_t>(length) + 1;
    auto* buf = static_cast<uint16_t*>(mm->Malloc(2 * uint64_t{units}, 1u));
    if (buf == nullptr)
        return MASK_ERROR(api::kErrNoMemory);
    uint32_t outLength = 0;
    uint32_t flags = 0;
    Result r = FixPath(kind, static_cast<uint32_t>(length), path, caseSensitive, buf, units,
                       &outLength, &flags);
    // kErrNotFound from FixPath drops the path without an error and without an entry.
    if (r != api::kOk) {
        mm->Free(buf);
        return r == api::kErrNotFound ? api::kOk : r;
    }
    // Duplicates are judged by the text alone; the entry already in the list stays, with its own
    // flags.
    for (FileMask* m = head->first; m != nullptr; m = m->next) {
        if (m->length == outLength && std::memcmp(m->path, buf, 2 * size_t{outLength}) == 0) {
            mm->Free(buf);
            return api::kOk;
        }
    }
    // The 40 bytes have to hold the fixed fields of the entry and the terminator written behind
    // the text.
    auto* entry = static_cast<FileMask*>(mm->Malloc(2 * uint64_t{outLength} + 40, 1u));
    if (entry == nullptr) {
        mm->Free(buf);
        return MASK_ERROR(api::kErrNoMemory);
    }
    entry->next = entry->prev = nullptr;
    entry->reserved = 0;
    entry->flags = flags;
    entry->length = static_cast<uint16_t>(outLength);
    std::memcpy(entry->path, buf, 2 * size_t{outLength});
    entry->path[outLength] = 0;
    mm->Free(buf);
    // Relative masks end up in reverse order and absolute paths in the order given: relative A,
    // relative B, absolute C, absolute D are stored as B, A, C, D.
    if ((flags & kMaskAbsolute) == 0) {
        // Relative masks go first, so that they apply before any path.
        entry->next = head->first;
        if (head->first != nullptr)
            head->first->prev = entry;
        else
            head->last = entry;
        head->first = entry;
    } else {
        entry->prev = head->last;
        if (head->last != nullptr)
            head->last->next = entry;
        else
            head->first = entry;
        head->last = entry;
    }
    return api::kOk;
}

// Returns the stored paths, which went through FixPath and may differ from the text passed in.
// With a null buffer it only reports the size needed.
Result UFileTree::GetExcludeList(void* buffer, uint64_t bufferSize, uint64_t* size, uint8_t* kind) {
    if (buffer == nullptr && size == nullptr)
        return api::kErrInvalid;
    // Starts at 1 for the closing zero. Paths of 4 and 6 units need 1 + 5 + 7 = 13 units, or 26
    // bytes.
    uint64_t units = 1;
    for (FileMask* m = excludeList.first; m != nullptr; m = m->next)
        units += uint64_t{m->length} + 1;
    if (2 * units > 0xFFFFFFFFull)
        return MASK_ERROR(api::kErrNoMemory);
    // The text is built in workBuf, which belongs to the tree, so whatever was there is
    // overwritten.
    if (Result r = GrowWorkBuf(static_cast<uint32_t>(2 * units)); r != api::kOk)
        return MASK_ERROR(r);
    auto* text = reinterpret_cast<uint16_t*>(workBuf);
    uint64_t n = 0;
    for (FileMask* m = excludeList.first; m != nullptr; m = m->next) {
        std::memcpy(text + n, m->path, 2 * size_t{m->length});
        n += m->length;
        text[n++] = 0;
    }
    text[n++] = 0;
    const uint64_t bytes = 2 * n;
    if (kind != nullptr)
        *kind = 2;
    // size cannot be null here, since the first test turned away a call with neither pointer.
    if (buffer == nullptr) {
        *size = bytes;
        return api::kOk;
    }
    if (bufferSize >= bytes) {
        std::memcpy(buffer, text, bytes);
        if (size != nullptr)
            *size = bytes;
        return api::kOk;
    }
    // Only whole paths are handed back; the buffer still ends as a
    // multistring, and the caller learns that the list was cut.
    const uint64_t room = bufferSize / 2;
    // pos becomes the last terminator that still leaves room for a second zero. For "/a/b" and
    // "/c" in 14 bytes, room is 7 and pos is 4: the first path is kept and units 4 and 5 are set
    // to 0. If no path fits, pos stays 0 and the list comes back empty.
    uint64_t pos = 0;
    for (uint64_t i = 0; i + 1 < room && i < n; ++i) {
        if (text[i] == 0)
            pos = i;
    }
    auto* out = static_cast<uint16_t*>(buffer);
    std::memcpy(out, text, 2 * pos);
    // The second bound keeps the closing zeros inside a buffer too small for both.
    for (uint64_t i = pos; i < pos + 2 && i < room; ++i)
        out[i] = 0;
    // For a cut list this is the size of the text before the two closing zeros, 8 bytes in the
    // example above.
    if (size != nullptr)
        *size = 2 * pos;
    return api::kErrMoreData;
}

// Replaces the list, marks what it matches and, with deleteNow, removes those names from the
// volume. An empty list changes nothing, not even the list already stored.
Result UFileTree::DelExcludeList(uint8_t kind, const void* list, bool deleteNow) {
    if (IsMultistringEmpty(kind, list))
        return api::kOk;
    ClearMaskList(&excludeList);
    Result r = AddPathList(kind, list, false, &excludeList);
    if (r != api::kOk)
        return MASK_ERROR(r);
    // DelExcludes uses this count to see whether there is work and as the progress maximum, so it
    // has to start from 0 before marking.
    excludedNames = 0;
    r = ExcludePathList(false, 0);
    if (r != api::kOk)
        return MASK_ERROR(r);
    if (!deleteNow)
        return api::kOk;
    // Without a mounted volume the marks stay in the tree and the call still succeeds.
    if (vozd == nullptr || fs == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "DelExcludeList VOZD not inited");
        return api::kOk;
    }
    r = DelExcludes(true);
    if (r != api::kOk)
        return MASK_ERROR(r);
    // The deletions change what is allocated on the volume, so the bitmap is read again
    // afterwards.
    r = ReloadBitmap(fs, false);
    return r != api::kOk ? MASK_ERROR(r) : api::kOk;
}

// Runs the masks in list order. That order counts, because the other callbacks leave an excluded
// name alone once an earlier mask has excluded it.
Result UFileTree::ExcludePathList(bool caseSensitive, uint64_t scanFlags) {
    for (FileMask* m = excludeList.first; m != nullptr; m = m->next) {
        NameCallback cb = &UFileTree::s_MarkExcludeFile;
        // When several flags are set the first test wins: bitmap only, include, recursion point,
        // skip. A mask with none of them excludes.
        if ((m->flags & kMaskBitmapOnly) != 0)
            cb = &UFileTree::s_MarkExcludeBmp;
        else if ((m->flags & kMaskInclude) != 0)
            cb = &UFileTree::s_MarkInclude;
        else if ((m->flags & kMaskRecursionPoint) != 0)
            cb = &UFileTree::s_MarkRecursPoint;
        else if ((m->flags & kMaskSkip) != 0)
            cb = &UFileTree::s_MarkSkip;
        Result r = MarkPath(m, caseSensitive, cb);
        // The hash mark is a second pass over the same path, made only for include masks whose
        // first pass succeeded.
        if (r == api::kOk && (m->flags & kMaskInclude) != 0 && (scanFlags & kScanHashMarked) != 0)
            r = MarkPath(m, caseSensitive, &UFileTree::s_MarkHash);
        if (r != api::kOk)
            return MASK_ERROR(r);
    }
    return api::kOk;
}

// --- Locating and marking ------------------------------------------------------

Result UFileTree::FindSubdir(uint16_t* path, bool caseSensitive, NameNode** node,
                             uint16_t** lastName) {
    if (node == nullptr || path == nullptr)
        return api::kErrInvalid;
    // The current path starts at the root and grows with each component below, so on success it
    // names the directory holding the last component.
    if (Result r = SetCurPath(1, "/"); r != api::kOk)
        return r;
    NameNode* cur = &rootNode;
    uint16_t* p = path;
    if (*p == '/')
        ++p;
    uint16_t comp[kKeyUnits];
    for (;;) {
        uint32_t n = 0;
        while (p[n] != 0 && p[n] != '/')
            ++n;
        // The last component is not entered: for "/a/b/c.txt" the loop walks a and b and leaves p
        // at "c.txt".
        if (p[n] == 0)
            break;
        // A component too long for any name is in no directory.
        if (n >= kKeyUnits || cur->info == nullptr || cur->info->GetDirList() == nullptr)
            return api::kErrNotFound;
        std::memcpy(comp, p, 2 * size_t{n});
        comp[n] = 0;
        NameNode* next = FindNameNode(cur, api::kStrUtf16, comp, caseSensitive, true, false);
        if (next == nullptr || next->info == nullptr)
            return api::kErrNotFound;
        // The stored name, not the folded one: walks open directories by
        // this path, also on case-sensitive volumes.
        SFileName* stored = next->fileName;
        Result r = stored != nullptr ? AddCurName(stored->Kind(), stored->name, true)
                                     : AddCurName(api::kStrUtf16, comp, true);
        if (r != api::kOk)
            return MASK_ERROR(r);
        cur = next;
        p += n + 1;
    }
    // The caller gets the parent directory and a pointer into its own path buffer, valid only as
    // long as that buffer. A path ending in a slash gives an empty last name.
    if (lastName != nullptr) {
        *lastName = p;
        *node = cur;
        return api::kOk;
    }
    // Without lastName the last component is looked up as well, but the current path stays at its
    // parent.
    NameNode* last = nullptr;
    if (*p != 0 && cur->info != nullptr && cur->info->GetDirList() != nullptr)
        last = FindNameNode(cur, api::kStrUtf16, p, caseSensitive, true, true);
    if (last == nullptr)
        return api::kErrNotFound;
    *node = last;
    return api::kOk;
}

// Chooses the walk by the mask's flags, with whole volume before wildcard and an exact name last.
// The callback must not be null if names are to be marked.
Result UFileTree::MarkPath(FileMask* mask, bool caseSensitive, NameCallback callback) {
    if (mask == nullptr)
        return api::kErrInvalid;
    if (log != nullptr && log->CanTrace(8)) {
        char utf8[512];
        ToUtf8(strMgr, mask->path, utf8, sizeof(utf8));
        log->Trace(8, 4, "MarkPath %s f=0x%lx", utf8, static_cast<unsigned long>(mask->flags));
    }
    NameNode* dir = nullptr;
    uint16_t* last = nullptr;
    Result r = FindSubdir(mask->path, caseSensitive, &dir, &last);
    // A mask whose directory is not in this tree matches nothing, which is no error.
    if (r == api::kErrNotFound)
        return api::kOk;
    if (r == api::kOk) {
        if ((mask->flags & kMaskWholeVolume) != 0)
            r = MarkMask(dir, nullptr, caseSensitive, true, callback);
        else if ((mask->flags & kMaskWildcard) != 0)
            r = MarkMask(dir, last, caseSensitive, (mask->flags & kMaskRecursive) != 0, callback);
        else
            r = MarkFile(dir, last, caseSensitive, callback);
    }
    return r != api::kOk ? MASK_ERROR(r) : api::kOk;
}

// Sets kNameMatched on the names a mask or exact path hits, and the callback is optional. Unlike
// MarkPath, a hit on a directory does not bring in its contents.
Result UFileTree::MatchPath(FileMask* mask, bool caseSensitive, NameCallback callback) {
    if (mask == nullptr)
        return api::kErrInvalid;
    if (log != nullptr && log->CanTrace(8)) {
        char utf8[512];
        ToUtf8(strMgr, mask->path, utf8, sizeof(utf8));
        log->Trace(8, 4, "MatchPath %s", utf8);
    }
    NameNode* dir = nullptr;
    uint16_t* last = nullptr;
    Result r = FindSubdir(mask->path, caseSensitive, &dir, &last);
    if (r == api::kErrNotFound)
        return api::kOk;
    if (r == api::kOk) {
        if ((mask->flags & kMaskWholeVolume) != 0) {
            r = MatchMask(dir, nullptr, caseSensitive, true, callback);
        } else if ((mask->flags & kMaskWildcard) != 0) {
            r = MatchMask(dir, last, caseSensitive, (mask->flags & kMaskRecursive) != 0, callback);
        } else {
            // An exact path matches its own name only.
            NameNode* hit = *last != 0
                                ? FindNameNode(dir, api::kStrUtf16, last, caseSensitive, true, true)
                                : nullptr;
            if (hit != nullptr && hit->fileName != nullptr) {
                hit->fileName->nameFlags |= kNameMatched;
                if (callback != nullptr)
                    r = callback(this, hit->fileName);
            }
        }
    }
    return r != api::kOk ? MASK_ERROR(r) : api::kOk;
}

// A null mask takes every name. The callback runs on a directory before its contents are walked,
// so excluding a directory also excludes the names below it one by one and lowers their objects'
// links.
Result UFileTree::MarkMask(NameNode* dir, const uint16_t* mask, bool caseSensitive, bool recursive,
                           NameCallback callback) {
    if (dir == nullptr || dir->info == nullptr || dir->info->GetDirList() == nullptr)
        return api::kOk;
    if (callback == nullptr || strMgr == nullptr)
        return api::kErrInvalid;
    uint16_t key[kKeyUnits];
    for (SFileName* fn = dir->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        bool matched = false;
        if (mask != nullptr) {
            // The name is brought into the key form for the given case rule first, so the mask is
            // compared with the key and not with the stored name.
            GenCmpName(strMgr, fn->Kind(), fn->nameLen, fn->name, caseSensitive, key);
            if (strMgr->MatchMask(api::kStrUtf16, key, mask, caseSensitive) == api::kOk) {
                matched = true;
                if (Result r = callback(this, fn); r != api::kOk)
                    return MASK_ERROR(r);
                fn->nameFlags |= kNameMatched;
            }
        } else {
            if (Result r = callback(this, fn); r != api::kOk)
                return MASK_ERROR(r);
        }
        // A matched directory is entered even without recursive. For "*.tmp", everything below
        // "x.tmp" is marked, while "docs" is searched with the same mask only if recursive is set.
        if (!matched && !recursive)
            continue;
        NameNode* sub = SubdirOf(fn);
        if (sub == nullptr)
            continue;
        // A path that no longer fits is an error: the walk must not go on
        // with the wrong current directory.
        if (Result r = AddCurName(fn->Kind(), fn->name, true); r != api::kOk)
            return MASK_ERROR(r);
        Result r = matched ? MarkMask(sub, nullptr, caseSensitive, true, callback)
                           : MarkMask(sub, mask, caseSensitive, recursive, callback);
        // Cut before the result is tested, so the current path is right again on failure too.
        CutLastName();
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Keeps the same mask at every level and enters directories only if recursive is set, whether they
// matched or not.
Result UFileTree::MatchMask(NameNode* dir, const uint16_t* mask, bool caseSensitive, bool recursive,
                            NameCallback callback) {
    if (dir == nullptr || dir->info == nullptr || dir->info->GetDirList() == nullptr)
        return api::kOk;
    if (strMgr == nullptr)
        return api::kErrInvalid;
    uint16_t key[kKeyUnits];
    for (SFileName* fn = dir->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        // With a null mask each name goes to the callback, but kNameMatched is set only for a
        // match with a real mask.
        bool hit = mask == nullptr;
        if (mask != nullptr) {
            GenCmpName(strMgr, fn->Kind(), fn->nameLen, fn->name, caseSensitive, key);
            hit = strMgr->MatchMask(api::kStrUtf16, key, mask, caseSensitive) == api::kOk;
            if (hit)
                fn->nameFlags |= kNameMatched;
        }
        if (hit && callback != nullptr) {
            if (Result r = callback(this, fn); r != api::kOk)
                return MASK_ERROR(r);
        }
        if (!recursive)
            continue;
        NameNode* sub = SubdirOf(fn);
        if (sub == nullptr)
            continue;
        if (Result r = AddCurName(fn->Kind(), fn->name, true); r != api::kOk)
            return MASK_ERROR(r);
        Result r = MatchMask(sub, mask, caseSensitive, true, callback);
        CutLastName();
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Marks one exact name and, if it is a directory, everything below it. If the name is already
// excluded, its contents are not walked either.
Result UFileTree::MarkFile(NameNode* dir, const uint16_t* name, bool caseSensitive,
                           NameCallback callback) {
    if (dir == nullptr || name == nullptr || *name == 0 || dir->info == nullptr ||
        dir->info->GetDirList() == nullptr) {
        return api::kOk;
    }
    if (callback == nullptr)
        return api::kErrInvalid;
    NameNode* hit = FindNameNode(dir, api::kStrUtf16, name, caseSensitive, true, true);
    if (hit == nullptr || hit->fileName == nullptr || IsExcluded(hit->fileName))
        return api::kOk;
    SFileName* fn = hit->fileName;
    if (Result r = callback(this, fn); r != api::kOk)
        return MASK_ERROR(r);
    NameNode* sub = SubdirOf(fn);
    if (sub == nullptr)
        return api::kOk;
    if (Result r = AddCurName(fn->Kind(), fn->name, true); r != api::kOk)
        return MASK_ERROR(r);
    Result r = MarkMask(sub, nullptr, caseSensitive, true, callback);
    CutLastName();
    return r;
}

// --- Name callbacks -----------------------------------------------------------

Result UFileTree::s_MarkFile(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    // Up the parent chain iteratively; further names of a directory reached
    // through more than one name are marked the same way.
    for (SFileName* n = name; n != nullptr; n = n->parentName) {
        // An excluded name on the way up ends the climb; names marked before it keep their mark.
        if (IsExcluded(n))
            return api::kOk;
        // An ancestor already selected is taken to have its own parents selected, so the climb can
        // stop. The starting name is exempt, since it may have been selected without them.
        if (n != name && (n->nameFlags & kNameSelected) != 0)
            return api::kOk;
        if ((n->nameFlags & kNameSelected) == 0) {
            n->nameFlags |= kNameSelected;
            ++tree->selectedCount;
        }
        SFileName* parent = n->parentName;
        if (parent == nullptr || (parent->nameFlags & kNameSelected) != 0)
            return api::kOk;
        SFileInfo* pinfo = parent->GetInfo();
        FAttrFileList* list = pinfo != nullptr ? pinfo->GetDirList() : nullptr;
        if (list != nullptr) {
            // Further directory lists of the parent follow its first one directly, so the first
            // record of another type ends the search. The parent itself is marked by the next turn
            // of the outer loop.
            for (auto* l = reinterpret_cast<FAttrFileList*>(list->hdr.next); l != nullptr;
                 l = reinterpret_cast<FAttrFileList*>(l->hdr.next)) {
                if (l->hdr.type != FATR_DIRLIST)
                    break;
                if (l->linkMe != nullptr && l->linkMe != parent &&
                    (l->linkMe->nameFlags & kNameSelected) == 0) {
                    if (Result r = s_MarkFile(tree, l->linkMe); r != api::kOk)
                        return r;
                }
            }
        }
    }
    return api::kOk;
}

// The early return makes each name count once. For a file with two names, excluding one takes
// links from 2 to 1 and leaves it in use; excluding both gives 0, and EstimateExcludes then counts
// it.
Result UFileTree::s_MarkExcludeFile(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    if (IsExcluded(name))
        return api::kOk;
    name->nameFlags |= kNameExcluded;
    ++tree->excludedNames;
    SFileInfo* info = name->GetInfo();
    if (info != nullptr && info->links > 0)
        --info->links;
    return api::kOk;
}

// Marks the object and not the name: links and excludedNames stay as they are, so this mark alone
// does not lead DelExcludes to remove anything.
Result UFileTree::s_MarkExcludeBmp(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    SFileInfo* info = name->GetInfo();
    if (IsExcluded(name) || info == nullptr)
        return api::kOk;
    info->flags |= kObjNoData;
    if (tree->log != nullptr && tree->log->CanTrace(16)) {
        char utf8[512];
        NameToUtf8(tree->strMgr, name, utf8, sizeof(utf8));
        tree->log->Trace(16, 6, "s_MarkExcludeBmp: %s %s", info->IsDir() ? "dir" : "file", utf8);
    }
    return api::kOk;
}

// Exclusion wins: an object reached by an excluded name gets no include mark from that name.
Result UFileTree::s_MarkInclude(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    SFileInfo* info = name->GetInfo();
    if (!IsExcluded(name) && info != nullptr)
        info->flags |= kObjIncluded;
    return api::kOk;
}

Result UFileTree::s_MarkHash(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    SFileInfo* info = name->GetInfo();
    if (!IsExcluded(name) && info != nullptr)
        info->flags |= kObjHash;
    return api::kOk;
}

// Applies to files only; a directory that matches is passed over without an error.
Result UFileTree::s_MarkRecursPoint(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    SFileInfo* info = name->GetInfo();
    if (IsExcluded(name) || info == nullptr || info->IsDir())
        return api::kOk;
    info->flags |= kObjRecursionPoint;
    if (tree->log != nullptr && tree->log->CanTrace(16)) {
        char utf8[512];
        NameToUtf8(tree->strMgr, name, utf8, sizeof(utf8));
        tree->log->Trace(16, 6, "s_MarkRecurcePoint: %s %s", "file", utf8);
    }
    return api::kOk;
}

// The mark sits on the name. DelExcludesOnDir passes over such a name together with everything
// below it.
Result UFileTree::s_MarkSkip(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    if (IsExcluded(name))
        return api::kOk;
    name->nameFlags |= kNameSkipped;
    if (tree->log != nullptr && tree->log->CanTrace(16)) {
        char utf8[512];
        NameToUtf8(tree->strMgr, name, utf8, sizeof(utf8));
        SFileInfo* info = name->GetInfo();
        tree->log->Trace(16, 6, "s_MarkSkip: %s %s",
                         info != nullptr && info->IsDir() ? "dir" : "file", utf8);
    }
    return api::kOk;
}

// --- Deleting excluded objects ------------------------------------------------

Result UFileTree::DelExcludes(bool really) {
    if (vozd == nullptr || fs == nullptr)
        return api::kErrNotMounted;
    // Nothing was marked since the count was last reset, so neither the walk nor the flush is
    // needed.
    if (excludedNames == 0)
        return api::kOk;
    if (really && msg != nullptr) {
        const uint64_t maximum = excludedNames;
        msg->NewProgress(259, maximum, "%s", "Process excludes...");
    }
    if (log != nullptr)
        log->Trace(8, 4, "DelExcludes %d", static_cast<int>(excludedNames));
    Result r = SetCurPath(1, "/");
    if (r != api::kOk)
        return MASK_ERROR(r);
    // Shared by all levels of the recursion, so it is set here and not in DelExcludesOnDir.
    deletedSinceBreak = 0;
    r = DelExcludesOnDir(&rootNode, fs->GetRoot(), false, really);
    if (r == api::kOk) {
        // The file system is flushed before the device beneath it, so that what it writes out is
        // covered by the device flush. ioDevice takes precedence when there is one.
        r = fs->Flush(true);
        if (r == api::kOk && device != nullptr)
            r = ioDevice != nullptr ? ioDevice->Flush(0) : device->Flush(0);
    }
    if (log != nullptr)
        log->Trace(8, 4, "~DelExcludes");
    return r != api::kOk ? MASK_ERROR(r) : api::kOk;
}

// Removes excluded names depth first, since a directory must be emptied before it can be unlinked.
// dir may be null, in which case the directory is opened by path if it holds work. descendAll
// widens which directories are opened, not which names are deleted. Without really, names are just
// marked as deleted.
Result UFileTree::DelExcludesOnDir(NameNode* node, VOZD::CDir* dir, bool descendAll, bool really) {
    if (node == nullptr || node->info == nullptr || node->info->GetDirList() == nullptr)
        return api::kOk;
    auto passedOver = [](const SFileName* fn) {
        return (fn->nameFlags & (kNameSkipped | kNameDeleted)) != 0;
    };
    SFileName* firstWork = nullptr;
    // Looks for work first, so that a directory without any is not opened on the volume.
    for (SFileName* fn = node->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        if (!passedOver(fn) && (IsExcluded(fn) || (descendAll && fn->IsDir()))) {
            firstWork = fn;
            break;
        }
    }
    bool openedHere = false;
    if (firstWork != nullptr && dir == nullptr && really) {
        // Opens by the current path, which is why each descent must keep pathBuf in step with the
        // node.
        Result r = vozd->OpenDir(api::kStrUtf16, pathBuf, &dir);
        if (r == api::kErrNotFound) {
            if (log != nullptr) {
                log->Trace(2, 0, "ERR_NOFILEEXISTS pid=0x%llx",
                           static_cast<unsigned long long>(node->Id()));
            }
            firstWork->nameFlags |= kNameDeleted;
            return api::kOk;
        }
        if (r != api::kOk || dir == nullptr)
            return MASK_ERROR(r != api::kOk ? r : api::kErrNotFound);
        // Only a handle opened by this call is closed by it; a dir passed in stays with the
        // caller.
        openedHere = true;
    }
    Result result = api::kOk;
    bool logPath = true;
    for (SFileName* fn = node->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        if (passedOver(fn))
            continue;
        const bool excluded = IsExcluded(fn);
        NameNode* sub = fn->IsDir() ? SubdirOf(fn) : nullptr;
        if (sub != nullptr) {
            VOZD::CDir* handle = nullptr;
            // A child is opened through its parent only when it is excluded itself or lies in a
            // tree opened this way. Otherwise it gets null and opens itself by path if it has
            // work.
            if (really && (descendAll || excluded) && dir != nullptr) {
                Result r = dir->OpenDir(fn->Kind(), fn->name, fn->nameLen, &handle);
                // A directory missing on the volume is taken as deleted, and its subtree is not
                // walked.
                if (r == api::kErrNotFound) {
                    if (log != nullptr) {
                        log->Trace(2, 0, "ERR_NOFILEEXISTS did=0x%llx",
                                   static_cast<unsigned long long>(sub->Id()));
                    }
                    fn->nameFlags |= kNameDeleted;
                    continue;
                }
                if (r != api::kOk) {
                    result = MASK_ERROR(r);
                    break;
                }
            }
            Result r = AddCurName(fn->Kind(), fn->name, true);
            if (r == api::kOk) {
                // An opened child passes descendAll on as true, so its directories are opened
                // through handles in turn.
                r = DelExcludesOnDir(sub, handle, handle != nullptr, really);
                CutLastName();
            } else {
                r = MASK_ERROR(r);
            }
            // The child is flushed before its own name is unlinked below. An error from the walk
            // takes precedence over one from the flush.
            if (handle != nullptr) {
                Result c = handle->Flush(true);
                if (r == api::kOk)
                    r = c;
            }
            if (r != api::kOk) {
                result = r;
                break;
            }
            // The descent may have logged other paths, so the current one is printed again before
            // the next name.
            logPath = true;
        }
        if (!excluded)
            continue;
        if (!really) {
            fn->nameFlags |= kNameDeleted;
        } else {
            char utf8[512];
            const bool wantLog = log != nullptr && log->CanTrace(128);
            if (wantLog && logPath) {
                ToUtf8(strMgr, pathBuf, utf8, sizeof(utf8));
                log->Trace(128, 12, "CurPath %s", utf8);
            }
            logPath = false;
            if (log != nullptr) {
                NameToUtf8(strMgr, fn, utf8, sizeof(utf8));
                log->Trace(128, 12, "Exclude: %s %s Id=0x%llx", fn->IsDir() ? "dir" : "file", utf8,
                           static_cast<unsigned long long>(fn->GetId()));
            }
            Result r = dir != nullptr ? dir->Unlink(fn->Kind(), fn->name, fn->nameLen, nullptr)
                                      : api::kErrInvalid;
            // A name already gone counts as deleted. A directory that is not empty, for instance
            // because a skipped name remains in it, stays without the deleted mark and the walk
            // goes on; other errors end it.
            if (r == api::kOk || r == api::kErrNotFound) {
                if (r == api::kErrNotFound && log != nullptr) {
                    log->Trace(2, 0, "ERR_NOFILEEXISTS id=0x%llx",
                               static_cast<unsigned long long>(fn->GetId()));
                }
                fn->nameFlags |= kNameDeleted;
            } else if (r != api::kErrDirNotEmpty && r != api::kErrNotSupported) {
                result = MASK_ERROR(r);
                break;
            }
            if (msg != nullptr)
                msg->StepIt(1);
        }
        // IsBreak is asked once per 100 excluded names handled, over all levels together.
        if (++deletedSinceBreak % 100 == 0 && IsBreak()) {
            result = api::kErrCancelled;
            break;
        }
    }
    // The loop leaves by break and not by return, so that this close is always reached. Its error
    // is reported only if there was none before.
    if (openedHere) {
        Result c = vozd->CloseDir(dir);
        if (result == api::kOk && c != api::kOk)
            result = MASK_ERROR(c);
    }
    return result;
}

// --- Estimates ------------------------------------------------------------------

Result UFileTree::EstimateExcludes(uint64_t* sectors) {
    if (sectors == nullptr)
        return api::kErrInvalid;
    if (state == kTreeEmpty)
        return api::kErrNotMounted;
    if (log != nullptr)
        log->Trace(8, 4, "EstimateExcludes");
    // Three totals in clusters: runs with a place on the volume, runs without one, and a count
    // from file sizes. The result uses the first and falls back on the last when the first is 0;
    // sparse runs are only logged.
    uint64_t allocated = 0, sparse = 0, bySize = 0;
    // Keeps the division below defined when no cluster size is known.
    const uint64_t cs = clusterSize != 0 ? clusterSize : 1;
    ForEachObject([&](NameNode* node) {
        SFileInfo* info = node->info;
        // Only files with no counted name left free their space; a file with one name still in use
        // is not counted.
        if (node == &rootNode || info->IsDir() || info->links != 0)
            return api::kOk;
        if ((info->attr & kAttrInRecord) != 0)
            return api::kOk;
        // Rounds up to whole clusters: 10000 bytes with 4096-byte clusters give 14095 / 4096 = 3.
        bySize += (info->size + cs - 1) / cs;
        for (SRecordHeader* rec = info->firstAttr; rec != nullptr; rec = rec->next) {
            SClusterMap* map = GetAttrClusterMap(rec);
            if (map == nullptr)
                continue;
            // A map never reaches past its record.
            const uint64_t mapAt = static_cast<uint64_t>(reinterpret_cast<uint8_t*>(map) -
                                                         reinterpret_cast<uint8_t*>(rec));
            // Four bytes of count come before runs of 8 bytes each. A record of 64 bytes with its
            // map at 24 has room for (64 - 24 - 4) / 8 = 4 runs, so a stored count of 6 is cut to
            // 4.
            const uint64_t room = rec->size > mapAt + 4 ? (rec->size - mapAt - 4) / 8 : 0;
            const uint32_t count = map->count <= room ? map->count : static_cast<uint32_t>(room);
            for (uint32_t i = 0; i < count; ++i) {
                SClusterRun run;
                // Copied out, so that reading a run does not depend on its alignment in the
                // record.
                std::memcpy(&run, &map->runs[i], sizeof(run));
                if (run.lcn == kNoCluster)
                    sparse += run.length;
                else
                    allocated += run.length;
            }
        }
        return api::kOk;
    });
    if (log != nullptr) {
        log->Trace(8, 4, "Excludes clst=0x%llx sparse=0x%llx clst1=0x%llx",
                   static_cast<unsigned long long>(allocated),
                   static_cast<unsigned long long>(sparse),
                   static_cast<unsigned long long>(bySize));
    }
    *sectors = sectorsPerCluster * (allocated != 0 ? allocated : bySize);
    return api::kOk;
}

// Scans the volume into a temporary tree with the exclusions applied and asks the file system how
// far it could shrink. In the fast case the space of excluded files is then subtracted and a lower
// limit applied.
Result ITE_EstimateExcludes(api::IInterface* services, api::IDeviceRWBlock* volume,
                            uint8_t listKind, const void* list, api::IDeviceRWBlock* saveDevice,
                            bool fast, uint64_t* minSectors) {
    // The answer is always written, also on every way out with an error.
    if (minSectors != nullptr)
        *minSectors = 0;
    if (services == nullptr || volume == nullptr || minSectors == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_EstimateExcludes fast=%d", fast ? 1 : 0);
    // MASK_ERROR needs this name in scope, as this is not a member of the tree.
    api::ILog* log = frame.Log();
    const uint32_t sectorSize = volume->GetSectorSize();
    // The sector size is a divisor several times below.
    if (sectorSize == 0)
        return MASK_ERROR(api::kErrInvalid);
    // Once the tree exists, errors are carried in r and not returned at once, so that Destroy is
    // reached on every path.
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return MASK_ERROR(api::kErrNoMemory);
    // Deletions land in the store of saved blocks; the volume stays as it was.
    Result r = tree->Init(volume, saveDevice, true);
    if (r == api::kOk) {
        const uint64_t flags = fast ? kScanPartial | kScanDelExcluded0 | kScanExclude
                                    : kScanPartial | kScanDelExcluded1 | kScanExclude;
        r = tree->ScanFS(flags, listKind, IsMultistringEmpty(listKind, list) ? nullptr : list,
                         nullptr);
    }
    uint64_t result = 0;
    // A scan can succeed without leaving a file system; that case becomes kErrNotMounted below.
    if (r == api::kOk && tree->fs != nullptr) {
        uint8_t in[8] = {};
        uint64_t bytes = 0;
        size_t got = 0;
        r = tree->fs->IoControl(VOZD::kIoQueryFsShrink, in, sizeof(in), &bytes, sizeof(bytes),
                                &got);
        if (r == api::kOk) {
            // The answer comes in bytes and is cut down to whole sectors of the volume.
            result = bytes / sectorSize;
            if (log != nullptr) {
                log->Trace(8, 4, "EstimatedExcludes min sectors %llx",
                           static_cast<unsigned long long>(result));
            }
        }
    } else if (r == api::kOk) {
        r = MASK_ERROR(api::kErrNotMounted);
    }
    if (r == api::kOk && fast) {
        uint64_t excluded = 0;
        r = tree->EstimateExcludes(&excluded);
        if (r == api::kOk) {
            if (log != nullptr) {
                log->Trace(8, 4, "Total excluded sectors %llx",
                           static_cast<unsigned long long>(excluded));
            }
            // The tree's sectors may differ in size from the volume's.
            const uint64_t treeSector = tree->sectorSize != 0 ? tree->sectorSize : sectorSize;
            // Converts to volume sectors: 1000 tree sectors of 512 bytes are 125 sectors of 4096.
            excluded = excluded * treeSector / sectorSize;
            // At least 8 MiB is reported, which is 16384 sectors of 512 bytes.
            uint64_t floor = (8ull << 20) / sectorSize;
            // FAT16 and FAT32 raise the limit to 4085 clusters plus the reserved sectors. With
            // 4096-byte clusters, 32 reserved sectors and 512-byte sectors this is 32680 + 32 =
            // 32712.
            if (tree->fsType == kFsFat16 || tree->fsType == kFsFat32) {
                const uint64_t fat =
                    (4085 * tree->clusterSize + tree->reservedSectors * uint64_t{treeSector}) /
                    sectorSize;
                if (fat > floor)
                    floor = fat;
            }
            // Stops at 0 so the unsigned difference cannot wrap: 20000 less 30000 gives 0, which
            // the limit then raises to 16384 or more.
            result = result > excluded ? result - excluded : 0;
            if (result < floor)
                result = floor;
            if (log != nullptr) {
                log->Trace(8, 4, "EstimatedExcludes min sectors %llx",
                           static_cast<unsigned long long>(result));
            }
        }
    }
    *minSectors = r == api::kOk ? result : 0;
    tree->Destroy();
    return r;
}

}  // namespace ite
