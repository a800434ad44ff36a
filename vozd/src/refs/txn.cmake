# The transaction context and the table cursors.
