// IOKit over the simulated Mac: the IORegistry of its disks and of the
// loaded kernel extensions' services, matching, property reads, and user
// clients with asynchronous methods.
//
// The IOService plane, from its root:
//   IOPlatformExpertDevice (named by the model identifier)
//     Apple T2 Controller              when system.json says so
//     <service class of each loaded kernel extension>
//     <controller> -> <block storage device> -> IOBlockStorageDriver
//       -> IOMedia diskN -> IOGUIDPartitionScheme | IOFDiskPartitionScheme
//            -> IOMedia diskNs1, diskNs2, ...
// The device carries "Device Characteristics" and "Protocol Characteristics";
// the media "BSD Name", "BSD Unit", "Whole", "Leaf", "Writable", "Removable",
// "Ejectable", "Size", "Preferred Block Size", "Content", and on partitions
// "Partition ID", "Base", "UUID" (GPT). Values come from the image and its
// table, then disks/diskN.json ("media", "device", "partitions" replace or,
// with null, remove properties).
//
// Each top-level query (matching, the root) reads the machine anew; objects
// already handed out keep the registry they came from. Disks whose image or
// description cannot be read are left out, with one message on stderr.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cf/cf.h"
#include "iokit/io_return.h"
#include "mach/mach.h"

namespace plat {

using io_object_t = mach_port_t;
using io_registry_entry_t = io_object_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using io_connect_t = io_object_t;
using io_name_t = char[128];
using IOOptionBits = uint32_t;
using io_user_reference_t = uint64_t;

inline constexpr mach_port_t kIOMainPortDefault = 0;
inline constexpr mach_port_t kIOMasterPortDefault = 0;
inline constexpr char kIOServicePlane[] = "IOService";
inline constexpr IOOptionBits kIORegistryIterateRecursively = 1;
inline constexpr IOOptionBits kIORegistryIterateParents = 2;

// Matching: the class a service must conform to, a name it must have, and
// properties it must have (any other key of a matching dictionary is also
// compared with the service's property of that name).
CFMutableDictionaryRef IOServiceMatching(const char* class_name);
CFMutableDictionaryRef IOServiceNameMatching(const char* name);
CFMutableDictionaryRef IOBSDNameMatching(mach_port_t main_port, uint32_t options,
                                         const char* bsd_name);
// Both consume one reference of `matching`, as on macOS.
io_service_t IOServiceGetMatchingService(mach_port_t main_port, CFDictionaryRef matching);
kern_return_t IOServiceGetMatchingServices(mach_port_t main_port, CFDictionaryRef matching,
                                           io_iterator_t* existing);

// Objects are released once per handle received (IOIteratorNext, Get...);
// 0 is never a valid object.
kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectGetClass(io_object_t object, io_name_t class_name);
Boolean IOObjectConformsTo(io_object_t object, const char* class_name);
Boolean IOObjectIsEqualTo(io_object_t a, io_object_t b);

io_object_t IOIteratorNext(io_iterator_t iterator);
void IOIteratorReset(io_iterator_t iterator);
Boolean IOIteratorIsValid(io_iterator_t iterator);

io_registry_entry_t IORegistryGetRootEntry(mach_port_t main_port);
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
// A retained value the caller releases, or null.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);
// This entry, then with kIORegistryIterateRecursively its descendants in
// order, or with kIORegistryIterateParents too its ancestors upwards.
CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane,
                                          CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry,
                                                CFMutableDictionaryRef* properties,
                                                CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator);
kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane,
                                               io_iterator_t* iterator);
// Children (or with kIORegistryIterateParents, parents), all levels with
// kIORegistryIterateRecursively; the entry itself is not among them.
kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane,
                                            IOOptionBits options, io_iterator_t* iterator);

// User clients. The owning task is not looked at.
kern_return_t IOServiceOpen(io_service_t service, mach_port_t owning_task, uint32_t type,
                            io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOConnectCallStructMethod(io_connect_t connect, uint32_t selector, const void* input,
                                        size_t input_size, void* output, size_t* output_size);
kern_return_t IOConnectCallScalarMethod(io_connect_t connect, uint32_t selector,
                                        const uint64_t* input, uint32_t input_count,
                                        uint64_t* output, uint32_t* output_count);

// Notification ports receive the completions of asynchronous methods. The
// completion function is reference[kIOAsyncCalloutFuncIndex] and its
// context reference[kIOAsyncCalloutRefconIndex]; it is called once, on the
// driver's thread, with the result and the completion's values (args[i] is
// the i-th 64-bit value). A port destroyed first receives nothing.
struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;
using IOAsyncCallback = void (*)(void* refcon, IOReturn result, void** args, uint32_t num_args);
inline constexpr uint32_t kIOAsyncCalloutFuncIndex = 1;
inline constexpr uint32_t kIOAsyncCalloutRefconIndex = 2;
inline constexpr uint32_t kIOAsyncCalloutCount = 3;
inline constexpr uint32_t kOSAsyncRef64Count = 8;

IONotificationPortRef IONotificationPortCreate(mach_port_t main_port);
void IONotificationPortDestroy(IONotificationPortRef port);
mach_port_t IONotificationPortGetMachPort(IONotificationPortRef port);
kern_return_t IOConnectCallAsyncScalarMethod(io_connect_t connect, uint32_t selector,
                                             mach_port_t wake_port, uint64_t* reference,
                                             uint32_t reference_count, const uint64_t* input,
                                             uint32_t input_count, uint64_t* output,
                                             uint32_t* output_count);

namespace iokit {
// Objects handed out and not yet released (for tests of callers).
size_t LiveObjectCount();
}  // namespace iokit

}  // namespace plat

// Property and class names.
#define kIOServiceClass "IOService"
#define kIOMediaClass "IOMedia"
#define kIOProviderClassKey "IOProviderClass"
#define kIONameMatchKey "IONameMatch"
#define kIOPropertyMatchKey "IOPropertyMatch"
#define kIOBSDNameKey "BSD Name"
#define kIOBSDUnitKey "BSD Unit"
#define kIOMediaWholeKey "Whole"
#define kIOMediaLeafKey "Leaf"
#define kIOMediaWritableKey "Writable"
#define kIOMediaRemovableKey "Removable"
#define kIOMediaEjectableKey "Ejectable"
#define kIOMediaSizeKey "Size"
#define kIOMediaPreferredBlockSizeKey "Preferred Block Size"
#define kIOMediaContentKey "Content"
#define kIOMediaContentHintKey "Content Hint"
#define kIOMediaPartitionIDKey "Partition ID"
#define kIOMediaBaseKey "Base"
#define kIOMediaUUIDKey "UUID"
#define kIOPropertyDeviceCharacteristicsKey "Device Characteristics"
#define kIOPropertyProtocolCharacteristicsKey "Protocol Characteristics"
#define kIOPropertyPhysicalInterconnectTypeKey "Physical Interconnect"
#define kIOPropertyPhysicalInterconnectLocationKey "Physical Interconnect Location"
#define kIOPropertyInternalKey "Internal"
#define kIOPropertyExternalKey "External"
#define kIOPropertyVendorNameKey "Vendor Name"
#define kIOPropertyProductNameKey "Product Name"
#define kIOPropertyProductRevisionLevelKey "Product Revision Level"
#define kIOPropertyProductSerialNumberKey "Serial Number"
#define kIOPropertyMediumTypeKey "Medium Type"
