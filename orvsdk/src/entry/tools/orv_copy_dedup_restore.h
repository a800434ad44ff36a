// The restore commands of the dedup repository.
#pragma once

#include <string>
#include <vector>

namespace orvcopy {

int CmdDedupRestore(const std::vector<std::string>& args);
int CmdDedupRead(const std::vector<std::string>& args);

}  // namespace orvcopy
