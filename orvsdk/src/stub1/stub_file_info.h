// The engine's file locator lives in the published act interface.
#pragma once

#include "stub1/act_records.h"
