/*
 * Keeps runs of clusters in AVL trees. The range map gives a run a value, the count map holds bare
 * runs under a key order of its own, and the pair of them forms a bounded cache of runs. Adding to
 * the range map grows a stored entry that the run continues and swallows those it reaches;
 * deleting trims, removes or splits one. Walks hand an SmsQuickIndex from call to call, which
 * spares a search while the tree is unchanged and is ignored once it has changed. In the pair both
 * trees must describe the same runs, so a failure halfway through a change empties both.
 */
#include "vozd/src/refs/refs3/refs3_rangemap.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Also the highest end a run can have: ends that would overflow are cut to it, and Merge stops at
// an entry that starts here.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// The two definitions below differ just in the key type; fields not set here stay zero.
SmsPropertyDef MakeProperty(uint32_t keyType) {
    SmsPropertyDef def{};
    def.DefinitionLength = sizeof(SmsPropertyDef);
    def.KeyType = keyType;
    def.PageSize = 2;
    def.MaxRowSize = 0xFFFFFFFFu;
    return def;
}

const SmsPropertyDef kRangeMapProperty = MakeProperty(MS_KEY_RANGE);
const SmsPropertyDef kCountMapProperty = MakeProperty(MS_KEY_COUNT_MAP);

// The end of a run, or all ones when it would not fit in 64 bits.
uint64_t EndOf(uint64_t start, uint64_t length) {
    // Compares against the room left above start, because start + length could wrap. A start 5
    // below all ones with length 9 yields all ones, not 3.
    return length > kAllOnes - start ? kAllOnes : start + length;
}

// Runs are half open, so runs that only touch share nothing: [10, 20) and [15, 30) give 5, [10,
// 20) and [20, 30) give 0.
uint64_t OverlapLength(uint64_t aStart, uint64_t aEnd, uint64_t bStart, uint64_t bEnd) {
    const uint64_t start = aStart > bStart ? aStart : bStart;
    const uint64_t end = aEnd < bEnd ? aEnd : bEnd;
    return end > start ? end - start : 0;
}

// Casts const away on purpose: callers change Start, Length and Value of the stored entry in
// place. Such a change must keep the entry's place among its neighbours, since the tree is not
// told of it.
SmsRangeMapEntry* EntryOfRow(const CmsRow& row) {
    return reinterpret_cast<SmsRangeMapEntry*>(const_cast<uint8_t*>(row.Value));
}

RANGE* RangeOfRow(const CmsRow& row) {
    return reinterpret_cast<RANGE*>(const_cast<uint8_t*>(row.Value));
}

// A node consumed by an insert no longer belongs to the pre-allocated row.
void Consume(SmsPreAllocatedRow* preAllocated) {
    if (preAllocated != nullptr)
        *preAllocated = SmsPreAllocatedRow{};
}

}  // namespace

// ---- CmsRangeMap ---------------------------------------------------------------

const SmsPropertyDef* CmsRangeMap::Property() {
    return &kRangeMapProperty;
}

CmsRangeMap::CmsRangeMap(api::IBaseMemoryManager* mm, uint8_t mode)
    : UMemBased(mm), m_table(mm), m_mode(mode) {}

CmsRangeMap::~CmsRangeMap() {
    m_table.DeleteAll();
}

// Tells whether a run at start with this value can join the entry (a, v). With equal values the
// values must match; otherwise the value must advance with the cluster: an entry at 100 with value
// 500 is continued at 110 only by value 510.
bool CmsRangeMap::Continues(uint64_t a, uint64_t v, uint64_t start, uint64_t value) const {
    if (m_mode == kEqualValue)
        return value == v;
    return value == v + (start - a);
}

// Searches with a run of length 1, so an entry matches when it holds the cluster, not just when it
// starts there. On a miss quick keeps the place where the cluster would go, from which Step
// reaches the neighbour on either side. An empty tree leaves quick cleared, so callers test for
// that before they step.
SmsRangeMapEntry* CmsRangeMap::Lookup(CmsTransactionCore* core, uint64_t cluster,
                                      SmsQuickIndex* quick) {
    const SmsRangeMapEntry search{cluster, 1, 0};
    const CmsKey key{sizeof(RANGE), reinterpret_cast<const uint8_t*>(&search)};
    CmsRow row;
    quick->Clear();
    if (m_table.IsEmpty())
        return nullptr;
    if (m_table.PinInIndex(core, Property(), &key, 0, &row, nullptr, quick) != 0)
        return nullptr;
    return EntryOfRow(row);
}

// Moves quick itself to the neighbour; a caller that still needs the old position steps a copy.
SmsRangeMapEntry* CmsRangeMap::Step(SmsQuickIndex* quick, bool forward) {
    CmsRow row;
    if (m_table.PinNextInIndex(forward ? kRefs3EnumForward : 0, &row, nullptr, quick) != 0)
        return nullptr;
    return EntryOfRow(row);
}

