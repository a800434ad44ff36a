// orv_vdarc's export, boot-test and convert commands.
#pragma once

#include <string>
#include <vector>

namespace orvvdarc {
// `args` starts with the command's word; the program's exit status.
int RunExport(const std::vector<std::string>& args);
}  // namespace orvvdarc
