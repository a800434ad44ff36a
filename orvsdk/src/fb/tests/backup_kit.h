// What the backup object's tests share: an engine that only keeps settings,
// a progress sink that records what it is told, and helpers over the log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fb/fb_backup_api.h"
#include "fb/fb_bag.h"
#include "fb/fb_filebackup.h"
#include "fb/fb_log.h"
#include "fb/fb_progress.h"

namespace FB::backup_test {

// The engine as the backup object sees it: the settings bag and nothing else.
class CFakeEngine : public CFBBaseObject, public IFileBackupEngine {
public:
    FB_BEGIN_INTERFACE_MAP(CFakeEngine)
    FB_INTERFACE_ENTRY(IFileBackupEngine)
    FB_END_INTERFACE_MAP()

    CFakeEngine() { CreatePropertyBag(&m_settings); }

    uint32_t Open(const String&, ACCESS_MODE, IFileBackup**) override {
        return api::kFbNotImplemented;
    }
    uint32_t Create(const String&, IFileBackup**) override { return api::kFbNotImplemented; }
    uint32_t Delete(const String&) override { return api::kFbNotImplemented; }
    void GetVersion(uint32_t*, uint32_t*) override {}
    uint32_t GetLogEnum(DATE, ILogEnum**) override { return api::kFbNotImplemented; }
    uint32_t GetSettings(IPropertyBag** out) override { return m_settings.CopyTo(out); }

    IPropertyBag* Settings() const { return m_settings.get(); }

private:
    CSmartPtr<IPropertyBag> m_settings;
};

// Records teletype lines and enumeration errors; break flags and the
// answers are set by the test.
class CRecordingSink : public CFBBaseObject, public IProgressSink {
public:
    FB_BEGIN_INTERFACE_MAP(CRecordingSink)
    FB_INTERFACE_ENTRY(IProgressSink)
    FB_END_INTERFACE_MAP()

    uint32_t OnOverallProgress(uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t OnFileProgress(const String&, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t OnTeletype(uint8_t, const String& text) override {
        lines.push_back(text);
        return 0;
    }
    uint32_t OnEnumError(uint32_t code, const FILE_INFO* info, const String* text) override {
        enumErrors.push_back(code);
        enumErrorPaths.push_back(info ? std::string(info->path) : std::string("(none)"));
        enumErrorTexts.push_back(text ? std::string(*text) : std::string("(none)"));
        return enumErrorAnswer == kEchoCode ? code : enumErrorAnswer;
    }
    uint32_t OnCopyError(uint32_t code, const FILE_INFO*, const FILE_INFO*) override {
        return code;
    }
    uint32_t OnFatalError(uint32_t code, const String*, const String*) override { return code; }
    uint32_t OnGetBreakFlags(uint8_t* flags) override {
        ++breakPolls;
        *flags = breakAfterPolls >= 0 && breakPolls > breakAfterPolls ? breakFlags : 0;
        return 0;
    }
    uint32_t AskBreakConfirmation(uint32_t, int, int) override {
        ++confirmations;
        return confirmBreak;
    }
    uint32_t SetBreakFlags(uint8_t flags) override {
        ownFlags = flags;
        return 0;
    }

    bool Saw(const std::string& part) const {
        for (const String& l : lines) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static constexpr uint32_t kEchoCode = 0xFFFFFFFF;
    std::vector<String> lines;
    std::vector<uint32_t> enumErrors;
    std::vector<std::string> enumErrorPaths;
    std::vector<std::string> enumErrorTexts;
    uint32_t enumErrorAnswer = kEchoCode;
    uint8_t breakFlags = 0;
    // The flags are given from the poll after this many on (-1: never).
    int breakAfterPolls = -1;
    int breakPolls = 0;
    uint32_t confirmBreak = 0;
    int confirmations = 0;
    uint8_t ownFlags = 0;
};

// The log's entries in order.
inline std::vector<LOG_ENTRY> Entries(IFileBackup* backup) {
    std::vector<LOG_ENTRY> out;
    CSmartPtr<ILogEnum> log;
    if (backup->GetLogEnum(&log) != 0) {
        return out;
    }
    log->Reset();
    for (;;) {
        LOG_ENTRY e;
        uint32_t n = 0;
        if (log->Next(1, &e, &n) != 0 || n == 0) {
            break;
        }
        out.push_back(e);
    }
    return out;
}

inline std::vector<uint32_t> Events(IFileBackup* backup) {
    std::vector<uint32_t> out;
    for (const LOG_ENTRY& e : Entries(backup)) {
        out.push_back(e.event);
    }
    return out;
}

inline const LOG_ENTRY* FindEvent(const std::vector<LOG_ENTRY>& entries, uint32_t event) {
    for (const LOG_ENTRY& e : entries) {
        if (e.event == event) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace FB::backup_test
