// Saving the helper's diagnostic archive where the user (or a support
// request) wants it. The helper never writes to the path it is given as it
// stands: it writes into a folder of this user's own, made for that one
// archive, and the archive is then moved into place here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace app {

// Hands the helper the macOS path to write the archive to and answers its
// reply code (0: written).
using LogArchiveWriter = std::function<int32_t(const std::string& macPath)>;

// Saves the helper's logs to a macOS path as saveHelperLogArchive does,
// waiting off the main thread, and calls back on the main queue with none
// or what failed (the main window's saveHelperLogs).
using HelperLogsSaver = std::function<void(
    const std::string& macPath, std::function<void(std::optional<std::string> error)> done)>;

// Waits for the helper: call it off the main thread. `destination` is a
// macOS path. A folder private to this user (mode 0700) is made beside the
// destination, the helper writes the archive into it, and only a regular
// file of this user's there after a 0 reply is moved onto the destination, replacing what
// is there (a link is replaced, never followed) only once the move
// succeeded. The folder is gone afterwards. None on success, else what
// failed (the destination is then as it was).
std::optional<std::string> saveHelperLogArchive(const std::string& destination,
                                                const LogArchiveWriter& write);

}  // namespace app
