// The XML side of the writers: a small in-memory document, the element
// classes that export themselves into it, and the writer that serialises a
// document twice, once to count its bytes and once into the file. Nothing
// here parses XML.
#pragma once

#include <cstdint>

#include "vm/src/base/vmio.h"

namespace VM {

enum VmNodeType : uint32_t {
    kNodeElement = 1,
    kNodeComment = 2,
    kNodeText = 3,
};

// Node flag: no line breaks or indentation from the start tag to the end tag.
inline constexpr uint32_t kNodeInline = 0x1;

enum XMLEncode : uint32_t {
    kEncodeNone = 1,   // UTF-8 bytes, no encoding attribute, no mark
    kEncodeUTF8 = 2,   // "UTF-8", mark EF BB BF
    kEncodeUTF16 = 3,  // "UTF-16", mark FF FE, little-endian units
};

enum XMLStandalone : uint32_t {
    kStandaloneNone = 0,
    kStandaloneYes = 1,
    kStandaloneNo = 2,
};

// Data types of value entries (the "type" or "TYPE" attribute); 0 is none.
// 1 to 5 are the Virtual PC and Hyper-V value types, 6 to 20 the CIM ones.
enum XMLDataType : uint32_t {
    kDataNone = 0,
    kDataInteger = 1,
    kDataString = 2,
    kDataBoolean = 3,
    kDataBool = 4,
    kDataBytes = 5,
    kDataCimString = 6,
    kDataUint8 = 7,
    kDataSint8 = 8,
    kDataUint16 = 9,
    kDataSint16 = 10,
    kDataUint32 = 11,
    kDataSint32 = 12,
    kDataUint64 = 13,
    kDataSint64 = 14,
    kDataCimBoolean = 15,
    kDataReal32 = 16,
    kDataReal64 = 17,
    kDataDatetime = 18,
    kDataRef = 19,
    kDataChar16 = 20,
};

// The name of a data type, null for 0 and values above 20.
const char* DataTypeName(uint32_t type);

// How a value entry is written.
enum XMLForm : uint32_t {
    kFormElement = 0,        // <name>text</name>
    kFormAttrib = 1,         // name="text" on the parent
    kFormTyped = 2,          // <name type="...">text</name>
    kFormProperty = 3,       // <PROPERTY NAME= TYPE=><VALUE>text</VALUE>
    kFormPropertyArray = 4,  // <PROPERTY.ARRAY ...><VALUE.ARRAY><VALUE>text
};

class VmXMLAttrib {
public:
    virtual const char* GetName() = 0;
    virtual const char* GetValue() = 0;
    virtual VmXMLAttrib* GetNext() = 0;

protected:
    ~VmXMLAttrib() = default;
};

// Nodes and attributes live as long as their document.
class VmXMLNode {
public:
    virtual VmNodeType GetType() = 0;
    virtual const char* GetName() = 0;
    virtual const char* GetData() = 0;
    virtual VmXMLNode* GetChild() = 0;
    virtual VmXMLNode* GetNext() = 0;
    virtual VmXMLAttrib* GetAttrib() = 0;
    // Appends a child with copies of name and data (either may be null).
    virtual Result AddNode(VmNodeType type, const char* name, const char* data,
                           VmXMLNode** out) = 0;
    virtual Result AddAttrib(const char* name, const char* value) = 0;
    virtual uint32_t GetFlags() = 0;
    virtual void SetFlags(uint32_t flags) = 0;

protected:
    ~VmXMLNode() = default;
};

class VmXMLDoc {
public:
    virtual uint32_t AddRef() = 0;
    // Frees every node, attribute and string at 0.
    virtual uint32_t Release() = 0;
    virtual VmXMLNode* GetRoot() = 0;
    // Appends a top-level node.
    virtual Result AddRoot(VmNodeType type, const char* name, const char* data,
                           VmXMLNode** out) = 0;

protected:
    ~VmXMLDoc() = default;
};

// Adds a node under `parent`, or as a top-level node of `doc` when there is
// no parent; 0xA0000B02 when there is neither.
Result AddNodeTo(VmXMLDoc* doc, VmXMLNode* parent, VmNodeType type, const char* name,
                 const char* data, VmXMLNode** out);

// Anything that can export itself into a document. The element name is the
// owner's choice; callers pass a parent or a document, never both.
class XMLEntry : public LogBased {
public:
    XMLEntry(api::ILog* log, api::IMemoryManager* memory) : LogBased(log, memory) {}
    virtual ~XMLEntry() = default;
    XMLEntry(const XMLEntry&) = delete;
    XMLEntry& operator=(const XMLEntry&) = delete;

    virtual bool IsSpecified();
    virtual Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                          VmXMLNode** out) = 0;
    // Entries without an "id" attribute have none: null, and 0xA0000B08.
    virtual const char* GetID();
    virtual Result SetID(const char* id);
};

// One value, written in one of the forms above.
class XMLBaseEntry : public XMLEntry {
public:
    XMLBaseEntry(api::ILog* log, api::IMemoryManager* memory, uint32_t dataType, uint32_t form)
        : XMLEntry(log, memory), m_dataType(dataType), m_form(form) {}
    ~XMLBaseEntry() override;

