# Volume file access and folder deletion: the tool commands.
