#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Platform/KyrUnicode.h"
#include "Platform/Registry/KyrRegistry.h"
#include "Utils/CKyrRegKey.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// The key as the launcher's settings spell it; the installer library spells it "Software\...".
const char kLauncherKey[] = "SOFTWARE\\Orvane Studio\\Emberfall";
const char kInstallerKey[] = "Software\\Orvane Studio\\Emberfall";

const char kTag00To3F[] = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
                          "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F";
const char kTagC0ToFF[] = "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF"
                          "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";

std::u16string U16(const std::string& utf8) { return KyrWideToUtf16(KyrUtf8ToWide(utf8)); }

// A trailer: the marker, seven bytes that are not read, and 64 tag bytes counting up from first.
std::string Trailer(char marker, unsigned char first)
{
    std::string trailer(1, marker);
    trailer += std::string(7, '\xEE');
    for (int i = 0; i < 64; ++i)
        trailer += static_cast<char>(first + i);
    return trailer;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class KyrSetupLibrary : public testing::Test
{
protected:
    using FSetupProc = void (*)(const char16_t*, const char16_t*);
    using FIsPathValid = bool (*)(const char16_t*);

    void SetUp() override
    {
        m_root = KyrTestEnv().RootFolderPath();
        m_registry = m_root + "/registry";
        setenv("KYR_REGISTRY_DIR", m_registry.c_str(), 1);
        m_library = dlopen(KYR_SETUP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << dlerror();
        m_setupProc = reinterpret_cast<FSetupProc>(dlsym(m_library, "KyrSetupProc"));
        m_isPathValid = reinterpret_cast<FIsPathValid>(dlsym(m_library, "KyrIsPathValid"));
        ASSERT_NE(m_setupProc, nullptr);
        ASSERT_NE(m_isPathValid, nullptr);
    }
    void TearDown() override
    {
        if (m_library != nullptr)
            dlclose(m_library);
        unsetenv("KYR_REGISTRY_DIR");
    }

    void CreateGameKey(HKEY root)
    {
        CKyrRegKey key;
        ASSERT_TRUE(key.Create(root, kInstallerKey));
    }
    void CreateGameKeys()
    {
        CreateGameKey(HKEY_LOCAL_MACHINE);
        CreateGameKey(HKEY_CURRENT_USER);
    }
    // Stores a narrow text through the launcher's side.
    void Store(HKEY root, const char* name, const std::string& text)
    {
        CKyrRegKey key;
        ASSERT_TRUE(key.Open(root, kLauncherKey, KEY_SET_VALUE));
        ASSERT_TRUE(key.SetValue(name, text.c_str(), static_cast<DWORD>(text.size() + 1), REG_SZ));
    }
    // What the launcher reads: the text, or nothing when the key or value is missing.
    std::optional<std::string> LauncherRead(HKEY root, const char* name)
    {
        CKyrRegKey key;
        std::string text;
        if (!key.Open(root, kLauncherKey, KEY_READ) || !key.GetValue(text, name))
            return std::nullopt;
        return text;
    }
    // The byte count of a string value as the store reports it to a narrow reader.
    DWORD StoredSize(HKEY root, const char* name)
    {
        HKEY key = nullptr;
        DWORD size = 0;
        EXPECT_EQ(KyrRegOpenKeyExA(root, kLauncherKey, 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(KyrRegQueryValueExA(key, name, nullptr, nullptr, &size), ERROR_SUCCESS);
        KyrRegCloseKey(key);
        return size;
    }
    std::string MakeFile(const std::string& name, const std::string& bytes)
    {
        std::string path = m_root + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string m_root;
    std::string m_registry;
    void* m_library = nullptr;
    FSetupProc m_setupProc = nullptr;
    FIsPathValid m_isPathValid = nullptr;
};

TEST_F(KyrSetupLibrary, WritesTagAndLanguageWhereTheLauncherReadsThem)
{
    CreateGameKeys();
    // A 'K' early in the file must not be taken for the marker: only the last 72 bytes count.
    std::string installer = "K" + std::string(1000, 'x') + Trailer('K', 0x00);
    std::u16string path = U16(MakeFile("setup.bin", installer));

    m_setupProc(path.c_str(), u"\u65E5\u672C\u8A9E\U0001F3AE");
    EXPECT_EQ(LauncherRead(HKEY_LOCAL_MACHINE, "AdvTag"), kTag00To3F);
    EXPECT_EQ(StoredSize(HKEY_LOCAL_MACHINE, "AdvTag"), 129u); // with its terminating zero
    EXPECT_EQ(LauncherRead(HKEY_CURRENT_USER, "LanguageName"), "\u65E5\u672C\u8A9E\U0001F3AE");
    // Stored as UTF-16 with one terminating zero and the pair kept whole: only such a value is
    // written to the hive file in its quoted form.
    EXPECT_NE(ReadFile(m_registry + "/HKEY_CURRENT_USER.reg").find("\"LanguageName\"=\"\u65E5\u672C\u8A9E\U0001F3AE\""),
              std::string::npos);

    // A file of exactly the trailer's size, with high bytes: upper-case digits, the old values replaced.
    std::u16string exact = U16(MakeFile("exact.bin", Trailer('K', 0xC0)));
    m_setupProc(exact.c_str(), u"Deutsch");
    EXPECT_EQ(LauncherRead(HKEY_LOCAL_MACHINE, "AdvTag"), kTagC0ToFF);
    EXPECT_EQ(LauncherRead(HKEY_CURRENT_USER, "LanguageName"), "Deutsch");
    EXPECT_EQ(StoredSize(HKEY_CURRENT_USER, "LanguageName"), 8u);
}

TEST_F(KyrSetupLibrary, TagAndLanguageAreWrittenIndependently)
{
    CreateGameKeys();
    const std::u16string tagged = U16(MakeFile("tagged.bin", std::string(500, 'x') + Trailer('K', 0x00)));
    const std::u16string taggedNonAscii = U16(MakeFile("Setup-J\u00FCrgen.bin", Trailer('K', 0x00)));
    const std::u16string missing = U16(m_root + "/absent.bin");
    const std::u16string empty = U16(MakeFile("empty.bin", ""));
    const std::u16string short71 = U16(MakeFile("short.bin", Trailer('K', 0x00).substr(0, 71)));
    const std::u16string lowerMarker = U16(MakeFile("lower.bin", Trailer('k', 0x00)));
    const std::u16string markerAtStartOnly = U16(MakeFile("start.bin", Trailer('K', 0x00) + "x"));
    const std::u16string directory = U16(m_root);
    const std::string fifoPath = m_root + "/fifo";
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0);
    const std::u16string fifo = U16(fifoPath);
    // The tagged file's name with an unpaired surrogate in it: no file can have that name here.
    std::u16string badName = tagged;
    badName.insert(badName.size() - 4, 1, char16_t(0xD800));

    struct SCase
    {
        const char* what;
        const char16_t* file;
        const char16_t* language;
        const char* tag;      // expected AdvTag
        const char* langName; // expected LanguageName
    };
    const SCase cases[] = {
        {"tagged file, no language", tagged.c_str(), nullptr, kTag00To3F, "previous"},
        {"no file, a language", nullptr, u"English", "previous", "English"},
        {"neither", nullptr, nullptr, "previous", "previous"},
        {"tagged file with a non-ASCII name", taggedNonAscii.c_str(), u"Fran\u00E7ais", kTag00To3F, "Fran\u00E7ais"},
        {"empty language", tagged.c_str(), u"", kTag00To3F, ""},
        {"missing file", missing.c_str(), u"English", "previous", "English"},
        {"empty file", empty.c_str(), u"English", "previous", "English"},
        {"71 bytes", short71.c_str(), u"English", "previous", "English"},
        {"another marker byte", lowerMarker.c_str(), u"English", "previous", "English"},
        {"marker not at the trailer's start", markerAtStartOnly.c_str(), u"English", "previous", "English"},
        {"a directory", directory.c_str(), u"English", "previous", "English"},
        {"a FIFO without a writer", fifo.c_str(), u"English", "previous", "English"},
        {"name with an unpaired surrogate", badName.c_str(), u"English", "previous", "English"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store(HKEY_LOCAL_MACHINE, "AdvTag", "previous");
        Store(HKEY_CURRENT_USER, "LanguageName", "previous");
        m_setupProc(c.file, c.language);
        EXPECT_EQ(LauncherRead(HKEY_LOCAL_MACHINE, "AdvTag"), c.tag);
        EXPECT_EQ(LauncherRead(HKEY_CURRENT_USER, "LanguageName"), c.langName);
    }
}

TEST_F(KyrSetupLibrary, NeverCreatesTheGameKey)
{
    std::u16string tagged = U16(MakeFile("tagged.bin", Trailer('K', 0x00)));

    // No key at all: nothing is written, not even a parent key.
    m_setupProc(tagged.c_str(), u"English");
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key = nullptr;
        EXPECT_EQ(KyrRegOpenKeyExA(root, "Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    }

    // Only the user's key: the language is written, the machine's key is still not created.
    CreateGameKey(HKEY_CURRENT_USER);
    m_setupProc(tagged.c_str(), u"English");
    EXPECT_EQ(LauncherRead(HKEY_CURRENT_USER, "LanguageName"), "English");
    HKEY key = nullptr;
    EXPECT_EQ(KyrRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

    // Only the machine's key: the tag is written, the user's value stays as it was.
    CreateGameKey(HKEY_LOCAL_MACHINE);
    Store(HKEY_CURRENT_USER, "LanguageName", "previous");
    std::string userHive = ReadFile(m_registry + "/HKEY_CURRENT_USER.reg");
    m_setupProc(tagged.c_str(), nullptr);
    EXPECT_EQ(LauncherRead(HKEY_LOCAL_MACHINE, "AdvTag"), kTag00To3F);
    EXPECT_EQ(ReadFile(m_registry + "/HKEY_CURRENT_USER.reg"), userHive);
}

// The exported check converts into the charset of the locale that the environment names, not the
// locale the calling process chose (the test program runs under C.UTF-8).
TEST_F(KyrSetupLibrary, PathCheckUsesTheCharsetOfTheUsersLocale)
{
    const char* saved = getenv("LC_ALL");
    std::string savedValue = saved != nullptr ? saved : "";
    const std::u16string lone = std::u16string(u"/games/") + char16_t(0xDC01);

    struct SCase
    {
        const char* locale;
        const char16_t* path;
        bool valid;
    };
    const SCase cases[] = {
        {"C.UTF-8", u"/home/J\u00FCrgen/Spiele", true},
        {"C.UTF-8", u"/home/player/a;b", false},
        {"C.UTF-8", u"", false},
        {"C.UTF-8", nullptr, false},
        {"C.UTF-8", lone.c_str(), false},
        {"C", u"/home/player/Games", true},
        {"C", u"/home/J\u00FCrgen/Spiele", false},
        // A locale that is not installed: the process's own charset (UTF-8 here).
        {"xx_XX.NOT-INSTALLED", u"/home/J\u00FCrgen/Spiele", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + (c.path != nullptr ? KyrWideToUtf8(KyrUtf16ToWide(c.path)) : "null"));
        setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(m_isPathValid(c.path), c.valid);
    }
    if (saved != nullptr)
        setenv("LC_ALL", savedValue.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

// The defined names in the library's dynamic symbol table (its .dynsym section).
std::set<std::string> DefinedDynamicSymbols(const std::string& path)
{
    std::string image = ReadFile(path);
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr))
        return names;
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof(header));
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shoff + size_t(header.e_shnum) * sizeof(Elf64_Shdr) > image.size())
        return names;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const auto& section : sections) {
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size())
            continue;
        const Elf64_Shdr& strings = sections[section.sh_link];
        for (size_t offset = section.sh_offset + sizeof(Elf64_Sym);
             offset + sizeof(Elf64_Sym) <= section.sh_offset + section.sh_size; offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            memcpy(&symbol, image.data() + offset, sizeof(symbol));
            if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbol.st_info) == STB_LOCAL)
                continue;
            names.insert(image.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

TEST(KyrSetupExports, DynamicSymbolTableHoldsExactlyTheTwoFunctions)
{
    EXPECT_EQ(DefinedDynamicSymbols(KYR_SETUP_LIBRARY), (std::set<std::string>{"KyrIsPathValid", "KyrSetupProc"}));
}

} // namespace
