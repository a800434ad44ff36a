// The stored forms of the virtual-drive operations a job runs: backup
// (833), increment (834), Hyper-V backup and increment (836, 837), jobs
// database backup (840), export (869) and conversion to a machine (872).
#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/job_supp_stored_kit.h"
#include "entry/stub1man.h"
#include "runtime/log_api.h"

using namespace jobrec;

namespace {

// Records the first failure and ignores later ones: with results 0, 7 and 9 in turn, *result ends
// as 7. The readers rely on this to finish their walk over a stored record and still return the
// earliest error.
void Keep(uint32_t* result, uint32_t r) {
    if (*result == 0 && r != 0) {
        *result = r;
    }
}

// The backup-set policy block (10 bytes at act 4, stored at 76): u8 chain
// type, u32 set size, u8 retention flags, u32 retention value (only for
// Keep N backups and Keep N days).
constexpr size_t kActPolicy = 4;
// The ten bytes are packed without alignment: chain type at 76, set size at 77 to 80, retention
// flags at 81 and the value at 82 to 85. Records 833, 836 and 840 all keep the policy at this
// place, so the two helpers below serve all three.
constexpr size_t kJobPolicy = 76;
// The low three bits hold the retention type and the higher bits have no say here: flags 0x09
// masks to 1 and has a value, 0x0B masks to 3 and has none.
bool RetentionHasValue(uint8_t flags) {
    const uint8_t type = flags & 0x7;
    return type == 1 || type == 2;
}
// The writers call this when the policy bit of their own options word is set, and that bit differs
// from act to act. For a retention type without a value the four value bytes keep the zeros of the
// new record, so a leftover number in the act is not stored.
void PutPolicy(uint8_t* s, const uint8_t* a) {
    s[kJobPolicy] = a[kActPolicy];
    Put32(s, kJobPolicy + 1, U32(a, kActPolicy + 1));
    s[kJobPolicy + 5] = a[kActPolicy + 5];
    if (RetentionHasValue(a[kActPolicy + 5])) {
        Put32(s, kJobPolicy + 6, U32(a, kActPolicy + 6));
    }
}
// Mirror of PutPolicy. The stored flags decide whether the value is read; without one the act's
// field keeps the zero it got from calloc, whatever the stored bytes at 82 hold.
void GetPolicy(uint8_t* a, const uint8_t* s) {
    a[kActPolicy] = s[kJobPolicy];
    Put32(a, kActPolicy + 1, U32(s, kJobPolicy + 1));
    a[kActPolicy + 5] = s[kJobPolicy + 5];
    if (RetentionHasValue(s[kJobPolicy + 5])) {
        Put32(a, kActPolicy + 6, U32(s, kJobPolicy + 6));
    }
}

// A size past what a record may hold.
constexpr uint64_t kTooBig = 0xFFFFFFFFu;

// Walks the variable part of a stored record with every step checked.
class Cursor {
public:
    // `pos` must not be past `n`, because what is left is computed by unsigned subtraction. The
    // callers meet this by starting at the fixed size only after CheckHeader has required at least
    // that many bytes.
    Cursor(const uint8_t* p, size_t n, size_t pos) : m_p(p), m_n(n), m_pos(pos) {}
    // Takes `len` bytes; false when they are not there.
    bool Take(uint64_t len, const uint8_t** at) {
        // The length is compared with what is left instead of being added to the position, so a
        // huge length cannot wrap round. With 100 bytes and position 90, a length of 0xFFFFFFFF is
        // compared with 10 and refused, and the position stays where it was.
        if (len > m_n - m_pos) {
            return false;
        }
        *at = m_p + m_pos;
        // The cast loses nothing, since the length was just shown to be no larger than a size_t
        // difference.
        m_pos += size_t(len);
        return true;
    }
    // A list text of `len` bytes.
    bool TakeList(uint64_t len, const uint8_t** at) {
        // The bytes are taken before their content is looked at, so after a bad text the position
        // has already moved. The callers give up the whole record on false and do not go on from
        // there. A length of 0 passes as the absent list.
        return Take(len, at) && IsListText(*at, size_t(len));
    }
    size_t Left() const { return m_n - m_pos; }
    size_t Pos() const { return m_pos; }
    // The checkers end with this test, so a record with surplus bytes after its last part is
    // refused as well as one that is too short.
    bool AtEnd() const { return m_pos == m_n; }

private:
    // The cursor borrows the record and owns nothing; the pointers it hands out point into the
    // caller's bytes and last as long as those do.
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos;
};

// An optional text is stored either whole or not at all, so its size word has two legal values.
// This lets the readers test the word for non-zero and then copy the full constant size.
bool OptionalSize(uint16_t v, uint16_t full) {
    return v == 0 || v == full;
}

}  // namespace

// --- act 833 ------------------------------------------------------------------

namespace {

using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
// The options word sits at 8 in the records of 833, 836 and 840, and all three converters use this
// constant. Changing it moves the field in three stored formats.
constexpr size_t kBkOffFlags = 8;
constexpr size_t kBkOffPriority = 246;
// Also the place of the location in the record of 836. In 840 the location starts one byte
// earlier, at 246, because that record has no priority byte.
constexpr size_t kBkOffLocation = 247;
constexpr size_t kBkOffName = 2090;
constexpr size_t kBkOffLabel = 2170;
// The block takes 393 bytes in its drive form, 2682 to 3074. The burn form shares the same place,
// and the burn bit in the options word tells which one is there.
constexpr size_t kBkOffBlock = 2682;
// The five lengths here describe the variable part in its order: masks, writers, command before,
// command after, hint. The items follow these.
constexpr size_t kBkOffMasksLen = 3331;
constexpr size_t kBkOffWritersLen = 3335;
constexpr size_t kBkOffBeforeSize = 3339;
constexpr size_t kBkOffAfterSize = 3341;
constexpr size_t kBkOffHintSize = 3343;
constexpr size_t kBkOffCount = 3467;
// The variable part begins here, right after the count word at 3467. Bytes between the named
// fields are not written by the converter and stay zero from NewRecord.
constexpr size_t kBkFixed = 3471;
// The bit in the options that says a policy block is present. Each act has its own bit: 6 here, 4
// for 836 and 2 for 840.
constexpr uint32_t kBkPolicy = 1u << 6;
constexpr size_t kHintSize = 512;

// Items: u32 size, the object at 4, flags at 288, two bytes at 356, the
// four list lengths from 358, the lists from 886.
constexpr size_t kBkItemFixed = 886;
// The act item starts with the 8-byte handle and keeps the identifier at 8. The handle itself is
// not stored; PutObject writes the 156-byte identifier here, and the reader looks the handle up
// again.
constexpr size_t kBkItemOffObject = 4;
constexpr size_t kBkItemOffFlags = 288;
constexpr size_t kBkItemOffFs = 356;
// Four u32 lengths, at 358, 362, 366 and 370, in the order of kActItemLists. Writer, checker and
// reader all index them with the same k, so the order of that table is part of the stored format.
constexpr size_t kBkItemOffLens = 358;
constexpr size_t kActItemSize = sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM);
// The act item's lists in the stored order: exclude masks, exclude
// writers, file masks, hash masks.
constexpr size_t kActItemLists[4] = {
    offsetof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM, excludeMasks),
    offsetof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM, excludeWriters),
    offsetof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM, fileMasks),
    offsetof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM, hashMasks),
};

