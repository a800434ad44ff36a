# events.
