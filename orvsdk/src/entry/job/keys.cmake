# The credential cipher and its key, share and account items, job paths.
