# File-level backup: constraints and masks, the working set, info extents and the info-map enumerators.
