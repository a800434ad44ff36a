# update_download: the package download and its progress sheet.
