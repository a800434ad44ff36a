// The walk over a directory tree both volume kinds use for their survey
// and their check: iterative (a stack of open directories, never the call
// stack), with a set of the directories visited so that a cycle or a tree
// deeper than the bound is damage, not a hang. Every file's map is read to
// its allocated end.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/fs_object.h"

namespace VOZD::refs_dir {

// A growable array from the manager.
template <class T>
struct WalkArray {
    api::IBaseMemoryManager* Mm;
    T* Items = nullptr;
    uint32_t Count = 0;
    uint32_t Capacity = 0;

    explicit WalkArray(api::IBaseMemoryManager* mm) : Mm(mm) {}
    ~WalkArray() { Mm->Free(Items); }
    WalkArray(const WalkArray&) = delete;
    WalkArray& operator=(const WalkArray&) = delete;

    bool Push(const T& item) {
        if (Count == Capacity) {
            const uint32_t capacity = Capacity == 0 ? 16 : Capacity * 2;
            auto* items = static_cast<T*>(Mm->Malloc(sizeof(T) * capacity, api::kMallocZero));
            if (items == nullptr) {
                return false;
            }
            if (Items != nullptr) {
                std::memcpy(static_cast<void*>(items), Items, sizeof(T) * Count);
                Mm->Free(Items);
            }
            Items = items;
            Capacity = capacity;
        }
        Items[Count++] = item;
        return true;
    }

    bool Contains(const T& item) const {
        for (uint32_t i = 0; i < Count; ++i) {
            if (Items[i] == item) {
                return true;
            }
        }
        return false;
    }
};

// The walk's bounds and the directory bit of an entry's attributes.
struct WalkLimits {
    uint32_t DirectoryAttribute;
    uint32_t MaxDepth;
};

// Walks below `top`, filling context->Info and context->Map and counting
// context->Directories and context->Files. The walker gives:
//   Result Open(Dir* dir, const uint16_t* name, uint32_t units, CFSObject** object, bool* fresh)
//   void Damage(const char* what, uint64_t id)     (the entry is skipped)
//   Result Fail(Result status)                     (logs, answers the status)
template <class Dir, class Context, class Walker>
api::Result WalkTree(Dir* top, Context* context, api::IBaseMemoryManager* mm,
                     const WalkLimits& limits, Walker& walker) {
    struct Frame {
        Dir* Directory;
        bool Opened;
        CEntryNumerator* Numerator;
    };
    constexpr uint32_t kNameUnits = 255;
    WalkArray<Frame> stack(mm);
    WalkArray<uint64_t> visited(mm);
    CEntryNumerator* first = nullptr;
    api::Result status = top->StartFind(&first, 0);
    if (status != api::kOk) {
        return walker.Fail(status);
    }
    if (!stack.Push(Frame{top, false, first}) || !visited.Push(top->GetObjectID())) {
        first->Destroy();
        return walker.Fail(api::kErrNoMemory);
    }
    while (status == api::kOk && stack.Count != 0) {
        Frame& frame = stack.Items[stack.Count - 1];
        status = frame.Directory->FindNext(frame.Numerator, &context->Info);
        if (status == api::kErrNotFound) {
            // This directory is done.
            const Frame done = frame;
            --stack.Count;
            done.Numerator->Destroy();
            if (done.Opened) {
                done.Directory->Destroy();
            }
            status = api::kOk;
            continue;
        }
        if (status != api::kOk) {
            break;
        }
        const uint32_t units =
            context->Info.nameLength < kNameUnits ? context->Info.nameLength : kNameUnits;
        uint16_t name[kNameUnits];
        std::memcpy(name, context->Info.name, size_t(units) * 2);
        const bool isDirectory = (context->Info.attributes & limits.DirectoryAttribute) != 0;
        if (isDirectory) {
            // A directory met twice (a cycle) or a tree deeper than any the
            // drivers make is damage: it is not walked again.
            if (visited.Contains(context->Info.objectId)) {
                walker.Damage("directory reached twice", context->Info.objectId);
                continue;
            }
            if (stack.Count >= limits.MaxDepth) {
                walker.Damage("tree too deep", context->Info.objectId);
                continue;
            }
        }
        CFSObject* object = nullptr;
        bool fresh = false;
        status = walker.Open(frame.Directory, name, units, &object, &fresh);
        if (status != api::kOk) {
            break;
        }
        if (object->IsDir() != isDirectory) {
            if (fresh) {
                object->Destroy();
            }
            walker.Damage("entry kind differs from its row", context->Info.objectId);
            continue;
        }
        if (isDirectory) {
            auto* dir = static_cast<Dir*>(object);
            CEntryNumerator* numerator = nullptr;
            status = dir->StartFind(&numerator, 0);
            if (status == api::kOk && (!visited.Push(context->Info.objectId) ||
                                       !stack.Push(Frame{dir, fresh, numerator}))) {
                numerator->Destroy();
                status = api::kErrNoMemory;
            }
            if (status != api::kOk) {
                if (fresh) {
                    dir->Destroy();
                }
                break;
            }
            ++context->Directories;
            continue;
        }
        auto* file = static_cast<CFile*>(object);
        status = file->GetObjectInfo(&context->Info);
        const uint64_t allocated = context->Info.allocatedSize;
        for (uint64_t position = 0; status == api::kOk && position < allocated;) {
            status = file->GetMap(position, allocated - position, 0, &context->Map);
            if (status == api::kOk) {
                if (context->Map.length == 0) {
                    break;
                }
                position += context->Map.length > allocated - position ? allocated - position
                                                                       : context->Map.length;
            }
        }
        if (fresh) {
            file->Destroy();
        }
        ++context->Files;
    }
    while (stack.Count != 0) {
        const Frame done = stack.Items[--stack.Count];
        done.Numerator->Destroy();
        if (done.Opened) {
            done.Directory->Destroy();
        }
    }
    if (status != api::kOk) {
        return walker.Fail(status);
    }
    return api::kOk;
}

}  // namespace VOZD::refs_dir
