# The backup-set run of a job: the set decision, retention and the check.
