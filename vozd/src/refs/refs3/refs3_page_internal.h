// What the page and composite sources share: the transaction core's pin
// accounting, generations seen through views, the page table of a page.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs3/refs3_page.h"

namespace VOZD {

// The pin accounting of the core (refs3_page_core.cpp): its count of pinned
// pages moves by delta; a page held in one of a full context's recently
// pinned slots gives back one use of the slot (true) instead of a pin.
void Refs3CountPin(CmsTransactionCore* core, int32_t delta);
bool Refs3ReleaseRecentPin(CmsTransactionCore* core, const SmsPage* page);
// The full transaction context behind a core (flag 0x80), or null.
CmsTrCtx* Refs3FullContext(CmsTransactionCore* core);
// Tables whose pins the transaction does not count (table flag 0x40000,
// or property flag 0x80).
bool Refs3TableExcludedFromPins(const CmsBPlusTable* table);
// The key kind of a table's schema (0 without one).
uint32_t Refs3KeyKindOf(const CmsTable* table);
// The integrity flags of a table (bit 8: pages tracked in the container
// integrity state; bit 4: will-free runs kept in container form).
uint32_t Refs3IntegrityFlags(const CmsBPlusTable* table);
// The bound set's will-free maps (0 the first, 1 the second): whether the
// range is mapped in the one chosen; and its count of page runs reserved
// for freeing at the checkpoint.
bool Refs3BindableWillFreeMaps(SmsBindable* bindable, uint32_t which, const RANGE& range);
void Refs3BindableCountFreeRuns(SmsBindable* bindable, uint32_t runs);
// Records in the transaction that it marked a page deleted.
void Refs3MarkPageDeleted(CmsTrCtx* ctx);

// Volume option: root locks are read-only.
inline constexpr uint32_t kRefs3OptionReadOnlyRootLock = 0x2000000;
// A root made writable gets both 16-bit checksum types, 2 and 0, when its
// page type is unset (refs3_root.cpp).
void Refs3SetRootChecksumTypes(SmsIndexRoot* root);

// True when the table or one up its chain may not be written (deleted, or
// marked 0x200000): roots and children of it are corrupt to write.
bool Refs3TableRefusesWrite(CmsBPlusTable* table);
SmsIndexRoot* Refs3RootBehindHeader(SmsPage* page);

// The generation a view names, as seen by pageTable: the view's own for the
// same table or its page owner, else translated by the difference of the
// two tables' current generations (0 stands for the current one).
uint32_t Refs3TranslatedGeneration(const SmsView* view, const CmsBPlusTable* pageTable);

// The page table the page lives in (its table's master's cache), or null.
CHashTable* Refs3PageTableOf(const SmsPage* page);
CFileSystemRefs* Refs3VolumeOf(const SmsPage* page);
// Takes this very page out of its page table (another page with the same
// key stays); false when it was not there.
bool Refs3RemoveFromPageTable(SmsPage* page);
// The entry keyed by the page's first cluster (this page or another).
SmsPage* Refs3FindInPageTable(const SmsPage* page);

}  // namespace VOZD
