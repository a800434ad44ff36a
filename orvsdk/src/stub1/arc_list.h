// The engine's list of open sector archives, made with the first manager,
// and the archive object it holds.
#pragma once

#include "stub1/arc/arc.h"
