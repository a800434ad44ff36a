# controls: tests.
