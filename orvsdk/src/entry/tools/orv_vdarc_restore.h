// orv_vdarc's restore commands.
#pragma once

#include <string>
#include <vector>

namespace orvvdarc {
// `args` starts with the command's word; the program's exit status.
int RunRestore(const std::vector<std::string>& args);
}  // namespace orvvdarc