namespace {

// Whether a caller's quick index still names a node of the tree.
bool Holds(const SmsQuickIndex* quick, const CmsAvlTableLite& table) {
    // The generation test rejects a position taken before the tree last changed, whose node may be
    // gone. The match state rejects one left by a failed search, which names only a neighbour.
    return quick != nullptr && quick->Entry != nullptr && quick->Node != nullptr &&
           quick->MatchState == kAvlFound && quick->PageGeneration == table.ChangeCounter();
}

// Call only after Holds returned true: Entry is followed unchecked.
SmsRangeMapEntry* HeldEntry(const SmsQuickIndex* quick) {
    return reinterpret_cast<SmsRangeMapEntry*>(quick->Entry->DataBytes());
}

}  // namespace

Result CmsRangeMap::Insert(CmsTransactionCore* core, const SmsRangeMapEntry& entry,
                           SmsPreAllocatedRow* preAllocated, SmsQuickIndex* quick) {
    // A pre-allocated row that is empty, already consumed or too small is passed over, and the
    // tree then gets no node from the caller. When the insert fails, the row stays with the
    // caller, who still has to clean it up.
    if (preAllocated != nullptr && preAllocated->Entry != nullptr &&
        preAllocated->ValueLength >= sizeof(SmsRangeMapEntry)) {
        const CmsRow row(entry, preAllocated);
        const Result status = m_table.AddToIndex(core, Property(), &row, 0, quick, preAllocated);
        if (status == 0)
            Consume(preAllocated);
        return status;
    }
    const CmsRow row(entry);
    return m_table.AddToIndex(core, Property(), &row, 0, quick, nullptr);
}

// Finds the entry that holds or ends at the new start, stretches it over the run, then walks
// forward and swallows what the run reaches. Only a run that joins nothing takes a new node. With
// {100,10,500} and {115,5,515} stored in linear mode, adding {105,13,505} leaves one entry
// {100,20,500} and reports 5 newly mapped clusters, 110 to 114.
Result CmsRangeMap::AddEntry(CmsTransactionCore* core, const SmsRangeMapEntry& entry,
                             SmsPreAllocatedRow* preAllocated, uint64_t* newlyMapped,
                             SmsRangeMapEntry* outEntry, SmsQuickIndex* quick, avl_link** outNode) {
    if (newlyMapped != nullptr)
        *newlyMapped = 0;
    if (entry.Length == 0)
        return 0;
    // Past this test s + l cannot wrap, so the sums below need no further guard.
    if (entry.Length > kAllOnes - entry.Start)
        return api::kNtInvalidParameter;
    const uint64_t s = entry.Start;
    const uint64_t l = entry.Length;
    const uint64_t v = entry.Value;

    SmsQuickIndex pos{};
    SmsRangeMapEntry* m = nullptr;  // the entry that carries the run
    // holder covers s itself, pred ends exactly at s and is continued by the run. At most one of
    // them is set, and the caller's position is tried before the tree is searched.
    SmsRangeMapEntry* holder = nullptr;
    SmsRangeMapEntry* pred = nullptr;
    SmsQuickIndex predPos{};
    // A caller's position is a hint: taken only when it names the entry
    // holding s or the one ending at s.
    if (Holds(quick, m_table)) {
        SmsRangeMapEntry* q = HeldEntry(quick);
        if (q->Start <= s && s - q->Start < q->Length) {
            holder = q;
            pos = *quick;
        } else if (q->Start + q->Length == s && Continues(q->Start, q->Value, s, v)) {
            pred = q;
            predPos = *quick;
        }
    }
    if (holder == nullptr && pred == nullptr) {
        holder = Lookup(core, s, &pos);
        if (holder == nullptr && !m_table.IsEmpty()) {
            // Steps back on a copy, because pos must stay at the place found for s: it serves the
            // forward walk and the insert below.
            predPos = pos;
            pred = Step(&predPos, false);
            if (pred != nullptr &&
                (pred->Start + pred->Length != s || !Continues(pred->Start, pred->Value, s, v)))
                pred = nullptr;
        }
    }

    // Starts as the whole run, loses the part the holder already covers, and then loses the
    // overlap with entries swallowed by the walk. In the example above it goes from 13 to 8 to 5.
    uint64_t newly = l;
    if (holder != nullptr) {
        const uint64_t holderEnd = holder->Start + holder->Length;
        newly = s + l > holderEnd ? s + l - holderEnd : 0;
        if (s + l > holderEnd)
            holder->Length = s + l - holder->Start;
        m = holder;
    } else if (pred != nullptr) {
        pred->Length = s + l - pred->Start;
        m = pred;
        pos = predPos;
    }

    // The run as it now stands, with the found entry's start and value where there is one. end can
    // stay fixed during the walk: entries do not overlap, so after one that reaches past end the
    // next starts beyond it and the loop stops.
    const uint64_t a = m != nullptr ? m->Start : s;
    const uint64_t value = m != nullptr ? m->Value : v;
    const uint64_t end = m != nullptr ? m->Start + m->Length : s + l;
    // Forward over the entries the run reaches that continue it.
    SmsQuickIndex walk = pos;
    SmsRangeMapEntry* x = m_table.IsEmpty() ? nullptr : Step(&walk, true);
    while (x != nullptr) {
        const uint64_t xs = x->Start;
        const uint64_t xe = x->Start + x->Length;
        // xs equal to end still joins, so runs that merely touch become one entry.
        if (xs > end || !Continues(a, value, xs, x->Value))
            break;
        const uint64_t overlap = OverlapLength(xs, xe, s, s + l);
        newly = newly > overlap ? newly - overlap : 0;
        if (m != nullptr) {
            if (xe > end)
                m->Length += xe - end;
            m_table.DeleteNodeByReference(&walk);
            // The tree changed: find m again and go on after it.
            Lookup(core, m->Start, &walk);
            pos = walk;
        } else {
            // No entry carries the run yet, so the first one reached is reshaped in place, which
            // saves a node. Its order holds because nothing is stored between s and xs. Adding
            // {100,10,500} in front of {110,5,510} turns that entry into {100,15,500}.
            x->Start = a;
            x->Length = (xe > end ? xe : end) - a;
            x->Value = value;
            m = x;
            pos = walk;
        }
        x = Step(&walk, true);
    }

    Result status = 0;
    if (m == nullptr) {
        status = Insert(core, entry, preAllocated, &pos);
        if (status != 0)
            return status;
    } else {
        // The run was folded into a stored entry by writing to it, so the map notes the change in
        // its own counter.
        ++m_changeCounter;
        if (outEntry != nullptr)
            *outEntry = *m;
    }
    if (newlyMapped != nullptr)
        *newlyMapped = newly;
    // A caller adding runs in ascending order passes this back, and the next run then finds its
    // predecessor without a search.
    if (quick != nullptr)
        *quick = pos;
    if (outNode != nullptr)
        *outNode = static_cast<avl_link*>(pos.Node);
    return 0;
}

