// The hardware adjustment of an offline Windows installation: to the
// virtual hardware of a virtualisation product (Reg_MakeP2VChanges_ForWinItem)
// or to other physical hardware (Reg_MakeP2PChanges_ForWinItem); both are
// declared with the searcher in nt_searcher.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reg/reg.h"

class CLogFile;

// The vendor names of the request's vendor code (the element names of the
// device lists in the configuration file), null for an invalid code.
const char* P2_VendorName(int32_t code);

// The extra device names a request asks for, in the order the
// configuration file is searched; at most kP2MaxExtraDevices.
inline constexpr size_t kP2MaxExtraDevices = 12;
size_t P2_ExtraDevices(const uint8_t* request, const char* names[kP2MaxExtraDevices]);

// Removes the previous processor driver binding of control set
// `controlSet`: the numbered instances of the processor class and the ACPI
// processor devices, whose services are set to start on demand first.
// 0 or the hive library's code.
uint32_t P2_UninstallCPUDriver(reg::HREG hive, uint32_t controlSet, CLogFile* log);

// One element of the result list of a partition's hardware adjustment.
#pragma pack(push, 1)
struct P2AdjustResult {
    uint32_t virtualTarget;  // 1 for virtual hardware
    uint32_t vendor;         // the request's u32 at 164
    uint8_t item[732];       // the installation: disk, partition and root (see p2_adjust.cpp)
    uint32_t status;         // the first action error of a virtual adjustment
    const char* logName;     // "p2p.log" or "p2v.log"
};
#pragma pack(pop)
static_assert(sizeof(P2AdjustResult) == 752);