    bool IsSpecified() override;
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // Nothing is ever read back.
    virtual Result Import(VmXMLNode* node);

    // Null clears the text (not specified).
    Result SetText(const char* text);
    const char* GetText() const { return m_text; }
    // The decimal text of the value.
    Result SetNumber(uint64_t value);
    // The text read as a decimal number, 0 without text.
    uint64_t GetNumber() const;
    bool Compare(const char* text) const;

    void SetPropagated(bool propagated) { m_propagated = propagated; }
    bool GetPropagated() const { return m_propagated; }
    uint32_t GetDataType() const { return m_dataType; }
    uint32_t GetForm() const { return m_form; }

protected:
    uint32_t m_dataType;
    uint32_t m_form;
    char* m_text = nullptr;
    bool m_propagated = false;
};

// The "id" attribute of an element class.
class XMLAttribEntry : public XMLBaseEntry {
public:
    XMLAttribEntry(api::ILog* log, api::IMemoryManager* memory)
        : XMLBaseEntry(log, memory, kDataNone, kFormAttrib) {}
};

struct XMLListCell {
    XMLEntry* entry;
    XMLListCell* next;
    XMLListCell* prev;
};

// Items all written with the same element name, in the order added. The
// list owns its cells and entries.
class XMLList : public XMLEntry {
public:
    XMLList(api::ILog* log, api::IMemoryManager* memory) : XMLEntry(log, memory) {}
    ~XMLList() override;

    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    // A new entry of the item class, or null when there is no memory.
    virtual XMLEntry* CreateData() = 0;

    Result Add(XMLEntry** out);
    XMLEntry* GetByNumber(uint32_t index);
    XMLEntry* GetByID(const char* id);
    XMLListCell* GetItemById(const char* id);
    void RemoveByNumber(uint32_t index);
    void RemoveByID(const char* id);
    void RemoveByPtr(XMLEntry* entry);
    void Clear();
    // Start the cursor at GetFirst(); each call returns the cursor's entry and
    // moves it on; null at the end.
    XMLEntry* GetNextItem(XMLListCell** cursor);
    XMLListCell* GetFirst() const { return m_first; }
    uint32_t GetCount() const { return m_count; }
    // The decimal text of the first number from start + count that no item
    // has as its id, NUL-terminated, at most min(size, 16) bytes.
    void CalcNumID(uint32_t start, char* buffer, uint32_t size);

protected:
    void Unlink(XMLListCell* cell);

    XMLListCell* m_first = nullptr;
    uint32_t m_count = 0;
};

// A list whose items are of class T, constructed with the list's services.
template <class T>
class XMLTypedList : public XMLList {
public:
    using XMLList::XMLList;
    XMLEntry* CreateData() override { return VmNew<T>(m_memory, m_log, m_memory); }
    T* Get(uint32_t index) { return static_cast<T*>(GetByNumber(index)); }
    Result AddItem(T** out) {
        XMLEntry* entry = nullptr;
        Result r = Add(&entry);
        if (out != nullptr) {
            *out = static_cast<T*>(entry);
        }
        return r;
    }
};

// The CIM "VALUE.OBJECT" wrapper around the entry holding an instance's
// properties; the entry stays its owner's.
class XMLCIMInstance : public XMLEntry {
public:
    XMLCIMInstance(api::ILog* log, api::IMemoryManager* memory, XMLEntry* instance)
        : XMLEntry(log, memory), m_instance(instance) {}

    // `name` is the class name.
    Result Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                  VmXMLNode** out) override;
    XMLEntry* GetInstance() const { return m_instance; }
    void SetInstance(XMLEntry* instance) { m_instance = instance; }

protected:
    XMLEntry* m_instance;
};

// The document operations and the writer. Texts and attribute values are
// escaped (& < > " '); a control character other than tab, CR and LF in a
// value is refused with 0xA0000B02 in both passes.
class VmXMLHelper : public LogBased {
public:
    VmXMLHelper(api::ILog* log, api::IMemoryManager* memory) : LogBased(log, memory) {}

    Result CreateXML(VmXMLDoc** out);
    // The node or the first following sibling that is an element of the name.
    VmXMLNode* FindElementByName(VmXMLNode* node, const char* name);
    VmXMLAttrib* FindAttribByName(VmXMLNode* node, const char* name);

    // Bytes the text takes in the file, as given (no escaping).
    uint32_t EncodedCalcSize(XMLEncode encoding, const char* text, uint32_t length);
    Result EncodedWrite(XMLEncode encoding, OFStream* stream, const char* text, uint32_t length);

    // Without a file sets *size to the bytes of the document; with one writes
    // exactly *size bytes (the count of the sizing call) from offset 0.
    Result ProcessDoc(api::IFile* file, uint32_t* size, VmXMLDoc* doc, uint32_t indentation,
                      XMLEncode encoding, XMLStandalone standalone);
};

}  // namespace VM
