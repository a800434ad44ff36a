// The stored forms of notification accounts, notification settings and
// report settings.
#include <cstdlib>
#include <cstring>

#include "core/api/result_codes.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/job_supp_stored_kit.h"
#include "runtime/log_api.h"

using namespace jobrec;

namespace {

void Keep(uint32_t* result, uint32_t r) {
    if (*result == 0 && r != 0) {
        *result = r;
    }
}

void* PtrAt(const uint8_t* p, size_t off) {
    void* v = nullptr;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}
void SetPtrAt(uint8_t* p, size_t off, const void* v) {
    std::memcpy(p + off, &v, sizeof v);
}

}  // namespace

// --- accounts -------------------------------------------------------------------

namespace {
constexpr size_t kZuvSize = 670;
constexpr size_t kZuvStored = 1406;
constexpr size_t kZuvActKind = 16;
constexpr size_t kZuvOffKind = 8;
constexpr uint8_t kZuvFirstKind = 3;
constexpr size_t kAccountSize = 37;
constexpr size_t kZuvTextSize = 256;
constexpr size_t kActTextSize = 257;
constexpr size_t kSecretSize = 129;
}  // namespace

uint32_t Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(CStubMan* man, const _STUB_JOB_ZUV_ITEM* info,
                                                    uint8_t** job, const char* key) {
    (void)man;
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* a = reinterpret_cast<const uint8_t*>(info);
    const uint8_t kind = a[kZuvActKind];
    if (kind < kZuvFirstKind || kind > kZuvFirstKind + 2) {
        return ORV_ERROR(api::kEngBadParam);
    }
    JobBuf held(NewRecord(kJobRecZuvItem, kZuvStored));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    s[kZuvOffKind] = uint8_t(kind - kZuvFirstKind);
    switch (kind) {
        case 3:
            Keep(&r, PutSecret(s + 72, a + 17, kUserSize, kUserSize - 1, key));
            Keep(&r, PutSecret(s + 349, a + 294, kPasswordSize, kPasswordSize - 1, key));
            break;
        case 4:
            Keep(&r, PutSecret(s + 72, a + 17, kAccountSize, kAccountSize - 1, key));
            Keep(&r, PutSecret(s + 109, a + 54, kPasswordSize, kPasswordSize - 1, key));
            CopyTextCut(s + 142, kZuvTextSize, a + 87, kActTextSize);
            CopyTextCut(s + 398, kZuvTextSize, a + 344, kActTextSize);
            Put16(s, 654, U16(a, 601));
            s[656] = a[603];
            break;
        default:
            Keep(&r, PutSecret(s + 72, a + 146, kArcPasswordSize, kArcPasswordSize - 1, key));
            Keep(&r, PutSecret(s + 329, a + 403, kPasswordSize, kPasswordSize - 1, key));
            CopyTextCut(s + 362, kZuvTextSize, a + 17, kSecretSize);
            Keep(&r, PutSecret(s + 618, a + 436, kSecretSize, kSecretSize - 1, key));
            break;
    }
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckZuvItem(const uint8_t* p, size_t n) {
    const uint32_t r = CheckHeader(p, n, kJobRecZuvItem, kZuvStored, true);
    return r != 0 ? r : (p[kZuvOffKind] <= 2 ? 0 : Refuse());
}

void jobrec::ZeroZuvItemSecrets(uint8_t* p) {
    switch (p[kZuvOffKind]) {
        case 0:
            std::memset(p + 72, 0, kUserSize + kPasswordSize);
            break;
        case 1:
            std::memset(p + 72, 0, kAccountSize + kPasswordSize);
            break;
        default:
            std::memset(p + 72, 0, kArcPasswordSize + kPasswordSize);
            std::memset(p + 618, 0, kSecretSize);
            break;
    }
}

uint32_t Stub_JobSupp_JdbOp_ZuvItem_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length, _STUB_JOB_ZUV_ITEM** info,
                                                    const char* key, bool wantPasswords) {
    (void)man;
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckZuvItem(job, length);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(kZuvSize);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint8_t kind = job[kZuvOffKind];
    a[kZuvActKind] = uint8_t(kind + kZuvFirstKind);
    const bool w = wantPasswords;
    switch (kind) {
        case 0:
            Keep(&r, GetSecret(a + 17, job + 72, kUserSize, kUserSize - 1, key, false, w));
            Keep(&r, GetSecret(a + 294, job + 349, kPasswordSize, kPasswordSize - 1, key, true, w));
            break;
        case 1:
            Keep(&r, GetSecret(a + 17, job + 72, kAccountSize, kAccountSize - 1, key, false, w));
            Keep(&r, GetSecret(a + 54, job + 109, kPasswordSize, kPasswordSize - 1, key, true, w));
            CopyTextCut(a + 87, kActTextSize, job + 142, kZuvTextSize);
            CopyTextCut(a + 344, kActTextSize, job + 398, kZuvTextSize);
            Put16(a, 601, U16(job, 654));
            a[603] = job[656];
            break;
        default:
            Keep(&r, GetSecret(a + 146, job + 72, kArcPasswordSize, kArcPasswordSize - 1, key,
                               false, w));
            Keep(&r, GetSecret(a + 403, job + 329, kPasswordSize, kPasswordSize - 1, key, true, w));
            CopyTextCut(a + 17, kSecretSize, job + 362, kZuvTextSize);
            Keep(&r, GetSecret(a + 436, job + 618, kSecretSize, kSecretSize - 1, key, true, w));
            break;
    }
    return Hand(buf, info, r);
}

