// The document model, the element classes and the writer. The writer makes
// the same decisions in its sizing pass and its writing pass, so the count
// of the first is the size of the second to the byte; values are escaped
// in both, and a value no XML reader could take back is refused in both.
#include "vm/src/base/vmxml.h"

#include <cstring>

#include "vm/src/base/vmbase.h"

namespace VM {

namespace {

// Turns typed entries into an XML tree in memory and the tree into the bytes of a file. Entries,
// lists and CIM instances export themselves by adding nodes under a parent or to the document, and
// NodeImpl and DocImpl own these nodes with copies of their text. ProcessDoc flattens the tree and
// writes it through an Emitter. It is called twice with the same document and settings, first
// without a file to learn the size, then with the file and that size. The table here names the
// data types for the exports.
const char* const a_DataTypes[21] = {
    nullptr,  "integer", "string", "boolean", "bool",     "bytes",  "string",
    "uint8",  "sint8",   "uint16", "sint16",  "uint32",   "sint32", "uint64",
    "sint64", "boolean", "real32", "real64",  "datetime", "ref",    "char16",
};

// What ProcessDoc puts before and into the XML declaration for one encoding; markLength tells how
// many bytes of mark are real.
struct EncodingRow {
    uint32_t value;
    const char* name;  // null: no encoding attribute
    uint8_t mark[4];
    uint32_t markLength;
};
const EncodingRow a_Encodings[3] = {
    {kEncodeNone, nullptr, {0, 0, 0, 0}, 0},
    {kEncodeUTF8, "UTF-8", {0xEF, 0xBB, 0xBF, 0}, 3},
    {kEncodeUTF16, "UTF-16", {0xFF, 0xFE, 0, 0}, 2},
};

// Indexed by the standalone setting; the null in front means that the attribute is left out.
const char* const a_Standalone[3] = {nullptr, "yes", "no"};

const EncodingRow* FindEncoding(uint32_t value) {
    for (const EncodingRow& row : a_Encodings) {
        if (row.value == value) {
            return &row;
        }
    }
    return nullptr;
}

// A copy of the text in the memory manager; *failed when it is not null and
// there is no memory.
char* CopyText(api::IMemoryManager* memory, const char* text, bool* failed) {
    *failed = false;
    // Null is a legal input and stays null without counting as a failure: text nodes have no name
    // and elements have no data. That is why the flag exists beside the result.
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(memory->Malloc(n, uint32_t{0}));
    if (copy == nullptr) {
        *failed = true;
        return nullptr;
    }
    std::memcpy(copy, text, n);
    return copy;
}

// One link of a node's attribute list. It owns both strings, which NodeImpl::Destroy frees
// together with it.
class AttribImpl final : public VmXMLAttrib {
public:
    const char* GetName() override { return m_name; }
    const char* GetValue() override { return m_value; }
    VmXMLAttrib* GetNext() override { return m_next; }

    AttribImpl* m_next = nullptr;
    char* m_name = nullptr;
    char* m_value = nullptr;
};

// A node linked to its parent, its siblings and both ends of its child list. The last pointers let
// AddNode and AddAttrib append without a walk, and the order of adding is the order in the written
// file.
class NodeImpl final : public VmXMLNode {
public:
    NodeImpl(api::ILog* log, api::IMemoryManager* memory, VmNodeType type)
        : m_log(log), m_memory(memory), m_type(type) {}

    VmNodeType GetType() override { return m_type; }
    const char* GetName() override { return m_name; }
    const char* GetData() override { return m_data; }
    VmXMLNode* GetChild() override { return m_child; }
    VmXMLNode* GetNext() override { return m_next; }
    VmXMLAttrib* GetAttrib() override { return m_attrib; }
    Result AddNode(VmNodeType type, const char* name, const char* data, VmXMLNode** out) override;
    Result AddAttrib(const char* name, const char* value) override;
    uint32_t GetFlags() override { return m_flags; }
    void SetFlags(uint32_t flags) override { m_flags = flags; }

    static Result Make(api::ILog* log, api::IMemoryManager* memory, VmNodeType type,
                       const char* name, const char* data, NodeImpl** out);
    // Frees the node, its attributes and everything below it (not its
    // siblings).
    static void Destroy(NodeImpl* node);

