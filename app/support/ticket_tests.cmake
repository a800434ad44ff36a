# ticket's tests.
