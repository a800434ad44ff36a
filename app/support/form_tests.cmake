# form's tests.
