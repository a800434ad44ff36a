// The stored forms of a wipe's parameters and of its report.
#include <cstring>

#include "core/api/result_codes.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/job_supp_stored_kit.h"
#include "entry/stub1man.h"
#include "runtime/log_api.h"

using namespace jobrec;

// --- parameters -------------------------------------------------------------------

namespace {
using W = _WIPE_PARAMETERS;
constexpr size_t kWpSize = 905;
constexpr size_t kWpOffObject = 8;
constexpr size_t kWpOffName = 393;
constexpr size_t kWpNameSize = sizeof(W::CustomAlgorithmName);
}  // namespace

uint32_t Stub_JobSupp_JdbOp_Wipe_FillJobFromInfo(CStubMan* man, const _WIPE_PARAMETERS* info,
                                                 uint8_t** job, const char* key) {
    (void)key;
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* a = reinterpret_cast<const uint8_t*>(info);
    JobBuf held(NewRecord(kJobRecWipe, kWpSize));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    PutObject(man, s + kWpOffObject, U64(a, 0), a + 8);
    Put32(s, 292, U32(a, 164));
    s[360] = a[168];
    Put32(s, 361, U32(a, 172));
    s[365] = a[176];
    Put32(s, 366, U32(a, 177));
    Put32(s, 370, U32(a, 181));
    Put16(s, 374, U16(a, 445));
    s[376] = a[447];
    Put64(s, 377, U64(a, 488));
    Put64(s, 385, U64(a, 496));
    CopyText(s + kWpOffName, a + offsetof(W, CustomAlgorithmName), kWpNameSize);
    *job = held.Release();
    return 0;
}

uint32_t Stub_JobSupp_JdbOp_Wipe_FillInfoFromJob(CStubMan* man, const uint8_t* job, size_t length,
                                                 _WIPE_PARAMETERS** info, const char* key,
                                                 bool wantPasswords, bool lookupError) {
    (void)key;
    (void)wantPasswords;
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t r = CheckHeader(job, length, kJobRecWipe, kWpSize, true);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(sizeof(W));
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint32_t lookup = GetObject(man, job + kWpOffObject, a, a + 8);
    Put32(a, 164, U32(job, 292));
    a[168] = job[360];
    Put32(a, 172, U32(job, 361));
    a[176] = job[365];
    Put32(a, 177, U32(job, 366));
    Put32(a, 181, U32(job, 370));
    Put16(a, 445, U16(job, 374));
    a[447] = job[376];
    Put64(a, 488, U64(job, 377));
    Put64(a, 496, U64(job, 385));
    CopyText(a + offsetof(W, CustomAlgorithmName), job + kWpOffName, kWpNameSize);
    Hand(buf, info, 0);
    return lookupError ? lookup : 0;
}

// --- report -----------------------------------------------------------------------

namespace {
using WR = _WIPE_REPORT_INFO;
constexpr size_t kWrFixed = 16903;
constexpr size_t kWrOffSamples = 1314;
constexpr size_t kWrSamplesRoom = 4108 - 1314;
constexpr size_t kWrOffCounters = 8506;  // act 303 to 418
constexpr size_t kWrCountersSize = 116;
constexpr size_t kWrOffSectorSize = kWrOffCounters + (offsetof(WR, sectorSize) - 303);
constexpr size_t kWrOffSampleCount = 12794;
constexpr size_t kWrOffRunCount = 12803;
constexpr size_t kWrRunSlot = 144;
constexpr size_t kWrRunSize = 16;

// The act's texts of 64 and 256 bytes and their stored places.
struct TextField {
    size_t act;
    size_t stored;
    size_t size;
};
constexpr TextField kWrTexts[] = {
    {offsetof(WR, computerName), 10670, 64}, {offsetof(WR, osDescription), 10734, 256},
    {offsetof(WR, systemInfo1), 10990, 64},  {offsetof(WR, systemInfo2), 11054, 64},
    {offsetof(WR, systemInfo3), 11118, 64},
};
constexpr size_t kWrLabelSize = sizeof(WR::label);
constexpr size_t kWrCustomSize = sizeof(WR::customName);

uint64_t SamplesSize(uint32_t count, uint32_t sectorSize) {
    return uint64_t(count) * sectorSize;
}
}  // namespace

