// Apple's binary property-list format ("bplist00"), for cf_plist.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cf/cf_types.h"

namespace plat::cf {

bool IsBinaryPropertyList(std::string_view bytes);
// The top object, or null with `error`. Damaged or hostile input (cut,
// offsets outside the file, cycles, counts past the end) gives null.
CFTypeRef ReadBinaryPropertyList(std::string_view bytes, std::string* error);
// False with `error` for a value that is not a property list.
bool WriteBinaryPropertyList(CFTypeRef list, std::vector<uint8_t>* out, std::string* error);

}  // namespace plat::cf
