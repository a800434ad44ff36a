// The document model, the element classes, the two-pass writer and the
// file streams. What is written is compared byte for byte with golden files
// and read back with xmllint and libxml2; every sizing pass must count the
// bytes the writing pass then writes.
#include <gtest/gtest.h>

#include <string>

#include "vm/tests/vm_test_kit.h"

namespace {

using vm_test::Services;
using vm_test::TempDir;

// An item with an "id" attribute and one text member, as the writers'
// element classes are.
class Item : public VM::XMLEntry {
public:
    Item(api::ILog* log, api::IMemoryManager* memory)
        : VM::XMLEntry(log, memory),
          m_id(log, memory),
          m_value(log, memory, VM::kDataString, VM::kFormTyped) {}

    // The new element goes under the document or the parent, and the members are then exported
    // with that element as their parent. The out-pointer is set even when a member fails, so an
    // element may come back without all its content; the result code decides whether it is whole.
    VM::Result Export(const char* name, uint32_t flags, VM::VmXMLDoc* doc, VM::VmXMLNode* parent,
                      VM::VmXMLNode** out) override {
        VM::VmXMLNode* element = nullptr;
        VM::Result r = VM::AddNodeTo(doc, parent, VM::kNodeElement, name, nullptr, &element);
        if (r == VM::kOk) {
            r = m_id.Export("id", flags, nullptr, element, nullptr);
        }
        if (r == VM::kOk && m_value.IsSpecified()) {
            r = m_value.Export("value", flags, nullptr, element, nullptr);
        }
        if (out != nullptr) {
            *out = element;
        }
        return r;
    }
    // The list finds and numbers its items through this pair, so the id attribute is the item's
    // identity there.
    const char* GetID() override { return m_id.GetText(); }
    VM::Result SetID(const char* id) override { return m_id.SetText(id); }

    VM::XMLAttribEntry m_id;
    VM::XMLBaseEntry m_value;
};

using ItemList = VM::XMLTypedList<Item>;

class XmlTest : public ::testing::Test {
protected:
    XmlTest() : m_xml(m_services.log, m_services.mm) {}

    // The caller owns the document and must release it. A failed creation is recorded as a test
    // failure and returns null.
    VM::VmXMLDoc* NewDoc() {
        VM::VmXMLDoc* doc = nullptr;
        EXPECT_EQ(m_xml.CreateXML(&doc), VM::kOk);
        return doc;
    }

    // Both passes into a file of the counted size; the bytes written.
    std::string Render(VM::VmXMLDoc* doc, uint32_t indentation, VM::XMLEncode encoding,
                       VM::XMLStandalone standalone, VM::Result* result = nullptr) {
        // The sizing pass runs without a file and fills in the byte count. When it refuses the
        // document, the helper returns an empty text and no file is created.
        uint32_t size = 0;
        VM::Result r = m_xml.ProcessDoc(nullptr, &size, doc, indentation, encoding, standalone);
        if (result != nullptr) {
            *result = r;
        }
        if (r != VM::kOk) {
            return "";
        }
        std::string path = m_dir / "out.xml";
        api::IFile* file = nullptr;
        EXPECT_EQ(m_services.files.OpenCreate(path.c_str(), "", 0x301, &file), VM::kOk);
        // The file gets its final size before the writing pass, which is then given the same count
        // as the size it must fill.
        uint64_t length = size;
        EXPECT_EQ(file->SetSize(length), VM::kOk);
        r = m_xml.ProcessDoc(file, &size, doc, indentation, encoding, standalone);
        EXPECT_EQ(file->Close(), VM::kOk);
        // The writing pass replaces the result of the sizing pass, so the caller sees the outcome
        // of the last pass that ran.
        if (result != nullptr) {
            *result = r;
        }
        EXPECT_EQ(r, VM::kOk);
        std::string bytes = vm_test::ReadFile(path);
        EXPECT_EQ(bytes.size(), size) << "the sizing pass counts the bytes written";
        return bytes;
    }

    std::string Path(const std::string& name) { return m_dir / name; }