    // Null for the top nodes of a document. ProcessDoc climbs through it when a node has no next
    // sibling.
    NodeImpl* m_parent = nullptr;
    NodeImpl* m_child = nullptr;
    NodeImpl* m_lastChild = nullptr;
    NodeImpl* m_prev = nullptr;
    NodeImpl* m_next = nullptr;
    api::ILog* m_log;
    api::IMemoryManager* m_memory;
    VmNodeType m_type;
    char* m_name = nullptr;
    char* m_data = nullptr;
    AttribImpl* m_attrib = nullptr;
    AttribImpl* m_lastAttrib = nullptr;
    // ProcessDoc looks here for kNodeInline, which turns off line breaks and indentation inside
    // the node.
    uint32_t m_flags = 0;
};

Result NodeImpl::Make(api::ILog* log, api::IMemoryManager* memory, VmNodeType type,
                      const char* name, const char* data, NodeImpl** out) {
    *out = nullptr;
    NodeImpl* node = VmNew<NodeImpl>(memory, log, memory, type);
    if (node == nullptr) {
        return VM_FAIL(log, kErrNoMemory);
    }
    bool failedName = false;
    bool failedData = false;
    node->m_name = CopyText(memory, name, &failedName);
    node->m_data = CopyText(memory, data, &failedData);
    // Both copies are tried before the check, so Destroy can clean up a half-built node with the
    // same code as a finished one.
    if (failedName || failedData) {
        Destroy(node);
        return VM_FAIL(log, kErrNoMemory);
    }
    *out = node;
    return kOk;
}

// Recurses once per level of nesting. The top nodes are siblings of each other, so
// DocImpl::Release walks them itself and calls this for each.
void NodeImpl::Destroy(NodeImpl* node) {
    if (node == nullptr) {
        return;
    }
    for (NodeImpl* child = node->m_child; child != nullptr;) {
        // The link is read before the child is freed, since it lives inside the child.
        NodeImpl* after = child->m_next;
        Destroy(child);
        child = after;
    }
    api::IMemoryManager* memory = node->m_memory;
    for (AttribImpl* a = node->m_attrib; a != nullptr;) {
        AttribImpl* after = a->m_next;
        memory->Free(a->m_name);
        memory->Free(a->m_value);
        VmDelete(memory, a);
        a = after;
    }
    memory->Free(node->m_name);
    memory->Free(node->m_data);
    VmDelete(memory, node);
}

// The node is linked in only when it is complete, so a failure leaves the tree unchanged and *out
// null. The node belongs to the tree; the caller gets a plain pointer that dies with the document.
Result NodeImpl::AddNode(VmNodeType type, const char* name, const char* data, VmXMLNode** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    NodeImpl* node = nullptr;
    Result r = Make(m_log, m_memory, type, name, data, &node);
    if (r != kOk) {
        return r;
    }
    node->m_parent = this;
    node->m_prev = m_lastChild;
    if (m_lastChild != nullptr) {
        m_lastChild->m_next = node;
    } else {
        m_child = node;
    }
    m_lastChild = node;
    if (out != nullptr) {
        *out = node;
    }
    return kOk;
}

// Names are not compared with those already there, so adding one twice writes it twice. A null
// value is stored here and makes ProcessDoc fail later, because Escaped refuses null.
Result NodeImpl::AddAttrib(const char* name, const char* value) {
    AttribImpl* attrib = VmNew<AttribImpl>(m_memory);
    if (attrib == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    bool failedName = false;
    bool failedValue = false;
    attrib->m_name = CopyText(m_memory, name, &failedName);
    attrib->m_value = CopyText(m_memory, value, &failedValue);
    if (failedName || failedValue) {
        m_memory->Free(attrib->m_name);
        m_memory->Free(attrib->m_value);
        VmDelete(m_memory, attrib);
        return VM_FAIL(m_log, kErrNoMemory);
    }
    if (m_lastAttrib != nullptr) {
        m_lastAttrib->m_next = attrib;
    } else {
        m_attrib = attrib;
    }
    m_lastAttrib = attrib;
    return kOk;
}

// The document starts with a count of 1, which belongs to whoever called CreateXML. The Release
// that brings it to 0 frees all nodes and the object itself, and every node pointer handed out
// ends with it.
class DocImpl final : public VmXMLDoc {
public:
    DocImpl(api::ILog* log, api::IMemoryManager* memory) : m_log(log), m_memory(memory) {}

    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override {
        if (m_count == 0) {
            return 0;
        }
        // Kept in a local because the object is gone by the time the value is returned.
        uint32_t left = --m_count;
        if (left == 0) {
            for (NodeImpl* n = m_root; n != nullptr;) {
                NodeImpl* next = n->m_next;
                NodeImpl::Destroy(n);
                n = next;
            }
            VmDelete(m_memory, this);
        }
        return left;
    }
    VmXMLNode* GetRoot() override { return m_root; }
    // May be called more than once: top nodes form a sibling list without a parent, which allows a
    // comment before the root element.
    Result AddRoot(VmNodeType type, const char* name, const char* data, VmXMLNode** out) override {
        if (out != nullptr) {
            *out = nullptr;
        }
        NodeImpl* node = nullptr;
        Result r = NodeImpl::Make(m_log, m_memory, type, name, data, &node);
        if (r != kOk) {
            return r;
        }
        node->m_prev = m_last;
        if (m_last != nullptr) {
            m_last->m_next = node;
        } else {
            m_root = node;
        }
        m_last = node;
        if (out != nullptr) {
            *out = node;
        }
        return kOk;
    }

private:
    api::ILog* m_log;
    api::IMemoryManager* m_memory;
    uint32_t m_count = 1;
    NodeImpl* m_root = nullptr;
    NodeImpl* m_last = nullptr;
};

// Names are written as stored; one that would end a tag or start another
// cannot be.
bool IsWritableName(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // Only ASCII is checked, so other letters pass through. "VALUE.ARRAY" and "x:Item" can be
        // written; "a b" cannot, since the blank would end the name.
        if (c <= 0x20 || c == 0x7F || std::strchr("<>&\"'=/!?", c) != nullptr) {
            return false;
        }
    }
    return true;
}

// Well-formed UTF-8 without the control characters XML 1.0 excludes (tab,
// CR and LF are kept).
bool IsWritableValue(const char* text) {
    auto* p = reinterpret_cast<const uint8_t*>(text);
    while (*p != 0) {
        uint8_t c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') {
                return false;
            }
            ++p;
            continue;
        }
        uint32_t size;
        uint32_t cp;
        // C0 and C1 could only begin overlong forms of ASCII, and F5 and above would pass
        // 0x10FFFF, so none of them is accepted as a first byte.
        if (c >= 0xC2 && c < 0xE0) {
            size = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c < 0xF0) {
            size = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c < 0xF5) {
            size = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        for (uint32_t k = 1; k < size; ++k) {
            // The terminating NUL fails this test too, so a sequence cut short at the end never
            // makes the loop read past the text.
            if ((p[k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[k] & 0x3Fu);
        }
        // Refuses what the first byte alone does not show: overlong forms such as E0 80 80, which
        // gives 0, encoded surrogates, FFFE and FFFF, and F4 90 80 80, which gives 0x110000.
        if ((size == 3 &&
             (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000) || cp == 0xFFFE || cp == 0xFFFF)) ||
            (size == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        p += size;
    }
    return true;
}

// Both passes write through this: with a stream the bytes go out, without
// one they are only counted.
class Emitter {
public:
    Emitter(VmXMLHelper* helper, XMLEncode encoding, OFStream* stream)
        : m_helper(helper), m_encoding(encoding), m_stream(stream) {}

    Result Put(const char* text, uint32_t length) {
        if (length == 0) {
            return kOk;
        }
        // The count is taken from EncodedCalcSize in both passes, never from what the stream
        // accepted, so it does not depend on whether a stream is there.
        m_count += m_helper->EncodedCalcSize(m_encoding, text, length);
        return m_stream != nullptr ? m_helper->EncodedWrite(m_encoding, m_stream, text, length)
                                   : kOk;
    }
    Result Put(const char* text) { return Put(text, Strlen(text)); }
    // Takes the byte order mark past the encoding step; through Put its bytes would be converted
    // as if they were text.
    Result Raw(const uint8_t* bytes, uint32_t length) {
        if (length == 0) {
            return kOk;
        }
        m_count += length;
        return m_stream != nullptr ? m_stream->Write(bytes, length) : kOk;
    }
    Result LineBreak() { return Put("\r\n", 2); }
    // The width is 64 bits because callers multiply a 32-bit depth by a 32-bit indentation, and
    // that product may not fit in 32 bits.
    Result Indent(uint64_t spaces) {
        static const char kSpaces[] =
            "                                                                ";
        while (spaces > 0) {
            uint32_t n =
                spaces < sizeof(kSpaces) - 1 ? static_cast<uint32_t>(spaces) : sizeof(kSpaces) - 1;
            Result r = Put(kSpaces, n);
            if (r != kOk) {
                return r;
            }
            spaces -= n;
        }
        return kOk;
    }
    // A text or an attribute value: escaped, and refused when no reader
    // could take it back.
    Result Escaped(const char* text) {
        if (text == nullptr || !IsWritableValue(text)) {
            return kErrInvalidArg;
        }
        const char* run = text;
        // The loop has no end condition because the NUL must pass through the body to write out
        // the last run. For "a<b" it puts "a", then the entity, then "b" when it reaches the NUL,
        // six characters in all.
        for (const char* p = text;; ++p) {
            const char* entity = nullptr;
            switch (*p) {
                case '&':
                    entity = "&amp;";
                    break;
                case '<':
                    entity = "&lt;";
                    break;
                case '>':
                    entity = "&gt;";
                    break;
                case '"':
                    entity = "&quot;";
                    break;
                case '\'':
                    entity = "&apos;";
                    break;
                default:
                    break;
            }
            if (entity == nullptr && *p != '\0') {
                continue;
            }
            // Runs end only at ASCII characters, so a multi-byte sequence is never split between
            // two Puts. In UTF-16 the halves would be lost, as the conversion stops at an
            // incomplete sequence.
            Result r = Put(run, static_cast<uint32_t>(p - run));
            if (r == kOk && entity != nullptr) {
                r = Put(entity);
            }
            if (r != kOk || *p == '\0') {
                return r;
            }
            run = p + 1;
        }
    }
    uint64_t Count() const { return m_count; }

private:
    VmXMLHelper* m_helper;
    XMLEncode m_encoding;
    OFStream* m_stream;
    uint64_t m_count = 0;
};

// Serves two purposes in ProcessDoc: the list of nodes in document order and the stack of elements
// still waiting for their end tag.
struct Flat {
    NodeImpl* node;
    uint32_t depth;
};

}  // namespace

// Null for type 0 and for numbers outside the table; the exports then leave the type attribute
// out.
const char* DataTypeName(uint32_t type) {
    return type < 21 ? a_DataTypes[type] : nullptr;
}

// The parent wins when both are given; the document is used only for a top node.
Result AddNodeTo(VmXMLDoc* doc, VmXMLNode* parent, VmNodeType type, const char* name,
                 const char* data, VmXMLNode** out) {
    if (parent != nullptr) {
        return parent->AddNode(type, name, data, out);
    }
    if (doc != nullptr) {
        return doc->AddRoot(type, name, data, out);
    }
    if (out != nullptr) {
        *out = nullptr;
    }
    return kErrInvalidArg;
}

// Entries.

bool XMLEntry::IsSpecified() {
    return true;
}

const char* XMLEntry::GetID() {
    // An entry without an ID is never found by GetItemById, and so not by GetByID or RemoveByID.
    return nullptr;
}

Result XMLEntry::SetID(const char*) {
    return VM_FAIL(m_log, kErrNoId);
}

XMLBaseEntry::~XMLBaseEntry() {
    if (m_text != nullptr) {
        m_memory->Free(m_text);
    }
}

// Null means not set, while an empty string counts as set and is exported with its empty value.
bool XMLBaseEntry::IsSpecified() {
    return m_text != nullptr;
}

Result XMLBaseEntry::Import(VmXMLNode*) {
    return VM_FAIL(m_log, kErrInvalidArg);
}

Result XMLBaseEntry::SetText(const char* text) {
    bool failed = false;
    // The copy is made before the old text is freed, so an entry may be given its own current
    // text. If there is no memory, the old text is gone all the same and the entry counts as not
    // set.
    char* copy = CopyText(m_memory, text, &failed);
    if (m_text != nullptr) {
        m_memory->Free(m_text);
    }
    m_text = copy;
    return failed ? VM_FAIL(m_log, kErrNoMemory) : kOk;
}

Result XMLBaseEntry::SetNumber(uint64_t value) {
    char digits[24];
    // A 64-bit number has at most 20 decimal digits, so it fits, and the reserved last byte leaves
    // room for the NUL.
    uint32_t n = Num2Str(value, digits, sizeof(digits) - 1, 0, 10, false);
    digits[n] = '\0';
    return SetText(digits);
}

uint64_t XMLBaseEntry::GetNumber() const {
    uint64_t value = 0;
    if (m_text != nullptr) {
        // The limit of 30 lies above the 20 digits the width allows, so it never cuts a valid
        // number. Text that does not begin with a digit, or whose number exceeds 64 bits, reads as
        // 0, the same as an entry not set.
        Str2Num(m_text, 30, &value, 10, 8);
    }
    return value;
}

bool XMLBaseEntry::Compare(const char* text) const {
    return m_text != nullptr && text != nullptr && Strcmp(m_text, text) == 0;
}

// m_form decides the shape: an element, an element with a type attribute, an attribute of the
// parent, or a CIM PROPERTY or PROPERTY.ARRAY element that carries the name in NAME. The flags
// parameter is not used. Nodes added before a failure stay in the tree, so the document should be
// dropped then.
Result XMLBaseEntry::Export(const char* name, uint32_t, VmXMLDoc* doc, VmXMLNode* parent,
                            VmXMLNode** out) {
    if (name == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    // A failing node operation ends the export with its code, so that a
    // document short of a value is never saved as if whole.
    Result r = kOk;
    VmXMLNode* element = nullptr;
    const char* typeName = DataTypeName(m_dataType);
    switch (m_form) {
        case kFormElement:
        case kFormTyped:
            if (doc == nullptr && parent == nullptr) {
                return VM_FAIL(m_log, kErrInvalidArg);
            }
            // The element is added even when there is no text, so an entry not set still appears,
            // as an empty tag.
            r = AddNodeTo(doc, parent, kNodeElement, name, nullptr, &element);
            if (r == kOk && m_form == kFormTyped && typeName != nullptr) {
                r = element->AddAttrib("type", typeName);
            }
            if (r == kOk && m_text != nullptr) {
                r = element->AddNode(kNodeText, nullptr, m_text, nullptr);
            }
            break;
        case kFormAttrib:
            if (parent == nullptr) {
                return VM_FAIL(m_log, kErrInvalidArg);
            }
            // An attribute not set leaves no trace, and *out then keeps what the caller had in it.
            // When it is set, *out receives the parent, because an attribute has no node of its
            // own.
            if (m_text != nullptr) {
                r = parent->AddAttrib(name, m_text);
                element = parent;
            }
            break;
        case kFormProperty:
        case kFormPropertyArray: {
            const char* tag = m_form == kFormProperty ? "PROPERTY" : "PROPERTY.ARRAY";
            r = AddNodeTo(doc, parent, kNodeElement, tag, nullptr, &element);
            if (r == kOk) {
                r = element->AddAttrib("NAME", name);
            }
            // PROPAGATED goes only on a property without a value of its own; once a text is set
            // the mark is left out.
            if (r == kOk && m_text == nullptr && m_propagated) {
                r = element->AddAttrib("PROPAGATED", "true");
            }
            if (r == kOk && typeName != nullptr) {
                r = element->AddAttrib("TYPE", typeName);
            }
            // The text goes into a VALUE element below the property, and for an array into a VALUE
            // inside a VALUE.ARRAY. The array form writes a single VALUE.
            if (r == kOk && m_text != nullptr) {
                VmXMLNode* holder = element;
                if (m_form == kFormPropertyArray) {
                    // holder is both the object called and the output, so afterwards it is the new
                    // VALUE.ARRAY, and on failure it is null. The tests of r below keep it from
                    // being used then.
                    r = holder->AddNode(kNodeElement, "VALUE.ARRAY", nullptr, &holder);
                }
                VmXMLNode* value = nullptr;
                if (r == kOk) {
                    r = holder->AddNode(kNodeElement, "VALUE", nullptr, &value);
                }
                if (r == kOk) {
                    r = value->AddNode(kNodeText, nullptr, m_text, nullptr);
                }
            } else if (r == kOk) {
                // Written with a start and an end tag.
                r = element->AddNode(kNodeText, nullptr, "", nullptr);
            }
            break;
        }
        default:
            return VM_FAIL(m_log, kErrInvalidArg);
    }
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    if (out != nullptr && element != nullptr) {
        *out = element;
    }
    return kOk;
}

XMLList::~XMLList() {
    Clear();
}

// Every entry is exported under the same name, one after the other, as siblings. An empty list
// adds nothing and succeeds; otherwise *out is left with what the last entries stored in it.
Result XMLList::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                       VmXMLNode** out) {
    for (XMLListCell* c = m_first; c != nullptr; c = c->next) {
        Result r = c->entry->Export(name, flags, doc, parent, out);
        if (r != kOk) {
            return VM_FAIL(m_log, r);
        }
    }
    return kOk;
}

Result XMLList::Add(XMLEntry** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    auto* cell = static_cast<XMLListCell*>(m_memory->Malloc(sizeof(XMLListCell), uint32_t{0}));
    // The entry is made by the derived list, and only if the cell exists. If either is missing
    // nothing is linked and the count stays as it was.
    XMLEntry* entry = cell != nullptr ? CreateData() : nullptr;
    if (entry == nullptr) {
        m_memory->Free(cell);
        return VM_FAIL(m_log, kErrNoMemory);
    }
    cell->entry = entry;
    cell->next = nullptr;
    cell->prev = nullptr;
    if (m_first == nullptr) {
        m_first = cell;
    } else {
        // New cells go to the end, found by walking the list, because the order of cells is the
        // order of export.
        XMLListCell* last = m_first;
        while (last->next != nullptr) {
            last = last->next;
        }
        last->next = cell;
        cell->prev = last;
    }
    ++m_count;
    if (out != nullptr) {
        *out = entry;
    }
    return kOk;
}

// The index starts at 0; one past the end gives null.
XMLEntry* XMLList::GetByNumber(uint32_t index) {
    XMLListCell* c = m_first;
    for (uint32_t i = 0; c != nullptr && i < index; ++i) {
        c = c->next;
    }
    return c != nullptr ? c->entry : nullptr;
}

// The first match wins, so a second entry with the same ID is hidden until the first one is
// removed.
XMLListCell* XMLList::GetItemById(const char* id) {
    if (id == nullptr) {
        return nullptr;
    }
    for (XMLListCell* c = m_first; c != nullptr; c = c->next) {
        const char* mine = c->entry->GetID();
        if (mine != nullptr && Strcmp(mine, id) == 0) {
            return c;
        }
    }
    return nullptr;
}

XMLEntry* XMLList::GetByID(const char* id) {
    XMLListCell* c = GetItemById(id);
    return c != nullptr ? c->entry : nullptr;
}

// Deletes the entry as well as the cell, so pointers obtained from Add or a lookup end here. The
// cell must belong to this list, as m_first and m_count are changed without a check.
void XMLList::Unlink(XMLListCell* cell) {
    if (cell->prev != nullptr) {
        cell->prev->next = cell->next;
    } else {
        m_first = cell->next;
    }
    if (cell->next != nullptr) {
        cell->next->prev = cell->prev;
    }
    VmDelete(m_memory, cell->entry);
    m_memory->Free(cell);
    --m_count;
}

void XMLList::RemoveByNumber(uint32_t index) {
    XMLListCell* c = m_first;
    for (uint32_t i = 0; c != nullptr && i < index; ++i) {
        c = c->next;
    }
    if (c != nullptr) {
        Unlink(c);
    }
}

void XMLList::RemoveByID(const char* id) {
    // The ID is not read again after the search, so it may be the removed entry's own string.
    XMLListCell* c = GetItemById(id);
    if (c != nullptr) {
        Unlink(c);
    }
}

void XMLList::RemoveByPtr(XMLEntry* entry) {
    for (XMLListCell* c = m_first; c != nullptr; c = c->next) {
        if (c->entry == entry) {
            Unlink(c);
            // The cell has been freed, so the loop must not go on to read its next pointer.
            return;
        }
    }
}

void XMLList::Clear() {
    while (m_first != nullptr) {
        Unlink(m_first);
    }
}

XMLEntry* XMLList::GetNextItem(XMLListCell** cursor) {
    if (cursor == nullptr || *cursor == nullptr) {
        return nullptr;
    }
    XMLEntry* entry = (*cursor)->entry;
    *cursor = (*cursor)->next;
    return entry;
}

// Finds a decimal ID that no entry uses. With start 1 and two entries named "3" and "7", the
// search begins at 1 + 2 = 3, finds it taken and settles on "4".
void XMLList::CalcNumID(uint32_t start, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    char digits[24];
    uint32_t n = 0;
    // Among count + 1 candidates one is free.
    uint64_t first = uint64_t{start} + m_count;
    for (uint64_t v = first; v <= first + m_count; ++v) {
        n = Num2Str(v, digits, sizeof(digits) - 1, 0, 10, false);
        digits[n] = '\0';
        if (GetItemById(digits) == nullptr) {
            break;
        }
    }
    // The largest candidate has 11 digits, so the cap of 16 never shortens it; only a small buffer
    // does, and the result is terminated even then.
    uint32_t room = size < 16 ? size : 16;
    uint32_t copy = n < room - 1 ? n : room - 1;
    std::memcpy(buffer, digits, copy);
    buffer[copy] = '\0';
}

// Wraps the instance in VALUE.OBJECT and stores name as CLASSNAME on the INSTANCE element below
// it. With neither a document nor a parent there is nowhere to write, which counts as success, not
// as an error.
Result XMLCIMInstance::Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                              VmXMLNode** out) {
    if (doc == nullptr && parent == nullptr) {
        return kOk;
    }
    if (name == nullptr || m_instance == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    VmXMLNode* object = nullptr;
    Result r = AddNodeTo(doc, parent, kNodeElement, "VALUE.OBJECT", nullptr, &object);
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    // The flags go on the wrapper, so with kNodeInline everything from VALUE.OBJECT down is
    // written without line breaks.
    object->SetFlags(flags);
    VmXMLNode* instance = nullptr;
    r = m_instance->Export("INSTANCE", flags, nullptr, object, &instance);
    // An export may succeed without handing back a node, and then there is no element to carry
    // CLASSNAME.
    if (r == kOk && instance == nullptr) {
        r = kErrInvalidArg;
    }
    if (r == kOk) {
        r = instance->AddAttrib("CLASSNAME", name);
    }
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    if (out != nullptr) {
        *out = instance;
    }
    return kOk;
}

// The helper.

Result VmXMLHelper::CreateXML(VmXMLDoc** out) {
    // The new document comes with one reference, which the caller gives back with Release.
    if (out == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    *out = VmNew<DocImpl>(m_memory, m_log, m_memory);
    return *out == nullptr ? VM_FAIL(m_log, kErrNoMemory) : kOk;
}

// Looks at node and the siblings after it, not at children, so pass the first child to search
// below an element. A null name matches nothing, because Strcmp never reports null as equal.
VmXMLNode* VmXMLHelper::FindElementByName(VmXMLNode* node, const char* name) {
    for (; node != nullptr; node = node->GetNext()) {
        if (node->GetType() == kNodeElement && Strcmp(node->GetName(), name) == 0) {
            return node;
        }
    }
    return nullptr;
}

VmXMLAttrib* VmXMLHelper::FindAttribByName(VmXMLNode* node, const char* name) {
    if (node == nullptr) {
        return nullptr;
    }
    for (VmXMLAttrib* a = node->GetAttrib(); a != nullptr; a = a->GetNext()) {
        if (Strcmp(a->GetName(), name) == 0) {
            return a;
        }
    }
    return nullptr;
}

// Has to agree with EncodedWrite to the byte, since the size of the file rests on it. UTF-16
// counts two bytes per unit, so a character outside the basic plane takes four.
uint32_t VmXMLHelper::EncodedCalcSize(XMLEncode encoding, const char* text, uint32_t length) {
    if (text == nullptr) {
        return 0;
    }
    switch (encoding) {
        case kEncodeNone:
        case kEncodeUTF8:
            return length;
        case kEncodeUTF16:
            return 2 * UTF8ToUTF16(text, length, nullptr, 0, 0);
        default:
            return 0;
    }
}

Result VmXMLHelper::EncodedWrite(XMLEncode encoding, OFStream* stream, const char* text,
                                 uint32_t length) {
    if (stream == nullptr || text == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    switch (encoding) {
        case kEncodeNone:
        case kEncodeUTF8:
            return length == 0 ? kOk : stream->Write(text, length);
        case kEncodeUTF16: {
            uint32_t units = UTF8ToUTF16(text, length, nullptr, 0, 0);
            if (units == 0) {
                return kOk;
            }
            auto* wide = static_cast<uint16_t*>(m_memory->Malloc(size_t{units} * 2, uint32_t{0}));
            if (wide == nullptr) {
                return VM_FAIL(m_log, kErrNoMemory);
            }
            UTF8ToUTF16(text, length, wide, units, 0);
            // Little-endian whatever the host.
            auto* bytes = reinterpret_cast<uint8_t*>(wide);
            for (uint32_t i = 0; i < units; ++i) {
                // The unit is read before its two bytes are overwritten in place: 0x20AC becomes
                // AC 20.
                uint16_t u = wide[i];
                bytes[2 * i] = static_cast<uint8_t>(u & 0xFF);
                bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
            }
            Result r = stream->Write(bytes, units * 2);
            m_memory->Free(wide);
            return r;
        }
        default:
            return VM_FAIL(m_log, kErrInvalidArg);
    }
}

// size works in both directions: without a file it receives the byte count, with one it must hold
// that count, which then bounds the stream. Changing the document, indentation or encoding between
// the two calls makes the second one fail or write to a size that no longer fits.
Result VmXMLHelper::ProcessDoc(api::IFile* file, uint32_t* size, VmXMLDoc* doc,
                               uint32_t indentation, XMLEncode encoding, XMLStandalone standalone) {
    uint32_t scratch = 0;
    if (size == nullptr) {
        size = &scratch;
    }
    const EncodingRow* row = FindEncoding(encoding);
    if (doc == nullptr || row == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    OFStream stream(m_log, m_memory);
    if (file != nullptr) {
        Result r = stream.Init(file, 0, *size, 256);
        if (r != kOk) {
            return r;
        }
    }
    Emitter out(this, encoding, file != nullptr ? &stream : nullptr);

    Result r = out.Raw(row->mark, row->markLength);
    if (r == kOk) {
        r = out.Put("<?xml version=\"1.0\"");
    }
    if (r == kOk && row->name != nullptr) {
        r = out.Put(" encoding=\"");
        r = r == kOk ? out.Put(row->name) : r;
        r = r == kOk ? out.Put("\"") : r;
    }
    // A setting outside the table is treated like the first one, and no attribute is written.
    const char* alone = standalone < 3 ? a_Standalone[standalone] : nullptr;
    if (r == kOk && alone != nullptr) {
        r = out.Put(" standalone=\"");
        r = r == kOk ? out.Put(alone) : r;
        r = r == kOk ? out.Put("\"") : r;
    }
    r = r == kOk ? out.Put("?>") : r;
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }

    // The document in order, node before children before next sibling.
    uint64_t count = 0;
    // The cast relies on the document coming from CreateXML, whose nodes are all NodeImpl.
    for (NodeImpl* n = static_cast<NodeImpl*>(doc->GetRoot()); n != nullptr;) {
        ++count;
        if (n->m_child != nullptr) {
            n = n->m_child;
            continue;
        }
        // After a node without children the walk climbs until some ancestor has a next sibling;
        // climbing past a top node ends it.
        while (n != nullptr && n->m_next == nullptr) {
            n = n->m_parent;
        }
        n = n != nullptr ? n->m_next : nullptr;
    }
    Flat* flat = nullptr;
    Flat* open = nullptr;
    if (count != 0) {
        // One block holds both arrays. An element enters the stack at most once, so count places
        // are enough for it, and a single Free releases both.
        flat = static_cast<Flat*>(m_memory->Malloc(size_t(count) * sizeof(Flat) * 2, uint32_t{0}));
        if (flat == nullptr) {
            return VM_FAIL(m_log, kErrNoMemory);
        }
        open = flat + count;
        uint64_t k = 0;
        uint32_t depth = 0;
        for (NodeImpl* n = static_cast<NodeImpl*>(doc->GetRoot()); n != nullptr;) {
            flat[k++] = {n, depth};
            if (n->m_child != nullptr) {
                n = n->m_child;
                ++depth;
                continue;
            }
            while (n != nullptr && n->m_next == nullptr) {
                n = n->m_parent;
                // The last climb leaves the top level and wraps depth around, but n is null then
                // and the value is not used again.
                --depth;
            }
            n = n != nullptr ? n->m_next : nullptr;
        }
    }

    uint64_t opened = 0;
    // True while the last thing written is character data. A line break or indentation there would
    // become part of the value, so plain() forbids it.
    bool text = false;
    // The outermost open element flagged kNodeInline. While it is open nothing below it is broken
    // into lines, whatever the flags of the inner nodes.
    NodeImpl* inlineNode = nullptr;
    auto plain = [&] { return !text && inlineNode == nullptr; };
    auto endTag = [&](NodeImpl* node) {
        Result e = out.Put("</");
        e = e == kOk ? out.Put(node->m_name) : e;
        return e == kOk ? out.Put(">") : e;
    };
    // Errors inside the loop set r and leave it instead of returning, so that the block is freed
    // below in every case.
    for (uint64_t k = 0; k < count && r == kOk; ++k) {
        NodeImpl* node = flat[k].node;
        uint32_t d = flat[k].depth;
        if (node->m_type == kNodeElement) {
            if (!IsWritableName(node->m_name)) {
                r = kErrInvalidArg;
                break;
            }
            if (plain()) {
                r = out.LineBreak();
            }
            // Closes all elements at this depth or deeper before a new one starts. In a tree where
            // a holds b with the text "x" and then c, the arrival of c finds b at depth 1 and ends
            // it directly after "x"; a at depth 0 stays open.
            while (r == kOk && opened > 0 && open[opened - 1].depth >= d) {
                Flat e = open[--opened];
                if (plain()) {
                    r = out.Indent(uint64_t{e.depth} * indentation);
                }
                // An inline element has its end tag on a new line of its own, without indentation.
                if (r == kOk && e.node == inlineNode) {
                    r = out.LineBreak();
                }
                r = r == kOk ? endTag(e.node) : r;
                if (e.node == inlineNode) {
                    inlineNode = nullptr;
                }
                if (r == kOk && inlineNode == nullptr) {
                    r = out.LineBreak();
                }
                text = false;
            }
            if (r == kOk && plain()) {
                r = out.Indent(uint64_t{d} * indentation);
            }
            // In document order a first child follows its parent directly, so a deeper next row
            // means that this element has content and needs an end tag.
            bool children = k + 1 < count && flat[k + 1].depth > d;
            if (children) {
                open[opened++] = {node, d};
                // Set only for an element with children: one without them has no end tag, and
                // nothing would clear the mark.
                if (inlineNode == nullptr && (node->m_flags & kNodeInline) != 0) {
                    inlineNode = node;
                }
            }
            r = r == kOk ? out.Put("<") : r;
            r = r == kOk ? out.Put(node->m_name) : r;
            for (AttribImpl* a = node->m_attrib; a != nullptr && r == kOk; a = a->m_next) {
                if (!IsWritableName(a->m_name)) {
                    r = kErrInvalidArg;
                    break;
                }
                r = out.Put(" ");
                r = r == kOk ? out.Put(a->m_name) : r;
                r = r == kOk ? out.Put("=\"") : r;
                r = r == kOk ? out.Escaped(a->m_value) : r;
                r = r == kOk ? out.Put("\"") : r;
            }
            r = r == kOk ? out.Put(children ? ">" : "/>") : r;
            text = false;
        } else if (node->m_type == kNodeText) {
            r = out.Escaped(node->m_data);
            // Set even for an empty text, so that the end tag follows the start tag on the same
            // line. XMLBaseEntry::Export uses this for properties without a value.
            text = true;
        } else if (node->m_type == kNodeComment) {
            const char* data = node->m_data;
            // Entities are not recognised inside an XML comment, so the text cannot be escaped.
            // XML forbids "--" in it, and a text with that or with a final "-" is refused.
            if (data == nullptr || !IsWritableValue(data) || std::strstr(data, "--") != nullptr ||
                (data[0] != '\0' && data[Strlen(data) - 1] == '-')) {
                r = kErrInvalidArg;
                break;
            }
            r = out.LineBreak();
            r = r == kOk ? out.Indent(uint64_t{d} * indentation) : r;
            r = r == kOk ? out.Put("<!-- ") : r;
            r = r == kOk ? out.Put(data) : r;
            r = r == kOk ? out.Put(" -->") : r;
            text = false;
        }
    }
    // No element follows to close the ones still open, so they end here, innermost first. The line
    // break comes before each tag instead of after it, and so the file does not end with one.
    while (r == kOk && opened > 0) {
        Flat e = open[--opened];
        if (e.node == inlineNode || plain()) {
            r = out.LineBreak();
        }
        if (r == kOk && plain()) {
            r = out.Indent(uint64_t{e.depth} * indentation);
        }
        r = r == kOk ? endTag(e.node) : r;
        text = false;
        if (e.node == inlineNode) {
            inlineNode = nullptr;
        }
    }
    if (flat != nullptr) {
        m_memory->Free(flat);
    }
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    if (file == nullptr) {
        // The size is handed back in 32 bits, so a larger document is refused here instead of
        // being given a truncated count.
        if (out.Count() > UINT32_MAX) {
            return VM_FAIL(m_log, kErrInvalidArg);
        }
        *size = static_cast<uint32_t>(out.Count());
        return kOk;
    }
    // Write sends out full windows only, and the destructor does not flush, so a last part shorter
    // than 256 bytes would be lost without this.
    r = stream.Flush();
    if (r != kOk) {
        return r;
    }
    // Fewer bytes than counted would leave the rest of the sized file as it
    // was: the two passes must agree exactly.
    if (out.Count() != *size) {
        return VM_FAIL(m_log, kErrStreamEnd);
    }
    return kOk;
}

}  // namespace VM
