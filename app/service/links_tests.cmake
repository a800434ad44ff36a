# links: tests.
