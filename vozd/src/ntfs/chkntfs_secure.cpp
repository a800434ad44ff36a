// The check's security pass: the shared store of NTFS 3.x volumes (its
// descriptors and indexes give the set of valid ids), then every file's own
// descriptor and the id in its standard information. Invalid ids get a
// default descriptor inserted once per kind (one for directories, one for
// files); older volumes need a descriptor in every file.
#include <cstdio>
#include <cstring>
#include <new>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/fix_step.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/secure.h"

namespace VOZD {

namespace {

constexpr uint32_t kShownFixes = 10;
constexpr uint64_t kTooBig = uint64_t{1} << 32;
// The standard information of NTFS 3.x: file attributes and security id.
constexpr uint32_t kSiLong = 72;
constexpr size_t kSiAttributes = 32;
constexpr size_t kSiSecurityId = 52;
constexpr uint32_t kFaSystem = 0x4;
constexpr uint32_t kFaDirectory = 0x10000000;
// Descriptor kinds of the driver's built-in set.
constexpr uint32_t kSdFile = 0;
constexpr uint32_t kSdDirectory = 1;

}  // namespace

// Whether the file's own $SECURITY_DESCRIPTOR is sound. One of 4 GiB or
// more is reported as such and is not.
Result CCheckNtfs::OwnDescriptorValid(CFileMFTRecord* rec, const Attribute* attr, bool* valid) {
    api::IBaseLog* log = GetLog();
    *valid = false;
    char hex[24], size[24];
    if (attr->NonResident() == 0) {
        *valid = attr->IsBounded() &&
                 CheckValidSecurityDescriptor(AttrValue(*attr), attr->ValueLength());
        return api::kOk;
    }
    const uint64_t bytes = attr->DataSize();
    if (bytes >= kTooBig) {
        pMsg->PutMessage(api::kMsgInfo, "Security descriptor for file 0x%s is too big (0x%s).",
                         U64toAh(rec->m_Number, hex), U64toAh(bytes, size));
        return api::kOk;
    }
    // No self-relative descriptor needs more than its three 64 KiB parts.
    if (bytes == 0 || bytes > 4 * uint64_t{kMaxSecurityDescriptor})
        return api::kOk;
    CAttribute* a = nullptr;
    Result r = rec->LoadAttributeByAttr(attr, &a);
    if (r != api::kOk || a == nullptr)
        return NTFS_FAIL(log, r != api::kOk ? r : api::kErrInconsistent);
    auto* buffer = static_cast<uint8_t*>(Memory()->Malloc(bytes, 0));
    if (buffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint64_t got = 0;
    r = a->Read(0, buffer, bytes, &got);
    // A device that failed to read, or memory, says nothing of the
    // descriptor: judged invalid, a sound one would be removed.
    if (r == api::kErrRead || r == api::kErrNoMemory) {
        Memory()->Free(buffer);
        return NTFS_FAIL(log, r);
    }
    *valid = r == api::kOk && got == bytes && CheckValidSecurityDescriptor(buffer, uint32_t(bytes));
    Memory()->Free(buffer);
    return api::kOk;
}

// The default id of a kind, the descriptor inserted into $Secure the first
// time it is asked for; 0 when the insertion failed.
uint32_t CCheckNtfs::DefaultSecurityId(bool directory, CNumSetT<uint32_t>* valid) {
    const uint32_t slot = directory ? 1 : 0;
    if (SecDefaultTried[slot])
        return SecDefaultId[slot];
    SecDefaultTried[slot] = true;
    uint32_t length = 0;
    const uint8_t* sd = GetPredefinedSD(directory ? kSdDirectory : kSdFile, &length);
    uint32_t id = 0;
    bool created = false;
    Result r = sd == nullptr || m_Security == nullptr ? api::kErrInvalid : api::kOk;
    NtfsFixStep step(this, true);
    if (r == api::kOk)
        r = m_Security->InsertSecurity(sd, length, &id, &created);
    if (r == api::kOk)
        r = m_Security->Flush();
    r = step.End(r);
    if (r != api::kOk || id == 0) {
        pMsg->PutMessage(api::kMsgInfo, "Failed to insert default security into $Secure::$SDS.");
        SecDefaultId[slot] = 0;
        return 0;
    }
    if (created)
        pMsg->PutMessage(api::kMsgInfo, "Insert new default security into $Secure::$SDS, Id=0x%x.",
                         id);
    (void)valid->Add(id, 1);
    SecDefaultId[slot] = id;
    return id;
}

Result CCheckNtfs::VerifySecurity(bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    const bool fix = bFix != 0;
    const bool v3 = m_NtfsVersion >= 0x0300;
    SecDefaultTried[0] = SecDefaultTried[1] = false;
    SecDefaultId[0] = SecDefaultId[1] = 0;
    CNumSetT<uint32_t> valid(Memory());

    // The pass's own attribute object when the check has none yet.
    struct OwnAttr {
        CAttribute** slot;
        CAttribute* own = nullptr;
        ~OwnAttr() {
            if (own != nullptr) {
                DeleteAttributeObject(own);
                *slot = nullptr;
            }
        }
    } ownAttr{&ScratchAttr};
    if (ScratchAttr == nullptr) {
        ownAttr.own = NewAttributeObject(Memory(), this);
        if (ownAttr.own == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        ScratchAttr = ownAttr.own;
    }

    if (v3) {
        DestroyStores(1);
        void* p = Memory()->Malloc(sizeof(CNtfsSecurityManager), 1);
        if (p == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        m_Security = new (p) CNtfsSecurityManager(Memory(), this);
        bool store = false;
        const Result r = m_Security->CheckSecureFile(pMsg, fix, ScratchAttr, &valid, &store);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        *changed = store;
        // Without fix the store check stops at its first finding: the ids
        // it had not reached yet are not invalid ones.
        if (store && !fix)
            return api::kOk;
    }

    const uint32_t records = m_UsedRecords;
    pMsg->NewProgress(0, uint64_t{records}, "Verifying files security...");
    uint32_t fixed = 0;
    char hex[24], nameText[1024];
    for (uint32_t number = 0; number < records; ++number) {
        pMsg->StepIt(1);
        if (IsBreak())
            return api::kErrCancelled;
        if (m_MftBitmap != nullptr && m_MftBitmap->IsFree(number, 1))
            continue;
        CAutoFileMFTRecord rec(CreateFileMFTRecord(number));
        if (rec.Get() == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        // The record alone first: an extension record is no file to open.
        Result r = rec->Image() == nullptr ? rec->CMFTRecord::Init(number) : api::kOk;
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (!rec->InUse() || !rec->IsBaseRecord())
            continue;
        r = rec->LoadAttributeList();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        U64toAh(number, hex);

        // The file's own descriptor.
        const AttributeListEntry* cursor = nullptr;
        const Attribute* own = rec->FindAttributeEx(nullptr, &cursor, kAttrSecurityDescriptor,
                                                    nullptr, 0, nullptr, nullptr);
        bool hasOwn = own != nullptr;
        if (hasOwn) {
            bool sound = false;
            r = OwnDescriptorValid(rec.Get(), own, &sound);
            if (r != api::kOk)
                return r;
            if (!sound) {
                *changed = true;
                pMsg->PutMessage(api::kMsgInfo, "Security descriptor for file 0x%s is not valid.",
                                 hex);
                if (fix) {
                    NtfsFixStep step(this, true);
                    r = rec->RemoveAndFreeAttribute(kAttrSecurityDescriptor, nullptr, 0, nullptr);
                    if (r == api::kOk)
                        r = rec->Flush(nullptr, false);
                    r = step.End(r);
                    if (r != api::kOk)
                        return NTFS_FAIL(log, r);
                }
                hasOwn = false;
            }
        }

        if (!v3) {
            if (hasOwn)
                continue;
            *changed = true;
            pMsg->PutMessage(api::kMsgInfo, "Insert default security descriptor for file 0x%s.",
                             hex);
            if (!fix)
                return api::kOk;
            const bool directory = (rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
            NtfsFixStep step(this, true);
            r = rec->AddSecurityDescriptor(directory ? kSdDirectory : kSdFile);
            if (r == api::kOk)
                r = rec->Flush(nullptr, false);
            r = step.End(r);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            continue;
        }

        // The security id of NTFS 3.x.
        cursor = nullptr;
        const Attribute* si = rec->FindAttributeEx(nullptr, &cursor, kAttrStandardInformation,
                                                   nullptr, 0, nullptr, nullptr);
        if (si == nullptr || si->NonResident() != 0 || !si->IsBounded()) {
            *changed = true;
            pMsg->PutMessage(api::kMsgInfo, "Standard Information missing.");
            return NTFS_FAIL(log, api::kErrInvalid);
        }
        if (si->ValueLength() < kSiLong)
            continue;
        auto* value = const_cast<uint8_t*>(AttrValue(*si));
        const uint32_t id = NtfsLoad32(value, kSiSecurityId);
        if (id == 0 || (!hasOwn && valid.Lookup(id)))
            continue;
        *changed = true;
        const uint8_t* fn = rec->GetNameByPos(0);
        const char* name = fn != nullptr
                               ? U2A(reinterpret_cast<const uint16_t*>(fn + ntfs_fn::kName),
                                     fn[ntfs_fn::kNameLength], nameText)
                               : "";
        if (!fix) {
            pMsg->PutMessage(api::kMsgInfo,
                             "\"%s\" (record 0x%s) contains invalid security Id (0x%x).", name, hex,
                             id);
            return api::kOk;
        }
        ++fixed;
        const bool say = fixed <= kShownFixes;
        if (fixed == kShownFixes + 1)
            pMsg->PutMessage(api::kMsgInfo, "Skipping further messages about security errors.");
        const uint32_t attributes = NtfsLoad32(value, kSiAttributes);
        uint32_t newId = 0;
        if ((attributes & kFaSystem) != 0) {
            if (say)
                pMsg->PutMessage(api::kMsgInfo,
                                 "System \"%s\" (record 0x%s) contains invalid security Id (0x%x). "
                                 "Reset it to 0",
                                 name, hex, id);
        } else if (hasOwn) {
            // The file's own descriptor stays its security: an id would
            // put the default one in its place.
            if (say)
                pMsg->PutMessage(api::kMsgInfo,
                                 "\"%s\" (record 0x%s) contains invalid security Id (0x%x). Reset "
                                 "it to 0",
                                 name, hex, id);
        } else {
            // Inserting may have moved the record's image: the value is
            // found again below.
            // The standard information rarely carries the index bit: the
            // record's directory flag tells directories too.
            const bool directory = (attributes & kFaDirectory) != 0 ||
                                   (rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
            newId = DefaultSecurityId(directory, &valid);
            if (!say) {
            } else if (newId == id) {
                pMsg->PutMessage(api::kMsgInfo,
                                 "\"%s\" (record 0x%s) invalid security Id (0x%x) becames valid",
                                 name, hex, id);
            } else if (newId != 0) {
                pMsg->PutMessage(api::kMsgInfo,
                                 "\"%s\" (record 0x%s) s contains invalid security Id (0x%x). "
                                 "Change it to 0x%x",
                                 name, hex, id, newId);
            } else {
                pMsg->PutMessage(api::kMsgInfo,
                                 "\"%s\" (record 0x%s) contains invalid security Id (0x%x). Reset "
                                 "it to 0",
                                 name, hex, id);
            }
        }
        if (newId == id)
            continue;
        cursor = nullptr;
        si = rec->FindAttributeEx(nullptr, &cursor, kAttrStandardInformation, nullptr, 0, nullptr,
                                  nullptr);
        if (si == nullptr || si->NonResident() != 0 || si->ValueLength() < kSiLong)
            return NTFS_FAIL(log, api::kErrInconsistent);
        CMFTRecord* holder = cursor != nullptr ? rec->RecordOfEntry(cursor) : nullptr;
        NtfsFixStep step(this, true);
        NtfsStore32(const_cast<uint8_t*>(AttrValue(*si)), kSiSecurityId, newId);
        rec->MarkDirty(holder);
        r = step.End(rec->Flush(nullptr, false));
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    if (fixed > kShownFixes)
        pMsg->PutMessage(api::kMsgInfo, "Total fixed records with security problems %u.", fixed);

    if (v3 && m_Security != nullptr) {
        bool copies = false;
        const Result r = m_Security->CheckCopies(pMsg, fix, MemLimit, &copies);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        *changed = *changed || copies;
    }
    return api::kOk;
}

}  // namespace VOZD
