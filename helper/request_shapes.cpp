#include "helper/request_shapes.h"

const std::vector<MachRS::MessageShape>& requestShapes() {
    using MachRS::DescriptorShape;
    static const std::vector<MachRS::MessageShape> shapes = {
        {100, true, 40, {{DescriptorShape::kSendRight}}},
        {101, true, 52, {{DescriptorShape::kText, kBsdNameMax}}},
        {102, true, 44, {{DescriptorShape::kText, kBsdNameMax}}},
        {103,
         true,
         80,
         {{DescriptorShape::kText, kBsdNameMax},
          {DescriptorShape::kText, kDescriptionMax},
          {DescriptorShape::kText, kDescriptionMax}}},
        {104, true, 44, {{DescriptorShape::kText, kBsdNameMax}}},
        {105, true, 44, {{DescriptorShape::kText, kPathMax}}},
        {106, false, 24, {}},
        {107, true, 44, {{DescriptorShape::kText, kLanguageMax}}},
        {108, false, 24, {}},
        {109, false, 24, {}},
    };
    return shapes;
}
