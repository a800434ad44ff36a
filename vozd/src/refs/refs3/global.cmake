# Global allocator, child search and search strategies.