// The act structure already contains its first item, so 0 and 1 items both give sizeof(B) and 3
// items add two more. The guard also keeps `items - 1` from wrapping for 0.
size_t BackupInfoSize(uint32_t items) {
    return sizeof(B) + kActItemSize * (items > 1 ? items - 1 : 0);
}

}  // namespace

// Proves every length and count that the reader later uses without testing. A field added to the
// variable part has to be checked here, at the same place in the order in which the writer puts it
// and the reader takes it.
uint32_t jobrec::CheckVDBackup(const uint8_t* p, size_t n) {
    uint32_t r = CheckHeader(p, n, kJobRecVDBackup, kBkFixed, false);
    if (r != 0) {
        return r;
    }
    const uint16_t before = U16(p, kBkOffBeforeSize);
    const uint16_t after = U16(p, kBkOffAfterSize);
    const uint16_t hint = U16(p, kBkOffHintSize);
    // After this test each of the three size words is either 0 or its full size, so their sum
    // below is small and the reader may copy constant sizes.
    if (!OptionalSize(before, B::kCmdSize) || !OptionalSize(after, B::kCmdSize) ||
        !OptionalSize(hint, kHintSize)) {
        return Refuse();
    }
    Cursor c(p, n, kBkFixed);
    const uint8_t* at = nullptr;
    // The order of the takes is the stored order. The three optional texts are taken as one run,
    // because their content needs no check: CopyText ends them with a 0 when they are read.
    if (!c.TakeList(U32(p, kBkOffMasksLen), &at) || !c.TakeList(U32(p, kBkOffWritersLen), &at) ||
        !c.Take(uint64_t(before) + after + hint, &at)) {
        return Refuse();
    }
    const uint32_t count = U32(p, kBkOffCount);
    // Bounds the count by the smallest possible item before looping: with 1772 bytes left at most
    // 2 items of 886 can fit. It also limits what the reader allocates, since that size grows with
    // the count.
    if (count > c.Left() / kBkItemFixed) {
        return Refuse();
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* item = p + c.Pos();
        // Needed for each item although the count was bounded, because lists use up room too. With
        // 1772 bytes and 2 items, a first item of 1000 bytes leaves 772, too few to read the
        // second one's lengths.
        if (c.Left() < kBkItemFixed) {
            return Refuse();
        }
        // Summed in 64 bits, as four u32 lengths can exceed 32 bits. A wrapped sum could otherwise
        // match the item's u32 size word.
        uint64_t lists = 0;
        for (size_t k = 0; k < 4; ++k) {
            lists += U32(item, kBkItemOffLens + 4 * k);
        }
        // The item's own size must equal the fixed part plus its lists, for example 886 + 10 + 0 +
        // 6 + 0 = 902. The reader steps to the next item by the size word but walks the lists by
        // their lengths, so the two have to agree.
        if (U32(item, 0) != kBkItemFixed + lists || !c.Take(U32(item, 0), &at)) {
            return Refuse();
        }
        // The whole item has been taken by now, so the four texts found from its lengths lie
        // inside the record.
        const uint8_t* text = item + kBkItemFixed;
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t len = U32(item, kBkItemOffLens + 4 * k);
            if (!IsListText(text, len)) {
                return Refuse();
            }
            text += len;
        }
    }
    return c.AtEnd() ? 0 : Refuse();
}

// Works in two passes: the first fetches the lists and adds up the size, the second writes into a
// record of exactly that size. The writing pass has no bounds checks, so whatever it writes must
// have been counted in the first. *job is set on success alone; `old` may be null.
uint32_t Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(CStubMan* man,
                                                     const _BACKUP_TO_VIRTUAL_DRIVES_INFO* info,
                                                     uint8_t** job, const char* key,
                                                     const _BACKUP_TO_VIRTUAL_DRIVES_INFO* old) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* a = info->raw;
    const uint8_t* o = old != nullptr ? old->raw : nullptr;
    const uint32_t flags = U32(a, B::kOffBackupOptions);
    const bool burn = (flags & kBackupOptionBurn) != 0;
    // Whether the earlier act burned decides what its block bytes mean. Without an earlier act
    // this is false.
    const bool oldBurns = o != nullptr && (U32(o, B::kOffBackupOptions) & kBackupOptionBurn) != 0;
    const std::vector<uint8_t> masks = ListText(man, U64(a, B::kOffContainerExcludeMasks));
    const std::vector<uint8_t> writers = ListText(man, U64(a, B::kOffContainerExcludeWriters));
    // An optional text counts as present when its first byte is not 0. An empty one takes no room
    // in the record and gets a size word of 0.
    const bool before = a[B::kOffStartedCmdBefore] != 0;
    const bool after = a[B::kOffStartedCmdAfter] != 0;
    const bool hint = a[B::kOffHint] != 0;
    const uint32_t count = U32(a, B::kOffItemsNumber);
    // Four texts per item, list k of item i at i * 4 + k, so list 1 of item 2 is entry 9. They are
    // fetched once and kept, so the bytes counted are the very bytes written later.
    std::vector<std::vector<uint8_t>> lists(size_t(count) * 4);
    uint64_t size = kBkFixed + masks.size() + writers.size() + (before ? B::kCmdSize : 0) +
                    (after ? B::kCmdSize : 0) + (hint ? kHintSize : 0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* item = a + B::kOffItems + kActItemSize * i;
        size += kBkItemFixed;
        for (size_t k = 0; k < 4; ++k) {
            lists[i * 4 + k] = ListText(man, U64(item, kActItemLists[k]));
            size += lists[i * 4 + k].size();
        }
    }
    // The total is kept in 64 bits so that it can be compared before it is narrowed. The header's
    // size field has 32 bits, and a total of exactly 0xFFFFFFFF still passes.
    if (size > kTooBig) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // From here on the record belongs to `held`, which frees it on each early return until Release
    // hands it over.
    JobBuf held(NewRecord(kJobRecVDBackup, size_t(size)));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    Put32(s, kBkOffFlags, flags);
    if (flags & kBkPolicy) {
        PutPolicy(s, a);
    }
    s[kBkOffPriority] = a[B::kOffProcessPriority];
    PutLocation(man, s + kBkOffLocation, a + B::kOffTarget, key, &r);
    CopyText(s + kBkOffName, a + B::kOffArchiveName, B::kArchiveNameSize);
    CopyText(s + kBkOffLabel, a + B::kOffArchiveLabel, B::kArchiveLabelSize);
    if (burn) {
        // The earlier block is passed even when it was not a burn block; `oldBurns` goes along so
        // that BurnPassword can tell which form it is reading.
        PutBurnBlock(s + kBkOffBlock, a + B::kOffDriveInfo, o ? o + B::kOffDriveInfo : nullptr,
                     oldBurns, key, &r);
        Stub_JobSupp_JdbOp_FixBurnerInfo(s + kBkOffBlock, nullptr);
    } else {
        // PutDriveBlock has no such flag, so an earlier burn block is withheld: its bytes would be
        // read with the drive layout and give a wrong password.
        PutDriveBlock(s + kBkOffBlock, a + B::kOffDriveInfo,
                      o != nullptr && !oldBurns ? o + B::kOffDriveInfo : nullptr, key, &r);
    }
    Put32(s, kBkOffMasksLen, uint32_t(masks.size()));
    Put32(s, kBkOffWritersLen, uint32_t(writers.size()));
    Put16(s, kBkOffBeforeSize, before ? uint16_t(B::kCmdSize) : 0);
    Put16(s, kBkOffAfterSize, after ? uint16_t(B::kCmdSize) : 0);
    Put16(s, kBkOffHintSize, hint ? uint16_t(kHintSize) : 0);
    Put32(s, kBkOffCount, count);
    // `w` is the write position in the variable part. Both lambdas capture it by reference and
    // move it on, so the order of the calls below is the stored order.
    uint8_t* w = s + kBkFixed;
    auto put = [&w](const std::vector<uint8_t>& v) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (!v.empty()) {
            std::memcpy(w, v.data(), v.size());
            w += v.size();
        }
    };
    auto putText = [&w](const uint8_t* text, size_t n) {
        CopyText(w, text, n);
        w += n;
    };
    put(masks);
    put(writers);
    if (before) {
        putText(a + B::kOffStartedCmdBefore, B::kCmdSize);
    }
    if (after) {
        putText(a + B::kOffStartedCmdAfter, B::kCmdSize);
    }
    if (hint) {
        putText(a + B::kOffHint, kHintSize);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* item = a + B::kOffItems + kActItemSize * i;
        uint32_t itemSize = kBkItemFixed;
        for (size_t k = 0; k < 4; ++k) {
            // Lengths go in before the texts, while `w` still points at the item's start. The size
            // word is then 886 plus the same lengths, which is the equality CheckVDBackup demands.
            Put32(w, kBkItemOffLens + 4 * k, uint32_t(lists[i * 4 + k].size()));
            itemSize += uint32_t(lists[i * 4 + k].size());
        }
        Put32(w, 0, itemSize);
        PutObject(man, w + kBkItemOffObject, U64(item, 0), item + 8);
        // The act item's flags are at 164 and its two single bytes at 192 and 193. The reader uses
        // the same three numbers, so they change together.
        Put32(w, kBkItemOffFlags, U32(item, 164));
        w[kBkItemOffFs] = item[192];
        w[kBkItemOffFs + 1] = item[193];
        w += kBkItemFixed;
        for (size_t k = 0; k < 4; ++k) {
            put(lists[i * 4 + k]);
        }
    }
    // Failures of the location and the block are collected in `r` and looked at once here. On
    // failure the half-valid record is freed by `held` and *job stays untouched.
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

