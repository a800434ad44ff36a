# orv_fb, the developer program over file-level backups, and its tests.
