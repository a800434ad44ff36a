# events: tests.
