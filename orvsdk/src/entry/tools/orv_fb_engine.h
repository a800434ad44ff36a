// The orv_fb commands that go through the engine's acts, on the simulated
// Mac that SIMMAC_ROOT names: backup and restore of a task described by a
// property bag in its text form, the information of a stored backup, its
// deletion, and the volume path of a partition.
#pragma once

#include <string>
#include <vector>

namespace orvfb {

// Each takes the words after its command; the exit status (0 done, 1
// failed, 2 bad arguments).
int BackupCommand(const std::vector<std::string>& args);
int RestoreCommand(const std::vector<std::string>& args);
int InfoCommand(const std::vector<std::string>& args);
int DeleteCommand(const std::vector<std::string>& args);
int VolpathCommand(const std::vector<std::string>& args);

// The usage lines of these commands.
const char* EngineUsage();

}  // namespace orvfb
