// The services an engine component finds in its registry, made for a test:
// a root log whose lines are captured, a counting memory manager, the
// string manager and, on request, a POSIX file service.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/api/interface.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "core/string_manager.h"
#include "log_capture.h"
#include "posix_file_io.h"

namespace testing_services {

class EngineServices {
public:
    explicit EngineServices(bool withFiles = true) {
        log = new core::TLog("test", 0xFFFFFFFF);
        log->AddStream(&capture);
        mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        strings = api::MemNew<core::StringManager>(mm, mm, log);
        registry = api::UInterface::Create(mm);
        registry->SaveInterface(api::kSvcMemoryManager, static_cast<api::IMemoryManager*>(mm));
        registry->SaveInterface(api::kSvcLog, static_cast<api::ILog*>(log));
        registry->SaveInterface(api::kSvcStringManager, static_cast<api::IStringManager*>(strings));
        if (withFiles) {
            registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&files));
        }
    }
    ~EngineServices() {
        registry->Destroy();
        strings->Destroy();
        api::IMemoryManager::MemStat stat = {};
        mm->GetStat(&stat);
        EXPECT_EQ(stat.bytesInUse, 0u) << "memory left allocated";
        mm->Release();
        log->DelStream(&capture);
        log->Release();
    }
    EngineServices(const EngineServices&) = delete;
    EngineServices& operator=(const EngineServices&) = delete;

    // The captured lines, and whether any holds `text`.
    const std::string& Lines() const { return capture.lines; }
    bool Logged(const std::string& text) const {
        return capture.lines.find(text) != std::string::npos;
    }

    testing_log::CaptureStream capture;
    core::TLog* log = nullptr;
    core::TMemMgr* mm = nullptr;
    core::StringManager* strings = nullptr;
    api::UInterface* registry = nullptr;
    testing_fileio::PosixFileIo files;
};

}  // namespace testing_services
