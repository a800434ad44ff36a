// Whether a tool file is validly signed with a given identifier: the one
// use of the signing interface here.
#pragma once

#include <string>

namespace plat::servicemgmt {

bool SignedAs(const std::string& hostPath, const std::string& identifier);

}  // namespace plat::servicemgmt
