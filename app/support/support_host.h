// What only the shell has, handed to the support windows at launch: the
// main window (the parent of the support windows and of the success
// sheet) and the collection of the helper's logs for a support request.
// The support library lies below the shell, so the shell sets these hooks
// once it has made its main window controller.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace plat {
class NSWindow;
}

namespace app {

// The error (none when the archive was saved) and the archive's host path
// (empty on an error). The shell's collector calls it on the main queue.
using SupportLogsCompletion =
    std::function<void(std::optional<std::string> error, std::string archivePath)>;
using SupportLogCollector = std::function<void(SupportLogsCompletion)>;

// Null clears the hook. Any thread.
void setSupportMainWindowProvider(std::function<plat::NSWindow*()> provider);
// The main window, or null without a provider or window. Main thread.
plat::NSWindow* supportMainWindow();

// Null clears the hook. Any thread.
void setSupportLogCollector(SupportLogCollector collector);
// Asks the collector for the logs archive; without one the completion runs
// on the main queue with an error and no path.
void collectSupportLogs(SupportLogsCompletion completion);

}  // namespace app
