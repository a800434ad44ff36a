# agreement: tests.