// --- notification settings ---------------------------------------------------------

namespace {
using N = _ZUV_NOTIFICATION_INFO;
constexpr size_t kNtOffTitle = 8;
constexpr size_t kNtOffGroups = 1544;
constexpr size_t kNtFixed = 1548;
constexpr size_t kGroupFixed = 141;
constexpr size_t kGroupOffValue = 4;
constexpr size_t kGroupOffIndex = 8;
constexpr size_t kGroupOffCount = 137;
constexpr size_t kEntryStored = 1289;
constexpr size_t kEntryOffKind = 8;
constexpr size_t kEntryOffText = 9;
constexpr uint16_t kEntryVersion = 1;

size_t GroupAt(size_t g) {
    return N::kOffStates + N::kStateSize * g;
}
}  // namespace

uint32_t Stub_JobSupp_JdbOp_ZuvNotification_FillJobFromInfo(CStubMan* man,
                                                            const _STUB_NOTIFICATION_INFO* info,
                                                            uint8_t** job) {
    (void)man;
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* a = reinterpret_cast<const uint8_t*>(info);
    uint64_t size = kNtFixed;
    uint32_t groups = 0;
    for (size_t g = 0; g < N::kStateCount; ++g) {
        const uint32_t count = U32(a, GroupAt(g) + N::kOffRecipientCount);
        if (count == 0) {
            continue;
        }
        if (PtrAt(a, GroupAt(g) + N::kOffRecipients) == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        size += kGroupFixed + uint64_t(kEntryStored) * count;
        ++groups;
    }
    if (size > 0xFFFFFFFFu) {
        return ORV_ERROR(api::kEngBadParam);
    }
    JobBuf held(NewRecord(kJobRecZuvNotification, size_t(size)));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    CopyText(s + kNtOffTitle, a + N::kOffName, N::kNameSize);
    Put32(s, kNtOffGroups, groups);
    uint8_t* w = s + kNtFixed;
    for (size_t g = 0; g < N::kStateCount; ++g) {
        const uint32_t count = U32(a, GroupAt(g) + N::kOffRecipientCount);
        if (count == 0) {
            continue;
        }
        const auto* entries = static_cast<const uint8_t*>(PtrAt(a, GroupAt(g) + N::kOffRecipients));
        Put32(w, 0, uint32_t(kGroupFixed + kEntryStored * count));
        Put32(w, kGroupOffValue, U32(a, GroupAt(g) + N::kOffStateFlags));
        w[kGroupOffIndex] = uint8_t(g);
        Put32(w, kGroupOffCount, count);
        uint8_t* e = w + kGroupFixed;
        for (uint32_t i = 0; i < count; ++i, e += kEntryStored) {
            const uint8_t* from = entries + N::kRecipientSize * i;
            PutHeader(e, kJobRecNone, uint32_t(kEntryStored));
            Put16(e, kJobRecOffVersion, kEntryVersion);
            e[kEntryOffKind] = from[N::kOffRecipientKind];
            CopyTextCut(e + kEntryOffText, 256, from + N::kOffRecipientAddress,
                        N::kRecipientAddressSize);
        }
        w = e;
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckZuvNotification(const uint8_t* p, size_t n) {
    uint32_t r = CheckHeader(p, n, kJobRecZuvNotification, kNtFixed, false);
    if (r != 0) {
        return r;
    }
    const uint32_t groups = U32(p, kNtOffGroups);
    if (groups > N::kStateCount) {
        return Refuse();
    }
    bool seen[N::kStateCount] = {};
    size_t pos = kNtFixed;
    for (uint32_t k = 0; k < groups; ++k) {
        if (n - pos < kGroupFixed) {
            return Refuse();
        }
        const uint8_t* g = p + pos;
        const uint8_t index = g[kGroupOffIndex];
        const uint64_t count = U32(g, kGroupOffCount);
        const uint64_t size = U32(g, 0);
        if (index >= N::kStateCount || seen[index] || count == 0 ||
            size != kGroupFixed + kEntryStored * count || size > n - pos) {
            return Refuse();
        }
        seen[index] = true;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* e = g + kGroupFixed + kEntryStored * i;
            if (U32(e, 0) != kEntryStored || U16(e, kJobRecOffVersion) != kEntryVersion) {
                return Refuse();
            }
        }
        pos += size_t(size);
    }
    return pos == n ? 0 : Refuse();
}

void Stub_JobSupp_JdbOp_ZuvNotification_Free(_STUB_NOTIFICATION_INFO* info) {
    if (info == nullptr) {
        return;
    }
    auto* a = reinterpret_cast<uint8_t*>(info);
    for (size_t g = 0; g < N::kStateCount; ++g) {
        void* entries = PtrAt(a, GroupAt(g) + N::kOffRecipients);
        if (entries != nullptr) {
            std::memset(entries, 0, N::kRecipientSize * U32(a, GroupAt(g) + N::kOffRecipientCount));
            std::free(entries);
        }
    }
    Stub_JobSupp_JdbOp_FreeInfo(a, sizeof(N));
}

uint32_t Stub_JobSupp_JdbOp_ZuvNotification_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                            size_t length,
                                                            _STUB_NOTIFICATION_INFO** info) {
    (void)man;
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckZuvNotification(job, length);
    if (r != 0) {
        return r;
    }
    // Its own release frees what it points to; nothing here throws.
    auto* a = static_cast<uint8_t*>(NewInfo(sizeof(N)));
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    auto* built = reinterpret_cast<_STUB_NOTIFICATION_INFO*>(a);
    CopyText(a + N::kOffName, job + kNtOffTitle, N::kNameSize);
    const uint8_t* g = job + kNtFixed;
    for (uint32_t k = 0; k < U32(job, kNtOffGroups); ++k) {
        const size_t at = GroupAt(g[kGroupOffIndex]);
        const uint32_t count = U32(g, kGroupOffCount);
        auto* entries = static_cast<uint8_t*>(std::calloc(count, N::kRecipientSize));
        if (entries == nullptr) {
            Stub_JobSupp_JdbOp_ZuvNotification_Free(built);
            return ORV_ERROR(api::kEngNoMemory);
        }
        Put32(a, at + N::kOffStateFlags, U32(g, kGroupOffValue));
        Put32(a, at + N::kOffRecipientCount, count);
        SetPtrAt(a, at + N::kOffRecipients, entries);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = g + kGroupFixed + kEntryStored * i;
            uint8_t* to = entries + N::kRecipientSize * i;
            to[N::kOffRecipientKind] = e[kEntryOffKind];
            CopyTextCut(to + N::kOffRecipientAddress, N::kRecipientAddressSize, e + kEntryOffText,
                        256);
        }
        g += U32(g, 0);
    }
    if (*info != nullptr) {
        Stub_JobSupp_JdbOp_ZuvNotification_Free(built);
        return 0;
    }
    *info = built;
    return 0;
}

