// The containers of the driver library under its own names. Those the
// drivers share with the copy engine are the base library's own: one
// implementation, named here.
#pragma once

#include "vozd/api/rb_tree.h"
#include "vozd/api/run_mapper.h"

namespace VOZD {

// Trees and run lists: the red-black node, the run list (size-limit and
// budget policies) and its bound selector.
using api::CRunMapperT;
using api::rb_node;
using api::RunBound;

}  // namespace VOZD
