# B+ table insert, split, delete and merge; undo records, root data, table deletion and the delete queue.
