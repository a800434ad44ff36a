# The allocator; the fuzz harness.
