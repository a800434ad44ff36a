// An inline button in a text field's text that opens a System Settings
// pane.
#pragma once

#include <string>

namespace plat {
class NSTextField;
}  // namespace plat

namespace app {

// Replaces the first `placeholder` in `field`'s text by a button titled
// `title` that opens `url` (openSystemSettingsLink). A text without the
// placeholder is left as it is; answers whether the button was put in.
bool attachLinkButton(const std::string& placeholder, const std::string& url,
                      const std::string& title, plat::NSTextField* field);

// Brings a running System Settings to the front, then opens `url`.
void openSystemSettingsLink(const std::string& url);

// macOS 13 or later (an unknown version counts as the latest).
bool runsMacOS13OrLater();

// The inline button's title: the translation of "HERE_URL", else "here".
std::string hereLinkTitle();

}  // namespace app
