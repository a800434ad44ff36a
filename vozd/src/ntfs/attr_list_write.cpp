// $ATTRIBUTE_LIST write-back: the entries reach the base record when the
// file is flushed, in the form the base record has room for.
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

// Settles how a changed attribute list is stored when the file is flushed. InsertOrUpdate works in
// three stages on the shared entry buffer: it merges loaded sub-records named by neighbouring
// entries, then tries to bring every outside attribute back into the base record and drop the
// list, and otherwise stores the list resident or, failing that, non-resident. The dirty flag of
// the list attribute drives this, and a clean list is left alone. Entry pointers point straight
// into the buffer, so after a deletion the same pointer means the following entry.
constexpr uint32_t kResidentHeader = 24;

const uint8_t* Bytes(const AttributeListEntry* e) {
    return reinterpret_cast<const uint8_t*>(e);
}

uint8_t* Mutable(const AttributeListEntry* e) {
    return const_cast<uint8_t*>(Bytes(e));
}

bool SameRef(const ListEntryView& v, const MFTReference& ref) {
    return v.RecordNumber() == ref.number && v.RecordHigh() == ref.high &&
           v.RecordSequence() == ref.sequence;
}

MFTReference RefOfRecord(const CMFTRecord* rec) {
    return MFTReference{rec->m_Number, 0, rec->Sequence()};
}

}  // namespace

void CAttributeList::PointEntry(const AttributeListEntry* entry, const MFTReference& ref,
                                uint16_t tag) {
    if (entry == nullptr)
        return;
    // Type, name and lowest VCN, the keys the list is ordered by, are untouched here, so the entry
    // can be rewritten in place without sorting again.
    uint8_t* e = Mutable(entry);
    ref.Store(e + ntfs_al::kReference);
    NtfsStore16(e, ntfs_al::kInstance, tag);
    m_attribute.m_Dirty = 1;
}

Result CAttributeList::WriteList() {
    uint64_t written = 0;
    const Result r = m_attribute.Write(0, m_entries, m_length, &written, false);
    if (r != api::kOk)
        return r;
    // A write that reports success but moved fewer bytes than the list holds counts as a failure,
    // since a cut-off list would lose entries.
    if (written != m_length)
        return NTFS_FAIL(m_attribute.GetLog(), api::kErrWrite);
    return api::kOk;
}

Result CAttributeList::UpdateList() {
    if (!IsDirty())
        return api::kOk;
    Result r = WriteList();
    if (r != api::kOk)
        return r;
    CFileMFTRecord* file = m_attribute.File();
    if (m_attribute.IsResident() && file != nullptr) {
        // A resident value travels inside the header copy that the attribute object holds, so the
        // attribute in the base record has to be replaced before the record shows the new entries.
        Attribute* old = file->FindAttribute(nullptr, kAttrAttributeList, nullptr, 0, nullptr);
        if (old != nullptr && !file->ReplaceAttribute(old, &m_attribute.Header()))
            return NTFS_FAIL(m_attribute.GetLog(), api::kErrInvalid);
        file->MarkDirty(nullptr);
        m_attribute.m_Dirty = 0;
    }
    return api::kOk;
}

void CAttributeList::MakeEmptyResident() {
    (void)m_attribute.CreateResidentAttribute(kAttrAttributeList, nullptr, 0, 0, nullptr, 0, 0);
    m_attribute.m_Dirty = 1;
}

