// Builds the precompiled GoogleTest headers the test binaries share.
