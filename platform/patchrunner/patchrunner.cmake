# patchrunner: the program and its tests.