// *info must be null on entry to receive the record. If it already holds one, the call only
// validates: everything is built, then freed, and the result returned. The result can also be a
// lookup error with the record still delivered, when `lookupError` is set.
uint32_t Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length, _BACKUP_TO_VIRTUAL_DRIVES_INFO** info,
    const _STUB_JOB_UNC_ITEM* share, const char* key, bool wantPasswords, bool lookupError) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Everything below reads the record without bounds checks and depends on this call coming
    // first.
    uint32_t r = CheckVDBackup(job, length);
    if (r != 0) {
        return r;
    }
    const uint32_t count = U32(job, kBkOffCount);
    const size_t size = BackupInfoSize(count);
    InfoBuf buf(size);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint32_t flags = U32(job, kBkOffFlags);
    Put32(a, B::kOffBackupOptions, flags);
    if (flags & kBkPolicy) {
        GetPolicy(a, job);
    }
    a[B::kOffProcessPriority] = job[kBkOffPriority];
    GetLocation(man, job + kBkOffLocation, a + B::kOffTarget, share, key, wantPasswords, &r);
    CopyText(a + B::kOffArchiveName, job + kBkOffName, B::kArchiveNameSize);
    CopyText(a + B::kOffArchiveLabel, job + kBkOffLabel, B::kArchiveLabelSize);
    if (flags & kBackupOptionBurn) {
        GetBurnBlock(a + B::kOffDriveInfo, job + kBkOffBlock, key, wantPasswords, &r);
        // FixBurnerInfo gets a writable copy, as the caller's record is const. The copy is 266 +
        // 126 = 392 bytes, which fits in the 393 bytes the block has in the record. It runs after
        // GetBurnBlock, on the act block that call has filled.
        uint8_t stored[kBurnBlockSize + kBurnerNameSize];
        std::memcpy(stored, job + kBkOffBlock, sizeof stored);
        Stub_JobSupp_JdbOp_FixBurnerInfo(stored, a + B::kOffDriveInfo);
        std::memset(stored, 0, sizeof stored);
    } else {
        GetDriveBlock(a + B::kOffDriveInfo, job + kBkOffBlock, key, wantPasswords, &r);
    }
    const uint8_t* v = job + kBkFixed;
    const uint32_t masks = U32(job, kBkOffMasksLen);
    const uint32_t writers = U32(job, kBkOffWritersLen);
    // A list that cannot be made does not stop the walk: `v` still moves past its text, so the
    // parts after it are found where they are. An absent list has length 0 and moves nothing.
    Keep(&r, MakeList(man, v, masks, a + B::kOffContainerExcludeMasks));
    v += masks;
    Keep(&r, MakeList(man, v, writers, a + B::kOffContainerExcludeWriters));
    v += writers;
    // The size word was checked to be 0 or the full size, so a non-zero test is enough. An absent
    // text leaves the act's field zero and takes no bytes from `v`.
    if (U16(job, kBkOffBeforeSize) != 0) {
        CopyText(a + B::kOffStartedCmdBefore, v, B::kCmdSize);
        v += B::kCmdSize;
    }
    if (U16(job, kBkOffAfterSize) != 0) {
        CopyText(a + B::kOffStartedCmdAfter, v, B::kCmdSize);
        v += B::kCmdSize;
    }
    if (U16(job, kBkOffHintSize) != 0) {
        CopyText(a + B::kOffHint, v, kHintSize);
        v += kHintSize;
    }
    Put32(a, B::kOffItemsNumber, count);
    // Lookup errors are kept apart from `r`. An object that is no longer found does not spoil the
    // conversion: the item keeps its identifier with a handle of 0, and the first such error is
    // reported only on request.
    uint32_t lookup = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* item = a + B::kOffItems + kActItemSize * i;
        const uint32_t e = GetObject(man, v + kBkItemOffObject, item, item + 8);
        if (lookup == 0) {
            lookup = e;
        }
        Put32(item, 164, U32(v, kBkItemOffFlags));
        item[192] = v[kBkItemOffFs];
        item[193] = v[kBkItemOffFs + 1];
        const uint8_t* text = v + kBkItemFixed;
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t len = U32(v, kBkItemOffLens + 4 * k);
            Keep(&r, MakeList(man, text, len, item + kActItemLists[k]));
            text += len;
        }
        // Steps by the stored item size, which the check proved to be the fixed part plus the four
        // lists just read.
        v += U32(v, 0);
    }
    // A conversion failure in `r` goes before a lookup error, because in that case no record is
    // handed over at all.
    if (r == 0 && lookupError && lookup != 0) {
        // The record still goes to the caller, with the lookup's answer.
        Hand(buf, info, 0);
        return lookup;
    }
    return Hand(buf, info, r);
}

