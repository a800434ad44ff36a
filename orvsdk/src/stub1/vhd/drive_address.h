// Address texts of objects of the disk model ("vozd://hard0/primary1/...").
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/act_records.h"

#pragma pack(push, 1)
// A disk of a virtual machine on an ESX host, as a kind-2 drive locator
// carries it. Texts are NUL-terminated.
struct _ESX_PARAMS {
    char server[128];
    uint16_t port;
    char vmxSpec[128];
    char thumbprint[128];
    // 1 user and password, 2 session, 3 integrated, 0 none.
    uint32_t credentialKind;
    char userOrCookie[128];    // kind 1: user; kind 2: session cookie
    char passwordOrUser[128];  // kind 1: password; kind 2: user
    char sessionKey[256];
    char path[260];
    char snapshot[128];
    char transport[128];
};
#pragma pack(pop)
static_assert(sizeof(_ESX_PARAMS) == 1418);
static_assert(offsetof(_ESX_PARAMS, credentialKind) == 386);
static_assert(offsetof(_ESX_PARAMS, path) == 902);

// Splits an address into the identifier of the partition it names and the
// path inside it. A text that is not an object address leaves the
// identifier zero and is the whole path. 0, or 0x11001 without an engine,
// 0x10060 for a bad text, 0x11009 for an unknown disk element and 0x10005
// for an unknown partition element. An "smb://" text with a ":" gives its
// user and password as a _NetCredentials into `credentials` (a
// `_NetCredentials**`, may be null), released with free() after wiping.
uint32_t CreateObjIDFromAddress(const char* text, ObjID_tag* id, const char** rest,
                                void* credentials);

// The address text of a file locator: a plain or network path, or an
// object address for a file on a partition of the model. The new text is
// the caller's, released with free(). 0x10060 for bad arguments.
uint32_t CreateAddressFromSFI(const _STUB_FILE_INFO* file, char** out);
// The address text of an object's path, or of a plain or network path
// without an identifier (a network path with `credentials` as "smb://"
// user ":" password "?"). Without a buffer only the length is measured;
// a buffer must hold the length and a NUL. 0x10060 for a null path.
uint32_t CreateAddressFromObjID(const ObjID_tag* id, const char* path, char* buffer, size_t* length,
                                const _NetCredentials* credentials);
// The "esx://" text of an ESX disk, or with `connectionForm` the
// block-device manager's connection text; measured without a buffer.
uint32_t CreateAddressFromESX(const _ESX_PARAMS* esx, char* buffer, size_t* length,
                              int connectionForm);

// The address text of a drive locator: kind 1 its file's, kind 2 the
// "esx://" pairs of its host disk; any other kind 0x10060. Released with
// free().
uint32_t CreateAddressFromDriveLocator(const _VIRTUAL_DRIVE_LOCATOR* locator, char** out,
                                       int connectionForm);
// Fills a locator from an address text: "esx://" pairs give kind 2, any
// other text kind 1 (with the credentials of an "smb://" text). 0x10060
// for a text that names nothing.
uint32_t CreateDriveLocatorFromAddress(const char* text, _VIRTUAL_DRIVE_LOCATOR* locator);
