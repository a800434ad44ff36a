# The table interface, AVL tables and the failover table.
