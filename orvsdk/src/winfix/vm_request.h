// The virtual-machine configuration request of acts 358 and 361: a machine
// description in the act's record made into a configuration by one of the
// configuration writers, and the VMware target versions beside their
// virtual hardware versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Builds the configuration the record describes and, unless testOnly is
// set, saves it into the record's target folder; its path goes into the
// record's output field. noCdrom: no CD-ROM is added. Every offset, count
// and string index of the record is checked against `length` (0x10060 when
// one lies outside). 0 or an engine result code.
uint32_t VrdVm_CreateVMCfg(void* request, size_t length, bool testOnly, bool noCdrom);

// The virtual hardware version of a VMware target version (target 1, index
// 0 to 8); 0 otherwise. Returns the version it stores.
uint32_t Target2HW(uint32_t target, uint32_t index, uint32_t& hardware);
// The VMware target version of a virtual hardware version; target and index
// 0 for a version no target has.
void HW2Target(uint32_t hardware, uint32_t& target, uint32_t& index);

// The writers' error codes as engine result codes; other codes pass.
uint32_t VrdVm_MapWriterError(uint32_t code);

// A disk file's path relative to the folder (slash-terminated, either
// separator), with backslashes; the path itself when the two share no
// leading component.
std::string VrdVm_RelativePath(const std::string& folder, const std::string& path);
