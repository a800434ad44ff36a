# kaconn.
