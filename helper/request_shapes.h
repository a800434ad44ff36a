// The shapes of the application's requests to the helper, from their
// layout in mcom/lk_protocol.h.
#pragma once

#include <vector>

#include "mcom/lk_protocol.h"
#include "mcom/machrs.h"

const std::vector<MachRS::MessageShape>& requestShapes();
