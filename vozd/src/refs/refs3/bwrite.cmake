# The B+ table: insert, split, update, delete, merge; creation, deletion, object records, dirty ranges.