// With the value equal to the start, neighbouring ranges continue each other in linear mode:
// {10,5} and then {15,5} become one entry of length 10.
Result CmsRangeMap::AddRange(CmsTransactionCore* core, const RANGE& range) {
    return AddEntry(core, SmsRangeMapEntry{range.Start, range.Length, range.Start});
}

// The blank entry only supplies the size of the node. The descriptor is overwritten without being
// freed, so it must not hold a node on entry. The node comes from the map's own memory manager,
// and CleanupPreAllocatedEntry returns it there.
Result CmsRangeMap::PreAllocateEntry(SmsPreAllocatedRow* preAllocated) {
    if (preAllocated == nullptr)
        return api::kNtInvalidParameter;
    *preAllocated = SmsPreAllocatedRow{};
    const SmsRangeMapEntry blank{0, 0, 0};
    const CmsRow row(blank);
    if (CmsAvlTableLite::PreAllocateForInsert(&row, preAllocated, m_pMM) == nullptr)
        return api::kErrNoMemory;
    return 0;
}

void CmsRangeMap::CleanupPreAllocatedEntry(SmsPreAllocatedRow* preAllocated) {
    CmsAvlTableLite::CleanupPreAllocatedRow(preAllocated, m_pMM);
}

Result CmsRangeMap::AddEntries(CmsTransactionCore* core, const SmsRangeMapEntry* entries,
                               uint32_t count, SmsQuickIndex* quick) {
    // One node serves the first run that needs an insert; later inserts find the row consumed and
    // go without it. The cleanup matters when all runs merged into stored entries and the node was
    // left over.
    SmsPreAllocatedRow pre{};
    if (PreAllocateEntry(&pre) != 0)
        return api::kErrNoMemory;
    for (uint32_t i = 0; i < count; ++i)
        AddEntry(core, entries[i], &pre, nullptr, nullptr, quick, nullptr);
    CleanupPreAllocatedEntry(&pre);
    return 0;
}