size_t Stub_JobSupp_JdbOp_WipeReport_InfoSize(const _WIPE_REPORT_INFO* info) {
    if (info == nullptr) {
        return 0;
    }
    return sizeof(WR) + size_t(SamplesSize(info->sampleCount, info->sectorSize)) +
           kWrRunSize * size_t(info->badRunCount);
}

uint32_t Stub_JobSupp_JdbOp_WipeReport_FillJobFromInfo(CStubMan* man, const _WIPE_REPORT_INFO* info,
                                                       uint8_t** job, const char* key) {
    (void)man;
    (void)key;
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* a = reinterpret_cast<const uint8_t*>(info);
    const uint32_t samples = U32(a, offsetof(WR, sampleCount));
    const uint64_t samplesSize = SamplesSize(samples, U32(a, offsetof(WR, sectorSize)));
    const uint32_t runs = U32(a, offsetof(WR, badRunCount));
    // The format has room for so many sample bytes and a one-byte count.
    if (samplesSize > kWrSamplesRoom || samples > 0xFF) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint64_t size = kWrFixed + uint64_t(kWrRunSlot) * runs;
    if (size > 0xFFFFFFFFu) {
        return ORV_ERROR(api::kEngBadParam);
    }
    JobBuf held(NewRecord(kJobRecWipeReport, size_t(size)));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const bool partition = U32(a, 0) != 0;
    const bool signed_ = U32(a, offsetof(WR, signWritten)) != 0;
    s[8] = uint8_t((partition ? 1 : 0) | (U32(a, 4) != 0 ? 2 : 0));
    s[9] = signed_ ? 1 : 0;
    std::memcpy(s + kWrOffSamples, a + sizeof(WR), size_t(samplesSize));
    std::memcpy(s + 4108, a + 8, 16);
    const uint32_t kind = U32(a, offsetof(WR, methodKind));
    s[4124] = uint8_t(kind);
    Put32(s, 4125, U32(a, 935));
    s[4129] = a[939];
    Put32(s, 4130, U32(a, 940));
    Put32(s, 4134, U32(a, 944));
    if (kind == 0 && info->algorithm != nullptr) {
        Put32(s, 4138, info->algorithm->methodNumber);
    }
    Put16(s, 4142, U16(a, 956));
    if (partition) {
        Put32(s, 4144, U32(a, 24));
        s[4148] = uint8_t(U32(a, 28));
        s[4149] = uint8_t(U32(a, 32));
        CopyText(s + 4150, a + offsetof(WR, label), kWrLabelSize);
        Put64(s, 4410, U64(a, 36));
    }
    std::memcpy(s + kWrOffCounters, a + 303, kWrCountersSize);
    for (const TextField& t : kWrTexts) {
        CopyText(s + t.stored, a + t.act, t.size);
    }
    std::memcpy(s + 12718, a + offsetof(WR, startTime), 16);
    if (signed_) {
        std::memcpy(s + 12734, a + offsetof(WR, systemId), 40);
    }
    std::memcpy(s + 12774, a + offsetof(WR, reportId), 16);
    Put32(s, 12790, U32(a, offsetof(WR, result)));
    s[kWrOffSampleCount] = uint8_t(samples);
    Put64(s, 12795, U64(a, offsetof(WR, badTotal)));
    Put32(s, kWrOffRunCount, runs);
    CopyText(s + 12807, a + offsetof(WR, customName), kWrCustomSize);
    const uint8_t* run = a + sizeof(WR) + samplesSize;
    for (uint32_t i = 0; i < runs; ++i) {
        std::memcpy(s + kWrFixed + kWrRunSlot * i, run + kWrRunSize * i, kWrRunSize);
    }
    *job = held.Release();
    return 0;
}

