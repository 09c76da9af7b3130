/*
 * Checks how CKyrXmlSettings turns XML into named records and sections, changes them and writes
 * them back. Text enters through LoadBuffer or LoadFile, lands in records looked up without regard
 * to case, and is read by name or by an id that indexes the name table. LoadFile also sets that
 * table and the tag used when records are saved, so ids work only after it was called. A load
 * either appends to the values already held or replaces them, and several tests turn on that
 * difference. The last group covers scrambled files that are read in place of plain ones. Log
 * lines and assertions are counted through the shared KyrTestEnv.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Utils/CKyrXmlSettings.h"
#include "tests/Support/KyrTestFiles.h"

namespace {

// With replace false, values are appended to those already held; with true, a record named in the
// text loses its earlier values.
bool Load(CKyrXmlSettings& settings, const std::string& text, bool replace)
{
    return settings.LoadBuffer(text.data(), static_cast<int>(text.size()), replace);
}

// Collects the values in index order. The loop stays below GetValuesCount, so it does not set off
// the index assertion that GetValueAt makes.
std::vector<std::string> Values(IKyrSettings& settings, const std::string& name)
{
    std::vector<std::string> values;
    for (int i = 0; i < settings.GetValuesCount(name); ++i)
        values.push_back(settings.GetValueAt(name, i));
    return values;
}

int Logged(const std::string& fragment) { return KyrTestEnv().Capture().Count(fragment); }

// An id is a position in this table: 0 is Title, 1 is Port and 2 is Net. LoadFile gets the length
// separately, so the 3 passed with it must match.
const char* const kNames[] = {"Title", "Port", "Net"};

TEST(CKyrXmlSettingsTest, SavedFileHasTheGoldenLayout)
{
    KyrTestWriteFile("profile.xml", "<?xml version=\"1.0\"?>\n"
                                    "<Profile ver=\"1\">\n"
                                    "  <Attr name=\"Title\" value=\"one\"/>\n"
                                    "  <Attr name=\"TITLE\" value=\"two\"/>\n"
                                    "  <group name=\"Net\">\n"
                                    "    <Attr name=\"Port\" value=\"80\"/>\n"
                                    "  </group>\n"
                                    "  <Attr name=\"Empty\"/>\n"
                                    "</Profile>\n");
    CKyrSmartPtr<CKyrXmlSettings> settings = new CKyrXmlSettings();
    ASSERT_TRUE(settings->LoadFile(KyrTestWPath("profile.xml"), kNames, 3, "Attr"));
    EXPECT_EQ(settings->GetValuesCount("Empty"), 0);
    // The records are Title, with its two values, and Empty, with none. The Net group is a section
    // and is not counted. Empty counts here but leaves no element in the saved file.
    EXPECT_EQ(settings->GetRecordsCount(), 2);
    settings->SetValue("Beta", "b");
    settings->SetValue("alpha", "a");
    settings->SetValue("aZ", "2");
    // Saving puts sections first and then records sorted by lower-cased name. The underscore
    // (0x5F) comes before "l" (0x6C), so a_b precedes alpha; with upper-case folding "L" (0x4C)
    // would come first and the order would flip.
    settings->SetValue("a_b", "1");
    settings->SetValueW("Cyr", L"\u041f\u0440\u0438\u0432\u0435\u0442 <&>");
    ASSERT_TRUE(settings->SaveFile(KyrTestWPath("saved.xml")));
    // Each value becomes an element of its own, so Title appears twice, both times in the form
    // that was read first. The wide text is written as UTF-8 with its markup characters escaped.
    EXPECT_EQ(KyrTestReadFile("saved.xml"),
              "<Profile ver=\"1\">\r\n"
              "    <group name=\"Net\">\r\n"
              "        <Attr name=\"Port\" value=\"80\" />\r\n"
              "    </group>\r\n"
              "    <Attr name=\"a_b\" value=\"1\" />\r\n"
              "    <Attr name=\"alpha\" value=\"a\" />\r\n"
              "    <Attr name=\"aZ\" value=\"2\" />\r\n"
              "    <Attr name=\"Beta\" value=\"b\" />\r\n"
              "    <Attr name=\"Cyr\" value=\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 &lt;&amp;&gt;\" />\r\n"
              "    <Attr name=\"Title\" value=\"one\" />\r\n"
              "    <Attr name=\"Title\" value=\"two\" />\r\n"
              "</Profile>\r\n");

    // The saved file reads back into the same records.
    CKyrSmartPtr<CKyrXmlSettings> again = new CKyrXmlSettings();
    // The tag passed here is "record" although the file uses "Attr". Reading does not depend on
    // the tag; it matters when records are saved.
    ASSERT_TRUE(again->LoadFile(KyrTestWPath("saved.xml"), kNames, 3, "record"));
    EXPECT_EQ(Values(*again, "title"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(again->GetValueW("CYR"), L"\u041f\u0440\u0438\u0432\u0435\u0442 <&>");
    // The section inherits the name table, so id 1 finds Port inside it.
    EXPECT_EQ(again->GetSection("NET")->GetValue(1), "80");
}

TEST(CKyrXmlSettingsTest, NamesFoldCaseAndKeepTheirFirstForm)
{
    CKyrXmlSettings settings;
    ASSERT_TRUE(Load(settings, "<root><record name='Title' value='1'/><record name='TITLE' value='2'/></root>", false));
    // Two values are held, so index 2 is the next free place and the call appends.
    settings.SetValueAt("title", 2, "3");
    EXPECT_EQ(settings.GetRecordsCount(), 1);
    EXPECT_EQ(Values(settings, "tItLe"), (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_TRUE(settings.SaveFile(KyrTestWPath("out.xml")));
    std::string saved = KyrTestReadFile("out.xml");
    EXPECT_NE(saved.find("name=\"Title\" value=\"3\""), std::string::npos);
    EXPECT_EQ(saved.find("TITLE"), std::string::npos);
}

TEST(CKyrXmlSettingsTest, MergeAppendsAndReplaceKeepsTheLastValue)
{
    const std::string text = "<root><record name='m' value='1'/><record name='m' value='2'/>"
                             "<record name='m' value='3'/><record name='k' value='x'/></root>";
    CKyrXmlSettings settings;
    ASSERT_TRUE(Load(settings, text, false));
    EXPECT_EQ(Values(settings, "m"), (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_TRUE(Load(settings, text, false));
    EXPECT_EQ(Values(settings, "m"), (std::vector<std::string>{"1", "2", "3", "1", "2", "3"}));
    settings.SetValue("kept", "yes");
    // Replacing also applies within a single load: 1, 2 and 3 arrive in turn for the same name and
    // only the last remains.
    ASSERT_TRUE(Load(settings, text, true));
    EXPECT_EQ(Values(settings, "m"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(Values(settings, "k"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(settings.GetValue("kept"), "yes"); // records not named again stay

    // A plain file read twice doubles its values too.
    KyrTestWriteFile("plain.xml", text);
    CKyrXmlSettings fromFile;
    ASSERT_TRUE(fromFile.LoadFile(KyrTestWPath("plain.xml"), kNames, 3, "record"));
    ASSERT_TRUE(fromFile.LoadFile(KyrTestWPath("plain.xml"), kNames, 3, "record"));
    // LoadFile on a plain file appends, so three values read twice make six.
    EXPECT_EQ(fromFile.GetValuesCount("m"), 6);
}

TEST(CKyrXmlSettingsTest, ElementsAreClassifiedByTheirChildren)
{
    CKyrXmlSettings settings;
    ASSERT_TRUE(Load(settings,
                     "<root>"
                     "<record value='1' name='a'/>"              // the first attribute is never a value
                     "<record name='t' value='1'>x</record>"     // has a child: an empty section
                     "<group><record name='hidden' value='1'/></group>" // no name: ignored with its content
                     "<record value='no name'/>"
                     "<record name='multi' v1='p' v2='q' v3='r'/>" // every attribute after the first
                     "</root>",
                     false));
    // The name is found by its attribute name, but values are taken by position from the second
    // attribute on. Here name comes second, so its own text "a" becomes the value.
    EXPECT_EQ(Values(settings, "a"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(settings.GetValuesCount("t"), 0);
    // The text inside the element counts as a child and makes it a section. Its value attribute is
    // then not stored.
    ASSERT_NE(settings.GetSection("t"), nullptr);
    EXPECT_EQ(settings.GetSection("t")->GetRecordsCount(), 0);
    EXPECT_EQ(settings.GetValuesCount("hidden"), 0);
    EXPECT_EQ(settings.GetSection("group"), nullptr);
    EXPECT_EQ(Values(settings, "multi"), (std::vector<std::string>{"p", "q", "r"}));
    // Only a and multi count; the section t and the elements without a name do not.
    EXPECT_EQ(settings.GetRecordsCount(), 2);
}

TEST(CKyrXmlSettingsTest, SameNamedSectionsInReplaceModeAreReadSafely)
{
    const std::string twice = "<root><section name='S'><record name='a' value='1'/></section>"
                              "<section name='s'><record name='b' value='2'/><inner name='I'><record name='c' "
                              "value='3'/></inner></section></root>";
    CKyrXmlSettings merged;
    ASSERT_TRUE(Load(merged, twice, false));
    // When merging, S and s are one section that gathers a and b. The inner section is not part of
    // the count.
    EXPECT_EQ(merged.GetSection("s")->GetRecordsCount(), 2);

    CKyrXmlSettings replaced;
    ASSERT_TRUE(Load(replaced, twice, true));
    CKyrSmartPtr<IKyrSettingsSection> section = replaced.GetSection("S");
    ASSERT_NE(section, nullptr);
    // In replace mode the second element clears what the first one put into the same section, so a
    // is gone and only the later content is left.
    EXPECT_EQ(section->GetValuesCount("a"), 0);
    EXPECT_EQ(section->GetValue("b"), "2");
    EXPECT_EQ(section->GetSection("i")->GetValue("c"), "3");

    // A second replace load clears a section found again and reads it afresh.
    ASSERT_TRUE(Load(replaced, "<root><section name='S'><record name='d' value='4'/></section></root>", true));
    section = replaced.GetSection("s");
    EXPECT_EQ(section->GetRecordsCount(), 1);
    EXPECT_EQ(section->GetValue("d"), "4");
    EXPECT_EQ(section->GetSection("I"), nullptr);
}

TEST(CKyrXmlSettingsTest, ValueIndexes)
{
    CKyrXmlSettings settings;
    ASSERT_TRUE(Load(settings, "<root><record name='one' value='1'/><record name='none'/></root>", false));
    // Writing past the end pads with empty strings: one value and index 3 give four values, with 1
    // and 2 empty.
    settings.SetValueAt("one", 3, "4");
    EXPECT_EQ(Values(settings, "one"), (std::vector<std::string>{"1", "", "", "4"}));

    // A record that exists without a value gives an empty string quietly. Asking for an explicit
    // index outside its range, as below, gives the same answer but asserts.
    EXPECT_EQ(settings.GetValue("none"), "");
    EXPECT_EQ(KyrTestEnv().Capture().Lines().size(), 0u);
    EXPECT_EQ(settings.GetValueAt("none", 1), "");
    EXPECT_EQ(settings.GetValueAt("one", -1), "");
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("nRecord >= 0 && nRecord < it->second->GetSize()"), 2);

    settings.SetValueAt("one", -1, "x");
    settings.SetValueWAt("new", -2, L"x");
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("nRecord >= 0"), 4);
    // A refused negative index neither changes nor pads the record.
    EXPECT_EQ(settings.GetValuesCount("one"), 4);
    EXPECT_EQ(settings.GetValuesCount("new"), 0);

    EXPECT_EQ(settings.GetValue("missing"), "");
    EXPECT_EQ(settings.GetValuesCount("missing"), 0);
    // Of the two lookups of a missing name just above, only one leaves this line in the log.
    ASSERT_EQ(Logged("Can't find record with name 'missing'!"), 1);
    for (const auto& line : KyrTestEnv().Capture().Lines()) {
        if (line.text.find("Can't find") != std::string::npos) {
            EXPECT_EQ(line.eventSource, KYR_LOGSRC_XML);
        }
    }
}

TEST(CKyrXmlSettingsTest, IdsIndexTheNameTableAndOutOfRangeIdsDoNothing)
{
    KyrTestWriteFile("ids.xml", "<root><record name='title' value='T'/><net name='NET'><record name='port' "
                                "value='80'/></net></root>");
    CKyrXmlSettings settings;
    ASSERT_TRUE(settings.LoadFile(KyrTestWPath("ids.xml"), kNames, 3, "record"));
    EXPECT_EQ(settings.GetValue(0), "T");
    EXPECT_EQ(settings.GetValueW(0), L"T");
    EXPECT_EQ(settings.GetSection(2)->GetValue(1), "80"); // sections get the owner's table
    // This creates a Port record at the top level, separate from the port inside the NET section.
    // The next call uses index 1, the first free place, and so appends.
    settings.SetValue(1, "8080");
    settings.SetValueWAt(1, 1, L"9090");
    EXPECT_EQ(Values(settings, "Port"), (std::vector<std::string>{"8080", "9090"}));

    // These are the value just below the table, its size, which is the first id past the end, and
    // one far outside.
    const int ids[] = {-1, 3, 1000};
    for (int id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(settings.GetValue(id), "");
        EXPECT_EQ(settings.GetValueW(id), L"");
        EXPECT_EQ(settings.GetValueAt(id, 0), "");
        EXPECT_EQ(settings.GetValuesCount(id), 0);
        EXPECT_EQ(settings.GetSection(id), nullptr);
        settings.SetValue(id, "x");
        settings.SetValueWAt(id, 0, L"x");
    }
    EXPECT_EQ(settings.GetRecordsCount(), 2);
    // The counts follow from the loop: four reading calls, one section lookup and two writing
    // calls, each made for three ids. Each group asserts with its own expression. Adding a call to
    // the loop changes these products.
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("nRecordId >=0 && nRecordId < (int)NAMES.size()"), 3 * 4);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("nSectionId >=0 && nSectionId < (int)NAMES.size()"), 3);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("_recordId >=0 && _recordId < (int)NAMES.size()"), 3 * 2);
}

TEST(CKyrXmlSettingsTest, MissingOrBadFilesFailButKeepWhatIsHeld)
{
    CKyrXmlSettings settings;
    settings.SetValue("kept", "1");
    EXPECT_FALSE(settings.LoadFile(KyrTestWPath("missing.xml"), kNames, 3, "Attr"));
    // The two fragments belong to the text around the file name, so the path itself is not
    // compared.
    EXPECT_EQ(Logged("Setting's file '"), 1);
    EXPECT_EQ(Logged("' doesn't exists or some error occurred while reading file!"), 1);
    EXPECT_EQ(settings.GetValue("kept"), "1");
    settings.SetValue(0, "t"); // the new table and record tag are in force
    ASSERT_TRUE(settings.SaveFile(KyrTestWPath("out.xml")));
    EXPECT_NE(KyrTestReadFile("out.xml").find("<Attr name=\"Title\" value=\"t\" />"), std::string::npos);

    // Bad XML in a buffer is logged by the document; whatever parsed is still read.
    EXPECT_TRUE(Load(settings, "<root><record name='half' value='1'/><broken", true));
    EXPECT_EQ(Logged("Could not read xml."), 1);
    EXPECT_EQ(settings.GetValue("half"), "1");
}

// Supplies scrambled files made with the class's own Scramble and key table, so that the tests
// need no prepared binary data.
class CKyrXmlSettingsScrambledTest : public testing::Test
{
protected:
    // The text is taken by value because Scramble works in place on its bytes. keyIndex must be a
    // valid row of the table, as it is not checked here.
    static void WriteScrambled(const std::string& name, std::string text, int keyIndex)
    {
        CKyrXmlSettings::Scramble(text.data(), text.size(), CKyrXmlSettings::GetScrambledFiles()[keyIndex].key);
        KyrTestWriteFile(name, text);
    }

    // Long enough to wrap around the 311-byte key.
    std::string Document(const std::string& value) const
    {
        std::string text = "<root>";
        // Twelve fillers of 65 or 66 bytes come to 782, more than twice the key length of 311. The
        // Title record after them is readable only if the key wraps round correctly. The value is
        // inserted unescaped, so it must not contain markup or quotes.
        for (int i = 0; i < 12; ++i)
            text += "<record name='filler" + std::to_string(i) + "' value='some text to pass the key length'/>";
        return text + "<record name='Title' value='" + value + "'/></root>";
    }
};

TEST_F(CKyrXmlSettingsScrambledTest, ScrambledCounterpartIsReadInsteadOfThePlainFile)
{
    const auto* files = CKyrXmlSettings::GetScrambledFiles();
    // The tests below rely on the order of these rows. The keys must also differ, or reading with
    // the wrong one would go unnoticed.
    ASSERT_STREQ(files[0].plainName, "start.xml");
    ASSERT_STREQ(files[1].scrambledName, "KyrCl.dat");
    EXPECT_NE(memcmp(files[0].key, files[1].key, CKyrXmlSettings::SCRAMBLE_KEY_SIZE), 0);

    WriteScrambled("start.dat", Document("scrambled"), 0);
    // Both files exist with different titles, so the value read tells which of them was used.
    KyrTestWriteFile("start.xml", Document("plain"));
    CKyrXmlSettings settings;
    // This earlier value must vanish: a merging load would leave "earlier" in front of
    // "scrambled".
    settings.SetValue("Title", "earlier");
    // The upper-case name and the backslash show that the table is matched on the last path part
    // without regard to case.
    std::wstring upperCasePath = KyrUtf8ToWide(KyrTestEnv().RootFolderPath()) + L"\\START.XML";
    ASSERT_TRUE(settings.LoadFile(upperCasePath, kNames, 3, "record"));
    EXPECT_EQ(Values(settings, "title"), (std::vector<std::string>{"scrambled"})); // read in replace mode
    EXPECT_EQ(settings.GetValue("filler11"), "some text to pass the key length");

    // Each file has its own key.
    WriteScrambled("KyrCl.dat", Document("client"), 1);
    CKyrXmlSettings client;
    // No plain KyrCl.xml is written, so the scrambled counterpart is enough by itself.
    ASSERT_TRUE(client.LoadFile(KyrTestWPath("KyrCl.xml"), kNames, 3, "record"));
    EXPECT_EQ(client.GetValue("Title"), "client");
}

TEST_F(CKyrXmlSettingsScrambledTest, OnlyTheTableNamesHaveCounterparts)
{
    // "mystart.xml" ends in a table name, and "start.xml.bak" further down begins with one. Each
    // has a scrambled file beside it that a loose comparison would pick, giving "scrambled"
    // instead of the plain title.
    WriteScrambled("mystart.dat", Document("scrambled"), 0);
    KyrTestWriteFile("mystart.xml", Document("plain"));
    CKyrXmlSettings settings;
    ASSERT_TRUE(settings.LoadFile(KyrTestWPath("mystart.xml"), kNames, 3, "record"));
    EXPECT_EQ(settings.GetValue("Title"), "plain");

    WriteScrambled("start.dat", Document("scrambled"), 0);
    KyrTestWriteFile("start.xml.bak", Document("backup"));
    CKyrXmlSettings backup;
    ASSERT_TRUE(backup.LoadFile(KyrTestWPath("start.xml.bak"), kNames, 3, "record"));
    EXPECT_EQ(backup.GetValue("Title"), "backup");
}

TEST_F(CKyrXmlSettingsScrambledTest, WrongKeyOrEmptyFileYieldsNoRecords)
{
    WriteScrambled("start.dat", Document("x"), 2); // another file's key
    CKyrXmlSettings settings;
    // Success here means that the file was read, not that it held records. The wrong key leaves
    // bytes that do not parse, which shows only in the log and in the record count.
    EXPECT_TRUE(settings.LoadFile(KyrTestWPath("start.xml"), kNames, 3, "record"));
    EXPECT_EQ(settings.GetRecordsCount(), 0);
    EXPECT_EQ(Logged("Could not read xml."), 1);

    // Emptying the capture drops the parse error above, so the check for no lines covers the empty
    // file alone.
    KyrTestEnv().Capture().Clear();
    KyrTestWriteFile("start.dat", "");
    CKyrXmlSettings empty;
    EXPECT_TRUE(empty.LoadFile(KyrTestWPath("start.xml"), kNames, 3, "record"));
    EXPECT_EQ(empty.GetRecordsCount(), 0);
    EXPECT_EQ(KyrTestEnv().Capture().Lines().size(), 0u);
    ASSERT_TRUE(empty.SaveFile(KyrTestWPath("empty.xml")));
    EXPECT_EQ(KyrTestReadFile("empty.xml"), "<root />\r\n");
}

} // namespace
