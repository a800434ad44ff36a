# The B+ table: object, caching, bound trees, buckets, lookup and enumeration.