// Cuts the run out of the one entry that holds its start; whatever lies past that entry's end is
// left alone, and DeleteRange loops over several entries. entry.Value is not looked at. When
// nothing holds the start, the result is not found and quick is cleared.
Result CmsRangeMap::DeleteEntry(CmsTransactionCore* core, const SmsRangeMapEntry& entry,
                                SmsPreAllocatedRow* preAllocated, uint32_t, SmsQuickIndex* quick) {
    const uint64_t s = entry.Start;
    const uint64_t l = entry.Length;
    if (l == 0)
        return 0;
    SmsQuickIndex pos{};
    SmsRangeMapEntry* x = nullptr;
    if (Holds(quick, m_table)) {
        x = HeldEntry(quick);
        pos = *quick;
        if (!(x->Start <= s && s - x->Start < x->Length))
            x = nullptr;
    }
    if (x == nullptr) {
        x = Lookup(core, s, &pos);
        if (x == nullptr) {
            if (quick != nullptr)
                quick->Clear();
            return api::kNtNotFound;
        }
    }
    const uint64_t a = x->Start;
    const uint64_t b = x->Length;
    const uint64_t w = x->Value;
    const uint64_t runEnd = EndOf(s, l);
    Result status = 0;
    if (a == s) {
        // The run covers the entire entry, so the node goes.
        if (l >= b) {
            m_table.DeleteNodeByReference(&pos);
        } else {
            // Cuts the front off in place. In linear mode the value moves with the start:
            // {100,10,500} without {100,4} becomes {104,6,504}.
            x->Start = a + l;
            x->Length = b - l;
            x->Value = m_mode == kEqualValue ? w : w + l;
        }
        ++m_changeCounter;
    } else {
        ++m_changeCounter;
        if (runEnd >= a + b) {
            // The run ends where the entry does (or past it: the entry keeps
            // only what lies before the run).
            x->Length = s - a;
        } else {
            // The run lies inside the entry, which splits: {100,10,500} without {103,4} leaves
            // {100,3,500} and the tail {107,3,507}.
            const SmsRangeMapEntry tail{runEnd, a + b - runEnd,
                                        m_mode == kEqualValue ? w : w + (runEnd - a)};
            // Shortened before the insert, because the old entry still covers the tail's clusters
            // and would collide with it in the tree.
            x->Length = s - a;
            SmsQuickIndex tailPos{};
            status = Insert(core, tail, preAllocated, &tailPos);
            if (status != 0) {
                // Puts the entry and the counter back, so that a failed split leaves the map as it
                // was.
                x->Length = b;
                --m_changeCounter;
                return status;
            }
        }
    }
    // The position the walk of a caller goes on from: the first entry at or
    // after the run's end.
    if (quick != nullptr) {
        SmsQuickIndex after{};
        if (runEnd != kAllOnes && Lookup(core, runEnd, &after) == nullptr && !m_table.IsEmpty() &&
            Step(&after, true) == nullptr)
            after.Clear();
        *quick = after;
    }
    return 0;
}

// Returns true when the start of range is mapped. On false out is normally the gap from that start
// to the next entry, or the whole range when none begins in it. With translate, out is the mapped
// part on the value side; without it, the entire stored entry, which may begin before range. For
// {100,10,500} in linear mode, a query {104,20} gives {504,6} or {100,10}.
bool CmsRangeMap::FindMappedValueInternal(CmsTransactionCore* core, const RANGE& range, RANGE* out,
                                          bool translate, SmsQuickIndex* quick,
                                          const uint64_t* expected, uint64_t* outValue, bool) {
    const uint64_t s = range.Start;
    const uint64_t n = range.Length;
    const uint64_t end = EndOf(s, n);
    SmsQuickIndex pos{};
    SmsRangeMapEntry* e = nullptr;
    bool located = false;
    if (Holds(quick, m_table)) {
        SmsRangeMapEntry* q = HeldEntry(quick);
        // The previous stretch ended where this query starts, the usual case in a walk: one step
        // decides between a mapped neighbour and a gap.
        if (q->Start + q->Length == s) {
            pos = *quick;
            SmsRangeMapEntry* next = Step(&pos, true);
            *quick = pos;
            *out = range;
            if (next == nullptr)
                return false;
            if (next->Start != s) {
                if (next->Start < end)
                    out->Length = next->Start - s;
                return false;
            }
            e = next;
            located = true;
        } else if (q->Start <= s && s - q->Start < q->Length) {
            e = q;
            pos = *quick;
            located = true;
        }
    }
    if (!located) {
        e = Lookup(core, s, &pos);
        if (e == nullptr) {
            SmsRangeMapEntry* next = m_table.IsEmpty() ? nullptr : Step(&pos, true);
            // Leaves the position on the entry after the gap, so a walk that goes on at that
            // entry's start needs no search.
            if (quick != nullptr)
                *quick = pos;
            *out = range;
            if (next != nullptr && next->Start < end)
                out->Length = next->Start - s;
            return false;
        }
    }
    // From here on e holds s; the branches above returned for gaps.
    const uint64_t a = e->Start;
    const uint64_t b = e->Length;
    const uint64_t w = e->Value;
    out->Length = translate ? n : b;
    if (m_mode == kLinear)
        out->Start = translate ? s - a + w : a;
    else
        out->Start = expected == nullptr ? w : (translate ? s : a);
    // With translate, trims the answer to what the entry still covers from s on; without it, this
    // yields the entry's length again.
    if (a + b < end)
        out->Length = a + b - (translate ? s : a);
    if (quick != nullptr)
        *quick = pos;
    if (outValue != nullptr)
        *outValue = w;
    // An expected value of 0 matches any value. On a mismatch the result is false although out
    // describes a mapped stretch, not a gap.
    return !(expected != nullptr && *expected != 0 && *expected != w);
}

