#include <gtest/gtest.h>

#include "Utils/CKyrXmlDocument.h"
#include "tests/Support/KyrTestFiles.h"

namespace {

std::string Text(const char* value) { return value != nullptr ? value : "<null>"; }

TEST(CKyrXmlDocumentTest, IterationStartsBelowTheRootWhateverComesBeforeIt)
{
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
    EXPECT_EQ(Text(it->GetAttribute("b")), "2");
    EXPECT_EQ(Text(it->GetNextAttribute()), "2"); // the cursor was put on the first attribute
    EXPECT_EQ(Text(it->GetNextAttribute()), "3");
    EXPECT_EQ(it->GetNextAttribute(), nullptr);
    EXPECT_EQ(it->GetNextAttribute(), nullptr);
    EXPECT_EQ(Text(it->GetFirstAttribute()), "1");
    EXPECT_EQ(it->GetAttribute("missing"), nullptr);

    ASSERT_TRUE(it->Next()); // a text node
    EXPECT_EQ(Text(it->GetName()), "text");
    EXPECT_EQ(it->GetAttribute("a"), nullptr);
    EXPECT_EQ(it->GetFirstAttribute(), nullptr);
    ASSERT_TRUE(it->Next()); // a comment
    EXPECT_EQ(Text(it->GetName()), "note");
    ASSERT_TRUE(it->Next());
    EXPECT_EQ(Text(it->GetName()), "t");
    EXPECT_FALSE(it->IsLeaf()); // it holds a text node
    EXPECT_EQ(Text(it->GetChildren()->GetName()), "only text");
    EXPECT_EQ(it->GetChildren()->GetChildren()->GetName(), nullptr);
}

TEST(CKyrXmlDocumentTest, ClearRebuildsTheRememberedRoot)
{
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    document->Clear();
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("new.xml")));
    EXPECT_EQ(KyrTestReadFile("new.xml"), "<root />\r\n");

    KyrTestWriteFile("profile.xml", "<Profile version=\"2\"><Attr name='a'/></Profile>");
    KyrTestWriteFile("other.xml", "<Other version=\"3\" extra=\"x\"/>");
    ASSERT_TRUE(document->LoadFile(KyrTestWPath("profile.xml")));
    document->Clear();
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("out.xml")));
    EXPECT_EQ(KyrTestReadFile("out.xml"), "<Profile version=\"2\" />\r\n");

    // A second root keeps the first value of a repeated attribute and adds the new ones.
    ASSERT_TRUE(document->LoadFile(KyrTestWPath("other.xml")));
    document->Clear();
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("out.xml")));
    EXPECT_EQ(KyrTestReadFile("out.xml"), "<Other version=\"2\" extra=\"x\" />\r\n");

    document->SetRootName("Renamed");
    document->SetRootAttribute("version", "4");
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("out.xml")));
    EXPECT_EQ(KyrTestReadFile("out.xml"), "<Renamed version=\"4\" extra=\"x\" />\r\n");
}

TEST(CKyrXmlDocumentTest, BuiltTreeIsSavedWithCrLfAndEscapes)
{
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    document->Clear();
    CKyrSmartPtr<IKyrXmlDocumentIterator> root = document->CreateIterator();
    CKyrSmartPtr<IKyrXmlDocumentIterator> section = root->AddChild("section");
    section->SetAttribute("name", "S");
    CKyrSmartPtr<IKyrXmlDocumentIterator> record = section->AddChild("record");
    record->SetAttribute("name", "a&b");
    record->SetAttribute("value", "<1>");
    record->SetAttribute("value", "\"2\""); // replaces the earlier value
    root->AddChild("record")->SetAttribute("name", "top");
    ASSERT_TRUE(document->SaveFile(KyrTestWPath("built.xml")));
    EXPECT_EQ(KyrTestReadFile("built.xml"), "<root>\r\n"
                                            "    <section name=\"S\">\r\n"
                                            "        <record name=\"a&amp;b\" value='&quot;2&quot;' />\r\n"
                                            "    </section>\r\n"
                                            "    <record name=\"top\" />\r\n"
                                            "</root>\r\n");

    // What was saved reads back as it was built.
    ASSERT_TRUE(document->LoadFile(KyrTestWPath("built.xml")));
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
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("missing.xml. errno = '2'"));

    KyrTestWriteFile("bad.xml", "<root>\n<a></b>\n</root>");
    EXPECT_FALSE(document->LoadFile(KyrTestWPath("bad.xml")));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("bad.xml. Error = '"));

    document->Clear();
    EXPECT_FALSE(document->SaveFile(KyrTestWPath("no/such/folder/x.xml")));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Could not save xml file"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("x.xml. errno = '2'"));
    for (const auto& line : KyrTestEnv().Capture().Lines())
        EXPECT_EQ(line.level, KYR_LOG_ERROR);
}

} // namespace