    // Declaration order matters: the XML helper is constructed from the log and memory manager of
    // the services, so they must come first, and they are destroyed after it.
    Services m_services{true};
    TempDir m_dir;
    VM::VmXMLHelper m_xml;
};

TEST_F(XmlTest, EmptyDocumentIsMarkAndDeclaration) {
    struct Case {
        VM::XMLEncode encoding;
        VM::XMLStandalone standalone;
        uint32_t size;
        std::string text;  // after the mark, as UTF-8
    };
    // The sizes are bytes with the mark included. The UTF-8 row is 55 characters plus a 3-byte
    // mark, 58. The UTF-16 row is 39 characters of 2 bytes plus a 2-byte mark, 80. Without an
    // encoding there is no mark, so 21 is the bare declaration.
    const Case cases[] = {
        {VM::kEncodeNone, VM::kStandaloneNone, 21, "<?xml version=\"1.0\"?>"},
        {VM::kEncodeUTF8, VM::kStandaloneYes, 58,
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"},
        {VM::kEncodeUTF16, VM::kStandaloneNone, 80, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"},
        {VM::kEncodeNone, VM::kStandaloneNo, 37, "<?xml version=\"1.0\" standalone=\"no\"?>"},
    };
    for (const Case& c : cases) {
        VM::VmXMLDoc* doc = NewDoc();
        std::string bytes = Render(doc, 2, c.encoding, c.standalone);
        doc->Release();
        EXPECT_EQ(bytes.size(), c.size);
        if (c.encoding == VM::kEncodeUTF16) {
            EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
            EXPECT_EQ(vm_test::Utf16LeToUtf8(bytes), c.text);
        } else if (c.encoding == VM::kEncodeUTF8) {
            EXPECT_EQ(bytes, "\xEF\xBB\xBF" + c.text);
        } else {
            EXPECT_EQ(bytes, c.text);
        }
    }
    uint32_t size = 0;
    VM::VmXMLDoc* doc = NewDoc();
    // The cast passes an encoding value that the writer does not accept, which must be refused and
    // not treated as a default.
    EXPECT_EQ(m_xml.ProcessDoc(nullptr, &size, doc, 2, static_cast<VM::XMLEncode>(4),
                               VM::kStandaloneNone),
              VM::kErrInvalidArg);
    EXPECT_EQ(m_xml.ProcessDoc(nullptr, nullptr, doc, 2, VM::kEncodeNone, VM::kStandaloneNone),
              VM::kOk)
        << "a null size pointer is allowed";
    doc->Release();
}

TEST_F(XmlTest, EveryEncodingReadsBackThroughLibxml2) {
    // The text mixes characters of two, three and four UTF-8 bytes with markup characters, so one
    // round trip checks both the conversion and the escaping. It is used as element text and as
    // attribute value, because the two are written by different rules.
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 <&>";
    for (VM::XMLEncode encoding : {VM::kEncodeNone, VM::kEncodeUTF8, VM::kEncodeUTF16}) {
        VM::VmXMLDoc* doc = NewDoc();
        VM::VmXMLNode* root = nullptr;
        ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "root", nullptr, &root), VM::kOk);
        VM::VmXMLNode* child = nullptr;
        ASSERT_EQ(root->AddNode(VM::kNodeElement, "name", nullptr, &child), VM::kOk);
        ASSERT_EQ(child->AddAttrib("value", text.c_str()), VM::kOk);
        ASSERT_EQ(child->AddNode(VM::kNodeText, nullptr, text.c_str(), nullptr), VM::kOk);
        std::string bytes = Render(doc, 2, encoding, VM::kStandaloneNone);
        doc->Release();
        std::string path = Path("enc" + std::to_string(encoding) + ".xml");
        ASSERT_TRUE(vm_test::WriteFile(path, bytes));
        VM_EXPECT_XMLLINT(path);
        EXPECT_EQ(vm_test::XPathText(path, "/root/name"), text) << encoding;
        EXPECT_EQ(vm_test::XPathText(path, "/root/name/@value"), text) << encoding;
    }
}

TEST_F(XmlTest, LayoutFollowsTheRules) {
    // a holds b with the text t and an empty c with x="1".
    VM::VmXMLDoc* doc = NewDoc();
    VM::VmXMLNode* a = nullptr;
    VM::VmXMLNode* b = nullptr;
    VM::VmXMLNode* c = nullptr;
    ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "a", nullptr, &a), VM::kOk);
    ASSERT_EQ(a->AddNode(VM::kNodeElement, "b", nullptr, &b), VM::kOk);
    ASSERT_EQ(b->AddNode(VM::kNodeText, nullptr, "t", nullptr), VM::kOk);
    ASSERT_EQ(a->AddNode(VM::kNodeElement, "c", nullptr, &c), VM::kOk);
    ASSERT_EQ(c->AddAttrib("x", "1"), VM::kOk);
    std::string bytes = Render(doc, 2, VM::kEncodeNone, VM::kStandaloneNone);
    doc->Release();
    vm_test::ExpectGolden(bytes, "xml_layout.xml");
    std::string path = Path("layout.xml");
    ASSERT_TRUE(vm_test::WriteFile(path, bytes));
    VM_EXPECT_XMLLINT(path);

    // A lone top-level element, indentation 4.
    doc = NewDoc();
    // The out-pointer may be null when the caller does not need the new node.
    ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "e", nullptr, nullptr), VM::kOk);
    // Lines end in CR LF, but nothing follows the last element. A lone root has depth 0, so the
    // indentation of 4 does not show.
    EXPECT_EQ(Render(doc, 4, VM::kEncodeNone, VM::kStandaloneNone),
              "<?xml version=\"1.0\"?>\r\n<e/>");
    doc->Release();

    // Closing two levels at once, and a second top-level node.
    doc = NewDoc();
    // Indentation is depth times the given width: at 3, p and s stand at 3 spaces and q at 6. The
    // closing tag of p returns to 3, and an element without children closes itself.
    VM::VmXMLNode* r = nullptr;
    VM::VmXMLNode* p = nullptr;
    ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "r", nullptr, &r), VM::kOk);
    ASSERT_EQ(r->AddNode(VM::kNodeElement, "p", nullptr, &p), VM::kOk);
    ASSERT_EQ(p->AddNode(VM::kNodeElement, "q", nullptr, nullptr), VM::kOk);
    ASSERT_EQ(r->AddNode(VM::kNodeElement, "s", nullptr, nullptr), VM::kOk);
    EXPECT_EQ(
        Render(doc, 3, VM::kEncodeNone, VM::kStandaloneNone),
        "<?xml version=\"1.0\"?>\r\n<r>\r\n   <p>\r\n      <q/>\r\n   </p>\r\n   <s/>\r\n</r>");
    doc->Release();
}