uint32_t jobrec::CheckWipeReport(const uint8_t* p, size_t n) {
    const uint32_t r = CheckHeader(p, n, kJobRecWipeReport, kWrFixed, false);
    if (r != 0) {
        return r;
    }
    const uint64_t runs = U32(p, kWrOffRunCount);
    if (n != kWrFixed + kWrRunSlot * runs ||
        SamplesSize(p[kWrOffSampleCount], U32(p, kWrOffSectorSize)) > kWrSamplesRoom) {
        return Refuse();
    }
    return 0;
}

uint32_t Stub_JobSupp_JdbOp_WipeReport_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                       size_t length, _WIPE_REPORT_INFO** info,
                                                       const char* key, bool wantPasswords) {
    (void)key;
    (void)wantPasswords;
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t r = CheckWipeReport(job, length);
    if (r != 0) {
        return r;
    }
    const uint32_t samples = job[kWrOffSampleCount];
    const size_t samplesSize = size_t(SamplesSize(samples, U32(job, kWrOffSectorSize)));
    const uint32_t runs = U32(job, kWrOffRunCount);
    const size_t size = sizeof(WR) + samplesSize + kWrRunSize * size_t(runs);
    InfoBuf buf(size);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const bool partition = (job[8] & 1) != 0;
    Put32(a, 0, partition ? 1 : 0);
    Put32(a, 4, (job[8] & 2) ? 1 : 0);
    Put32(a, offsetof(WR, signWritten), job[9] != 0 ? 1 : 0);
    std::memcpy(a + sizeof(WR), job + kWrOffSamples, samplesSize);
    std::memcpy(a + 8, job + 4108, 16);
    const uint32_t kind = job[4124];
    Put32(a, offsetof(WR, methodKind), kind);
    Put32(a, 935, U32(job, 4125));
    a[939] = job[4129];
    Put32(a, 940, U32(job, 4130));
    Put32(a, 944, U32(job, 4134));
    if (kind == 0 && man != nullptr) {
        _WIPE_METHODS_LIST list{};
        if (man->GetWipeParameters(&list, sizeof list, nullptr) == 0 && list.methods != nullptr) {
            const uint32_t wanted = U32(job, 4138);
            for (int32_t i = 0; i < list.methodsCount; ++i) {
                if (list.methods[i].methodNumber == wanted) {
                    const _WIPE_ALGORITHM* found = &list.methods[i];
                    std::memcpy(a + offsetof(WR, algorithm), &found, sizeof found);
                    break;
                }
            }
        }
    }
    Put16(a, 956, U16(job, 4142));
    if (partition) {
        Put32(a, 24, U32(job, 4144));
        Put32(a, 28, job[4148]);
        Put32(a, 32, job[4149]);
        CopyText(a + offsetof(WR, label), job + 4150, kWrLabelSize);
        Put64(a, 36, U64(job, 4410));
    }
    std::memcpy(a + 303, job + kWrOffCounters, kWrCountersSize);
    for (const TextField& t : kWrTexts) {
        CopyText(a + t.act, job + t.stored, t.size);
    }
    std::memcpy(a + offsetof(WR, startTime), job + 12718, 16);
    if (job[9] != 0) {
        std::memcpy(a + offsetof(WR, systemId), job + 12734, 40);
    }
    std::memcpy(a + offsetof(WR, reportId), job + 12774, 16);
    Put32(a, offsetof(WR, result), U32(job, 12790));
    Put32(a, offsetof(WR, sampleCount), samples);
    Put64(a, offsetof(WR, badTotal), U64(job, 12795));
    Put32(a, offsetof(WR, badRunCount), runs);
    CopyText(a + offsetof(WR, customName), job + 12807, kWrCustomSize);
    uint8_t* run = a + sizeof(WR) + samplesSize;
    for (uint32_t i = 0; i < runs; ++i) {
        std::memcpy(run + kWrRunSize * i, job + kWrFixed + kWrRunSlot * i, kWrRunSize);
    }
    return Hand(buf, info, 0);
}
