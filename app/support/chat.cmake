# chat: sources, libraries and resources of its group.
