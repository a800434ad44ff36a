# The transaction context and the cursors.
