# flow: tests.
