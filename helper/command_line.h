// The helper's command line: list, resize and fix, one command a run, with
// the engine started first and the process ended by the command's result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/orv_engine.h"

// A command: runs with the engine bridge and reports one result code.
using Command = std::function<void(OrvEngine& engine, OrvEngine::Completion completion)>;

// None when there is no argument (service mode); the usage for any other
// bad input.
std::optional<Command> parseCommand(int argc, char** argv);
[[noreturn]] void usage();
// Starts the engine; the command runs once it is ready.
void runCommandLine(Command command);
void printProgress(int percent);
void onCommandLineEngineReady(uint32_t result);
[[noreturn]] void finishCommandLine(uint32_t result);

void listDisksCommand(OrvEngine& engine, OrvEngine::Completion completion);
// The list holds the arguments after the program's name.
Command buildResizeCommand(const std::vector<std::string>& arguments);
Command buildFixCommand(const std::string& diskBSDName);
// After a resize, on standard error in the list's form: the disk, then the
// sizes its two partitions were given.
void printGivenSizes(const OrvEngine& engine, const std::string& leftBSDName, uint32_t result,
                     const OrvEngine::GivenSizes& sizes);

// A size in bytes: decimal digits only, no sign, no suffix, no overflow.
std::optional<uint64_t> parseSize(const std::string& text);
