# The stored forms of job records.
