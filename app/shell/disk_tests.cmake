# disk: tests.
