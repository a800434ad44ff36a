# The engine services the file-level backup reaches from below: sector
# archives as block devices, and acts.