TEST_F(XmlTest, CommentsStandOnTheirOwnLine) {
    // XML allows no double dash inside a comment and no bell character at all. A text ending in a
    // dash is refused as well, even though the writer puts a space before the closing mark.
    for (const char* text : {"c", "x--y", "ends-", "bell\a"}) {
        VM::VmXMLDoc* doc = NewDoc();
        VM::VmXMLNode* a = nullptr;
        ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "a", nullptr, &a), VM::kOk);
        // The tree takes such a text without complaint. The refusal comes when the document is
        // processed, so a successful AddNode does not mean that the node can be written.
        ASSERT_EQ(a->AddNode(VM::kNodeComment, nullptr, text, nullptr), VM::kOk);
        ASSERT_EQ(a->AddNode(VM::kNodeElement, "b", nullptr, nullptr), VM::kOk);
        VM::Result r = VM::kOk;
        std::string bytes = Render(doc, 2, VM::kEncodeNone, VM::kStandaloneNone, &r);
        doc->Release();
        // The text is wrapped in a string because comparing the bare pointers would compare
        // addresses, not characters.
        if (std::string(text) == "c") {
            EXPECT_EQ(bytes, "<?xml version=\"1.0\"?>\r\n<a>\r\n  <!-- c -->\r\n  <b/>\r\n</a>");
        } else {
            EXPECT_EQ(r, VM::kErrInvalidArg) << "no reader takes this comment back: " << text;
        }
    }
}

// The CIM wrapper's element is written without line breaks or indentation
// inside it (node flag 1).
class Instance : public VM::XMLEntry {
public:
    Instance(api::ILog* log, api::IMemoryManager* memory)
        : VM::XMLEntry(log, memory),
          m_caption(log, memory, VM::kDataCimString, VM::kFormProperty) {}
    // Unlike the item above, the caption is exported without asking whether it has a value, since
    // a property with no text still has a written form.
    VM::Result Export(const char* name, uint32_t flags, VM::VmXMLDoc* doc, VM::VmXMLNode* parent,
                      VM::VmXMLNode** out) override {
        VM::VmXMLNode* element = nullptr;
        VM::Result r = VM::AddNodeTo(doc, parent, VM::kNodeElement, name, nullptr, &element);
        if (r == VM::kOk) {
            r = m_caption.Export("Caption", flags, nullptr, element, nullptr);
        }
        if (out != nullptr) {
            *out = element;
        }
        return r;
    }
    VM::XMLBaseEntry m_caption;
};

TEST_F(XmlTest, InlineElementHasNoBreaksInside) {
    // The wrapper is given a pointer to the instance and uses it at export. Declared first, the
    // instance is destroyed after the wrapper.
    Instance instance(m_services.log, m_services.mm);
    ASSERT_EQ(instance.m_caption.SetText("t"), VM::kOk);
    VM::XMLCIMInstance wrapper(m_services.log, m_services.mm, &instance);
    VM::VmXMLDoc* doc = NewDoc();
    VM::VmXMLNode* root = nullptr;
    ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "root", nullptr, &root), VM::kOk);
    VM::VmXMLNode* out = nullptr;
    // The name passed in becomes the CLASSNAME attribute, not the name of an element. The node
    // handed back is the inner INSTANCE, which lies inside VALUE.OBJECT.
    ASSERT_EQ(wrapper.Export("Msvm_Test", VM::kNodeInline, nullptr, root, &out), VM::kOk);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->GetName(), "INSTANCE");
    // A sibling after the inline element brings the return to normal layout into the golden file
    // as well.
    ASSERT_EQ(root->AddNode(VM::kNodeElement, "next", nullptr, nullptr), VM::kOk);
    std::string bytes = Render(doc, 2, VM::kEncodeUTF8, VM::kStandaloneNone);
    doc->Release();
    vm_test::ExpectGolden(bytes, "xml_inline.xml");
    std::string path = Path("inline.xml");
    ASSERT_TRUE(vm_test::WriteFile(path, bytes));
    VM_EXPECT_XMLLINT(path);
    EXPECT_EQ(vm_test::XPathText(path, "/root/VALUE.OBJECT/INSTANCE/@CLASSNAME"), "Msvm_Test");

    // Neither document nor parent: nothing, and success; no class name: refused.
    EXPECT_EQ(wrapper.Export("Msvm_Test", 0, nullptr, nullptr, nullptr), VM::kOk);
    doc = NewDoc();
    EXPECT_EQ(wrapper.Export(nullptr, 0, doc, nullptr, nullptr), VM::kErrInvalidArg);
    doc->Release();
}

