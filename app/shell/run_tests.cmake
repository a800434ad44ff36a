# The application's run on a sample machine, end to end.
