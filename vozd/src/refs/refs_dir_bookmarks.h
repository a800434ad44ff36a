// The resumable positions of a directory's enumerations, kept by the
// directory of either volume kind in a ring headed by a member node: each
// is the last row its enumerator handed out, shared by the enumerators
// that stand there.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

struct RefsBookmark {
    RefsBookmark* Next;
    RefsBookmark* Prev;
    api::IBaseMemoryManager* MemoryManager;
    uint64_t Position;
    uint32_t RefCount;  // enumerators using it
    bool HasRow;        // Row holds a row (else the walk starts at the beginning)
    CmsRowWithBuffer Row;

    explicit RefsBookmark(api::IBaseMemoryManager* mm)
        : Next(this),
          Prev(this),
          MemoryManager(mm),
          Position(0),
          RefCount(1),
          HasRow(false),
          Row(mm) {}
};

namespace refs_dir {

RefsBookmark* FindBookmark(const RefsBookmark& head, uint64_t position);
// A new bookmark (one reference) at the front of the ring, null without
// memory.
RefsBookmark* NewBookmark(RefsBookmark& head);
// One reference less; at zero a finished walk's bookmark goes, a stopped
// one stays for a resume, but past `kept` unused ones the oldest go.
void DropBookmark(RefsBookmark& head, RefsBookmark* bookmark, bool walkEnded, uint32_t kept);
uint32_t BookmarkCount(const RefsBookmark& head);
// Every bookmark of the ring, whoever uses it (the directory goes).
void FreeAllBookmarks(RefsBookmark& head);

}  // namespace refs_dir
}  // namespace VOZD
