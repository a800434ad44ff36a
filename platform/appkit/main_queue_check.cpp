// Apart from the Qt sources: the dispatch layer's internals use a name Qt
// defines as a macro.
#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "dispatch/dispatch_internal.h"

namespace plat::appkit_internal {

bool MainQueueHasDueBlock() {
    dispatch_queue_t q = dispatch_get_main_queue();
    std::lock_guard lock(q->mutex);
    return q->suspends == 0 && !q->items.empty() && q->items.begin()->first.first <= clock::Now();
}

}  // namespace plat::appkit_internal
