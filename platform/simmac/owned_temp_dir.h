// Temporary folders that a later process can clear when the one that made
// them was killed first: beside each folder an owner file names the process
// (its pid and start time, so that a reused pid is not taken for it).
#pragma once

#include <string>

namespace plat {

// Makes base/prefixXXXXXX with its owner file; its path, or empty when it
// cannot. The first call a process makes for a base and prefix removes the
// folders of that prefix whose owners are gone, with their owner files.
std::string MakeOwnedTempDir(const std::string& base, const std::string& prefix);

// Removes a folder MakeOwnedTempDir made, with everything in it, and its
// owner file.
void RemoveOwnedTempDir(const std::string& path);

// $TMPDIR, or /tmp where it is unset or empty.
std::string TempBase();

}  // namespace plat
