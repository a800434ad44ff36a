// The helper's diagnostic archive for a support request, and the strings of
// the support request's account form.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/shell/helper_log_archive.h"
#include "appkit/ns_bundle.h"

namespace app {

// Has the helper save its logs into the temporary folder (through the main
// window, as saveHelperLogs does) and calls `completion` on the main queue
// with the archive's host path, or with what failed (the path is then
// empty: there is no archive).
void collectLogsForTicket(
    std::function<void(std::optional<std::string> error, std::string archivePath)> completion);

// The same through `save` instead of the main window.
void collectLogsForTicket(
    const HelperLogsSaver& save,
    std::function<void(std::optional<std::string> error, std::string archivePath)> completion);

// The archive's file name: "Larkspan", "-" and the bundle version when there
// is one, ".logs.", the time in milliseconds since 1970 in its shortest
// round-trip form, ".tar.gz".
std::string ticketLogsFileName(const std::optional<std::string>& bundleVersion,
                               double millisecondsSince1970);

// The text of `key` in the account strings table; when the table has none,
// `fallback` if one is given, else the key itself.
std::string localizedAccountString(const std::string& key,
                                   const std::optional<std::string>& fallback = {});
// The same in `bundle`'s table (none: no table).
std::string localizedAccountString(const plat::NSBundle* bundle, const std::string& key,
                                   const std::optional<std::string>& fallback = {});

}  // namespace app
