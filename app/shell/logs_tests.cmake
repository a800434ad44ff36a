# logs: tests.
