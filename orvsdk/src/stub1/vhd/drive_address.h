// Address texts of objects of the disk model ("vozd://hard0/primary1/...").
#pragma once

#include <cstdint>

#include "stub1/act_records.h"

// Splits an address into the identifier of the partition it names and the
// path inside it. A text that is not an object address leaves the
// identifier zero and is the whole path. 0, or 0x11001 without an engine,
// 0x10060 for a bad text, 0x11009 for an unknown disk element and 0x10005
// for an unknown partition element. Credentials are not produced.
uint32_t CreateObjIDFromAddress(const char* text, ObjID_tag* id, const char** rest,
                                void* credentials);
