# screen: tests.