// --- act 836 ------------------------------------------------------------------

namespace {
using Hv = _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO;
// The layout up to the end of the drive block is that of 833, and the block ends at 2682 + 393 =
// 3075. This is why the code of this act uses the kBk offsets for everything before the
// identifier.
constexpr size_t kHvOffGuid = 3075;
constexpr size_t kHvOffHintSize = 3091;
// The hint is the one variable part, so it has a fixed place when it is present and no cursor is
// needed.
constexpr size_t kHvFixed = 3219;
constexpr uint32_t kHvPolicy = 1u << 4;
}  // namespace

// Same course as the writer of 833, but without lists and items, so the size is known at once:
// 3219 bytes, or 3731 with a hint. This act has no burn form, and the earlier act's drive block is
// passed whenever there is one.
uint32_t Stub_JobSupp_JdbOp_VDBackupHv_FillJobFromInfo(
    CStubMan* man, const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job, const char* key,
    const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO* old) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* a = info->raw;
    const bool hint = a[Hv::kOffHint] != 0;
    JobBuf held(NewRecord(kJobRecVDBackupHv, kHvFixed + (hint ? kHintSize : 0)));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    const uint32_t flags = U32(a, Hv::kOffHvOptions);
    Put32(s, kBkOffFlags, flags);
    if (flags & kHvPolicy) {
        PutPolicy(s, a);
    }
    s[kBkOffPriority] = a[Hv::kOffProcessPriority];
    PutLocation(man, s + kBkOffLocation, a + Hv::kOffTarget, key, &r);
    CopyText(s + kBkOffName, a + Hv::kOffArchiveName, B::kArchiveNameSize);
    CopyText(s + kBkOffLabel, a + Hv::kOffArchiveLabel, B::kArchiveLabelSize);
    PutDriveBlock(s + kBkOffBlock, a + Hv::kOffDriveInfo,
                  old != nullptr ? old->raw + Hv::kOffDriveInfo : nullptr, key, &r);
    std::memcpy(s + kHvOffGuid, a + Hv::kOffMachineGuid, 16);
    // Without a hint the size word keeps the 0 of the new record, which the checker and the reader
    // take as absent.
    if (hint) {
        Put16(s, kHvOffHintSize, uint16_t(kHintSize));
        CopyText(s + kHvFixed, a + Hv::kOffHint, kHintSize);
    }
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckVDBackupHv(const uint8_t* p, size_t n) {
    uint32_t r = CheckHeader(p, n, kJobRecVDBackupHv, kHvFixed, false);
    if (r != 0) {
        return r;
    }
    const uint16_t hint = U16(p, kHvOffHintSize);
    // Both conditions are needed: the size word must be legal, and the record must be exactly as
    // long as it says, 3219 or 3731 bytes.
    return OptionalSize(hint, kHintSize) && n == kHvFixed + hint ? 0 : Refuse();
}

// Accepts the validate-only call like the reader of 833, through Hand. There are no objects to
// look up, so each error it returns means that no record was delivered.
uint32_t Stub_JobSupp_JdbOp_VDBackupHv_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                       size_t length,
                                                       _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO** info,
                                                       const _STUB_JOB_UNC_ITEM* share,
                                                       const char* key, bool wantPasswords) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckVDBackupHv(job, length);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(sizeof(Hv));
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint32_t flags = U32(job, kBkOffFlags);
    Put32(a, Hv::kOffHvOptions, flags);
    if (flags & kHvPolicy) {
        GetPolicy(a, job);
    }
    a[Hv::kOffProcessPriority] = job[kBkOffPriority];
    GetLocation(man, job + kBkOffLocation, a + Hv::kOffTarget, share, key, wantPasswords, &r);
    CopyText(a + Hv::kOffArchiveName, job + kBkOffName, B::kArchiveNameSize);
    CopyText(a + Hv::kOffArchiveLabel, job + kBkOffLabel, B::kArchiveLabelSize);
    GetDriveBlock(a + Hv::kOffDriveInfo, job + kBkOffBlock, key, wantPasswords, &r);
    std::memcpy(a + Hv::kOffMachineGuid, job + kHvOffGuid, 16);
    if (U16(job, kHvOffHintSize) != 0) {
        CopyText(a + Hv::kOffHint, job + kHvFixed, kHintSize);
    }
    return Hand(buf, info, r);
}

// --- act 840 ------------------------------------------------------------------

namespace {
using Jdb = _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO;
// Without the priority byte, the location, name, label and block all lie one byte lower than in
// 833. The options and the policy keep their places.
constexpr size_t kJdbOffLocation = 246;
constexpr size_t kJdbOffName = 2089;
constexpr size_t kJdbOffLabel = 2169;
constexpr size_t kJdbOffBlock = 2681;
// The record has no variable part, so its length must be exactly this and the reader checks it
// itself, without a separate check function.
constexpr size_t kJdbSize = 3202;
constexpr uint32_t kJdbPolicy = 1u << 2;
}  // namespace

// Writes a record of constant size, so there is nothing to count beforehand. The retention part of
// the policy comes from the act, while its first two fields are replaced by fixed values.
uint32_t Stub_JobSupp_JdbOp_VDBackupJdb_FillJobFromInfo(
    CStubMan* man, const _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job, const char* key,
    const _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO* old) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* a = info->raw;
    JobBuf held(NewRecord(kJobRecVDBackupJdb, kJdbSize));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    const uint32_t flags = U32(a, Jdb::kOffJdbOptions);
    Put32(s, kBkOffFlags, flags);
    if (flags & kJdbPolicy) {
        // A jobs database is backed up as base archives only, one a set.
        PutPolicy(s, a);
        // This overwrites what PutPolicy has just copied, so it must come after it. An act that
        // asks for another chain type or set size comes back from the stored record with 2 and 1.
        s[kJobPolicy] = 2;
        Put32(s, kJobPolicy + 1, 1);
    }
    PutLocation(man, s + kJdbOffLocation, a + Jdb::kOffTarget, key, &r);
    CopyText(s + kJdbOffName, a + Jdb::kOffArchiveName, B::kArchiveNameSize);
    CopyText(s + kJdbOffLabel, a + Jdb::kOffArchiveLabel, B::kArchiveLabelSize);
    PutDriveBlock(s + kJdbOffBlock, a + Jdb::kOffDriveInfo,
                  old != nullptr ? old->raw + Jdb::kOffDriveInfo : nullptr, key, &r);
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

// The policy is read back as stored, so the caller sees the fixed chain type and set size and not
// those of the act first given.
uint32_t Stub_JobSupp_JdbOp_VDBackupJdb_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                        size_t length,
                                                        _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO** info,
                                                        const _STUB_JOB_UNC_ITEM* share,
                                                        const char* key, bool wantPasswords) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckHeader(job, length, kJobRecVDBackupJdb, kJdbSize, true);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(sizeof(Jdb));
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint32_t flags = U32(job, kBkOffFlags);
    Put32(a, Jdb::kOffJdbOptions, flags);
    if (flags & kJdbPolicy) {
        GetPolicy(a, job);
    }
    GetLocation(man, job + kJdbOffLocation, a + Jdb::kOffTarget, share, key, wantPasswords, &r);
    CopyText(a + Jdb::kOffArchiveName, job + kJdbOffName, B::kArchiveNameSize);
    CopyText(a + Jdb::kOffArchiveLabel, job + kJdbOffLabel, B::kArchiveLabelSize);
    GetDriveBlock(a + Jdb::kOffDriveInfo, job + kJdbOffBlock, key, wantPasswords, &r);
    return Hand(buf, info, r);
}

