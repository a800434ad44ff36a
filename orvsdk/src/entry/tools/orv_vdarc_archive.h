// orv_vdarc's archive commands: index, info, check, register, unregister.
#pragma once

#include <string>
#include <vector>

namespace orvvdarc {
// `args` starts with the command's word; the program's exit status.
int RunArchive(const std::vector<std::string>& args);
}  // namespace orvvdarc
