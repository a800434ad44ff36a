# VHD and VHDX images as archives.
