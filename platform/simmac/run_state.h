// JSON documents under run/ that several stand-ins (and the stand-in tools,
// which run as processes of their own) read and change: mounts, claims,
// snapshots, scripted answers. A change is a read-modify-write under an
// exclusive lock on run/.<name>.lock, written aside and renamed, so that a
// reader never sees half a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "simmac/json.h"

namespace plat::simmac {

// The document run/<name>; an empty object when the file does not exist.
// Nothing (and `error`) when it cannot be read or is not an object.
std::optional<json::Value> LoadRunState(const std::string& name, std::string* error);

// Whether run/<name> exists.
bool HasRunState(const std::string& name);

// Calls `change` with the current document (an empty object when there is
// none) and writes what it leaves, unless it answers false. False with
// `error` when the state cannot be read or written.
bool UpdateRunState(const std::string& name, const std::function<bool(json::Value&)>& change,
                    std::string* error);

// What a process holds in these documents (a claim, an assertion) ends
// with it. It is named by its pid and the time it started: the system hands
// an ended process's pid to another one, which must not seem to hold on.
// Sets "pid" and "pid_start" of `entry` to this process's.
void MarkOwner(json::Value* entry);
// Whether the process that `entry` names lives (an entry without
// "pid_start" is its pid's).
bool OwnerLives(const json::Value& entry);
// When the process started (clock ticks since boot); 0 when not known.
uint64_t ProcessStart(int64_t pid);

// Helpers for the objects these documents are made of.
// The object without `key`.
json::Value Without(const json::Value& object, const std::string& key);
// The member `key` of `object` when it is of `type`, else null.
const json::Value* Member(const json::Value& object, const char* key, json::Type type);

}  // namespace plat::simmac
