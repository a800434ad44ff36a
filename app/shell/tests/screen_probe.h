// The screen probe: the application's program with one screen shown
// directly in the main window, for the window tests. Each screen's probe
// file registers a factory by name:
//
//   static const bool registered = app::probe::registerScreen(
//       "IntroViewController", [](const plat::json::Value& args) { ... });
//
// run as: app_screen_probe NAME [ARGS-JSON]
//
// The probe prints "ready" once the screen shows, "focus: NAME" when the
// keyboard focus moves, and on SIGUSR2 switches between the light and the
// dark theme. ARGS-JSON may hold "theme": "Light" or "Dark" (the stored
// choice before the screen is made) and "dump": true, which prints the
// content's text views and outlet labels after "ready" and after each
// theme switch:
//   text OUTLET JSON-TEXT
//   run OUTLET LOCATION LENGTH #RRGGBB[ bold][ link]   (UTF-16 units)
//   dumped
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/lk_disk.h"
#include "appkit/ns_window.h"
#include "simmac/json.h"

namespace app::probe {

using ScreenFactory =
    std::function<std::shared_ptr<plat::NSViewController>(const plat::json::Value& args)>;

bool registerScreen(const std::string& name, ScreenFactory factory);

// The disks of args "disks": an array of objects with "name",
// "leftName", "rightName", "leftBSDName", "rightBSDName", "diskBSDName"
// (texts), "leftSize", "rightSize", "leftUsed", "rightUsed" (bytes; sizes
// in GB when written as "leftGB" and the like) and "badLayout" (Boolean).
// Without "disks", one disk "Macintosh HD" 200 GB / "BOOTCAMP" 100 GB on
// disk0.
LkDiskList disksFromArgs(const plat::json::Value& args);

// A text member of `args`, or `fallback`.
std::string textArg(const plat::json::Value& args, const char* key, const std::string& fallback);
int64_t integerArg(const plat::json::Value& args, const char* key, int64_t fallback);
bool boolArg(const plat::json::Value& args, const char* key, bool fallback);

}  // namespace app::probe
