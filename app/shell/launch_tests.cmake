# launch: tests.
