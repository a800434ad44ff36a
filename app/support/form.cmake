# form: sources, libraries and resources of its group.
