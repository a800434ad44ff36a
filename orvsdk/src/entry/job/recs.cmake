# The job act records' release, names and texts, GUIDs and the run tests.
