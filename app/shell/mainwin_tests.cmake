# mainwin: tests.
