// The Boot Camp disk list as the helper's command line prints it, from the
// records of the state blob: shared by the helper and the application's
// stand-in, so that both print the same text.
#pragma once

#include <cstdio>
#include <vector>

#include "helper/state_blob.h"

void printBootCampDisks(std::FILE* out, const std::vector<lkDiskRecord>& records);
