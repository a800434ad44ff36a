# orv_vdarc, the developer program over virtual-drive images and archives.
