// The periodic check for a newer version of the application. This form
// makes no request: start schedules nothing and stores nothing, so no
// offer ever reaches the completion.
#pragma once

#include <functional>

#include "app/service/update_model.h"

namespace app {

class UpdateChecker {
public:
    using Completion = std::function<void(const VUUpdateItem& item)>;

    // `interval` in seconds between checks; the completion would run on the
    // main queue with each offer.
    UpdateChecker(Completion completion, double interval);

    void start();

    double interval() const { return m_interval; }
    bool isStarted() const { return m_started; }

private:
    Completion m_completion;
    double m_interval;
    bool m_started = false;
};

}  // namespace app
