// System queries made by name: sysctl, and the SIP configuration.
// Values come from the host (memory) and from system.json (the rest).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Top-level and hw identifiers for sysctl(); only these are answered.
inline constexpr int CTL_HW = 6;
inline constexpr int HW_MODEL = 2;
inline constexpr int HW_PHYSMEM = 5;
inline constexpr int HW_MEMSIZE = 24;

// BSD sysctl: copies the value into `oldp` (at most *oldlenp bytes; with
// `oldp` null only the size is reported) and sets *oldlenp to its size.
// -1 with errno: ENOENT unknown name, ENOMEM buffer too small, EPERM for any
// attempt to set a value, EINVAL for bad arguments, EIO when system.json
// cannot be read.
//   hw.physmem, hw.memsize     u64, the host's memory in bytes
//   hw.model                   text, system.json "model"
//   kern.osproductversion      text, system.json "os.version"
//   kern.osversion             text, system.json "os.build"
//   machdep.cpu.brand_string   text, system.json "cpu_brand"
//   sysctl.proc_translated     i32, from macOS 11 on (system.json "translated")
int sysctl(int* name, unsigned namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

// The active SIP configuration word (system.json "sip.csr_active_config").
// 0 on success; an errno value when the machine cannot be read.
int csr_get_active_config(uint32_t* config);

}  // namespace plat
