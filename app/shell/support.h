// The ways to reach the maker's support.
#pragma once

#include <string>

namespace app {

// The help-centre page: the user default "SupportURL" when it holds an
// http(s) address, else the maker's help centre.
void openSupport();
// Opens the address with the workspace's default handler; a text that is
// no URL is not opened.
void openSupportURL(const std::string& url);

// The address openSupport opens.
std::string supportURL();

}  // namespace app
