# links.
