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

// The address text of a file locator: a plain or network path, or an
// object address for a file on a partition of the model. The new text is
// the caller's, released with free(). 0x10060 for bad arguments.
uint32_t CreateAddressFromSFI(const _STUB_FILE_INFO* file, char** out);
// The address text of a drive locator: kind 1 its file's, kind 2 the
// "esx://" pairs of its host disk; any other kind 0x10060. Released with
// free().
uint32_t CreateAddressFromDriveLocator(const _VIRTUAL_DRIVE_LOCATOR* locator, char** out,
                                       int connectionForm);
// Fills a locator from an address text: "esx://" pairs give kind 2, any
// other text kind 1. 0x10060 for a text that names nothing.
uint32_t CreateDriveLocatorFromAddress(const char* text, _VIRTUAL_DRIVE_LOCATOR* locator);