Result CAttributeList::InsertOrUpdate(CFileMFTRecord* file) {
    api::IBaseLog* log = m_attribute.GetLog();
    if (!IsDirty())
        return api::kOk;
    CAttribute& attr = m_attribute;
    if (attr.File() == nullptr)
        attr.m_File = file;
    const MFTReference baseRef = file->Reference();
    auto listInBase = [&]() {
        return file->FindAttribute(nullptr, kAttrAttributeList, nullptr, 0, nullptr);
    };
    // Bytes free for a list attribute, counting the space of the one already there because it will
    // be replaced. With 1024 bytes allocated, 900 in use and a list of 80, the result is 204.
    auto roomNow = [&]() -> int64_t {
        const Attribute* a = listInBase();
        return int64_t{file->BytesAllocated()} - file->BytesInUse() +
               (a != nullptr ? a->Length() : 0);
    };

    // 1. Neighbouring entries in two loaded sub-records: the second's
    // attributes move into the first when they all fit.
    for (const AttributeListEntry* e = EnumListEntries(nullptr); e != nullptr;) {
        const AttributeListEntry* next = EnumListEntries(e);
        if (next == nullptr)
            break;
        const ListEntryView a{Bytes(e)}, b{Bytes(next)};
        if (a.RecordNumber() == b.RecordNumber() && a.RecordHigh() == b.RecordHigh() &&
            a.RecordSequence() == b.RecordSequence()) {
            e = next;
            continue;
        }
        CMFTRecord* first = a.RecordHigh() == 0 ? file->LoadedRecord(a.RecordNumber()) : nullptr;
        CMFTRecord* second = b.RecordHigh() == 0 ? file->LoadedRecord(b.RecordNumber()) : nullptr;
        MergeMove* moves = nullptr;
        // TryMerge stands last because it changes the first record; the tests before it rule out
        // records that are not loaded, the base record and a record paired with itself.
        if (first == nullptr || second == nullptr || first == file || second == file ||
            first == second || !first->TryMerge(second, &moves)) {
            e = next;
            continue;
        }
        // The second record is still intact at this point: its attributes can be looked up there,
        // and `moves` maps their offsets to those in the first record.
        const MFTReference secondRef = RefOfRecord(second);
        const MFTReference firstRef = RefOfRecord(first);
        // Every entry naming the second record follows its attribute.
        for (const AttributeListEntry* x = EnumListEntries(nullptr); x != nullptr;) {
            const ListEntryView v{Bytes(x)};
            if (!SameRef(v, secondRef)) {
                x = EnumListEntries(x);
                continue;
            }
            const uint16_t tag = v.Instance();
            const Attribute* from =
                second->FindAttribute(nullptr, v.Type(), v.Name(), v.NameLength(), &tag);
            const MergeMove* m = moves;
            while (from != nullptr && m != nullptr && m->fromOffset != second->OffsetOf(from))
                m = m->next;
            if (from == nullptr || m == nullptr) {
                x = EnumListEntries(x);
                continue;
            }
            const Attribute* to = reinterpret_cast<const Attribute*>(first->Image() + m->toOffset);
            if (m->joined != 0) {
                // The joined segment's entry in the first record takes the
                // lower start.
                const uint16_t toTag = to->Instance();
                for (const AttributeListEntry* y = EnumListEntries(nullptr); y != nullptr;
                     y = EnumListEntries(y)) {
                    const ListEntryView w{Bytes(y)};
                    if (SameRef(w, firstRef) && w.Instance() == toTag && w.Type() == v.Type() &&
                        w.NameLength() == v.NameLength() &&
                        std::memcmp(w.Name(), v.Name(), 2u * v.NameLength()) == 0)
                        NtfsStore64(Mutable(y), ntfs_al::kLowestVcn, to->LowestVcn());
                }
                DeleteListEntry(x);  // the walk goes on at the same place
                // (unless that was the last entry)
                x = Bytes(x) < m_entries + m_length ? x : nullptr;
                continue;
            }
            // A moved attribute may carry a new id in the first record, so the entry takes
            // reference and id together.
            PointEntry(x, firstRef, to->Instance());
            x = EnumListEntries(x);
        }
        while (moves != nullptr) {
            MergeMove* n = moves->next;
            m_memory->Free(moves);
            moves = n;
        }
        // The second record is empty now and goes back to the MFT.
        uint8_t* img = second->Image();
        // Rounds 42 plus two bytes per update sequence entry up to a multiple of 8; a count of 3
        // gives (6 + 49) & ~7 = 48. The emptied record then holds its header and the end marker,
        // padded to 8 bytes.
        const uint32_t offset = (2u * NtfsLoad16(img, ntfs_rec::kUsaCount) + 0x31u) & ~7u;
        NtfsStore16(img, ntfs_rec::kAttrOffset, uint16_t(offset));
        NtfsStore16(img, ntfs_rec::kFlags, uint16_t(second->RecordFlags() & ~ntfs_rec::kFlagInUse));
        NtfsStore32(img, ntfs_rec::kBytesInUse, offset + 8);
        NtfsStore32(img, offset, kNtfsEndMarker);
        second->m_Dirty = 1;
        // The record is written as unused before its number is released, so a number handed out
        // again does not refer to a record still marked in use on disk. On failure the number
        // stays taken.
        const Result w = second->Flush();
        if (w != api::kOk)
            return w;
        (void)m_volume->MarkRecordAsFree(second->m_Number);
        second->m_Node.remove(&file->m_SubRecords);
        second->~CMFTRecord();
        m_memory->Free(second);
        file->MarkDirty(first);
        // Entries moved and went: the walk starts over.
        e = EnumListEntries(nullptr);
    }

    // 2. Everything fits the base record: the list goes.
    {
        // This stage starts as a dry run: nothing is moved until every outside attribute is known
        // to be loaded and to fit.
        int64_t room = roomNow();
        bool fits = true;
        for (const AttributeListEntry* e = EnumListEntries(nullptr); e != nullptr && fits;
             e = EnumListEntries(e)) {
            const ListEntryView v{Bytes(e)};
            if (v.RecordNumber() == file->m_Number && v.RecordHigh() == 0)
                continue;
            CMFTRecord* holder =
                v.RecordHigh() == 0 ? file->LoadedRecord(v.RecordNumber()) : nullptr;
            const uint16_t tag = v.Instance();
            const Attribute* a =
                holder != nullptr
                    ? holder->FindAttribute(nullptr, v.Type(), v.Name(), v.NameLength(), &tag)
                    : nullptr;
            // A non-zero start means that the attribute is split into several segments, which
            // cannot be carried over one by one. An attribute whose record is not loaded ends the
            // attempt as well.
            if (v.LowestVcn() != 0 || a == nullptr) {
                fits = false;
                break;
            }
            // With 204 bytes of room, attributes of 120 and 72 leave 84 and then 12; one more of
            // 24 gives -12 and the list stays.
            room -= a->Length();
            fits = room >= 0;
        }
        if (fits) {
            if (!attr.IsResident()) {
                const Result r = attr.Resize(0, 0, false);
                if (r != api::kOk)
                    return r;
            }
            Attribute* old = listInBase();
            // The room computed above includes the old list attribute, so it has to go before the
            // others are inserted.
            if (old != nullptr)
                file->DeleteAttribute(old, nullptr);
            for (const AttributeListEntry* e = EnumListEntries(nullptr); e != nullptr;) {
                const ListEntryView v{Bytes(e)};
                if (v.RecordNumber() == file->m_Number && v.RecordHigh() == 0) {
                    e = EnumListEntries(e);
                    continue;
                }
                CMFTRecord* holder = file->LoadedRecord(v.RecordNumber());
                const uint16_t tag = v.Instance();
                Attribute* a =
                    holder->FindAttribute(nullptr, v.Type(), v.Name(), v.NameLength(), &tag);
                if (file->InsertAttributeNew(nullptr, a, nullptr) == nullptr)
                    return NTFS_FAIL(log, api::kErrInconsistent);
                // The attribute leaves its old record after the copy stands in the base record, so
                // a failed insert does not lose it.
                holder->DeleteAttribute(a, nullptr);
                file->MarkDirty(holder);
                DeleteListEntry(e);  // the next entry moved into its place
                e = Bytes(e) < m_entries + m_length ? e : nullptr;
            }
            // The entries left name attributes of the base record, which are found without a list.
            m_memory->Free(m_entries);
            m_entries = nullptr;
            m_length = 0;
            attr.m_Dirty = 0;
            file->MarkDirty(nullptr);
            return api::kOk;
        }
    }

    // 3. The list stays.
    uint8_t* saved = nullptr;
    // Common way out on failure: if the list attribute was taken out of the base record, the saved
    // copy goes back in, unless a list attribute stands there again.
    auto restore = [&](Result code) {
        if (saved != nullptr) {
            const Attribute* copy = reinterpret_cast<const Attribute*>(saved);
            if (listInBase() == nullptr)
                (void)file->InsertAttributeNew(nullptr, copy, nullptr);
            m_memory->Free(saved);
            saved = nullptr;
            file->MarkDirty(nullptr);
        }
        return code != api::kOk ? NTFS_FAIL(log, code) : code;
    };
    int64_t room = roomNow();
    for (uint32_t round = 0;; ++round) {
        const uint32_t length = m_length;
        // With 204 bytes of room a list of 160 needs 184 and becomes resident, while one of 200
        // needs 224 and does not.
        if (int64_t{length} + kResidentHeader <= room) {
            if (!attr.IsResident()) {
                const Result r = attr.Resize(0, 0, false);
                if (r != api::kOk)
                    return restore(r);
            }
            // The header is built anew below, so the attribute id is carried over by hand.
            const uint16_t instance = attr.IsValid() ? attr.Header().Instance() : 0;
            if (attr.CreateResidentAttribute(kAttrAttributeList, m_entries, length, length, nullptr,
                                             0, 0) == nullptr)
                return restore(api::kErrNoMemory);
            attr.MutableHeader().SetInstance(instance);
            Attribute* old = listInBase();
            bool ok;
            if (old != nullptr)
                ok = file->ReplaceAttribute(old, &attr.Header());
            else
                ok = file->InsertAttributeNew(nullptr, &attr.Header(), nullptr) != nullptr;
            if (!ok)
                return restore(api::kErrInvalid);
            file->MarkDirty(nullptr);
            m_memory->Free(saved);
            attr.m_Dirty = 0;
            return api::kOk;
        }
        // Non-resident form.
        if (attr.IsResident()) {
            Result r = attr.MakeNonresident(false);
            if (r != api::kOk)
                return restore(r);
        }
        Result r = attr.Resize(length, -1, false);
        if (r == api::kErrFormatLimit)
            r = attr.Resize(length, -2, false);
        if (r != api::kOk)
            return restore(r);
        // The header enters the base record before the entries are written, so its sizes must
        // already be the final ones.
        attr.MutableHeader().SetValidSize(attr.GetDataSize());
        if (Attribute* old = listInBase(); old != nullptr) {
            saved = static_cast<uint8_t*>(m_memory->Malloc(old->Length(), 0));
            if (saved == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            std::memcpy(saved, old->Bytes(), old->Length());
            file->DeleteAttribute(old, nullptr);
            file->MarkDirty(nullptr);
        }
        const uint64_t clusters = attr.AllocatedClusters();
        for (;;) {
            Attribute* seg =
                file->CreateNonResidentInPlace(&attr.Header(), attr.Runs(), 0, uint32_t(clusters));
            // The list must be described by a single segment, as further segments could only be
            // found through the list itself. With 3 clusters a complete segment ends at VCN 2.
            if (seg != nullptr && seg->HighestVcn() + 1 == clusters) {
                file->MarkDirty(nullptr);
                attr.m_Dirty = 0;
                // The runs now stand in the record, so none are left waiting as new;
                // CAttribute::Clear would otherwise report them as lost.
                if (attr.Runs() != nullptr && attr.m_NewRuns != nullptr)
                    attr.m_NewRuns->Truncate(0);
                r = WriteList();
                if (r != api::kOk) {
                    m_memory->Free(saved);
                    return r;  // the header is in place; the entries wait
                }
                attr.m_Dirty = 0;
                m_memory->Free(saved);
                return api::kOk;
            }
            // A partial segment is removed first, since it takes up the very space that is being
            // sought.
            if (seg != nullptr)
                file->DeleteAttribute(seg, nullptr);
            // Room in the base record: one of its biggest attributes moves.
            Attribute* big[3];
            file->GetThreeBiggestAttribute(big);
            Attribute* pick = nullptr;
            bool split = false;
            for (int i = 0; i < 3 && pick == nullptr && !split; ++i) {
                Attribute* a = big[i];
                if (a == nullptr)
                    break;
                if (file->m_Number != kNtfsMftNumber) {
                    if (a->Length() >= 32)
                        pick = a;
                    continue;
                }
                // In its base record the MFT keeps its own unnamed data: the next attribute in the
                // array goes instead, and with none left the data is split. For {$DATA, $BITMAP,
                // null} the pick is $BITMAP; for {$DATA, null, null} it is a split.
                const bool mftData = a->Type() == kAttrData && a->NameLength() == 0;
                if (!mftData) {
                    pick = a;
                } else if (a->Length() >= 32 && file->BaseReference().number == 0) {
                    if (i + 1 < 3 && big[i + 1] != nullptr)
                        pick = big[i + 1];
                    else
                        split = true;
                }
            }
            if (pick == nullptr && !split) {
                if (log != nullptr)
                    log->Trace(8, 4, "File is too fragmented!");
                // The list itself moves into the MFT zone, in one run.
                CWndBitmap* bitmap = m_volume->m_ClusterBitmap;
                // This helps a list in at least two runs, because the gain is a shorter run
                // description, and it needs a zone that can hold the list whole.
                if (bitmap == nullptr || attr.Runs() == nullptr || attr.Runs()->Count() < 2 ||
                    bitmap->GetZoneLen() < clusters)
                    return restore(api::kErrFormatLimit);
                uint32_t freed = 0;
                r = attr.DeAllocateClusters(0, uint32_t(clusters), &freed, true);
                if (r != api::kOk)
                    return restore(r);
                // Takes the clusters from the end of the zone. A zone at 1000 with length 200 and
                // a list of 4 clusters give LCN 1196, and the zone shrinks to 196.
                const uint64_t zoneEnd = bitmap->GetZoneBit() + bitmap->GetZoneLen();
                const uint32_t lcn = uint32_t(zoneEnd - clusters);
                attr.Runs()->Truncate(0);
                if (!attr.Runs()->AddEntry(0, lcn, uint32_t(clusters)) ||
                    !attr.UpdateChanged(0, uint32_t(clusters)))
                    return restore(api::kErrNoMemory);
                bitmap->SetZone(bitmap->GetZoneBit(), bitmap->GetZoneLen() - clusters);
                (void)bitmap->MarkAsUsed(lcn, clusters);
                if (log != nullptr)
                    log->Trace(8, 4, "Attribute list was moved into MFT Zone!");
                // The list now has a single run, so a second arrival here fails the run count test
                // instead of repeating the move.
                continue;
            }
            const int64_t oldRoom = room;
            if (split) {
                r = file->SplitMftData(&file->m_DataAttr->Header());
                if (r != api::kOk)
                    return restore(r);
                room = int64_t{file->BytesAllocated()} - file->BytesInUse();
            } else {
                const uint32_t vcn =
                    pick->NonResident() != 0 ? static_cast<uint32_t>(pick->LowestVcn()) : 0;
                const uint16_t tag = pick->Instance();
                const uint16_t* name =
                    reinterpret_cast<const uint16_t*>(pick->Bytes() + pick->NameOffset());
                const AttributeListEntry* entry = nullptr;
                // Attribute ids are unique within one record, so entries of other records can
                // match too; the search goes on until one names the base record. A differing
                // sequence number is accepted.
                for (const AttributeListEntry* c = FindListEntryEx(nullptr, pick->Type(), name,
                                                                   pick->NameLength(), &vcn, &tag);
                     c != nullptr;
                     c = FindListEntryEx(c, pick->Type(), name, pick->NameLength(), &vcn, &tag)) {
                    if (SameRef(ListEntryView{Bytes(c)}, baseRef) ||
                        (ListEntryView{Bytes(c)}.RecordNumber() == file->m_Number &&
                         ListEntryView{Bytes(c)}.RecordHigh() == 0)) {
                        entry = c;
                        break;
                    }
                }
                if (entry == nullptr)
                    return restore(api::kErrInvalid);
                const uint32_t pickLength = pick->Length();
                uint8_t* copy = static_cast<uint8_t*>(m_memory->Malloc(pickLength, 0));
                if (copy == nullptr)
                    return restore(api::kErrNoMemory);
                std::memcpy(copy, pick->Bytes(), pickLength);
                // The insert gets a copy detached from the record image, and the attribute is
                // found again by its offset afterwards. It is deleted once the insert has
                // succeeded, so a failure leaves it in the base record.
                const size_t at = file->OffsetOf(pick);
                r = file->InsertExternalAttribute(reinterpret_cast<const Attribute*>(copy), entry,
                                                  nullptr);
                m_memory->Free(copy);
                if (r != api::kOk)
                    return restore(r);
                file->DeleteAttribute(reinterpret_cast<Attribute*>(file->Image() + at), nullptr);
                file->MarkDirty(nullptr);
                room = oldRoom + pickLength;
            }
            // Room must grow on each pass, otherwise the loop could go on without end; the count
            // of rounds is a second bound.
            if (room <= oldRoom || round > 64) {
                if (log != nullptr)
                    log->Trace(16, 6, "Impossible to save attribute list!");
                return restore(api::kErrFormatLimit);
            }
            if (int64_t{m_length} + kResidentHeader <= room)
                break;  // back to the resident form
        }
    }
}

}  // namespace VOZD
