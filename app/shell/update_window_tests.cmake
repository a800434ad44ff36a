# update_window's tests.
