# The disk model from the helper state, system operations, system information.