// --- archive item lists (834, 869, 872) ------------------------------------------

namespace {

// The items' stored size, their sub-records written from `w` on.
uint64_t ArcItemsSize(CStubMan* man, const uint8_t* items, uint32_t count) {
    // Summed in 64 bits, so that the callers can compare the total with kTooBig before they narrow
    // it.
    uint64_t size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        size += ArcItemStoredSize(man, items + kArcItemSize * i);
    }
    return size;
}
// PutArcItem writes the sub-record's size into its first word, and the position moves on by that
// word. These sizes must add up to what ArcItemsSize returned for the same items, since that is
// all the room the record has.
uint8_t* PutArcItems(CStubMan* man, uint8_t* w, const uint8_t* items, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        PutArcItem(man, w, items + kArcItemSize * i);
        w += U32(w, 0);
    }
    return w;
}
bool CheckArcItems(Cursor* c, const uint8_t* p, uint32_t count) {
    // Each sub-record takes at least 280 bytes, so 1000 bytes left allow a count of 3 at most. A
    // larger count is refused before the loop begins.
    if (count > c->Left() / kArcItemFixed) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        size_t size = 0;
        const uint8_t* at = nullptr;
        // CheckArcItem is told how many bytes are left and reports the sub-record's size. Taking
        // that size moves the cursor to the next one, so `c->Pos()` is at a sub-record's start on
        // each turn.
        if (CheckArcItem(p + c->Pos(), c->Left(), &size) != 0 || !c->Take(size, &at)) {
            return false;
        }
    }
    return true;
}
// Depends on CheckArcItems having passed on the same bytes, since it follows the stored size words
// without a limit. A failed item does not end the loop, and the first error is returned.
uint32_t GetArcItems(CStubMan* man, const uint8_t* v, uint8_t* items, uint32_t count) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Keep(&r, GetArcItem(man, v, items + kArcItemSize * i));
        v += U32(v, 0);
    }
    return r;
}
// The act structures contain one item already: a count of 0 or 1 gives the base alone, and 3 items
// add 2 * 52 = 104 bytes.
size_t WithItems(size_t base, uint32_t items) {
    return base + kArcItemSize * (items > 1 ? items - 1 : 0);
}

// Records 834, 837, 869 and 872 nest their selector here. It ends at 8 + 2388 = 2396, where the
// options word of the first three begins.
constexpr size_t kSelOff = 8;
constexpr size_t kSelEnd = kSelOff + kSelectorStored;

}  // namespace

// --- act 834 ------------------------------------------------------------------

namespace {
using Inc = _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
// The offsets from here to the label also serve 837, which has the same beginning; moving one of
// them changes both stored formats.
constexpr size_t kIncOffOptions = 2396;
constexpr size_t kIncOffPriority = 2464;
constexpr size_t kIncOffName = 2465;
constexpr size_t kIncOffLabel = 2545;
constexpr size_t kIncOffMasksLen = 3313;
constexpr size_t kIncOffWritersLen = 3317;
constexpr size_t kIncOffCount = 3449;
constexpr size_t kIncFixed = 3453;
// Counts the closing 0 that CopyText forces, so 79 characters remain for the name.
constexpr size_t kIncNameSize = 80;
constexpr size_t kIncLabelSize = 512;
}  // namespace

// Takes no earlier act, because this record has no drive or burn block whose old password might
// have to be kept. Order of the variable part: masks, writers, archive items.
uint32_t Stub_JobSupp_JdbOp_VDBackupInc_FillJobFromInfo(
    CStubMan* man, const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job,
    const char* key) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* a = info->raw;
    const std::vector<uint8_t> masks = ListText(man, U64(a, Inc::kOffContainerExcludeMasks));
    const std::vector<uint8_t> writers = ListText(man, U64(a, Inc::kOffContainerExcludeWriters));
    const uint32_t count = U32(a, Inc::kOffItemsNumber);
    const uint64_t size =
        kIncFixed + masks.size() + writers.size() + ArcItemsSize(man, a + Inc::kOffItems, count);
    if (size > kTooBig) {
        return ORV_ERROR(api::kEngBadParam);
    }
    JobBuf held(NewRecord(kJobRecVDBackupInc, size_t(size)));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    PutSelector(man, s + kSelOff, a + Inc::kOffSource, key, &r);
    Put32(s, kIncOffOptions, U32(a, Inc::kOffIncrementOptions));
    s[kIncOffPriority] = a[Inc::kOffProcessPriority];
    CopyText(s + kIncOffName, a + Inc::kOffArchiveIncrementName, kIncNameSize);
    CopyText(s + kIncOffLabel, a + Inc::kOffArchiveIncrementLabel, kIncLabelSize);
    Put32(s, kIncOffMasksLen, uint32_t(masks.size()));
    Put32(s, kIncOffWritersLen, uint32_t(writers.size()));
    Put32(s, kIncOffCount, count);
    uint8_t* w = s + kIncFixed;
    if (!masks.empty()) {
        std::memcpy(w, masks.data(), masks.size());
        w += masks.size();
    }
    if (!writers.empty()) {
        std::memcpy(w, writers.data(), writers.size());
        w += writers.size();
    }
    // The returned position is not needed, since the items are the last part of the record.
    PutArcItems(man, w, a + Inc::kOffItems, count);
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckVDBackupInc(const uint8_t* p, size_t n) {
    uint32_t r = CheckHeader(p, n, kJobRecVDBackupInc, kIncFixed, false);
    if (r == 0) {
        // The selector lies wholly inside the fixed part, so CheckHeader must succeed first for
        // these 2388 bytes to be there.
        r = CheckSelector(p + kSelOff, kSelectorStored);
    }
    if (r != 0) {
        return r;
    }
    Cursor c(p, n, kIncFixed);
    const uint8_t* at = nullptr;
    // The conditions run from left to right and each moves the cursor, so their order is the
    // stored order and AtEnd has to be the last.
    if (!c.TakeList(U32(p, kIncOffMasksLen), &at) || !c.TakeList(U32(p, kIncOffWritersLen), &at) ||
        !CheckArcItems(&c, p, U32(p, kIncOffCount)) || !c.AtEnd()) {
        return Refuse();
    }
    return 0;
}

