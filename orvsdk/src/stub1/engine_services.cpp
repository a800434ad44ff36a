#include "engine_services.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "crypto/stub_random.h"
#include "macxio/bio.h"

_RWStat RWStat{};
CritAnsProc CritAns = &StubDefaultCritAns;
int32_t IgnoreSIP = 0;

int32_t StubDefaultCritAns(int32_t question, int32_t* parameter) {
    (void)parameter;
    return question == kCritQuestionBreak ? 1 : 0;
}

uint32_t SurfTest(uint32_t drive, uint64_t start, uint64_t count) {
    dprms_ d{};
    if (GetDPrm_(drive, &d, 16) != 0 || d.bytesPerSector == 0) {
        return 1;
    }
    if (count > d.totalSectors || start > d.totalSectors - count) {
        return api::kEngBadParam;
    }
    // 1 MiB a read, at least one sector.
    const uint32_t per = std::max<uint32_t>(1, (1u << 20) / d.bytesPerSector);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(per) * d.bytesPerSector]);
    if (!buffer) {
        return api::kEngNoMemory;
    }
    const bool enabledHere = BrkEnbl.load() == 0;
    if (enabledHere) {
        BrkEnable();
    }
    uint32_t r = 0;
    for (uint64_t done = 0; done < count && r == 0;) {
        uint32_t n = uint32_t(std::min<uint64_t>(per, count - done));
        r = AbsRw(0, &d, start + done, n, buffer.get());
        done += n;
    }
    if (enabledHere) {
        BrkDisable();
    }
    return r;
}

void StubGetNewGUID(uint8_t guid[16]) {
    static std::mutex mutex;
    static CStubRandom* random = new CStubRandom;
    {
        std::lock_guard lock(mutex);
        random->GetRandomBuf(guid, 16);
    }
    // The third field is little-endian: its top four bits are in byte 7.
    guid[7] = uint8_t((guid[7] & 0x0F) | 0x40);
}

void StubSetBreakOperation() {
    if (IsBrkEnabled()) {
        SetBreak();
    }
}
