#include "helper/state_blob.h"

#include <cstring>

#include "helper/orv_engine.h"
#include "helper/system_probes.h"

std::vector<uint8_t> buildStateBlob(const OrvEngine& engine) {
    lkStateHeader header{};
    header.listingStatus = engine.listingStatus();
    header.windowsFlags = engine.windowsFlags();
    header.bitLocker = engine.bitLockerFlag();
    header.apfsOrCoreStorage = engine.apfsFlag();
    header.protectedAccess = engine.protectedAccessFlag();
    header.noT2Controller = isT2Platform() ? 0 : 1;
    const auto& records = engine.records();
    std::vector<uint8_t> blob(sizeof header + records.size() * sizeof(lkDiskRecord));
    std::memcpy(blob.data(), &header, sizeof header);
    if (!records.empty()) {
        std::memcpy(blob.data() + sizeof header, records.data(),
                    records.size() * sizeof(lkDiskRecord));
    }
    return blob;
}
