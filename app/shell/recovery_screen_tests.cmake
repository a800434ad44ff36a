# target: tests.
