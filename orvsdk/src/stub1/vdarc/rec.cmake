# Virtual-drive archives: descriptor and index-file records, handles and selectors, Hyper-V machine records.
