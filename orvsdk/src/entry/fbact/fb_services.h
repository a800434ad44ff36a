// Hands the file-level backup the engine services it reaches from below:
// sector archives as block devices, acts run with a null handle and the
// running act's statistic.
#pragma once

// Registers the entry's services into the backup layer; every file-backup
// act calls it when it starts. Calling it again changes nothing.
void RegisterFBServices();
