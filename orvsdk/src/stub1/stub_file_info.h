// The engine's file locator: a path, the partition it lies on when it is
// not a local or network path, and the credentials of a network share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/act_records.h"

inline constexpr size_t kStubPathSize = 1024;
inline constexpr size_t kStubCredentialSize = 260;

struct _STUB_NET_CREDENTIALS {
    uint32_t present;  // non-zero: user and password are given
    char user[kStubCredentialSize];
    char password[kStubCredentialSize];
};

struct _STUB_FILE_INFO {
    uint8_t hasHost;  // non-zero: the path lies on the host partition
    _OBJ_REF host;    // handle (0: none) and identifier of that partition
    char path[kStubPathSize];
    _STUB_NET_CREDENTIALS credentials;
};
