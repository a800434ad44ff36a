// orv_disk: the disk model's operations over image files, run by the engine
// on a simulated Mac of its own whose disk0, disk1 ... are the images.
#pragma once

#include <string>
#include <vector>

#include <cstddef>
#include <cstdint>

class CBaseObj;
class CComputer;
class CDisk;
class CPartition;
struct _OBJ_REF;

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
int DiskWipeEstimate(DiskTool& tool, const DiskArgs& args);
int DiskTrim(DiskTool& tool, const DiskArgs& args);
int DiskDefrag(DiskTool& tool, const DiskArgs& args);
int DiskToMbr(DiskTool& tool, const DiskArgs& args);
int DiskToBasic(DiskTool& tool, const DiskArgs& args);

// Addressing the model. DISK is the disk's number (disk0 ... are the
// images in their order). PART is the object's index in the disk's
// partition list as the model orders it, counted from 0 with free blocks:
// the primary list in order, where the extended partition is followed by
// the entries of its own list (logical partitions and their free blocks)
// before the next primary entry. `list` prints these numbers.
// Null when there is no such disk or entry.
CDisk* DiskToolDisk(DiskTool& tool, unsigned disk);
CPartition* DiskToolPart(DiskTool& tool, unsigned disk, unsigned part);
// The object at that index of the disk's list, as above.
CPartition* DiskPartAt(CDisk* disk, unsigned part);

// A command's act in a step of its own (orv_disk_step.cpp): Open, find the
// objects in the step's model, Put them into the record, then Run plans the
// act with writes off and (unless --plan) applies the step with writes on;
// its answer is the act's or the apply's. Query runs an act that changes no
// disk. The step's model is gone after an apply.
class DiskStep {
public:
    explicit DiskStep(DiskTool& tool);
    // The step opened with the caller's answers to the engine's questions
    // (act 257); without them an analysis report is answered "go on" and
    // every other question "no".
    bool Open(int32_t (*answer)(int32_t question, int32_t* record) = nullptr);
    CDisk* Disk(unsigned number);
    CPartition* Part(unsigned disk, unsigned index);
    bool Ref(CBaseObj* object, _OBJ_REF* ref);
    // The object's handle and identifier into the record at their offsets.
    void Put(void* record, size_t handleAt, size_t idAt, CBaseObj* object);
    uint32_t Run(uint32_t code, void* record, size_t length);
    uint32_t Query(uint32_t code, void* record, size_t length);

private:
    DiskTool& m_tool;
    uint64_t m_step = 0;
};

// 0 for 0; else the code and its text on standard error, and 1.
int DiskReport(uint32_t code);

// The engine code of a failure on standard error; returns 1.
int DiskFailed(unsigned int code);
