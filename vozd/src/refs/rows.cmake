# Boot sector, rows, identifiers, checksums, key rules, key ranges, cached pins and pools.
