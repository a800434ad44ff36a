// orv_vdarc: a developer program over virtual-drive images and the
// archives made of them, on the machine SIMMAC_ROOT names.
//
//   orv_vdarc [--cut-after N] image create FORMAT PATH SIZE
//   orv_vdarc [--cut-after N] image diff PARENT CHILD
//   orv_vdarc [--cut-after N] image write IMAGE OFFSET FILE
//   orv_vdarc image read IMAGE OFFSET LENGTH
//   orv_vdarc [--cut-after N] index|info|check|register|unregister ...
//   orv_vdarc backup|increment ...
//   orv_vdarc restore ...
//   orv_vdarc delete|merge|pin|unpin|label ...
//   orv_vdarc export|boot-test|convert ...
//
// Exit status 0, or 1 with the result code on standard error; 99 when
// --cut-after stopped it right after its N-th change of a file.
#include <string>
#include <vector>

#include "entry/tools/orv_vdarc_archive.h"
#include "entry/tools/orv_vdarc_backup.h"
#include "entry/tools/orv_vdarc_chain.h"
#include "entry/tools/orv_vdarc_export.h"
#include "entry/tools/orv_vdarc_image.h"
#include "entry/tools/orv_vdarc_restore.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "image") {
        args.erase(args.begin());
        return orvvdarc::RunImage(args);
    }
    if (args.size() >= 3 && args[0] == "--cut-after" && args[2] == "image") {
        args.erase(args.begin() + 2);
        return orvvdarc::RunImage(args);
    }
    // The act commands; a leading --cut-after stays theirs to read.
    const std::string word = args.size() >= 3 && args[0] == "--cut-after" ? args[2]
                             : !args.empty()                              ? args[0]
                                                                          : std::string();
    if (word == "backup" || word == "increment") {
        return orvvdarc::RunBackup(args);
    }
    if (word == "restore") {
        return orvvdarc::RunRestore(args);
    }
    if (word == "delete" || word == "merge" || word == "pin" || word == "unpin" ||
        word == "label") {
        return orvvdarc::RunChain(args);
    }
    if (word == "export" || word == "boot-test" || word == "convert") {
        return orvvdarc::RunExport(args);
    }
    return orvvdarc::RunArchive(args);
}
