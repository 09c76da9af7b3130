/*
 * Runs CKyrXmlDocument and its iterators against small XML texts and files. The tests load or
 * build a tree, walk it through CreateIterator, Next and GetChildren, and compare what SaveFile
 * writes byte for byte. The document remembers its root's name and attributes across loads, so in
 * the Clear test the order of loads decides the result. The later tests cover what must fail:
 * broken markup, missing paths, nesting beyond the bound and files that are not regular or too
 * large. Those read the log through the shared KyrTestEnv capture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/KyrXmlBounds.h"
#include "Utils/CKyrXmlDocument.h"
#include "tests/Support/KyrTestFiles.h"

namespace {

// A std::string cannot be built from a null pointer, so null is turned into a visible word. A
// failed lookup then shows up as a plain mismatch instead of a crash.
std::string Text(const char* value) { return value != nullptr ? value : "<null>"; }

TEST(CKyrXmlDocumentTest, IterationStartsBelowTheRootWhateverComesBeforeIt)
{
    // Both texts hold the same tree. The second puts a declaration and a comment in front of the
    // root, and neither may become the place where iteration starts.
    const char* texts[] = {
        "<root><a x='1'/><b/></root>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c --><root><a x='1'/><b/></root>",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
        ASSERT_TRUE(document->LoadFromString(text));
        CKyrSmartPtr<IKyrXmlDocumentIterator> it = document->CreateIterator();
        EXPECT_EQ(Text(it->GetName()), "a");
        EXPECT_EQ(Text(it->GetAttribute("x")), "1");
        EXPECT_TRUE(it->Next());
        EXPECT_EQ(Text(it->GetName()), "b");
        EXPECT_FALSE(it->Next());
    }

    // The root itself when it has no child; no node without a root.
    CKyrSmartPtr<CKyrXmlDocument> bare = new CKyrXmlDocument();
    ASSERT_TRUE(bare->LoadFromString("<lonely name='n'/>"));
    EXPECT_EQ(Text(bare->CreateIterator()->GetName()), "lonely");
    CKyrSmartPtr<CKyrXmlDocument> empty = new CKyrXmlDocument();
    // A document that was neither loaded nor cleared still hands out an iterator object, but one
    // without a node. Its calls answer null or false, and AddChild returns another such iterator,
    // so chained calls need no null check.
    CKyrSmartPtr<IKyrXmlDocumentIterator> none = empty->CreateIterator();
    EXPECT_EQ(none->GetName(), nullptr);
    EXPECT_FALSE(none->IsLeaf());
    EXPECT_FALSE(none->Next());
    EXPECT_EQ(none->AddChild("x")->GetName(), nullptr);
}

TEST(CKyrXmlDocumentTest, IteratorWalksNodesOfEveryKindAndAttributes)
{
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    ASSERT_TRUE(document->LoadFromString("<r><e a='1' b='2' c='3'/>text<!--note--><t>only text</t></r>"));
    CKyrSmartPtr<IKyrXmlDocumentIterator> it = document->CreateIterator();
    EXPECT_TRUE(it->IsLeaf());
    // A lookup by name does not leave the cursor on the attribute it found: had it stayed on b,
    // the next call would give "3" instead of "2".
    EXPECT_EQ(Text(it->GetAttribute("b")), "2");
    EXPECT_EQ(Text(it->GetNextAttribute()), "2"); // the cursor was put on the first attribute
    EXPECT_EQ(Text(it->GetNextAttribute()), "3");
    EXPECT_EQ(it->GetNextAttribute(), nullptr);
    // Once past the last attribute the answer stays null and does not wrap round. Only the
    // GetFirstAttribute call below brings "1" back.
    EXPECT_EQ(it->GetNextAttribute(), nullptr);
    EXPECT_EQ(Text(it->GetFirstAttribute()), "1");
    EXPECT_EQ(it->GetAttribute("missing"), nullptr);

    ASSERT_TRUE(it->Next()); // a text node
    // For text and comment nodes GetName gives the content, since they have no tag name. Attribute
    // calls on the text node give null.
    EXPECT_EQ(Text(it->GetName()), "text");
    EXPECT_EQ(it->GetAttribute("a"), nullptr);
    EXPECT_EQ(it->GetFirstAttribute(), nullptr);
    ASSERT_TRUE(it->Next()); // a comment
    EXPECT_EQ(Text(it->GetName()), "note");
    ASSERT_TRUE(it->Next());
    EXPECT_EQ(Text(it->GetName()), "t");
    EXPECT_FALSE(it->IsLeaf()); // it holds a text node
    EXPECT_EQ(Text(it->GetChildren()->GetName()), "only text");
    // A text node has no children, yet GetChildren still returns an iterator, here without a node.
    EXPECT_EQ(it->GetChildren()->GetChildren()->GetName(), nullptr);
}

TEST(CKyrXmlDocumentTest, ClearRebuildsTheRememberedRoot)
{
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    // With nothing loaded before, Clear creates a root with the default name "root" and no
    // attributes.
    document->Clear();
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("new.xml")));
    EXPECT_EQ(KyrTestReadFile("new.xml"), "<root />\r\n");

    KyrTestWriteFile("profile.xml", "<Profile version=\"2\"><Attr name='a'/></Profile>");
    KyrTestWriteFile("other.xml", "<Other version=\"3\" extra=\"x\"/>");
    ASSERT_TRUE(document->LoadFile(KyrTestWPath("profile.xml")));
    // Clear drops the Attr child but keeps the root's name and its version attribute from the
    // load.
    document->Clear();
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("out.xml")));
    EXPECT_EQ(KyrTestReadFile("out.xml"), "<Profile version=\"2\" />\r\n");

    // A second root keeps the first value of a repeated attribute and adds the new ones.
    ASSERT_TRUE(document->LoadFile(KyrTestWPath("other.xml")));
    document->Clear();
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("out.xml")));
    // The root name follows the latest load, but version stays "2" because profile.xml supplied it
    // first and the "3" of other.xml is passed over. The attribute extra was not known before, so
    // it is added.
    EXPECT_EQ(KyrTestReadFile("out.xml"), "<Other version=\"2\" extra=\"x\" />\r\n");

    // Unlike a load, these setters overwrite what is remembered, and the next save shows it
    // without another Clear.
    document->SetRootName("Renamed");
    document->SetRootAttribute("version", "4");
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("out.xml")));
    EXPECT_EQ(KyrTestReadFile("out.xml"), "<Renamed version=\"4\" extra=\"x\" />\r\n");
}

TEST(CKyrXmlDocumentTest, BuiltTreeIsSavedWithCrLfAndEscapes)
{
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    document->Clear();
    // CreateIterator gives the root only while the root has no child. It must be taken before the
    // first AddChild, or it would stand on the section instead.
    CKyrSmartPtr<IKyrXmlDocumentIterator> root = document->CreateIterator();
    CKyrSmartPtr<IKyrXmlDocumentIterator> section = root->AddChild("section");
    section->SetAttribute("name", "S");
    CKyrSmartPtr<IKyrXmlDocumentIterator> record = section->AddChild("record");
    record->SetAttribute("name", "a&b");
    record->SetAttribute("value", "<1>");
    record->SetAttribute("value", "\"2\""); // replaces the earlier value
    root->AddChild("record")->SetAttribute("name", "top");
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("built.xml")));
    // Children are saved in the order they were added, indented by four spaces a level. A value
    // that holds a double quote is put between single quotes and has its quotes escaped as well.
    EXPECT_EQ(KyrTestReadFile("built.xml"), "<root>\r\n"
                                            "    <section name=\"S\">\r\n"
                                            "        <record name=\"a&amp;b\" value='&quot;2&quot;' />\r\n"
                                            "    </section>\r\n"
                                            "    <record name=\"top\" />\r\n"
                                            "</root>\r\n");

    // What was saved reads back as it was built.
    ASSERT_TRUE(document->LoadFile(KyrTestWPath("built.xml")));
    // CreateIterator now stands on the section, so GetChildren leads to the record inside it, not
    // to the one named "top".
    CKyrSmartPtr<IKyrXmlDocumentIterator> it = document->CreateIterator()->GetChildren();
    EXPECT_EQ(Text(it->GetAttribute("name")), "a&b");
    EXPECT_EQ(Text(it->GetAttribute("value")), "\"2\"");
}

TEST(CKyrXmlDocumentTest, FailuresAreLogged)
{
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    EXPECT_FALSE(document->LoadFromString("<root><open></root>"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Could not read xml. Error = '"));

    EXPECT_FALSE(document->LoadFile(KyrTestWPath("missing.xml")));
    // Error 2 is ENOENT on Linux, the code for a path that does not exist. The failed save below
    // expects the same number.
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("missing.xml. error = '2'"));

    KyrTestWriteFile("bad.xml", "<root>\n<a></b>\n</root>");
    EXPECT_FALSE(document->LoadFile(KyrTestWPath("bad.xml")));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("bad.xml. Error = '"));

    // Clear leaves a plain root to be saved, so the missing folder is what makes the save fail.
    document->Clear();
    EXPECT_FALSE(document->SaveFile(KyrTestWPath("no/such/folder/x.xml")));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Could not save xml file"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("x.xml. errno = '2'"));
    for (const auto& line : KyrTestEnv().Capture().Lines())
        EXPECT_EQ(line.level, KYR_LOG_ERROR);
}

std::string Repeat(const std::string& piece, int count)
{
    std::string text;
    // Reserving once avoids regrowing the text, which can reach several megabytes. The count must
    // not be negative, as the cast would turn it into an enormous size.
    text.reserve(piece.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

// The parser recurses once per nested element: text nested deeper than the bound, however the
// nesting hides from a look at the bytes, is refused before the parser sees it; text within the
// bounds parses as before.
TEST(CKyrXmlDocumentTest, TextBeyondTheBoundsIsRefusedBeforeTheParser)
{
    const int deep = 200000;
    struct SCase
    {
        const char* name;
        std::string text;
        bool loads;
    };
    // Cases that load guard against refusing too much. The side-by-side case is 200000 times 31
    // bytes, about 6.2 million, under the size limit, and its depth never passes 2. Most refused
    // cases hide the nesting from a simple count of brackets: a "/>" inside quotes does not close
    // the element, and stray end tags must not earn credit for later depth. The NUL case passes 5
    // as its length to keep the NUL in the string, and loads because the text ends there.
    const SCase cases[] = {
        {"plain nesting", Repeat("<a>", deep), false},
        {"nesting at the bound", Repeat("<a>", KYR_XML_MAX_DEPTH) + Repeat("</a>", KYR_XML_MAX_DEPTH), true},
        {"one above the bound", Repeat("<a>", KYR_XML_MAX_DEPTH + 1) + Repeat("</a>", KYR_XML_MAX_DEPTH + 1), false},
        {"many elements side by side", "<r>" + Repeat("<a x='1'>t &amp; &gt; u</a><b/>", deep) + "</r>", true},
        {"an empty-element mark inside a value", "<r>" + Repeat("<a x=\"/>\">", deep), false},
        {"a '>' inside a value", "<r>" + Repeat("<a x='>'>", deep), false},
        {"stray end tags before the nesting", Repeat("</a>", deep) + Repeat("<b>", deep), false},
        // A UTF-8 lead byte makes the parser step over the bytes after it.
        {"a broken UTF-8 sequence before a tag", "<r>\xF0<a x=\"" + Repeat("<b>", deep), false},
        {"a quote the declaration's value hides", "<?xml version=\">\" encoding=\"<a x='\" ?>" + Repeat("<b>", deep), false},
        {"nesting after a comment and CDATA", "<r><!-- <a> --><![CDATA[<a>]]>" + Repeat("<b>", deep), false},
        {"markup inside a comment and CDATA", "<r><!-- " + Repeat("<a>", deep) + " --><![CDATA[" + Repeat("<a>", deep) + "]]></r>", true},
        {"nesting inside a comment that never ends", "<r><!-- " + Repeat("<b>", deep), false},
        {"nesting after a NUL", std::string("<r/>\0", 5) + Repeat("<a>", deep), true},
        {"UTF-8 text", "<r a='\xC3\xA9'>\xE2\x82\xAC</r>", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
        // Read as a C string, the text stops at its first NUL, so in the NUL case the loader gets
        // just "<r/>".
        EXPECT_EQ(document->LoadFromString(std::string(c.text).append(1, '\0').c_str()), c.loads);
        // The same text as a file.
        KyrTestWriteFile("bounds.xml", c.text);
        EXPECT_EQ(document->LoadFile(KyrTestWPath("bounds.xml")), c.loads);
    }
    // The figures are literal here while the cases use KYR_XML_MAX_DEPTH, so this text has to
    // agree with the bounds if they change.
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("bounds.xml: it is nested too deep (at most 16777216 bytes and 256 levels"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Could not read xml: it is markup that cannot be followed"));
}

// Only a regular file of at most the bound's size is read: a folder, a pipe without a writer (which
// would block the read) and a huge file are refused at once, with the cause in the log.
TEST(CKyrXmlDocumentTest, OnlyARegularFileWithinTheSizeIsRead)
{
    namespace fs = std::filesystem;
    fs::create_directories(KyrTestPath("folder.xml"));
    ASSERT_EQ(mkfifo(KyrTestPath("pipe.xml").c_str(), 0600), 0);
    KyrTestWriteFile("huge.xml", "<r/>");
    // Growing the file to 104857600 bytes fills it with zeros after "<r/>". As text followed by a
    // NUL loads in the bounds test, only the size can be the cause of this refusal.
    ASSERT_EQ(truncate(KyrTestPath("huge.xml").c_str(), 100 << 20), 0);
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    for (const char* name : {"folder.xml", "pipe.xml", "huge.xml"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(document->LoadFile(KyrTestWPath(name)));
    }
    // Two of the three refusals carry this wording, and the cause given for the huge file is
    // checked separately below.
    EXPECT_EQ(KyrTestEnv().Capture().Count("Could not load xml file"), 2);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("huge.xml: it is too large"));
}

} // namespace
