# webkit's tests.
