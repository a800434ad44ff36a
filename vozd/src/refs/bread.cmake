# The table base, the AVL tables and the B+ table's layout, lookup and enumeration.