// There is no share parameter as in the readers of records with a target location; the one
// location source here is the selector.
uint32_t Stub_JobSupp_JdbOp_VDBackupInc_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO** info, const char* key, bool wantPasswords) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckVDBackupInc(job, length);
    if (r != 0) {
        return r;
    }
    // The count was bounded by the record's length in CheckArcItems, so the allocation below stays
    // in proportion to the input.
    const uint32_t count = U32(job, kIncOffCount);
    const size_t size = WithItems(sizeof(Inc), count);
    InfoBuf buf(size);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    GetSelector(man, job + kSelOff, a + Inc::kOffSource, key, wantPasswords, &r);
    Put32(a, Inc::kOffIncrementOptions, U32(job, kIncOffOptions));
    a[Inc::kOffProcessPriority] = job[kIncOffPriority];
    CopyText(a + Inc::kOffArchiveIncrementName, job + kIncOffName, kIncNameSize);
    CopyText(a + Inc::kOffArchiveIncrementLabel, job + kIncOffLabel, kIncLabelSize);
    const uint8_t* v = job + kIncFixed;
    const uint32_t masks = U32(job, kIncOffMasksLen);
    const uint32_t writers = U32(job, kIncOffWritersLen);
    Keep(&r, MakeList(man, v, masks, a + Inc::kOffContainerExcludeMasks));
    v += masks;
    Keep(&r, MakeList(man, v, writers, a + Inc::kOffContainerExcludeWriters));
    v += writers;
    Put32(a, Inc::kOffItemsNumber, count);
    Keep(&r, GetArcItems(man, v, a + Inc::kOffItems, count));
    return Hand(buf, info, r);
}

// --- act 837 ------------------------------------------------------------------

namespace {
using HvInc = _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
// The fixed beginning of 834 without custom lists or items, so the length is exact.
constexpr size_t kHvIncSize = 3185;
}  // namespace

uint32_t Stub_JobSupp_JdbOp_VDBackupHvInc_FillJobFromInfo(
    CStubMan* man, const _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job,
    const char* key) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* a = info->raw;
    JobBuf held(NewRecord(kJobRecVDBackupHvInc, kHvIncSize));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    PutSelector(man, s + kSelOff, a + HvInc::kOffSource, key, &r);
    // The act's difference method goes into the slot where 834 keeps its options word, and the
    // reader takes it back from there.
    Put32(s, kIncOffOptions, U32(a, HvInc::kOffDiffMethod));
    s[kIncOffPriority] = a[HvInc::kOffProcessPriority];
    CopyText(s + kIncOffName, a + HvInc::kOffArchiveIncrementName, kIncNameSize);
    CopyText(s + kIncOffLabel, a + HvInc::kOffArchiveIncrementLabel, kIncLabelSize);
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckVDBackupHvInc(const uint8_t* p, size_t n) {
    uint32_t r = CheckHeader(p, n, kJobRecVDBackupHvInc, kHvIncSize, true);
    // The selector is looked at only when the header and the exact length are right.
    return r != 0 ? r : CheckSelector(p + kSelOff, kSelectorStored);
}

uint32_t Stub_JobSupp_JdbOp_VDBackupHvInc_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO** info, const char* key, bool wantPasswords) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckVDBackupHvInc(job, length);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(sizeof(HvInc));
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    GetSelector(man, job + kSelOff, a + HvInc::kOffSource, key, wantPasswords, &r);
    Put32(a, HvInc::kOffDiffMethod, U32(job, kIncOffOptions));
    a[HvInc::kOffProcessPriority] = job[kIncOffPriority];
    CopyText(a + HvInc::kOffArchiveIncrementName, job + kIncOffName, kIncNameSize);
    CopyText(a + HvInc::kOffArchiveIncrementLabel, job + kIncOffLabel, kIncLabelSize);
    return Hand(buf, info, r);
}

// --- act 869 ------------------------------------------------------------------

namespace {
using Ex = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
constexpr size_t kExOffOptions = 2396;
constexpr size_t kExOffPriority = 2528;
constexpr size_t kExOffLocation = 2529;
constexpr size_t kExOffName = 4372;
constexpr size_t kExOffLabel = 4452;
constexpr size_t kExOffListLen = 4964;
// The block ends at 4968 + 393 = 5361, directly before the hint's size word. As in 833, the burn
// bit of the options decides between its two forms.
constexpr size_t kExOffBlock = 4968;
constexpr size_t kExOffHintSize = 5361;
constexpr size_t kExOffCount = 5489;
constexpr size_t kExFixed = 5493;
constexpr size_t kExNameSize = 80;
}  // namespace

// Counts first and writes second, like the writer of 833. Order of the variable part: exclude
// masks, hint, archive items; the checker and the reader follow the same order.
uint32_t Stub_JobSupp_JdbOp_VDExport_FillJobFromInfo(
    CStubMan* man, const _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* info, uint8_t** job, const char* key,
    const _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* old) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* a = info->raw;
    const uint8_t* o = old != nullptr ? old->raw : nullptr;
    const bool burn = (U32(a, Ex::kOffExportOptions) & kExportOptionBurn) != 0;
    const bool oldBurns = o != nullptr && (U32(o, Ex::kOffExportOptions) & kExportOptionBurn) != 0;
    const std::vector<uint8_t> list = ListText(man, U64(a, Ex::kOffExcludeMasks));
    const bool hint = a[Ex::kOffHint] != 0;
    const uint32_t count = U32(a, Ex::kOffItemsNumber);
    const uint64_t size = kExFixed + list.size() + (hint ? kHintSize : 0) +
                          ArcItemsSize(man, a + Ex::kOffItems, count);
    if (size > kTooBig) {
        return ORV_ERROR(api::kEngBadParam);
    }
    JobBuf held(NewRecord(kJobRecVDExport, size_t(size)));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    PutSelector(man, s + kSelOff, a + Ex::kOffSource, key, &r);
    Put32(s, kExOffOptions, U32(a, Ex::kOffExportOptions));
    s[kExOffPriority] = a[Ex::kOffProcessPriority];
    PutLocation(man, s + kExOffLocation, a + Ex::kOffTarget, key, &r);
    CopyText(s + kExOffName, a + Ex::kOffArchiveName, kExNameSize);
    CopyText(s + kExOffLabel, a + Ex::kOffArchiveLabel, Ex::kArchiveLabelSize);
    Put32(s, kExOffListLen, uint32_t(list.size()));
    if (burn) {
        PutBurnBlock(s + kExOffBlock, a + Ex::kOffDriveInfo, o ? o + Ex::kOffDriveInfo : nullptr,
                     oldBurns, key, &r);
        Stub_JobSupp_JdbOp_FixBurnerInfo(s + kExOffBlock, nullptr);
    } else {
        // As in 833, an earlier burn block is held back because its bytes do not have the drive
        // layout.
        PutDriveBlock(s + kExOffBlock, a + Ex::kOffDriveInfo,
                      o != nullptr && !oldBurns ? o + Ex::kOffDriveInfo : nullptr, key, &r);
    }
    Put16(s, kExOffHintSize, hint ? uint16_t(kHintSize) : 0);
    Put32(s, kExOffCount, count);
    uint8_t* w = s + kExFixed;
    if (!list.empty()) {
        std::memcpy(w, list.data(), list.size());
        w += list.size();
    }
    if (hint) {
        CopyText(w, a + Ex::kOffHint, kHintSize);
        w += kHintSize;
    }
    PutArcItems(man, w, a + Ex::kOffItems, count);
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckVDExport(const uint8_t* p, size_t n) {
    uint32_t r = CheckHeader(p, n, kJobRecVDExport, kExFixed, false);
    if (r == 0) {
        r = CheckSelector(p + kSelOff, kSelectorStored);
    }
    if (r != 0) {
        return r;
    }
    const uint16_t hint = U16(p, kExOffHintSize);
    Cursor c(p, n, kExFixed);
    const uint8_t* at = nullptr;
    // The hint's size word is tested before the cursor takes that many bytes; a value such as 100
    // is refused even if the record had room for it.
    if (!OptionalSize(hint, kHintSize) || !c.TakeList(U32(p, kExOffListLen), &at) ||
        !c.Take(hint, &at) || !CheckArcItems(&c, p, U32(p, kExOffCount)) || !c.AtEnd()) {
        return Refuse();
    }
    return 0;
}

