#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Platform/Registry/KyrRegistry.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

class KyrRegistryStore : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = KyrTestEnv().RootFolderPath() + "/registry";
        setenv("KYR_REGISTRY_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override { unsetenv("KYR_REGISTRY_DIR"); }

    std::string HiveFile(const char* hive) { return m_dir + "/" + hive + ".reg"; }
    std::string ReadHive(const char* hive)
    {
        std::ifstream in(HiveFile(hive), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteHive(const char* hive, const std::string& text)
    {
        mkdir(m_dir.c_str(), 0700);
        std::ofstream(HiveFile(hive), std::ios::binary) << text;
    }

    HKEY CreateKey(HKEY root, const char* path, REGSAM access = KEY_ALL_ACCESS)
    {
        HKEY key = nullptr;
        EXPECT_EQ(KyrRegCreateKeyExA(root, path, access, &key, nullptr), ERROR_SUCCESS) << path;
        return key;
    }

    std::string m_dir;
};

std::string QueryA(HKEY key, const char* name, DWORD* type = nullptr)
{
    DWORD size = 0;
    EXPECT_EQ(KyrRegQueryValueExA(key, name, type, nullptr, &size), ERROR_SUCCESS) << name;
    std::string bytes(size, '\0');
    EXPECT_EQ(KyrRegQueryValueExA(key, name, type, bytes.data(), &size), ERROR_SUCCESS) << name;
    bytes.resize(size);
    return bytes;
}

// Runs body in a child process and returns its exit status (the child reports failures by status).
int RunChild(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(KyrRegistryStore, FileIsReadableAndKeepsEveryType)
{
    HKEY key = CreateKey(HKEY_CURRENT_USER, "Software\\Orvane Studio\\Emberfall");
    const char text[] = "Ä \"quoted\" \\ tab\t";
    const uint32_t number = 0x2a;
    const unsigned char blob[] = {0x00, 0xff, 0x10};
    ASSERT_EQ(KyrRegSetValueExA(key, "Name", REG_SZ, text, sizeof(text)), ERROR_SUCCESS);
    ASSERT_EQ(KyrRegSetValueExA(key, "Count", REG_DWORD, &number, 4), ERROR_SUCCESS);
    ASSERT_EQ(KyrRegSetValueExA(key, "Blob", REG_BINARY, blob, sizeof(blob)), ERROR_SUCCESS);
    ASSERT_EQ(KyrRegSetValueExA(key, "Bare", REG_SZ, "ab", 2), ERROR_SUCCESS);      // no terminator
    ASSERT_EQ(KyrRegSetValueExA(key, "Short", REG_DWORD, "\x01\x02", 2), ERROR_SUCCESS); // odd size kept
    ASSERT_EQ(KyrRegSetValueExA(key, nullptr, REG_SZ, "", 1), ERROR_SUCCESS);
    KyrRegCloseKey(key);

    EXPECT_EQ(ReadHive("HKEY_CURRENT_USER"),
              "KyrRegistry 1\n"
              "\n[HKEY_CURRENT_USER]\n"
              "\n[HKEY_CURRENT_USER\\Software]\n"
              "\n[HKEY_CURRENT_USER\\Software\\Orvane Studio]\n"
              "\n[HKEY_CURRENT_USER\\Software\\Orvane Studio\\Emberfall]\n"
              "\"Name\"=\"Ä \\\"quoted\\\" \\\\ tab\\x09\"\n"
              "\"Count\"=dword:0000002a\n"
              "\"Blob\"=hex:00,ff,10\n"
              "\"Bare\"=hex(1):61,00,62,00\n"
              "\"Short\"=hex(4):01,02\n"
              "@=\"\"\n");

    // Read back from the file by a fresh open: every value exactly as written.
    HKEY again = nullptr;
    ASSERT_EQ(KyrRegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Orvane Studio\\Emberfall", 0, KEY_READ, &again),
              ERROR_SUCCESS);
    DWORD type = 0;
    EXPECT_EQ(QueryA(again, "Name", &type), std::string(text, sizeof(text)));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(QueryA(again, "Count", &type), std::string("\x2a\0\0\0", 4));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(QueryA(again, "Blob", &type), std::string("\x00\xff\x10", 3));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(QueryA(again, "Bare"), "ab");
    EXPECT_EQ(QueryA(again, "Short"), "\x01\x02");
    EXPECT_EQ(QueryA(again, ""), std::string("\0", 1));
    KyrRegCloseKey(again);
}

TEST_F(KyrRegistryStore, WideAndNarrowCallsShareStrings)
{
    HKEY key = CreateKey(HKEY_CURRENT_USER, "Software\\Game");
    const wchar_t language[] = L"Fran\u00e7ais \U0001F600";
    ASSERT_EQ(KyrRegSetValueExW(key, L"LanguageName", REG_SZ, language, sizeof(language)), ERROR_SUCCESS);
    // Stored as UTF-16: the character above U+FFFF takes two units; narrow readers get UTF-8.
    EXPECT_EQ(QueryA(key, "languagename"), std::string("Fran\xc3\xa7" "ais \xf0\x9f\x98\x80", 14) + '\0');
    ASSERT_EQ(KyrRegSetValueExA(key, "Narrow", REG_SZ, "\xc3\xa9t\xc3\xa9", 6), ERROR_SUCCESS); // with its zero
    wchar_t wide[8] = {};
    DWORD size = sizeof(wide);
    ASSERT_EQ(KyrRegQueryValueExW(key, L"NARROW", nullptr, wide, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4 * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(wide, 4), std::wstring(L"\u00e9t\u00e9", 4));
    KyrRegCloseKey(key);
    EXPECT_NE(ReadHive("HKEY_CURRENT_USER").find("\"LanguageName\"=\"Fran\xc3\xa7" "ais \xf0\x9f\x98\x80\"\n"),
              std::string::npos);
}

TEST_F(KyrRegistryStore, NamesIgnoreCaseAndKeepTheirFirstSpelling)
{
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\\xc3\x89t\xc3\xa9");
    ASSERT_EQ(KyrRegSetValueExA(key, "Value", REG_DWORD, "\1\0\0\0", 4), ERROR_SUCCESS);
    KyrRegCloseKey(key);

    DWORD disposition = 0;
    HKEY same = nullptr;
    ASSERT_EQ(KyrRegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\VENDOR\\\xc3\xa9T\xc3\x89\\", KEY_ALL_ACCESS, &same,
                                 &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(KyrRegSetValueExA(same, "VALUE", REG_DWORD, "\2\0\0\0", 4), ERROR_SUCCESS);
    KyrRegCloseKey(same);

    // A key opened relative to an open key, with other spellings again.
    HKEY vendor = nullptr;
    ASSERT_EQ(KyrRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\vendor", 0, KEY_READ | KEY_WOW64_32KEY, &vendor),
              ERROR_SUCCESS);
    HKEY leaf = nullptr;
    ASSERT_EQ(KyrRegOpenKeyExA(vendor, "\xc3\xa9t\xc3\xa9", 0, KEY_READ | KEY_WOW64_64KEY, &leaf), ERROR_SUCCESS);
    EXPECT_EQ(QueryA(leaf, "vAlUe"), std::string("\2\0\0\0", 4));
    KyrRegCloseKey(leaf);
    KyrRegCloseKey(vendor);

    std::string file = ReadHive("HKEY_LOCAL_MACHINE");
    EXPECT_NE(file.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\\xc3\x89t\xc3\xa9]\n\"Value\"=dword:00000002\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("VENDOR"), std::string::npos);
}

TEST_F(KyrRegistryStore, CallResultsFollowTheRegistryContract)
{
    HKEY writeOnly = CreateKey(HKEY_CURRENT_USER, "Software\\W", KEY_SET_VALUE);
    ASSERT_EQ(KyrRegSetValueExA(writeOnly, "v", REG_SZ, "hello", 6), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(KyrRegQueryValueExA(writeOnly, "v", nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    KyrRegCloseKey(writeOnly);

    HKEY readOnly = nullptr;
    ASSERT_EQ(KyrRegOpenKeyExA(HKEY_CURRENT_USER, "Software\\W", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    EXPECT_EQ(KyrRegSetValueExA(readOnly, "v", REG_SZ, "x", 2), ERROR_ACCESS_DENIED);
    char small[3];
    size = sizeof(small);
    EXPECT_EQ(KyrRegQueryValueExA(readOnly, "v", nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(KyrRegQueryValueExA(readOnly, "missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(KyrRegQueryValueExA(readOnly, "v", nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
    KyrRegCloseKey(readOnly);
    EXPECT_EQ(KyrRegCloseKey(readOnly), ERROR_INVALID_HANDLE);
    EXPECT_EQ(KyrRegQueryValueExA(readOnly, "v", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);

    struct SPath
    {
        const char* path;
        DWORD expected;
    };
    const SPath paths[] = {
        {"Software\\Missing", ERROR_FILE_NOT_FOUND},
        {"\\Software", ERROR_BAD_PATHNAME},
        {"Software\\\\W", ERROR_BAD_PATHNAME},
        {"Software\\W\\", ERROR_SUCCESS},
        {"Soft\nware", ERROR_INVALID_PARAMETER},
        {"", ERROR_SUCCESS},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path);
        HKEY key = nullptr;
        EXPECT_EQ(KyrRegOpenKeyExA(HKEY_CURRENT_USER, c.path, 0, KEY_READ, &key), c.expected);
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(KyrRegCloseKey(key), ERROR_SUCCESS);
        }
    }
    HKEY key = nullptr;
    EXPECT_EQ(KyrRegOpenKeyExA(reinterpret_cast<HKEY>(uintptr_t{0x80000000}), "x", 0, KEY_READ, &key),
              ERROR_INVALID_HANDLE);
}

TEST_F(KyrRegistryStore, CorruptFileIsRefusedAndLeftAlone)
{
    const std::string good = "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:00000001\n";
    struct SCase
    {
        const char* what;
        std::string text;
    };
    const SCase cases[] = {
        {"empty file", ""},
        {"no header", "[HKEY_CURRENT_USER\\A]\n"},
        {"cut in a line", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:0000"},
        {"other hive", "KyrRegistry 1\n[HKEY_LOCAL_MACHINE\\A]\n"},
        {"value before key", "KyrRegistry 1\n\"v\"=dword:1\n"},
        {"bad hex", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex:0g\n"},
        {"long dword", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:123456789\n"},
        {"unclosed text", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"abc\n"},
        {"bad escape", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"a\\qb\"\n"},
        {"text after value", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"a\" x\n"},
        {"value twice", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:1\n\"V\"=dword:2\n"},
        {"key twice", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n[HKEY_CURRENT_USER\\a]\n"},
        {"empty key name", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A\\\\B]\n"},
        {"unknown type", "KyrRegistry 1\n[HKEY_CURRENT_USER\\A]\n\"v\"=qword:1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteHive("HKEY_CURRENT_USER", c.text);
        HKEY key = nullptr;
        EXPECT_EQ(KyrRegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(KyrRegCreateKeyExA(HKEY_CURRENT_USER, "B", KEY_SET_VALUE, &key, nullptr), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(KyrRegSetValueExA(HKEY_CURRENT_USER, "w", REG_DWORD, "\1\0\0\0", 4), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(ReadHive("HKEY_CURRENT_USER"), c.text);
    }
    // A hand-edited file with comments, blank lines, CR LF line ends and an implied parent reads.
    WriteHive("HKEY_CURRENT_USER", "KyrRegistry 1\r\n; edited\r\n\r\n[HKEY_CURRENT_USER\\A\\B]\r\n\"v\"=dword:7\r\n");
    HKEY key = nullptr;
    ASSERT_EQ(KyrRegOpenKeyExA(HKEY_CURRENT_USER, "A\\B", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(QueryA(key, "v"), std::string("\7\0\0\0", 4));
    KyrRegCloseKey(key);
    WriteHive("HKEY_CURRENT_USER", good);
    ASSERT_EQ(KyrRegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &key), ERROR_SUCCESS);
    KyrRegCloseKey(key);
}

TEST_F(KyrRegistryStore, ValuesAreVisibleToAnotherProcess)
{
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Shared");
    ASSERT_EQ(KyrRegSetValueExA(key, "FromParent", REG_SZ, "p", 2), ERROR_SUCCESS);
    int status = RunChild([] {
        HKEY child = nullptr;
        if (KyrRegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\SHARED", 0, KEY_ALL_ACCESS, &child) != ERROR_SUCCESS)
            return 1;
        char text[4] = {};
        DWORD size = sizeof(text);
        if (KyrRegQueryValueExA(child, "fromparent", nullptr, text, &size) != ERROR_SUCCESS || size != 2 ||
            strcmp(text, "p") != 0)
            return 2;
        return KyrRegSetValueExA(child, "FromChild", REG_SZ, "c", 2) == ERROR_SUCCESS ? 0 : 3;
    });
    ASSERT_EQ(status, 0);
    // The parent's open handle sees the child's change.
    EXPECT_EQ(QueryA(key, "FromChild"), std::string("c", 2));
    KyrRegCloseKey(key);
}

TEST_F(KyrRegistryStore, ConcurrentWritersInTwoProcessesLoseNothing)
{
    constexpr int kRounds = 150;
    auto writer = [](const char* counterName) {
        return [counterName] {
            for (int i = 1; i <= kRounds; ++i) {
                HKEY key = nullptr;
                if (KyrRegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Race", KEY_ALL_ACCESS, &key, nullptr) !=
                    ERROR_SUCCESS)
                    return 1;
                // This process's counter: read, add one, write back.
                uint32_t value = 0;
                DWORD size = sizeof(value);
                DWORD code = KyrRegQueryValueExA(key, counterName, nullptr, &value, &size);
                if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
                    return 2;
                ++value;
                if (KyrRegSetValueExA(key, counterName, REG_DWORD, &value, 4) != ERROR_SUCCESS)
                    return 3;
                // And one new value per round.
                std::string name = std::string(counterName) + "_" + std::to_string(i);
                if (KyrRegSetValueExA(key, name.c_str(), REG_DWORD, &i, 4) != ERROR_SUCCESS)
                    return 4;
                KyrRegCloseKey(key);
            }
            return 0;
        };
    };
    pid_t first = fork();
    if (first == 0)
        _exit(writer("First")());
    int second = RunChild(writer("Second"));
    int status = 0;
    waitpid(first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(second, 0);

    HKEY key = nullptr;
    ASSERT_EQ(KyrRegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_READ, &key), ERROR_SUCCESS);
    for (const char* counter : {"First", "Second"}) {
        SCOPED_TRACE(counter);
        uint32_t value = 0;
        DWORD size = sizeof(value);
        ASSERT_EQ(KyrRegQueryValueExA(key, counter, nullptr, &value, &size), ERROR_SUCCESS);
        EXPECT_EQ(value, static_cast<uint32_t>(kRounds));
        int missing = 0;
        for (int i = 1; i <= kRounds; ++i) {
            std::string name = std::string(counter) + "_" + std::to_string(i);
            missing += KyrRegQueryValueExA(key, name.c_str(), nullptr, nullptr, &size) != ERROR_SUCCESS;
        }
        EXPECT_EQ(missing, 0);
    }
    KyrRegCloseKey(key);
}

} // namespace
