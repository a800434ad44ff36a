# targets: the external disks and the system's recovery partition.
# They are app_model's (app/external_disks.cmake): plain functions over
# IOKit and DiskArbitration that the screens of this library call.