TEST_F(XmlTest, ValuesAreEscapedAndUnwritableOnesRefused) {
    struct Case {
        std::string value;
        const char* written;  // null: refused in both passes
    };
    // Five characters are escaped, while tab, CR and LF are written as they are. Refused are the
    // other control characters, which XML 1.0 cannot hold, and bad UTF-8: a sequence cut short, an
    // overlong slash and an encoded surrogate.
    const Case cases[] = {
        {"plain", "plain"},
        {"<\"&'|>", "&lt;&quot;&amp;&apos;|&gt;"},
        {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
        {"", ""},
        {"bell\a", nullptr},
        {"esc\x1B[0m", nullptr},
        {"nul-free \x01", nullptr},
        {"bad \xC3", nullptr},
        {"overlong \xC0\xAF", nullptr},
        {"surrogate \xED\xA0\x80", nullptr},
    };
    for (const Case& c : cases) {
        for (bool attribute : {false, true}) {
            VM::VmXMLDoc* doc = NewDoc();
            VM::VmXMLNode* root = nullptr;
            ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "v", nullptr, &root), VM::kOk);
            if (attribute) {
                // Adding succeeds even for values that cannot be written, as the nodes do not
                // check their text. The error has to come out of the processing step.
                ASSERT_EQ(root->AddAttrib("a", c.value.c_str()), VM::kOk);
            } else {
                ASSERT_EQ(root->AddNode(VM::kNodeText, nullptr, c.value.c_str(), nullptr), VM::kOk);
            }
            VM::Result r = VM::kOk;
            std::string bytes = Render(doc, 2, VM::kEncodeNone, VM::kStandaloneNone, &r);
            doc->Release();
            const std::string head = "<?xml version=\"1.0\"?>\r\n";
            if (c.written == nullptr) {
                EXPECT_EQ(r, VM::kErrInvalidArg) << c.value;
                continue;
            }
            ASSERT_EQ(r, VM::kOk) << c.value;
            // An empty text node still makes the element open and close, giving "<v></v>" and not
            // the short form, because the node exists.
            std::string expected = attribute ? head + "<v a=\"" + c.written + "\"/>"
                                             : head + "<v>" + c.written + "</v>";
            EXPECT_EQ(bytes, expected);
            std::string path = Path("escaped.xml");
            ASSERT_TRUE(vm_test::WriteFile(path, bytes));
            // The bytes written are exact, but a parser changes line ends and blanks. In the
            // attribute, tab, CR and LF each read back as one space; in the text just the CR
            // changes, to LF. A value with these characters therefore does not survive a round
            // trip unchanged.
            EXPECT_EQ(vm_test::XPathText(path, attribute ? "/v/@a" : "/v"),
                      attribute
                          ? std::string(c.value == "tab\tcr\rlf\n" ? "tab cr lf " : c.value)
                          : std::string(c.value == "tab\tcr\rlf\n" ? "tab\tcr\nlf\n" : c.value))
                << "read back through libxml2 (which normalises line ends and attribute spaces)";
        }
    }
}

