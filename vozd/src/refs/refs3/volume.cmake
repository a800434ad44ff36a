# The volume object: geometry, page I/O and pinning; the allocator and container interfaces; the test kit.
