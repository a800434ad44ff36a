# ticket: sources, libraries and resources of its group.
