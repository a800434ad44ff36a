# usercenter: tests.
