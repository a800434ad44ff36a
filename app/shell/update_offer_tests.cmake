# update_offer's tests.
