// The screen probe: the application's program with one screen shown
// directly in the main window, for the window tests. Each screen's probe
// file registers a factory by name:
//
//   static const bool registered = app::probe::registerScreen(
//       "IntroViewController", [](const plat::json::Value& args) { ... });
//
// run as: app_screen_probe NAME [ARGS-JSON]
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "appkit/ns_window.h"
#include "simmac/json.h"

namespace app::probe {

using ScreenFactory =
    std::function<std::shared_ptr<plat::NSViewController>(const plat::json::Value& args)>;

bool registerScreen(const std::string& name, ScreenFactory factory);

}  // namespace app::probe
