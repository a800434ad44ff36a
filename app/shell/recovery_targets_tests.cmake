# targets: tests.