Result CmsRangeMap::PinRangeInIndex(CmsTransactionCore* core, const RANGE& range,
                                    SmsQuickIndex* quick) {
    if (quick == nullptr)
        return api::kNtInvalidParameter;
    // Only the start of the range is searched for. On a miss in a tree that is not empty, quick
    // still marks the place, so it can be stepped from.
    return Lookup(core, range.Start, quick) != nullptr ? 0 : api::kNtNotFound;
}

// Alternates between finding the next stretch and cutting it, skipping gaps. Only a range that
// lies strictly inside one entry causes a split, so a single pre-allocated row is enough. If a cut
// fails, the cuts made before it stay.
Result CmsRangeMap::DeleteRange(CmsTransactionCore* core, const RANGE& range,
                                SmsPreAllocatedRow* preAllocated, SmsQuickIndex* quick) {
    if (range.Length == 0)
        return 0;
    SmsQuickIndex local{};
    SmsQuickIndex* q = quick != nullptr ? quick : &local;
    const uint64_t end = EndOf(range.Start, range.Length);
    // Zero stands for any value. Passing it in equal-value mode makes the search report the
    // entry's clusters in stretch, where it would otherwise report the value.
    const uint64_t any = 0;
    uint64_t at = range.Start;
    while (at < end) {
        RANGE stretch{};
        const bool mapped =
            FindMappedValueInternal(core, {at, end - at}, &stretch, false, q,
                                    m_mode == kEqualValue ? &any : nullptr, nullptr, true);
        if (!mapped) {
            if (stretch.Length == 0)
                break;
            at += stretch.Length;
            continue;
        }
        const uint64_t stretchEnd = EndOf(stretch.Start, stretch.Length);
        // stretch is the whole stored entry, so it is clipped to the part still to be deleted.
        const uint64_t cutStart = stretch.Start > at ? stretch.Start : at;
        const uint64_t cutEnd = stretchEnd < end ? stretchEnd : end;
        if (cutEnd <= cutStart)
            break;
        const Result status =
            DeleteEntry(core, SmsRangeMapEntry{cutStart, cutEnd - cutStart, 0}, preAllocated, 0, q);
        if (status != 0)
            return status;
        at = cutEnd;
    }
    return 0;
}

bool CmsRangeMap::IsRangeIntersectingRangeMap(CmsTransactionCore* core, const RANGE& range) {
    if (m_table.IsEmpty())
        return false;
    SmsQuickIndex quick{};
    RANGE rest = range;
    while (rest.Length != 0) {
        RANGE stretch{};
        if (FindMappedValueInternal(core, rest, &stretch, true, &quick, nullptr, nullptr, true))
            return true;
        // A gap as long as what is left proves that no entry starts within the range. A shorter
        // one ends at an entry, which the next round finds.
        if (stretch.Length == 0 || stretch.Length >= rest.Length)
            return false;
        rest.Start += stretch.Length;
        rest.Length -= stretch.Length;
    }
    return false;
}

bool CmsRangeMap::IsRangeMapped(CmsTransactionCore* core, const RANGE& range) {
    if (m_table.IsEmpty())
        return false;
    RANGE stretch{};
    if (!FindMappedValueInternal(core, range, &stretch, true, nullptr, nullptr, nullptr, true))
        return false;
    // Looks at a single entry: a range spread over two neighbours that could not merge counts as
    // not mapped.
    return stretch.Length >= range.Length;
}

Result CmsRangeMap::Merge(CmsTransactionCore* core, CmsRangeMap* other, uint64_t* count) {
    if (count != nullptr)
        *count = 0;
    // Merging a map into itself would delete its own entries one after another.
    if (other == nullptr || other == this)
        return 0;
    ++m_changeCounter;
    for (;;) {
        SmsQuickIndex first{};
        CmsRow row;
        // A null key with flag 0x2 fetches the first row, and the loop keeps taking it until the
        // fetch fails. If an add fails, entries moved so far stay here and the rest stay in other.
        if (other->m_table.PinInIndex(core, Property(), nullptr, 0x2, &row, nullptr, &first) != 0)
            return 0;
        const SmsRangeMapEntry entry = *EntryOfRow(row);
        if (entry.Start == kAllOnes)
            return 0;
        uint64_t newly = 0;
        // Added here before it leaves the other map: a failure loses nothing.
        const Result status = AddEntry(core, entry, nullptr, &newly);
        if (status != 0)
            return status;
        // Counts clusters that were new here, not entries: those already mapped add nothing.
        if (count != nullptr)
            *count += newly;
        other->m_table.DeleteNodeByReference(&first);
    }
}

