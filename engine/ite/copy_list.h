// The copy list of a file-level copy: chains of clusters to move from the
// source volume to the target volume, sorted by target cluster.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace ite {

struct SCopyChain {};

class SCopyList {
public:
    SCopyList() = default;
    SCopyList(const SCopyList&) = delete;
    SCopyList& operator=(const SCopyList&) = delete;
};

}  // namespace ite