TEST_F(XmlTest, NullOrBadNamesAndTextsAreRefused) {
    struct Case {
        const char* element;
        const char* attribute;
        const char* text;
        bool addText;
    };
    // The rows are a null, empty, spaced and quoted element name, a bad attribute name, and a text
    // node whose text is null. A null text is refused although an empty one is valid.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false}, {"", nullptr, nullptr, false},
        {"a b", nullptr, nullptr, false},   {"a\"", nullptr, nullptr, false},
        {"ok", "x y", nullptr, false},      {"ok", nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        VM::VmXMLDoc* doc = NewDoc();
        VM::VmXMLNode* root = nullptr;
        ASSERT_EQ(doc->AddRoot(VM::kNodeElement, c.element, nullptr, &root), VM::kOk);
        if (c.attribute != nullptr) {
            ASSERT_EQ(root->AddAttrib(c.attribute, "v"), VM::kOk);
        }
        if (c.addText) {
            ASSERT_EQ(root->AddNode(VM::kNodeText, nullptr, c.text, nullptr), VM::kOk);
        }
        // The sizing pass alone must refuse the document, so that no file is created for one that
        // cannot be written.
        uint32_t size = 0;
        EXPECT_EQ(m_xml.ProcessDoc(nullptr, &size, doc, 2, VM::kEncodeUTF8, VM::kStandaloneNone),
                  VM::kErrInvalidArg)
            << (c.element != nullptr ? c.element : "(null)");
        doc->Release();
    }
}

TEST_F(XmlTest, ValueEntryForms) {
    struct Case {
        uint32_t form;
        uint32_t type;
        const char* text;
        bool propagated;
        const char* written;  // the element written under <p>
    };
    // Without a value the element and typed forms close themselves, while a property keeps
    // separate opening and closing tags. The propagated mark is written just when there is no
    // value: with "5" it is dropped even though it is set. The array form puts the value two
    // levels deeper, and the CIM string type is written as plain "string".
    const Case cases[] = {
        {VM::kFormElement, VM::kDataNone, "v", false, "<n>v</n>"},
        {VM::kFormElement, VM::kDataNone, nullptr, false, "<n/>"},
        {VM::kFormTyped, VM::kDataInteger, "2048", false, "<n type=\"integer\">2048</n>"},
        {VM::kFormTyped, VM::kDataBoolean, nullptr, false, "<n type=\"boolean\"/>"},
        {VM::kFormProperty, VM::kDataString, nullptr, true,
         "<PROPERTY NAME=\"n\" PROPAGATED=\"true\" TYPE=\"string\"></PROPERTY>"},
        {VM::kFormProperty, VM::kDataString, nullptr, false,
         "<PROPERTY NAME=\"n\" TYPE=\"string\"></PROPERTY>"},
        {VM::kFormProperty, VM::kDataUint16, "5", true,
         "<PROPERTY NAME=\"n\" TYPE=\"uint16\">\r\n    <VALUE>5</VALUE>\r\n  </PROPERTY>"},
        {VM::kFormPropertyArray, VM::kDataCimString, "x", false,
         "<PROPERTY.ARRAY NAME=\"n\" TYPE=\"string\">\r\n    <VALUE.ARRAY>\r\n      "
         "<VALUE>x</VALUE>\r\n    "
         "</VALUE.ARRAY>\r\n  </PROPERTY.ARRAY>"},
    };
    const std::string head = "<?xml version=\"1.0\"?>\r\n<p>\r\n  ";
    for (const Case& c : cases) {
        VM::XMLBaseEntry entry(m_services.log, m_services.mm, c.type, c.form);
        // Setting a null text leaves the entry unspecified, which is a different state from an
        // empty text.
        ASSERT_EQ(entry.SetText(c.text), VM::kOk);
        entry.SetPropagated(c.propagated);
        EXPECT_EQ(entry.IsSpecified(), c.text != nullptr);
        VM::VmXMLDoc* doc = NewDoc();
        VM::VmXMLNode* p = nullptr;
        ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "p", nullptr, &p), VM::kOk);
        VM::VmXMLNode* out = nullptr;
        ASSERT_EQ(entry.Export("n", 0, nullptr, p, &out), VM::kOk);
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(Render(doc, 2, VM::kEncodeNone, VM::kStandaloneNone),
                  head + c.written + "\r\n</p>")
            << c.form << " " << c.type;
        doc->Release();
    }

    // An attribute with a text lands on the parent, without one adds nothing.
    VM::XMLAttribEntry id(m_services.log, m_services.mm);
    // With no text the export succeeds, adds no attribute and leaves the out-pointer null. With a
    // text the out-pointer is the parent, since an attribute is not a node of its own.
    VM::VmXMLDoc* doc = NewDoc();
    VM::VmXMLNode* p = nullptr;
    ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "p", nullptr, &p), VM::kOk);
    VM::VmXMLNode* out = nullptr;
    EXPECT_EQ(id.Export("id", 0, nullptr, p, &out), VM::kOk);
    EXPECT_EQ(p->GetAttrib(), nullptr);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(id.SetText("7"), VM::kOk);
    EXPECT_EQ(id.Export("id", 0, nullptr, p, &out), VM::kOk);
    EXPECT_EQ(out, p);
    EXPECT_STREQ(m_xml.FindAttribByName(p, "id")->GetValue(), "7");
    // An attribute needs an element to sit on, so a document alone is not enough, whereas an
    // element entry can become its root.
    EXPECT_EQ(id.Export("id", 0, doc, nullptr, nullptr), VM::kErrInvalidArg)
        << "no parent: refused, nothing added";
    EXPECT_EQ(id.Export(nullptr, 0, nullptr, p, nullptr), VM::kErrInvalidArg);
    doc->Release();
}