// The entry found may start before cluster when it holds it. out receives a copy and is left alone
// when the result is false.
bool CmsRangeMap::FirstAtOrAfter(CmsTransactionCore* core, uint64_t cluster,
                                 SmsRangeMapEntry* out) {
    SmsQuickIndex pos{};
    SmsRangeMapEntry* e = Lookup(core, cluster, &pos);
    if (e == nullptr && !m_table.IsEmpty())
        e = Step(&pos, true);
    if (e == nullptr)
        return false;
    *out = *e;
    return true;
}

// ---- CmsCountMap ---------------------------------------------------------------

const SmsPropertyDef* CmsCountMap::Property() {
    return &kCountMapProperty;
}

CmsCountMap::CmsCountMap(api::IBaseMemoryManager* mm) : UMemBased(mm), m_table(mm) {}

CmsCountMap::~CmsCountMap() {
    m_table.DeleteAll();
}

// A run already stored counts as success and is not added twice; the pre-allocated row then stays
// unused with the caller. The position of the failed search is passed on to the insert.
Result CmsCountMap::AddEntry(CmsTransactionCore* core, const RANGE& range,
                             SmsPreAllocatedRow* preAllocated, RANGE* outEntry) {
    const CmsKey key{sizeof(RANGE), reinterpret_cast<const uint8_t*>(&range)};
    CmsRow found;
    SmsQuickIndex pos{};
    if (!m_table.IsEmpty() &&
        m_table.PinInIndex(core, Property(), &key, 0, &found, nullptr, &pos) == 0) {
        if (outEntry != nullptr)
            *outEntry = *RangeOfRow(found);
        return 0;
    }
    Result status = 0;
    if (preAllocated != nullptr && preAllocated->Entry != nullptr &&
        preAllocated->ValueLength >= sizeof(RANGE)) {
        const CmsRow row(range, preAllocated);
        status = m_table.AddToIndex(core, Property(), &row, 0, &pos, preAllocated);
        if (status == 0)
            Consume(preAllocated);
    } else {
        const CmsRow row(range);
        status = m_table.AddToIndex(core, Property(), &row, 0, &pos, nullptr);
    }
    if (status != 0)
        return status;
    if (outEntry != nullptr)
        *outEntry = range;
    return 0;
}

Result CmsCountMap::DeleteEntry(CmsTransactionCore* core, const RANGE& range,
                                SmsQuickIndex* quick) {
    // A position that still holds decides alone what is deleted, without a comparison with range,
    // so the caller must make sure that it names that run.
    if (Holds(quick, m_table)) {
        m_table.DeleteNodeByReference(quick);
        return 0;
    }
    const CmsKey key{sizeof(RANGE), reinterpret_cast<const uint8_t*>(&range)};
    SmsQuickIndex pos{};
    CmsRow found;
    if (m_table.IsEmpty())
        return api::kNtNotFound;
    const Result status = m_table.PinInIndex(core, Property(), &key, 0, &found, nullptr, &pos);
    if (status != 0)
        return status;
    m_table.DeleteNodeByReference(&pos);
    return 0;
}

// Takes the run equal to range or, failing that, the next one in key order. When there is neither,
// the result is false and out is range itself.
bool CmsCountMap::FindMappedValue(CmsTransactionCore* core, const RANGE& range, RANGE* out,
                                  SmsQuickIndex* quick, uint32_t) {
    *out = range;
    if (m_table.IsEmpty())
        return false;
    const CmsKey key{sizeof(RANGE), reinterpret_cast<const uint8_t*>(&range)};
    SmsQuickIndex pos{};
    CmsRow found;
    if (m_table.PinInIndex(core, Property(), &key, 0, &found, nullptr, &pos) != 0 &&
        m_table.PinNextInIndex(kRefs3EnumForward, &found, nullptr, &pos) != 0)
        return false;
    *out = *RangeOfRow(found);
    if (quick != nullptr)
        *quick = pos;
    return true;
}

// The cache below relies on the key order to make this the shortest run, the one it gives up
// first.
bool CmsCountMap::First(CmsTransactionCore* core, RANGE* out, SmsQuickIndex* quick) {
    SmsQuickIndex pos{};
    CmsRow found;
    if (m_table.PinInIndex(core, Property(), nullptr, 0x2, &found, nullptr, &pos) != 0)
        return false;
    *out = *RangeOfRow(found);
    if (quick != nullptr)
        *quick = pos;
    return true;
}

// ---- CmsRangeAndCountMap -------------------------------------------------------

CmsRangeAndCountMap::~CmsRangeAndCountMap() {
    delete m_rangeMap;
    delete m_countMap;
}

