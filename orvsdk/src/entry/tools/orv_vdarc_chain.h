// orv_vdarc's delete, merge, pin, unpin and label commands.
#pragma once

#include <string>
#include <vector>

namespace orvvdarc {
// `args` starts with the command's word; the program's exit status.
int RunChain(const std::vector<std::string>& args);
}  // namespace orvvdarc
