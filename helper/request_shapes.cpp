#include "helper/request_shapes.h"

const std::vector<MachRS::MessageShape>& requestShapes() {
    using MachRS::DescriptorShape;
    static const std::vector<MachRS::MessageShape> shapes = {
        {kLkSetDelegate, true, kLkSetDelegateSize, {{DescriptorShape::kSendRight}}},
        {kLkResizeDisk, true, kLkResizeDiskSize, {{DescriptorShape::kText, kBsdNameMax}}},
        {kLkFixLayoutOnDisk, true, kLkTextRequestSize, {{DescriptorShape::kText, kBsdNameMax}}},
        {kLkCreateRecoveryDisk,
         true,
         kLkCreateRecoveryDiskSize,
         {{DescriptorShape::kText, kBsdNameMax},
          {DescriptorShape::kText, kDescriptionMax},
          {DescriptorShape::kText, kDescriptionMax}}},
        {kLkSetDiskBootable, true, kLkTextRequestSize, {{DescriptorShape::kText, kBsdNameMax}}},
        {kLkSaveLogs, true, kLkTextRequestSize, {{DescriptorShape::kText, kPathMax}}},
        {kLkReloadEngine, false, kLkHeaderSize, {}},
        {kLkSetEngineLocale, true, kLkTextRequestSize, {{DescriptorShape::kText, kLanguageMax}}},
        {kLkGetKaServicePort, false, kLkHeaderSize, {}},
        {kLkCloseClient, false, kLkHeaderSize, {}},
    };
    return shapes;
}
