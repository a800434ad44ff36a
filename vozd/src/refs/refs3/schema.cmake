# Schema, object and trash tables; table objects the volume produces.
