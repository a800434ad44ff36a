# update_download's tests.
