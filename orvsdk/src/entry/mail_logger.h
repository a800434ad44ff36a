// The XML action log: every mail-logged act as an "action" element with
// its objects and parameters, its errors and, after an act that changed
// the disks, a snapshot of them. The text collects in an in-memory logger
// and goes to its file when the log is saved.
#pragma once

#include <cstdint>
#include <string>

#include "mem_logger.h"

class CBaseObj;
class CDisk;
class CModelRoot;
class CPartition;
struct ObjID_tag;

namespace Logger {

class CMailLogger : public CMemLogger {
public:
    virtual const char* location() = 0;
    // An owned copy; null leaves the log without a location.
    virtual void setLocation(const char* path) = 0;
    virtual uint32_t load(bool wrapper) = 0;
    // Writes what was logged since the last save, with "<maillog>" around it
    // when asked: 0, 0x10023 when the file cannot be made, 0x1001B on a
    // short write (what was not written stays in memory).
    virtual uint32_t save(bool wrapper) = 0;
    virtual void logDebug(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual uint32_t logActionStart(int32_t act, const void* record, uint32_t length,
                                    bool isVirtual) = 0;
    virtual uint32_t logActionEnd(int32_t act, const void* record, uint32_t length, bool isVirtual,
                                  uint32_t result) = 0;
    virtual void logDiskSystemState() = 0;
    virtual void logDiskState(CDisk* disk) = 0;
    virtual void logPartitionState(CPartition* partition) = 0;
    // The model whose objects the records name (the manager running the
    // act); null writes no objects.
    virtual void setManager(CModelRoot* manager) = 0;
};

// Attribute text for the log: XML-escaped, with what XML 1.0 cannot hold
// (invalid UTF-8, control characters other than tab, LF and CR) turned
// into U+FFFD, and tab, LF and CR as character references so that they
// survive attribute normalisation.
std::string xmlchardata(const char* text);

// Opens count nested elements of that name and closes them again: the
// number opened, which the log bounds at 64 open elements.
int NestElements(CMailLogger* log, const char* name, int count);

// A new, empty log whose file is "maillog.xml" in the engine's logs folder.
CMailLogger* CreateMailLogger();

}  // namespace Logger
