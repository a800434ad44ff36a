# update_offer: the offer, the package check and the hand-off to PatchRunner.