// May be called again after a shortage: a map already made is kept and only the absent one is
// created. With both present it returns early and leaves the limit as it is.
Result CmsRangeAndCountMap::Init(api::IBaseMemoryManager* mm) {
    if (m_rangeMap != nullptr && m_countMap != nullptr)
        return 0;
    if (m_rangeMap == nullptr)
        m_rangeMap = new (mm) CmsRangeMap(mm, CmsRangeMap::kLinear);
    if (m_countMap == nullptr)
        m_countMap = new (mm) CmsCountMap(mm);
    m_limit = kDefaultLimit;
    if (m_rangeMap == nullptr || m_countMap == nullptr)
        return api::kErrNoMemory;
    return 0;
}

// Empties both maps together, which brings them back into agreement after a change that failed
// halfway. The cache loses its contents but stays usable.
void CmsRangeAndCountMap::Drop() {
    if (m_rangeMap != nullptr)
        m_rangeMap->DeleteAll();
    if (m_countMap != nullptr)
        m_countMap->DeleteAll();
}

Result CmsRangeAndCountMap::PreAllocateRangeEntry(SmsPreAllocatedRow* preAllocated,
                                                  api::IBaseMemoryManager* mm) {
    if (preAllocated == nullptr)
        return api::kNtInvalidParameter;
    *preAllocated = SmsPreAllocatedRow{};
    const SmsRangeMapEntry blank{0, 0, 0};
    const CmsRow row(blank);
    return CmsAvlTableLite::PreAllocateForInsert(&row, preAllocated, mm) != nullptr
               ? 0
               : api::kErrNoMemory;
}

namespace {

// Sized for a bare RANGE, which is all the count map stores, so this node is too small for a range
// map entry.
Result PreAllocateCountEntry(SmsPreAllocatedRow* preAllocated, api::IBaseMemoryManager* mm) {
    *preAllocated = SmsPreAllocatedRow{};
    const RANGE blank{0, 0};
    const CmsRow row(blank);
    return CmsAvlTableLite::PreAllocateForInsert(&row, preAllocated, mm) != nullptr
               ? 0
               : api::kErrNoMemory;
}

}  // namespace

void CmsRangeAndCountMap::AddEntry(CmsTransactionCore* core, const RANGE& range,
                                   api::IBaseMemoryManager* mm) {
    if (m_rangeMap == nullptr || m_countMap == nullptr || range.Length == 0 ||
        range.Length > kAllOnes - range.Start)
        return;
    const uint64_t end = range.Start + range.Length;
    // At the limit, a run that touches a cached one at either end may go on, since merging adds no
    // run. Any other must be longer than the shortest cached run, which it replaces: with 4 as the
    // shortest, a run of 6 gets in and another of 4 does not.
    if (m_countMap->Count() >= m_limit) {
        const bool touches =
            (range.Start != 0 &&
             m_rangeMap->IsRangeIntersectingRangeMap(core, {range.Start - 1, 1})) ||
            (end != kAllOnes && m_rangeMap->IsRangeIntersectingRangeMap(core, {end, 1}));
        if (!touches) {
            RANGE shortest{};
            if (!m_countMap->First(core, &shortest) || shortest.Length >= range.Length)
                return;
            DeleteEntry(core, shortest);
            if (m_countMap->Count() >= m_limit)
                return;
        }
    }

    // The cached runs the new one touches or overlaps merge with it.
    RANGE merged = range;
    // Widened by one cluster on both sides so that runs which only touch are found too: {100,10}
    // probes 99 to 110 and meets a run ending at 100 or starting at 110. The tests keep the bounds
    // from wrapping.
    const uint64_t probeStart = range.Start == 0 ? 0 : range.Start - 1;
    const uint64_t probeEnd = end == kAllOnes ? end : end + 1;
    SmsQuickIndex walk{};
    SmsQuickIndex firstPos{};
    bool first = true;
    Result status = 0;
    for (uint64_t at = probeStart; at < probeEnd && status == 0;) {
        RANGE stretch{};
        const bool mapped = m_rangeMap->FindMappedValueInternal(
            core, {at, probeEnd - at}, &stretch, false, &walk, nullptr, nullptr, true);
        if (first) {
            // This loop changes only the count map, so the first position in the range map is
            // still current when it serves as the hint for the add below.
            firstPos = walk;
            first = false;
        }
        if (!mapped) {
            if (stretch.Length == 0)
                break;
            at += stretch.Length;
            continue;
        }
        // The count map's key is the run itself, so a run about to grow has to leave under its old
        // extent; merged returns in its place. New {100,10} with {95,5} and {110,4} cached ends up
        // as {95,19}.
        status = m_countMap->DeleteEntry(core, stretch);
        const uint64_t stretchEnd = stretch.Start + stretch.Length;
        if (stretch.Start < merged.Start) {
            merged.Length += merged.Start - stretch.Start;
            merged.Start = stretch.Start;
        }
        if (stretchEnd > merged.Start + merged.Length)
            merged.Length = stretchEnd - merged.Start;
        at = stretchEnd;
    }

    SmsPreAllocatedRow rangeNode{};
    SmsPreAllocatedRow countNode{};
    if (status == 0) {
        // Both nodes are obtained before the range map is touched, so a shortage shows up before
        // that map changes.
        status = PreAllocateRangeEntry(&rangeNode, mm);
        if (status == 0)
            status = PreAllocateCountEntry(&countNode, mm);
    }
    if (status == 0) {
        // Passes the original range, not merged: the range map joins the neighbours itself and
        // arrives at the same run.
        status = m_rangeMap->AddEntry(core, {range.Start, range.Length, range.Start}, &rangeNode,
                                      nullptr, nullptr, &firstPos, nullptr);
    }
    if (status == 0)
        status = m_countMap->AddEntry(core, merged, &countNode);
    // Nodes that went into a tree were blanked by the insert, so this frees only what was left
    // unused, such as the range node after a merge in place.
    CmsAvlTableLite::CleanupPreAllocatedRow(&rangeNode, mm);
    CmsAvlTableLite::CleanupPreAllocatedRow(&countNode, mm);
    if (status != 0)
        Drop();
}

