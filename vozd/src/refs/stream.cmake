# Streams: run tables and sizes.
