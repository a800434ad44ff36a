// orv_vdarc's image commands: create, diff, write and read of virtual-drive
// images through the engine's local image block.
#pragma once

#include <string>
#include <vector>

namespace orvvdarc {
// `args` starts with the image command's word (optionally after
// "--cut-after N"); the program's exit status.
int RunImage(const std::vector<std::string>& args);
}  // namespace orvvdarc
