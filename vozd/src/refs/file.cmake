# Files; the security descriptor cache.
