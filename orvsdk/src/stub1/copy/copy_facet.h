// Layout documents of a disk copy: the source facet, the planner's options
// and the planned target facet as one XML document (root "CopyDiskTest"),
// and the facet pieces of its writer and reader. The CComputer calls that
// save, load and test such documents are declared with CComputer.
#pragma once

#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fdisk/copy_disk_plan.h"

// Writes one facet element ("SourceDiskFacet" when `source` is nonzero,
// else "TargetDiskFacet"): 1, or 0 at the first writer call that failed.
int XML_PutDiskFacet(xmlTextWriterPtr writer, const fdisk::DISK_PARTITIONING_FACET* facet,
                     int source);

// Reads the facet element the reader stands on, up to its end element. 0
// and a new facet in *facet (free it with CopyDisk_FreeFacetRecord), or
// 0x10063 for a malformed one, *facet then untouched.
uint32_t XML_GetDiskFacet(xmlTextReaderPtr reader, fdisk::DISK_PARTITIONING_FACET** facet,
                          int source);

// Frees a facet or options record that CopyDisk_LoadFacet or
// XML_GetDiskFacet handed out; null is ignored.
void CopyDisk_FreeFacetRecord(void* record);

// The largest document the loader reads: a facet entry takes some 600
// bytes, so this leaves room for thousands of partitions.
inline constexpr uint64_t kMaxFacetDocument = 16u << 20;

// The first difference of a planned facet from the expected one, as the
// test log names it ("TargetDiskFacet -> ..."); empty when they agree.
std::string CopyDisk_CompareFacets(const fdisk::DISK_PARTITIONING_FACET* expected,
                                   const fdisk::DISK_PARTITIONING_FACET* calculated);
