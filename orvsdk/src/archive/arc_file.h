// The engine's general file factories.
#pragma once

#include <cstdint>

#include "na_file.h"
#include "rwbuf.h"

// A new, unopened local file object, or null. The caller deletes it.
CNAFile* CreateArcFile();

// A file on an ESX host; this system has no back end for it and answers
// null.
CNAFile* CreateEsxFile();

// A file on a remote host; this system offers none and answers null.
CNAFile* CreateSFtpFile(const char* host, const char* user, const char* password,
                        const char* keyFile, const char* passphrase, uint32_t fragmentSize);