// A value whose node cannot be made fails its export, so that the owner
// never saves a document short of it as if it were whole.
TEST_F(XmlTest, ValueExportFailureIsReturned) {
    vm_test::FailingMemory failing(m_services.mm);
    VM::VmXMLHelper xml(m_services.log, &failing);
    VM::VmXMLDoc* doc = nullptr;
    ASSERT_EQ(xml.CreateXML(&doc), VM::kOk);
    VM::VmXMLNode* root = nullptr;
    ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "r", nullptr, &root), VM::kOk);
    // The value takes its text from the normal memory manager and the document takes its nodes
    // from the failing one. The armed failure therefore hits the making of the node and not the
    // text.
    VM::XMLBaseEntry value(m_services.log, m_services.mm, VM::kDataString, VM::kFormElement);
    ASSERT_EQ(value.SetText("x"), VM::kOk);
    failing.failAt = failing.mallocs + 1;
    EXPECT_EQ(value.Export("v", 0, nullptr, root, nullptr), VM::kErrNoMemory);
    failing.failAt = 0;
    doc->Release();
}

TEST_F(XmlTest, EntryValues) {
    VM::XMLBaseEntry entry(m_services.log, m_services.mm, VM::kDataInteger, VM::kFormTyped);
    // No text reads as 0, just like a stored zero, so IsSpecified is needed to tell them apart.
    EXPECT_EQ(entry.GetNumber(), 0u);
    ASSERT_EQ(entry.SetNumber(512), VM::kOk);
    EXPECT_STREQ(entry.GetText(), "512");
    EXPECT_EQ(entry.GetNumber(), 512u);
    EXPECT_TRUE(entry.Compare("512"));
    // Compare works on the text and not on the number: "0512" has the same value but does not
    // match.
    EXPECT_FALSE(entry.Compare("0512"));
    ASSERT_EQ(entry.SetNumber(UINT64_MAX), VM::kOk);
    EXPECT_EQ(entry.GetNumber(), UINT64_MAX);
    ASSERT_EQ(entry.SetText(nullptr), VM::kOk);
    EXPECT_FALSE(entry.IsSpecified());
    EXPECT_EQ(entry.Import(nullptr), VM::kErrInvalidArg);

    Item item(m_services.log, m_services.mm);
    VM::XMLBaseEntry plain(m_services.log, m_services.mm, VM::kDataString, VM::kFormElement);
    // A plain entry has no id. Reading it gives null, and setting it fails with an error of its
    // own and is not ignored.
    EXPECT_EQ(plain.GetID(), nullptr);
    EXPECT_EQ(plain.SetID("1"), VM::kErrNoId);

    vm_test::FailingMemory failing(m_services.mm);
    VM::XMLBaseEntry starved(m_services.log, &failing, VM::kDataString, VM::kFormElement);
    ASSERT_EQ(starved.SetText("first"), VM::kOk);
    failing.failAt = failing.mallocs + 1;
    // A failed change does not keep the old value: "first" is gone afterwards. A caller that wants
    // to go on with the former text must hold its own copy.
    EXPECT_EQ(starved.SetText("second"), VM::kErrNoMemory);
    EXPECT_FALSE(starved.IsSpecified()) << "left without text";
}

