# File-level backup: the object model, strings, dates, values, the file and
# volume records, the result texts.
