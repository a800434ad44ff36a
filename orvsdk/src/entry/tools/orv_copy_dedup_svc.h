// The dedup repository for an orv_copy command: its options, and a session
// that opens the process-wide dedup service with the dedup setting on,
// registers it (0xFB0C) with the file service it needs in the command's
// registry, and takes it all away again. The session's changes to the base
// and the data files count as writes for --cut-after.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "orv_copy_common.h"
#include "stub1/dedup/dedup_service.h"

namespace orvcopy {

struct DedupOptions {
    std::string base;  // the base file
    std::string data;  // the data folder
    int level = -1;    // 0-3; -1: the setting's
};

// Takes "--base F", "--data D" and "--level N" out of args; false (with the
// word in *bad) for a value that is missing or out of range.
bool TakeDedupOptions(std::vector<std::string>* args, DedupOptions* out, std::string* bad);

class DedupSession {
public:
    explicit DedupSession(Services& services);
    ~DedupSession();
    DedupSession(const DedupSession&) = delete;
    DedupSession& operator=(const DedupSession&) = delete;

    // The service in update or lookup mode over the options' places (both
    // needed), registered under 0xFB0C.
    api::Result Open(bool update, const DedupOptions& options);
    VOZDFileBlockDedupServer* Service() const { return m_service; }
    // Saves the base when blocks were added (VOZD_DedupBaseSave).
    api::Result Save();
    _DEDUP_BASE_STAT Stat() const;

private:
    Services& m_services;
    VOZDFileBlockDedupServer* m_service = nullptr;
};

// The four counters, one "name value" line each.
void PrintDedupStat(const _DEDUP_BASE_STAT& stat, std::FILE* out = stdout);

// The commands of this file.
int CmdDedupQuery(const std::vector<std::string>& args);
int CmdDedupRebuild(const std::vector<std::string>& args);

}  // namespace orvcopy