TEST_F(XmlTest, ListsKeepOrderAndNumberTheirItems) {
    ItemList list(m_services.log, m_services.mm);
    char id[16];
    list.CalcNumID(0, id, sizeof(id));
    EXPECT_STREQ(id, "0") << "an empty list";

    Item* a = nullptr;
    Item* b = nullptr;
    ASSERT_EQ(list.AddItem(&a), VM::kOk);
    ASSERT_EQ(list.AddItem(&b), VM::kOk);
    ASSERT_EQ(a->SetID("2"), VM::kOk);
    ASSERT_EQ(b->SetID("3"), VM::kOk);
    // The results fit a start of the given number plus the item count, moved on past ids in use.
    // From 0 with two items that is 2, then 3, both taken, so 4; from 10 it is 12, which is free.
    list.CalcNumID(0, id, sizeof(id));
    EXPECT_STREQ(id, "4");
    list.CalcNumID(10, id, sizeof(id));
    EXPECT_STREQ(id, "12");
    // Two bytes hold one digit and the terminator, so "12" is cut to "1" without any error. The
    // buffer must have room for the longest id.
    char small[2] = {'#', '#'};
    list.CalcNumID(10, small, 2);
    EXPECT_EQ(std::string(small, 2), std::string("1\0", 2)) << "the last byte is the NUL";
    list.CalcNumID(0, nullptr, 16);

    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.Get(0), a);
    EXPECT_EQ(list.GetByID("3"), b);
    EXPECT_EQ(list.GetByID("9"), nullptr);
    // Numbers count from zero, so with two items 2 is one past the end and gives null.
    EXPECT_EQ(list.GetByNumber(2), nullptr);
    // The cursor belongs to the caller and is moved on by each call. Null marks the end, and here
    // the walk gives the items in the order they were added.
    VM::XMLListCell* cursor = list.GetFirst();
    EXPECT_EQ(list.GetNextItem(&cursor), a);
    EXPECT_EQ(list.GetNextItem(&cursor), b);
    EXPECT_EQ(list.GetNextItem(&cursor), nullptr);

    // Exported in order under one name; the out-pointer ends at the last.
    VM::VmXMLDoc* doc = NewDoc();
    VM::VmXMLNode* p = nullptr;
    ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "p", nullptr, &p), VM::kOk);
    VM::VmXMLNode* last = nullptr;
    ASSERT_EQ(list.Export("item", 0, nullptr, p, &last), VM::kOk);
    EXPECT_EQ(Render(doc, 1, VM::kEncodeNone, VM::kStandaloneNone),
              "<?xml version=\"1.0\"?>\r\n<p>\r\n <item id=\"2\"/>\r\n <item id=\"3\"/>\r\n</p>");
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(m_xml.FindAttribByName(last, "id")->GetValue(), "3");
    // The search begins with the node it is given, so the first item finds itself. To search the
    // children of an element, pass its first child and not the element.
    EXPECT_EQ(m_xml.FindElementByName(p->GetChild(), "item"), p->GetChild());
    EXPECT_EQ(m_xml.FindElementByName(p, "item"), nullptr) << "does not descend";
    doc->Release();

    list.RemoveByID("2");
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.Get(0), b);
    // The pointer is just looked for in the list. The unchanged count shows that b was not removed
    // in its place.
    list.RemoveByPtr(a);  // no longer there: nothing happens
    EXPECT_EQ(list.GetCount(), 1u);
    // The new item goes behind b and is not handed back. Removing number 0 then takes b, and what
    // remains is the new item, whose id was never set and reads as null.
    ASSERT_EQ(list.AddItem(nullptr), VM::kOk);
    list.RemoveByNumber(0);
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.Get(0)->GetID(), nullptr);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0u);

    vm_test::FailingMemory failing(m_services.mm);
    ItemList starved(m_services.log, &failing);
    // Adding takes one allocation for the cell and then one for the item. When the second fails,
    // the count must stay at 0, so that no cell without an item is left in the list.
    failing.failAt = 1;
    EXPECT_EQ(starved.Add(nullptr), VM::kErrNoMemory) << "no cell";
    failing.failAt = failing.mallocs + 2;
    EXPECT_EQ(starved.Add(nullptr), VM::kErrNoMemory) << "no item";
    EXPECT_EQ(starved.GetCount(), 0u);
}

TEST_F(XmlTest, NoMemoryAddsNothing) {
    vm_test::FailingMemory failing(m_services.mm);
    VM::VmXMLHelper xml(m_services.log, &failing);
    failing.failAt = 1;
    VM::VmXMLDoc* doc = reinterpret_cast<VM::VmXMLDoc*>(1);
    EXPECT_EQ(xml.CreateXML(&doc), VM::kErrNoMemory);
    EXPECT_EQ(xml.CreateXML(nullptr), VM::kErrInvalidArg);

    // Each allocation of a node in turn fails; the document stays as it was.
    for (uint64_t step = 1; step <= 3; ++step) {
        // Failures are switched off while the document is created and armed again after it, so
        // that step 1 means the first allocation of AddRoot. A fresh document in each round keeps
        // an earlier failure from hiding a later one.
        failing.failAt = 0;
        ASSERT_EQ(xml.CreateXML(&doc), VM::kOk);
        failing.failAt = failing.mallocs + step;
        // The junk value shows that the failed call sets the out-pointer to null, so a caller does
        // not go on with an old node.
        VM::VmXMLNode* node = reinterpret_cast<VM::VmXMLNode*>(1);
        EXPECT_EQ(doc->AddRoot(VM::kNodeElement, "name", "data", &node), VM::kErrNoMemory) << step;
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(doc->GetRoot(), nullptr);
        doc->Release();
    }
}

