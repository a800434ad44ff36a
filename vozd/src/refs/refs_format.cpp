#include "vozd/src/refs/refs_format.h"

#include "vozd/src/fs_helpers.h"

namespace VOZD::refs_format {

api::Result WriteBootSectors(api::IDeviceRWBlock* device, uint64_t deviceBytes,
                             const uint8_t* sector, uint32_t sectorBytes) {
    api::Result status = device->Flush(0);
    if (status == api::kOk) {
        status = device->WriteBytes(deviceBytes - sectorBytes, sector, sectorBytes, 0);
    }
    if (status == api::kOk) {
        status = device->Flush(0);
    }
    if (status == api::kOk) {
        status = device->WriteBytes(0, sector, sectorBytes, 0);
    }
    if (status == api::kOk) {
        status = device->Flush(0);
    }
    return status;
}

void PutSummary(api::IMessage* sink, char version, const uint8_t guid[16], uint32_t bytesPerSector,
                uint32_t clusterSize, uint64_t totalBytes, uint64_t freeBytes) {
    if (sink == nullptr) {
        return;
    }
    sink->PutMessage(api::kMsgInfo, "REFS(%c) format complete.", version);
    char text[40] = {};
    if (VOZD_Guid2String(guid, text, 37, false) != 0) {
        sink->PutMessage(api::kMsgInfo, "%s", text);
    }
    if (bytesPerSector == 512) {
        sink->PutMessage(api::kMsgInfo, "%s", "Bytes per sector    512.");
    } else {
        sink->PutMessage(api::kMsgInfo, "Bytes per sector    %uK.", bytesPerSector / 1024);
    }
    sink->PutMessage(api::kMsgInfo, "Bytes per cluster   %uK.", clusterSize / 1024);
    uint32_t hundredths = 0;
    uint32_t whole = uint32_t(FormatSizeGb(totalBytes, &hundredths));
    sink->PutMessage(api::kMsgInfo, "%u.%02u GB total disk space.", whole, hundredths);
    whole = uint32_t(FormatSizeGb(freeBytes, &hundredths));
    sink->PutMessage(api::kMsgInfo, "%u.%02u GB available.", whole, hundredths);
}

}  // namespace VOZD::refs_format
