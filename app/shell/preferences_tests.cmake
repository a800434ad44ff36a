# preferences's tests.
