# update_check's tests.
