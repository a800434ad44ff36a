# The tree update at checkpoint, the schema table and the object table.
