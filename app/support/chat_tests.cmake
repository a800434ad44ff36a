# chat's tests.
