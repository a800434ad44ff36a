// The system clock changed notification: posted on the default centre, on
// the main queue, when the wall clock is set (Linux reports it through a
// CLOCK_REALTIME timer with TFD_TIMER_CANCEL_ON_SET) or when the outside
// clock of ORV_TEST_CLOCK_FILE takes another offset.
#pragma once

namespace plat {

inline constexpr char NSSystemClockDidChangeNotification[] = "NSSystemClockDidChangeNotification";

// Starts the one watcher of the process (later calls do nothing). Whoever
// observes the notification calls it first; the watcher runs until exit.
void NSSystemClockStartWatching();

}  // namespace plat