uint32_t Stub_JobSupp_JdbOp_VDExport_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                     size_t length,
                                                     _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO** info,
                                                     const _STUB_JOB_UNC_ITEM* share,
                                                     const char* key, bool wantPasswords) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckVDExport(job, length);
    if (r != 0) {
        return r;
    }
    const uint32_t count = U32(job, kExOffCount);
    const size_t size = WithItems(sizeof(Ex), count);
    InfoBuf buf(size);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    GetSelector(man, job + kSelOff, a + Ex::kOffSource, key, wantPasswords, &r);
    // Kept in a variable because the burn bit is needed again below to choose how the block is
    // read.
    const uint32_t options = U32(job, kExOffOptions);
    Put32(a, Ex::kOffExportOptions, options);
    a[Ex::kOffProcessPriority] = job[kExOffPriority];
    GetLocation(man, job + kExOffLocation, a + Ex::kOffTarget, share, key, wantPasswords, &r);
    CopyText(a + Ex::kOffArchiveName, job + kExOffName, kExNameSize);
    CopyText(a + Ex::kOffArchiveLabel, job + kExOffLabel, Ex::kArchiveLabelSize);
    if (options & kExportOptionBurn) {
        GetBurnBlock(a + Ex::kOffDriveInfo, job + kExOffBlock, key, wantPasswords, &r);
        // A writable copy for FixBurnerInfo, as in the reader of 833; its 392 bytes stay within
        // the block's 393.
        uint8_t stored[kBurnBlockSize + kBurnerNameSize];
        std::memcpy(stored, job + kExOffBlock, sizeof stored);
        Stub_JobSupp_JdbOp_FixBurnerInfo(stored, a + Ex::kOffDriveInfo);
        std::memset(stored, 0, sizeof stored);
    } else {
        GetDriveBlock(a + Ex::kOffDriveInfo, job + kExOffBlock, key, wantPasswords, &r);
    }
    const uint8_t* v = job + kExFixed;
    const uint32_t list = U32(job, kExOffListLen);
    Keep(&r, MakeList(man, v, list, a + Ex::kOffExcludeMasks));
    v += list;
    if (U16(job, kExOffHintSize) != 0) {
        CopyText(a + Ex::kOffHint, v, kHintSize);
        v += kHintSize;
    }
    Put32(a, Ex::kOffItemsNumber, count);
    Keep(&r, GetArcItems(man, v, a + Ex::kOffItems, count));
    return Hand(buf, info, r);
}

// --- act 872 ------------------------------------------------------------------

namespace {
using Cv = _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;
// This record has no options word, and neither a policy nor a burn form hangs on one.
constexpr size_t kCvOffPriority = 2524;
constexpr size_t kCvOffLocation = 2525;
constexpr size_t kCvOffName = 4368;
constexpr size_t kCvOffBlock = 4448;
constexpr size_t kCvOffConfig = 4841;
constexpr size_t kCvConfigSize = 16;
constexpr size_t kCvOffDataLen = 4857;
constexpr size_t kCvOffCount = 4989;
constexpr size_t kCvFixed = 4993;
constexpr size_t kCvNameSize = 80;
// The act's own word for the trailing block's length.
constexpr size_t kCvActDataLen = Cv::kOffConfigFlags + kCvConfigSize;

// The machine description after the items: its length is its own first
// word (the act's word at 4473 when that is 0).
uint32_t TrailingLength(const uint8_t* a) {
    const uint32_t own = U32(a, Cv::MachineAt(U32(a, Cv::kOffItemsNumber)));
    return own != 0 ? own : U32(a, kCvActDataLen);
}
}  // namespace

uint32_t Stub_JobSupp_JdbOp_VDConvertToVM_FillJobFromInfo(
    CStubMan* man, const _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO* info, uint8_t** job,
    const char* key, const _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO* old) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* a = info->raw;
    const uint32_t count = U32(a, Cv::kOffItemsNumber);
    const uint32_t data = TrailingLength(a);
    // The cast widens the sum to 64 bits even where size_t has 32, so a length near the u32 limit
    // cannot wrap past the test below.
    const uint64_t size = kCvFixed + uint64_t(data) + ArcItemsSize(man, a + Cv::kOffItems, count);
    if (size > kTooBig) {
        return ORV_ERROR(api::kEngBadParam);
    }
    JobBuf held(NewRecord(kJobRecVDConvertToVM, size_t(size)));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    PutSelector(man, s + kSelOff, a + Cv::kOffSource, key, &r);
    s[kCvOffPriority] = a[Cv::kOffProcessPriority];
    PutLocation(man, s + kCvOffLocation, a + Cv::kOffTarget, key, &r);
    CopyText(s + kCvOffName, a + Cv::kOffMachineName, kCvNameSize);
    PutDriveBlock(s + kCvOffBlock, a + Cv::kOffDriveInfo,
                  old != nullptr ? old->raw + Cv::kOffDriveInfo : nullptr, key, &r);
    std::memcpy(s + kCvOffConfig, a + Cv::kOffConfigFlags, kCvConfigSize);
    Put32(s, kCvOffDataLen, data);
    Put32(s, kCvOffCount, count);
    uint8_t* w = s + kCvFixed;
    if (data != 0) {
        // The order differs between the two forms: in the act the machine description follows the
        // items, in the stored record it comes before them. It is copied as raw bytes.
        std::memcpy(w, a + Cv::MachineAt(count), data);
        w += data;
    }
    PutArcItems(man, w, a + Cv::kOffItems, count);
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckVDConvertToVM(const uint8_t* p, size_t n) {
    uint32_t r = CheckHeader(p, n, kJobRecVDConvertToVM, kCvFixed, false);
    if (r == 0) {
        r = CheckSelector(p + kSelOff, kSelectorStored);
    }
    if (r != 0) {
        return r;
    }
    Cursor c(p, n, kCvFixed);
    const uint8_t* at = nullptr;
    // The description is only measured here, its content is not looked at. It has to be taken
    // before the items because it stands before them in the record.
    if (!c.Take(U32(p, kCvOffDataLen), &at) || !CheckArcItems(&c, p, U32(p, kCvOffCount)) ||
        !c.AtEnd()) {
        return Refuse();
    }
    return 0;
}

