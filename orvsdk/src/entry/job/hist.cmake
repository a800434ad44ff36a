# The history and report databases.
