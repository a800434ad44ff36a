# recdlg: tests.
