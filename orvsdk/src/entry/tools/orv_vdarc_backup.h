// orv_vdarc's backup and increment commands.
#pragma once

#include <string>
#include <vector>

namespace orvvdarc {
// `args` starts with the command's word; the program's exit status.
int RunBackup(const std::vector<std::string>& args);
}  // namespace orvvdarc
