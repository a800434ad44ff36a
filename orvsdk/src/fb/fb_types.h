// The file-level backup's shared types: the reference-counted object model,
// strings, dates and values.
#pragma once

namespace FB {}
