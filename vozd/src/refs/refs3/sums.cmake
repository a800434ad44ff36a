# Checksum families, key rules, key ranges and reserved pools.
