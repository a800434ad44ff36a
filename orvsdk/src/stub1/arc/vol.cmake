# Volume file access through the file-system library; folder deletion on a partition.