TEST_F(XmlTest, OutputStreamStopsAtTheEnd) {
    std::string path = Path("stream.bin");
    api::IFile* file = nullptr;
    ASSERT_EQ(m_services.files.OpenCreate(path.c_str(), "", 0x301, &file), VM::kOk);
    std::string data(300, 'x');
    for (size_t i = 0; i < data.size(); ++i) {
        // The alphabet repeats every 26 bytes, so losing or repeating a buffer of 7 or 16 bytes
        // shifts the text and fails the comparison.
        data[i] = char('a' + i % 26);
    }
    {
        VM::OFStream out(m_services.log, m_services.mm);
        EXPECT_EQ(out.Init(nullptr, 0, 256, 256), VM::kErrInvalidArg);
        EXPECT_EQ(out.Init(file, 0, 256, 0), VM::kErrInvalidArg);
        // After two refused calls to Init there is still no buffer, so writing must fail with an
        // error.
        EXPECT_EQ(out.Write("x", 1), VM::kErrInvalidArg) << "no buffer";
        ASSERT_EQ(out.Init(file, 0, 256, 256), VM::kOk);
        // The stream covers 256 bytes and is given 300. It keeps the part that fits and reports
        // the end, so an error does not mean that nothing was written. With no room left, the next
        // single byte gets a different error.
        EXPECT_EQ(out.Write(data.data(), 300), VM::kErrStreamEnd);
        EXPECT_EQ(out.WriteByte('z'), VM::kErrStreamFull) << "a window of 0";
        EXPECT_EQ(out.Flush(), VM::kOk);
        EXPECT_EQ(out.Write(nullptr, 1), VM::kErrInvalidArg);
    }
    EXPECT_EQ(vm_test::ReadFile(path), data.substr(0, 256)) << "the first 256 bytes were flushed";

    // Windows smaller than the buffer, read back through the input stream.
    {
        // The inner scope gives this part a new stream over the same open file, starting again at
        // offset 0.
        VM::OFStream out(m_services.log, m_services.mm);
        ASSERT_EQ(out.Init(file, 0, 300, 7), VM::kOk);
        // Pieces of 13 bytes always cross a 7-byte window. They also make a last piece of one
        // byte, as 23 times 13 is 299.
        for (size_t i = 0; i < 300; i += 13) {
            ASSERT_EQ(out.Write(data.data() + i, uint32_t(std::min<size_t>(13, 300 - i))), VM::kOk);
        }
        // 300 bytes are 42 windows of 7 and 6 more. The flush writes out that unfinished window,
        // which the input stream needs when it reads the file.
        ASSERT_EQ(out.Flush(), VM::kOk);
        VM::IFStream in(m_services.log, m_services.mm);
        ASSERT_EQ(in.Init(file, 0, 300, 16), VM::kOk);
        std::string back(300, '\0');
        // Reading 299 bytes and then one brings the position exactly to the end, so the next read
        // must report the end and not return a stale byte.
        ASSERT_EQ(in.Read(back.data(), 299), VM::kOk);
        uint8_t last = 0;
        ASSERT_EQ(in.ReadByte(&last), VM::kOk);
        back[299] = char(last);
        EXPECT_EQ(back, data);
        EXPECT_EQ(in.ReadByte(&last), VM::kErrStreamEnd);
        EXPECT_EQ(in.ReadByte(nullptr), VM::kErrInvalidArg);
    }
    EXPECT_EQ(file->Close(), VM::kOk);
}

TEST_F(XmlTest, AWriterThatCountedTooFewIsRefused) {
    VM::VmXMLDoc* doc = NewDoc();
    ASSERT_EQ(doc->AddRoot(VM::kNodeElement, "root", nullptr, nullptr), VM::kOk);
    uint32_t size = 0;
    ASSERT_EQ(m_xml.ProcessDoc(nullptr, &size, doc, 2, VM::kEncodeUTF16, VM::kStandaloneNone),
              VM::kOk);
    std::string path = Path("short.xml");
    api::IFile* file = nullptr;
    ASSERT_EQ(m_services.files.OpenCreate(path.c_str(), "", 0x301, &file), VM::kOk);
    // Each pass gets its own copy of the count because the function takes a pointer to it, and the
    // true size is needed again at the end. Two bytes are one UTF-16 unit, so the count is short
    // by a single character.
    uint32_t fewer = size - 2;
    EXPECT_EQ(m_xml.ProcessDoc(file, &fewer, doc, 2, VM::kEncodeUTF16, VM::kStandaloneNone),
              VM::kErrStreamEnd);
    // Too large a count is refused as well, although all the bytes would fit. The count must match
    // exactly, or the file would end in bytes that do not belong to the document.
    uint32_t more = size + 2;
    EXPECT_EQ(m_xml.ProcessDoc(file, &more, doc, 2, VM::kEncodeUTF16, VM::kStandaloneNone),
              VM::kErrStreamEnd);
    EXPECT_EQ(file->Close(), VM::kOk);
    // Neither refused pass may have written past the true size. A shorter file is accepted, as the
    // first pass stops early.
    EXPECT_LE(vm_test::ReadFile(path).size(), size_t{size});
    doc->Release();
}

}  // namespace
