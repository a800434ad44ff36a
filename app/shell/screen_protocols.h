// What the main window looks for on the screen it shows: a screen adopts
// none, some or all of these.
#pragma once

#include <cstdint>

namespace app {

// A screen whose own work (an unmount, a sheet of its own) keeps the window
// busy; the main window reads it in updateBusyState.
class BusyController {
public:
    virtual ~BusyController() = default;
    virtual bool isBusy() const = 0;
};

// A screen told of every helper state event, after the window handled it.
class StateObserver {
public:
    virtual ~StateObserver() = default;
    virtual void stateChanged(uint32_t state) = 0;
};

// A screen told when the main window becomes key (the settings may have
// changed in another window).
class PreferencesObserver {
public:
    virtual ~PreferencesObserver() = default;
    virtual void preferencesChanged() = 0;
};

}  // namespace app
