// The job acts' records: jobs, their queries, history and report items,
// network shares and notification accounts. Part of the published act
// interface (acts.h includes it); packed, little-endian, sizes fixed.
#pragma once

#include <cstddef>
#include <cstdint>
