/*
 * Reads a disk range in chunks to test its surface and passes on break requests; the data read is
 * thrown away.
 */
#include "disk_services.h"

#include <algorithm>
#include <memory>
#include <new>

#include "macxio/bio.h"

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
    // Breaks are switched on just when they were off, and the same call switches them off again,
    // so a caller's own setting survives.
    const bool enabledHere = BrkEnbl.load() == 0;
    if (enabledHere) {
        BrkEnable();
    }
    uint32_t r = 0;
    // A count of 0 reads nothing and gives 0.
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

void StubSetBreakOperation() {
    if (IsBrkEnabled()) {
        SetBreak();
    }
}
