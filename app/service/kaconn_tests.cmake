# kaconn: tests.