// --- report settings -----------------------------------------------------------------

namespace {
using R = _ZUV_REPORTING_INFO;
constexpr size_t kRpOffLen0 = 8;
constexpr size_t kRpOffLen1 = 12;
constexpr size_t kRpOffPairs = 136;
constexpr size_t kRpOffEntries = 140;
constexpr size_t kRpFixed = 144;
constexpr size_t kPairFixed = 1042;
constexpr size_t kPairOffLen1 = 8;
constexpr size_t kPairOffLen2 = 12;
constexpr size_t kPairOffTexts = 1040;
constexpr size_t kEntrySize = 5130;
constexpr size_t kEntryOffRpKind = 8;
constexpr size_t kEntryOffSecond = 9;
constexpr size_t kEntryOffRpText = 10;
constexpr size_t kEntryOffFolder = 1034;
constexpr uint16_t kRpSubVersion = 2;

// A text's stored length: with its terminator, 0 when empty.
uint32_t TextLength(const char* text, size_t most) {
    if (text == nullptr || text[0] == 0) {
        return 0;
    }
    return uint32_t(strnlen(text, most) + 1);
}
// A stored text of `n` bytes: none, or one that ends within them.
bool IsText(const uint8_t* p, uint64_t n) {
    return n == 0 || p[n - 1] == 0;
}
char* Duplicate(const uint8_t* p, uint32_t n) {
    if (n == 0) {
        return nullptr;
    }
    auto* t = static_cast<char*>(std::malloc(n));
    if (t != nullptr) {
        std::memcpy(t, p, n);
        t[n - 1] = 0;
    }
    return t;
}
size_t EntriesAt(uint32_t pairs) {
    return R::kOffParams + R::kParamSize * size_t(pairs);
}
}  // namespace

