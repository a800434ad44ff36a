// The ESXi boot-bank fix after a partition copy: the host's module archive
// joins the boot bank and its "modules=" list in boot.cfg.
#pragma once

#include <cstdint>
#include <string>

class CPartition;

// Whether the partition is an ESXi boot bank (a FAT16 partition of a GPT
// disk whose /boot.cfg names a kernel and modules). With fix set, the
// module is copied to the bank and listed once (a second run changes
// nothing); true then also when the fix was tried, its result in *error.
bool Reg_FixVMWareEsxi(CPartition* partition, int fix, uint32_t* error);

// The module archive the fix adds: an absolute host path, "/mstores.tgz"
// unless set otherwise. A relative path is refused (false).
bool SetEsxiModulePath(const std::string& path);
const std::string& EsxiModulePath();
