// Whether a tool file is validly signed with a given identifier (kept apart:
// the signing interface has an error type of its own).
#pragma once

#include <string>

namespace plat::servicemgmt {

bool SignedAs(const std::string& hostPath, const std::string& identifier);

}  // namespace plat::servicemgmt