uint32_t Stub_JobSupp_JdbOp_VDConvertToVM_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO** info, const _STUB_JOB_UNC_ITEM* share,
    const char* key, bool wantPasswords) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckVDConvertToVM(job, length);
    if (r != 0) {
        return r;
    }
    const uint32_t count = U32(job, kCvOffCount);
    const uint32_t data = U32(job, kCvOffDataLen);
    // The act ends with the description, so its size is the place after the items plus the stored
    // length.
    const size_t size = Cv::MachineAt(count) + data;
    InfoBuf buf(size);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    GetSelector(man, job + kSelOff, a + Cv::kOffSource, key, wantPasswords, &r);
    a[Cv::kOffProcessPriority] = job[kCvOffPriority];
    GetLocation(man, job + kCvOffLocation, a + Cv::kOffTarget, share, key, wantPasswords, &r);
    CopyText(a + Cv::kOffMachineName, job + kCvOffName, kCvNameSize);
    GetDriveBlock(a + Cv::kOffDriveInfo, job + kCvOffBlock, key, wantPasswords, &r);
    std::memcpy(a + Cv::kOffConfigFlags, job + kCvOffConfig, kCvConfigSize);
    // Writes the length into the act's own word even when the description carries it too.
    // VDInfoSize finds the length of the finished act from this word.
    Put32(a, kCvActDataLen, data);
    Put32(a, Cv::kOffItemsNumber, count);
    const uint8_t* v = job + kCvFixed;
    if (data != 0) {
        std::memcpy(a + Cv::MachineAt(count), v, data);
        v += data;
    }
    Keep(&r, GetArcItems(man, v, a + Cv::kOffItems, count));
    return Hand(buf, info, r);
}

// --- by kind ------------------------------------------------------------------

void jobrec::ZeroVDSecrets(JobRecordKind kind, uint8_t* p) {
    switch (kind) {
        case kJobRecVDBackup:
            ZeroLocationSecrets(p + kBkOffLocation);
            // The password lies at a different offset in each form of the block, so the stored
            // burn bit must still be intact when this runs.
            if (U32(p, kBkOffFlags) & kBackupOptionBurn) {
                std::memset(p + kBkOffBlock + kBurnOffPassword, 0, kArcPasswordSize);
            } else {
                std::memset(p + kBkOffBlock + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 0,
                            kArcPasswordSize);
            }
            break;
        case kJobRecVDBackupHv:
            ZeroLocationSecrets(p + kBkOffLocation);
            std::memset(p + kBkOffBlock + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 0,
                        kArcPasswordSize);
            break;
        case kJobRecVDBackupJdb:
            ZeroLocationSecrets(p + kJdbOffLocation);
            std::memset(p + kJdbOffBlock + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 0,
                        kArcPasswordSize);
            break;
        case kJobRecVDBackupInc:
        // Both increments keep their secrets in the selector, which has the same place in the two
        // records.
        case kJobRecVDBackupHvInc:
            ZeroSelectorSecrets(p + kSelOff);
            break;
        case kJobRecVDExport:
            ZeroSelectorSecrets(p + kSelOff);
            ZeroLocationSecrets(p + kExOffLocation);
            if (U32(p, kExOffOptions) & kExportOptionBurn) {
                std::memset(p + kExOffBlock + kBurnOffPassword, 0, kArcPasswordSize);
            } else {
                std::memset(p + kExOffBlock + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 0,
                            kArcPasswordSize);
            }
            break;
        case kJobRecVDConvertToVM:
            ZeroSelectorSecrets(p + kSelOff);
            ZeroLocationSecrets(p + kCvOffLocation);
            std::memset(p + kCvOffBlock + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 0,
                        kArcPasswordSize);
            break;
        default:
            break;
    }
}

// Trusts the counts in the act, so it is for acts built by a reader or those whose fixed part is
// known to be there. Kinds not listed give 0.
size_t jobrec::VDInfoSize(JobRecordKind kind, const void* info) {
    const auto* a = static_cast<const uint8_t*>(info);
    switch (kind) {
        case kJobRecVDBackup:
            return BackupInfoSize(U32(a, B::kOffItemsNumber));
        case kJobRecVDBackupInc:
            return WithItems(sizeof(Inc), U32(a, Inc::kOffItemsNumber));
        case kJobRecVDBackupHv:
            return sizeof(Hv);
        case kJobRecVDBackupHvInc:
            return sizeof(HvInc);
        case kJobRecVDBackupJdb:
            return sizeof(Jdb);
        case kJobRecVDMerge:
            return sizeof(_MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO);
        case kJobRecVDExport:
            return WithItems(sizeof(Ex), U32(a, Ex::kOffItemsNumber));
        case kJobRecVDConvertToVM:
            // Uses the act's word alone and not TrailingLength: with a length of 0 the reader
            // allocates nothing after the items, and reading the description's first word would go
            // past the end.
            return Cv::MachineAt(U32(a, Cv::kOffItemsNumber)) + U32(a, kCvActDataLen);
        default:
            return 0;
    }
}

// Tests in two steps. First the fixed part must be there, since the item count is read from it;
// then the length that follows from that count. An export with 3 items needs sizeof(Ex) + 104
// bytes.
uint32_t Stub_JobSupp_JdbOp_CheckInfoLength(uint32_t actCode, const void* info, size_t length) {
    const JobRecordKind kind = Stub_JobSupp_JdbOp_KindOfAct(actCode);
    if (kind == kJobRecNone) {
        return ORV_ERROR(kJdbErrOperMismatch);
    }
    if (info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* a = static_cast<const uint8_t*>(info);
    size_t fixed = 0;
    switch (kind) {
        case kJobRecVDBackup:
            fixed = sizeof(B);
            break;
        case kJobRecVDBackupInc:
            fixed = sizeof(Inc);
            break;
        case kJobRecVDExport:
            fixed = sizeof(Ex);
            break;
        case kJobRecVDConvertToVM:
            fixed = sizeof(Cv);
            break;
        case kJobRecWipe:
            fixed = sizeof(_WIPE_PARAMETERS);
            break;
        default:
            // The virtual-drive kinds that get here have a constant size, so VDInfoSize returns it
            // without reading the act. The kinds with a count are listed above for just that
            // reason.
            fixed = VDInfoSize(kind, info);
            break;
    }
    if (length < fixed) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    uint64_t needed = fixed;
    if (kind == kJobRecVDConvertToVM) {
        // The machine description's own length word must be there too.
        const uint64_t machine = Cv::MachineAt(U32(a, Cv::kOffItemsNumber));
        if (machine + 4 > length) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        needed = machine + TrailingLength(a);
    } else if (kind != kJobRecWipe) {
        needed = VDInfoSize(kind, info);
    }
    // A buffer longer than needed is accepted; only a shorter one is an error.
    return needed > length ? ORV_ERROR(api::kEngParamTooSmall) : 0;
}

// Answers for stored backup records of act 833 alone; another kind fails the header check. *has is
// false on every error after the parameter test.
uint32_t Stub_JobSupp_JdbOp_HasCommands(const uint8_t* stored, size_t length, bool* has) {
    if (stored == nullptr || has == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *has = false;
    // The full check makes both command size words either 0 or the full command size, so a
    // non-zero sum means that at least one command is stored.
    const uint32_t r = CheckVDBackup(stored, length);
    if (r != 0) {
        return r;
    }
    *has = U16(stored, kBkOffBeforeSize) + U16(stored, kBkOffAfterSize) != 0;
    return 0;
}