// Removes range from both maps, one cached run at a time. A run that sticks out on either side
// leaves the count map whole, and its remainders are entered again as runs of their own. Any
// failure empties the cache.
void CmsRangeAndCountMap::DeleteEntry(CmsTransactionCore* core, const RANGE& range,
                                      SmsQuickIndex* quick) {
    if (m_rangeMap == nullptr || m_countMap == nullptr || range.Length == 0)
        return;
    api::IBaseMemoryManager* mm = m_rangeMap->MemoryManager();
    const uint64_t end = EndOf(range.Start, range.Length);
    SmsQuickIndex local{};
    SmsQuickIndex* walk = quick != nullptr ? quick : &local;
    Result status = 0;
    for (uint64_t at = range.Start; at < end && status == 0;) {
        RANGE cached{};
        const bool mapped = m_rangeMap->FindMappedValueInternal(
            core, {at, end - at}, &cached, false, walk, nullptr, nullptr, true);
        if (!mapped) {
            if (cached.Length == 0)
                break;
            at += cached.Length;
            continue;
        }
        const uint64_t cachedEnd = cached.Start + cached.Length;
        SmsPreAllocatedRow split{};
        SmsPreAllocatedRow left{};
        SmsPreAllocatedRow right{};
        status = m_countMap->DeleteEntry(core, cached);
        if (status == 0)
            status = PreAllocateRangeEntry(&split, mm);
        // A left remainder can arise only at the first run met and a right one only at the last,
        // so nodes are fetched just where they will be used.
        if (status == 0 && cached.Start < range.Start)
            status = PreAllocateCountEntry(&left, mm);
        if (status == 0 && cachedEnd > end)
            status = PreAllocateCountEntry(&right, mm);
        if (status == 0) {
            const uint64_t cutStart = cached.Start > at ? cached.Start : at;
            const uint64_t cutEnd = cachedEnd < end ? cachedEnd : end;
            status = m_rangeMap->DeleteEntry(core, SmsRangeMapEntry{cutStart, cutEnd - cutStart, 0},
                                             &split, 0, walk);
        }
        bool keepLeft = cached.Start < range.Start;
        bool keepRight = cachedEnd > end;
        // The cut run has already left the count, so one remainder merely takes its place; only
        // two can exceed the limit. With the cache full at 8, the count here is 7 and two more
        // would make 9.
        if (status == 0 && keepLeft && keepRight && m_countMap->Count() + 2 > m_limit) {
            // A split would take the cache past its limit: the shorter remainder
            // is forgotten (a cache may hold less than is free, never more).
            const RANGE leftPart{cached.Start, range.Start - cached.Start};
            const RANGE rightPart{end, cachedEnd - end};
            // On equal lengths the right part is dropped.
            const RANGE& drop = leftPart.Length < rightPart.Length ? leftPart : rightPart;
            (drop.Start == leftPart.Start ? keepLeft : keepRight) = false;
            // The dropped part must leave the range map too, or that map would hold a run the
            // count map does not know.
            status = m_rangeMap->DeleteEntry(core, SmsRangeMapEntry{drop.Start, drop.Length, 0});
        }
        if (status == 0 && keepLeft)
            status = m_countMap->AddEntry(core, {cached.Start, range.Start - cached.Start}, &left);
        if (status == 0 && keepRight)
            status = m_countMap->AddEntry(core, {end, cachedEnd - end}, &right);
        CmsAvlTableLite::CleanupPreAllocatedRow(&split, mm);
        CmsAvlTableLite::CleanupPreAllocatedRow(&left, mm);
        CmsAvlTableLite::CleanupPreAllocatedRow(&right, mm);
        // Goes on after the whole cached run, not after the cut, so a remainder on the right is
        // not visited again.
        at = cachedEnd;
    }
    if (status != 0)
        Drop();
}

}  // namespace VOZD