size_t Stub_JobSupp_JdbOp_ZuvReporting_InfoSize(const _STUB_REPORTING_INFO* info) {
    if (info == nullptr) {
        return 0;
    }
    const auto* a = reinterpret_cast<const uint8_t*>(info);
    return EntriesAt(U32(a, R::kOffParamCount)) +
           R::kRecipientSize * size_t(U32(a, R::kOffRecipientCount));
}

uint32_t Stub_JobSupp_JdbOp_ZuvReporting_FillJobFromInfo(CStubMan* man,
                                                         const _STUB_REPORTING_INFO* info,
                                                         uint8_t** job) {
    (void)man;
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* a = reinterpret_cast<const uint8_t*>(info);
    const auto* t0 = reinterpret_cast<const char*>(a + R::kOffName);
    const auto* t1 = reinterpret_cast<const char*>(a + R::kOffImages);
    const uint32_t l0 = TextLength(t0, R::kNameSize - 1);
    const uint32_t l1 = TextLength(t1, R::kImagesSize - 1);
    const uint32_t pairs = U32(a, R::kOffParamCount);
    const uint32_t entries = U32(a, R::kOffRecipientCount);
    uint64_t size = kRpFixed + uint64_t(l0) + l1 + uint64_t(kEntrySize) * entries;
    for (uint32_t i = 0; i < pairs; ++i) {
        const auto* name = static_cast<const char*>(PtrAt(a, R::kOffParams + R::kParamSize * i));
        const auto* value =
            static_cast<const char*>(PtrAt(a, R::kOffParams + R::kParamSize * i + 8));
        size += kPairFixed + uint64_t(TextLength(name, 0xFFFFFF)) + TextLength(value, 0xFFFFFF);
    }
    if (size > 0xFFFFFFFFu) {
        return ORV_ERROR(api::kEngBadParam);
    }
    JobBuf held(NewRecord(kJobRecZuvReporting, size_t(size)));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    Put32(s, kRpOffLen0, l0);
    Put32(s, kRpOffLen1, l1);
    Put32(s, kRpOffPairs, pairs);
    Put32(s, kRpOffEntries, entries);
    uint8_t* w = s + kRpFixed;
    for (uint32_t i = 0; i < pairs; ++i) {
        const auto* name = static_cast<const char*>(PtrAt(a, R::kOffParams + R::kParamSize * i));
        const auto* value =
            static_cast<const char*>(PtrAt(a, R::kOffParams + R::kParamSize * i + 8));
        const uint32_t ln = TextLength(name, 0xFFFFFF);
        const uint32_t lv = TextLength(value, 0xFFFFFF);
        PutHeader(w, kJobRecNone, uint32_t(kPairFixed + ln + lv));
        Put16(w, kJobRecOffVersion, kRpSubVersion);
        Put32(w, kPairOffLen1, ln);
        Put32(w, kPairOffLen2, lv);
        if (ln != 0) {
            std::memcpy(w + kPairOffTexts, name, ln - 1);
        }
        if (lv != 0) {
            std::memcpy(w + kPairOffTexts + ln, value, lv - 1);
        }
        w += kPairFixed + ln + lv;
    }
    const uint8_t* from = a + EntriesAt(pairs);
    for (uint32_t i = 0; i < entries; ++i, w += kEntrySize, from += R::kRecipientSize) {
        PutHeader(w, kJobRecNone, uint32_t(kEntrySize));
        Put8(w, kJobRecOffRevision, 1);
        Put16(w, kJobRecOffVersion, kRpSubVersion);
        const uint8_t kind = from[R::kOffRecipientKind];
        w[kEntryOffRpKind] = kind;
        w[kEntryOffSecond] = from[R::kOffRecipientFormat];
        if (kind == 0 || kind == 1) {
            CopyText(w + kEntryOffRpText, from + R::kOffRecipientText, R::kRecipientTextSize);
        }
        if (kind == 1) {
            w[kEntryOffFolder] = from[R::kOffRecipientIsFolder];
        }
    }
    if (l0 != 0) {
        std::memcpy(w, t0, l0 - 1);
        w += l0;
    }
    if (l1 != 0) {
        std::memcpy(w, t1, l1 - 1);
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckZuvReporting(const uint8_t* p, size_t n) {
    uint32_t r = CheckHeader(p, n, kJobRecZuvReporting, kRpFixed, false);
    if (r != 0) {
        return r;
    }
    const uint32_t pairs = U32(p, kRpOffPairs);
    const uint32_t entries = U32(p, kRpOffEntries);
    const uint64_t l0 = U32(p, kRpOffLen0);
    const uint64_t l1 = U32(p, kRpOffLen1);
    if (l0 > R::kNameSize || l1 > R::kImagesSize) {
        return Refuse();
    }
    size_t pos = kRpFixed;
    if (pairs > (n - pos) / kPairFixed) {
        return Refuse();
    }
    for (uint32_t i = 0; i < pairs; ++i) {
        if (n - pos < kPairFixed) {
            return Refuse();
        }
        const uint8_t* q = p + pos;
        const uint64_t ln = U32(q, kPairOffLen1);
        const uint64_t lv = U32(q, kPairOffLen2);
        const uint64_t size = U32(q, 0);
        if (U16(q, kJobRecOffVersion) != kRpSubVersion || size != kPairFixed + ln + lv ||
            size > n - pos || !IsText(q + kPairOffTexts, ln) ||
            !IsText(q + kPairOffTexts + ln, lv)) {
            return Refuse();
        }
        pos += size_t(size);
    }
    if (entries > (n - pos) / kEntrySize) {
        return Refuse();
    }
    for (uint32_t i = 0; i < entries; ++i, pos += kEntrySize) {
        const uint8_t* e = p + pos;
        if (U32(e, 0) != kEntrySize || U16(e, kJobRecOffVersion) != kRpSubVersion) {
            return Refuse();
        }
    }
    if (l0 + l1 != n - pos || !IsText(p + pos, l0) || !IsText(p + pos + l0, l1)) {
        return Refuse();
    }
    return 0;
}

void Stub_JobSupp_JdbOp_ZuvReporting_Free(_STUB_REPORTING_INFO* info) {
    if (info == nullptr) {
        return;
    }
    auto* a = reinterpret_cast<uint8_t*>(info);
    const uint32_t pairs = U32(a, R::kOffParamCount);
    for (uint32_t i = 0; i < pairs; ++i) {
        for (size_t half = 0; half < 16; half += 8) {
            char* t = static_cast<char*>(PtrAt(a, R::kOffParams + R::kParamSize * i + half));
            if (t != nullptr) {
                std::memset(t, 0, std::strlen(t));
                std::free(t);
            }
        }
    }
    Stub_JobSupp_JdbOp_FreeInfo(a, Stub_JobSupp_JdbOp_ZuvReporting_InfoSize(info));
}

uint32_t Stub_JobSupp_JdbOp_ZuvReporting_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                         size_t length,
                                                         _STUB_REPORTING_INFO** info) {
    (void)man;
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckZuvReporting(job, length);
    if (r != 0) {
        return r;
    }
    const uint32_t pairs = U32(job, kRpOffPairs);
    const uint32_t entries = U32(job, kRpOffEntries);
    const size_t size = EntriesAt(pairs) + R::kRecipientSize * size_t(entries);
    // Its own release frees what it points to; nothing here throws.
    auto* a = static_cast<uint8_t*>(NewInfo(size));
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    auto* built = reinterpret_cast<_STUB_REPORTING_INFO*>(a);
    Put32(a, R::kOffParamCount, pairs);
    Put32(a, R::kOffRecipientCount, entries);
    const uint8_t* v = job + kRpFixed;
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint32_t ln = U32(v, kPairOffLen1);
        const uint32_t lv = U32(v, kPairOffLen2);
        char* name = Duplicate(v + kPairOffTexts, ln);
        char* value = Duplicate(v + kPairOffTexts + ln, lv);
        SetPtrAt(a, R::kOffParams + R::kParamSize * i, name);
        SetPtrAt(a, R::kOffParams + R::kParamSize * i + 8, value);
        if ((ln != 0 && name == nullptr) || (lv != 0 && value == nullptr)) {
            Stub_JobSupp_JdbOp_ZuvReporting_Free(built);
            return ORV_ERROR(api::kEngNoMemory);
        }
        v += U32(v, 0);
    }
    uint8_t* to = a + EntriesAt(pairs);
    for (uint32_t i = 0; i < entries; ++i, v += kEntrySize, to += R::kRecipientSize) {
        const uint8_t kind = v[kEntryOffRpKind];
        to[R::kOffRecipientKind] = kind;
        to[R::kOffRecipientFormat] = v[kEntryOffSecond];
        if (kind == 0 || kind == 1) {
            CopyText(to + R::kOffRecipientText, v + kEntryOffRpText, R::kRecipientTextSize);
        }
        if (kind == 1) {
            to[R::kOffRecipientIsFolder] = v[kEntryOffFolder];
        }
    }
    const uint32_t l0 = U32(job, kRpOffLen0);
    const uint32_t l1 = U32(job, kRpOffLen1);
    CopyTextCut(a + R::kOffName, R::kNameSize, v, l0);
    CopyTextCut(a + R::kOffImages, R::kImagesSize, v + l0, l1);
    if (*info != nullptr) {
        Stub_JobSupp_JdbOp_ZuvReporting_Free(built);
        return 0;
    }
    *info = built;
    return 0;
}
