// orv_disk: the disk model's operations over image files, run by the engine
// on a simulated Mac of its own whose disk0, disk1 ... are the images.
#pragma once

#include <string>
#include <vector>

class CComputer;
class CDisk;
class CPartition;

struct DiskTool {
    CComputer* computer = nullptr;  // the model of the images
    bool plan = false;              // writes off: the command runs as a virtual step
    std::vector<std::string> images;
};

using DiskArgs = std::vector<std::string>;

// Each command prints its answer on standard output and returns the exit
// status: 0, or 1 after printing the engine code on standard error; 2 for
// a wrong argument.
int DiskList(DiskTool& tool, const DiskArgs& args);
int DiskFindDeleted(DiskTool& tool, const DiskArgs& args);
int DiskUndelete(DiskTool& tool, const DiskArgs& args);
int DiskToGpt(DiskTool& tool, const DiskArgs& args);
int DiskRetain(DiskTool& tool, const DiskArgs& args);
int DiskSuperFloppy(DiskTool& tool, const DiskArgs& args);
int DiskMasks(DiskTool& tool, const DiskArgs& args);
int DiskExcludeContent(DiskTool& tool, const DiskArgs& args);
int DiskWipe(DiskTool& tool, const DiskArgs& args);
int DiskWipeMethods(DiskTool& tool, const DiskArgs& args);

// Addressing the model. DISK is the disk's number (disk0 ... are the
// images in their order). PART is the object's index in the disk's
// partition list as the model orders it, counted from 0 with free blocks:
// the primary list in order, where the extended partition is followed by
// the entries of its own list (logical partitions and their free blocks)
// before the next primary entry. `list` prints these numbers.
// Null when there is no such disk or entry.
CDisk* DiskToolDisk(DiskTool& tool, unsigned disk);
CPartition* DiskToolPart(DiskTool& tool, unsigned disk, unsigned part);

// The engine code of a failure on standard error; returns 1.
int DiskFailed(unsigned int code);
