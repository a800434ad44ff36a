# layout: tests.
