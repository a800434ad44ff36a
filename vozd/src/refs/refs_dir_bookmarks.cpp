#include "vozd/src/refs/refs_dir_bookmarks.h"

#include <new>

namespace VOZD::refs_dir {

namespace {

void FreeBookmark(RefsBookmark* bookmark) {
    bookmark->Prev->Next = bookmark->Next;
    bookmark->Next->Prev = bookmark->Prev;
    api::IBaseMemoryManager* mm = bookmark->MemoryManager;
    bookmark->~RefsBookmark();
    mm->Free(bookmark);
}

}  // namespace

RefsBookmark* FindBookmark(const RefsBookmark& head, uint64_t position) {
    for (RefsBookmark* walk = head.Next; walk != &head; walk = walk->Next) {
        if (walk->Position == position) {
            return walk;
        }
    }
    return nullptr;
}

RefsBookmark* NewBookmark(RefsBookmark& head) {
    api::IBaseMemoryManager* mm = head.MemoryManager;
    void* memory = mm->Malloc(sizeof(RefsBookmark), api::kMallocZero);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* bookmark = new (memory) RefsBookmark(mm);
    bookmark->Next = head.Next;
    bookmark->Prev = &head;
    head.Next->Prev = bookmark;
    head.Next = bookmark;
    return bookmark;
}

void DropBookmark(RefsBookmark& head, RefsBookmark* bookmark, bool walkEnded, uint32_t kept) {
    if (bookmark == nullptr) {
        return;
    }
    if (bookmark->RefCount > 0) {
        --bookmark->RefCount;
    }
    if (walkEnded && bookmark->RefCount == 0) {
        FreeBookmark(bookmark);
        return;
    }
    // Bookmarks nobody uses are kept for a later resume, but not without
    // bound over a long mount: the oldest go first.
    uint32_t unused = 0;
    for (RefsBookmark* walk = head.Next; walk != &head; walk = walk->Next) {
        unused += walk->RefCount == 0 ? 1 : 0;
    }
    for (RefsBookmark* walk = head.Prev; unused > kept && walk != &head;) {
        RefsBookmark* newer = walk->Prev;
        if (walk->RefCount == 0) {
            FreeBookmark(walk);
            --unused;
        }
        walk = newer;
    }
}

uint32_t BookmarkCount(const RefsBookmark& head) {
    uint32_t count = 0;
    for (const RefsBookmark* walk = head.Next; walk != &head; walk = walk->Next) {
        ++count;
    }
    return count;
}

void FreeAllBookmarks(RefsBookmark& head) {
    while (head.Next != &head) {
        FreeBookmark(head.Next);
    }
}

}  // namespace VOZD::refs_dir
