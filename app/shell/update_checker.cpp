#include "app/shell/update_checker.h"

namespace app {

UpdateChecker::UpdateChecker(Completion completion, double interval)
    : m_completion(std::move(completion)), m_interval(interval) {}

void UpdateChecker::start() {
    // No update service yet: nothing is asked, and lastUpdateCheckDate
    // keeps its value so that a later checker starts from the real last
    // check.
    m_started = true;
}

}  // namespace app
