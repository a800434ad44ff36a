// orv_vdarc: a developer program over virtual-drive images and the
// archives made of them, on the machine SIMMAC_ROOT names.
//
//   orv_vdarc [--cut-after N] image create FORMAT PATH SIZE
//   orv_vdarc [--cut-after N] image diff PARENT CHILD
//   orv_vdarc [--cut-after N] image write IMAGE OFFSET FILE
//   orv_vdarc image read IMAGE OFFSET LENGTH
//   orv_vdarc [--cut-after N] index|info|check|register|unregister ...
//
// Exit status 0, or 1 with the result code on standard error; 99 when
// --cut-after stopped it right after its N-th change of a file.
#include <string>
#include <vector>

#include "entry/tools/orv_vdarc_archive.h"
#include "entry/tools/orv_vdarc_image.h"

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
    return orvvdarc::RunArchive(args);
}
