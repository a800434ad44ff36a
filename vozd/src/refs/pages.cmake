# Page access, table roots and the range map.
