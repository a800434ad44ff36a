# Range, count and container maps, the hash index, the pin cache.
