/*
 * Exercises the CKyrUcRegistry getters and setters against a registry kept in the test's private
 * folder. The fixture's CKyrUcTestInstall must be built first: it points the registry and key
 * folder variables below that folder and puts GAME_KEY into the settings table the accessors take
 * their path from. Tests then act through CKyrUcRegistry and look behind it with the raw Kyr
 * registry calls, because a getter's default can look the same as a stored value.
 */
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KyrUc/Env/CKyrUcRegistry.h"
#include "Platform/KyrProtectData.h"
#include "Platform/Registry/KyrRegistry.h"
#include "Utils/CKyrRegKey.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/Support/KyrTestChild.h"

namespace {

class CKyrUcRegistryTest : public testing::Test
{
protected:
    // The raw type and bytes of a value under the game's key in HKCU; false when missing.
    static bool RawValue(const char* name, DWORD& type, std::string& bytes)
    {
        HKEY key = nullptr;
        if (KyrRegOpenKeyExA(HKEY_CURRENT_USER, CKyrUcTestInstall::GAME_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        // The first query passes no buffer and only asks for type and size; the second fills a
        // buffer of that size. For a REG_DWORD that means size 4, then four bytes.
        DWORD size = 0;
        bool ok = KyrRegQueryValueExA(key, name, &type, nullptr, &size) == ERROR_SUCCESS;
        bytes.assign(size, '\0');
        // An empty value needs no second query: its type is known and bytes is already empty.
        ok = ok && (size == 0 || KyrRegQueryValueExA(key, name, &type, bytes.data(), &size) == ERROR_SUCCESS);
        KyrRegCloseKey(key);
        return ok;
    }
    // Opens for reading and never creates, so the check cannot bring about the key it looks for.
    static bool KeyExists(HKEY hive)
    {
        HKEY key = nullptr;
        if (KyrRegOpenKeyExA(hive, CKyrUcTestInstall::GAME_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        KyrRegCloseKey(key);
        return true;
    }
    static void StoreBinary(const char* name, const std::string& bytes)
    {
        // A failed ASSERT leaves only this helper, which must return void for it; the calling test
        // records the failure and runs on.
        ASSERT_TRUE(CKyrUcTestInstall::StoreUserBinary(name, bytes));
    }
    static std::string Utf16(const std::wstring& text) { return CKyrUcTestInstall::Utf16(text); }

    // As a member it is built before the test body and destroyed after it, so the folder variables
    // are set for the whole test.
    CKyrUcTestInstall m_install;
};

TEST_F(CKyrUcRegistryTest, FreshRegistryGivesDefaultsWithoutCreatingTheKey)
{
    EXPECT_TRUE(CKyrUcRegistry::GetP2pEnabled());
    EXPECT_TRUE(CKyrUcRegistry::GetP2pAllowIncomingConnections());
    EXPECT_EQ(CKyrUcRegistry::GetP2pListeningPort(), 39000);
    EXPECT_FALSE(CKyrUcRegistry::GetResolutionReset());
    EXPECT_EQ(CKyrUcRegistry::GetReleaseNotesVersion(), 0);
    EXPECT_EQ(CKyrUcRegistry::GetTorrentRunCount(), 0);
    EXPECT_EQ(CKyrUcRegistry::GetBlockerRunCount(), 0);
    EXPECT_EQ(CKyrUcRegistry::GetSysSpecRunCount(), 0);
    EXPECT_EQ(CKyrUcRegistry::GetVideoRunCount(), 0);
    EXPECT_EQ(CKyrUcRegistry::GetLang(), "");
    EXPECT_EQ(CKyrUcRegistry::GetAdvTag(), "");
    EXPECT_EQ(CKyrUcRegistry::GetSavedUserName(), L"");
    EXPECT_EQ(CKyrUcRegistry::GetSavedPassword(), L"");
    // Checked after all the getters, so a getter that opened the key by creating it would show up
    // here.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE));
}

TEST_F(CKyrUcRegistryTest, SettersCreateTheKeyAndGettersReadBack)
{
    CKyrUcRegistry::SetP2pEnabled(false);
    // Checked after a single setter, to show that one write is enough to create the key.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER));
    CKyrUcRegistry::SetP2pAllowIncomingConnections(false);
    CKyrUcRegistry::SetP2pListeningPort(40123);
    CKyrUcRegistry::SetResolutionReset();
    CKyrUcRegistry::SetReleaseNotesVersion(17);
    CKyrUcRegistry::SetTorrentRunCount(1);
    CKyrUcRegistry::SetBlockerRunCount(2);
    CKyrUcRegistry::SetSysSpecRunCount(3);
    CKyrUcRegistry::SetVideoRunCount(4);
    CKyrUcRegistry::SetLang("de");
    CKyrUcRegistry::SetFirstStart();
    CKyrUcRegistry::ResetSaveLogin();
    EXPECT_FALSE(CKyrUcRegistry::GetP2pEnabled());
    EXPECT_FALSE(CKyrUcRegistry::GetP2pAllowIncomingConnections());
    EXPECT_EQ(CKyrUcRegistry::GetP2pListeningPort(), 40123);
    EXPECT_TRUE(CKyrUcRegistry::GetResolutionReset());
    EXPECT_EQ(CKyrUcRegistry::GetReleaseNotesVersion(), 17);
    EXPECT_EQ(CKyrUcRegistry::GetTorrentRunCount(), 1);
    EXPECT_EQ(CKyrUcRegistry::GetBlockerRunCount(), 2);
    EXPECT_EQ(CKyrUcRegistry::GetSysSpecRunCount(), 3);
    EXPECT_EQ(CKyrUcRegistry::GetVideoRunCount(), 4);
    EXPECT_EQ(CKyrUcRegistry::GetLang(), "de");

    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(RawValue("FirstStart", type, bytes));
    EXPECT_EQ(type, REG_DWORD);
    // The explicit length 4 is needed because the literal contains zero bytes and would otherwise
    // end after the first. The bytes are the little-endian DWORD 1.
    EXPECT_EQ(bytes, std::string("\x01\0\0\0", 4));
    ASSERT_TRUE(RawValue("SaveLogin", type, bytes));
    EXPECT_EQ(bytes, std::string(4, '\0'));
    ASSERT_TRUE(RawValue("P2pEnabled", type, bytes));
    EXPECT_EQ(bytes, std::string(4, '\0'));
}

TEST_F(CKyrUcRegistryTest, EmptyLanguageIsOneZeroByte)
{
    CKyrUcRegistry::SetLang("");
    DWORD type = 0;
    std::string bytes;
    // GetLang also returns "" when the value is missing, so only the raw bytes show that something
    // was stored.
    ASSERT_TRUE(RawValue("LanguageName", type, bytes));
    EXPECT_EQ(type, REG_SZ);
    // The store keeps strings as UTF-16: the one zero byte is one zero code unit.
    EXPECT_EQ(bytes, std::string(1, '\0'));
    EXPECT_EQ(CKyrUcRegistry::GetLang(), "");
}

// The installer library writes LanguageName (and only into a key that exists); the launcher reads it.
TEST_F(CKyrUcRegistryTest, LanguageWrittenByTheInstallerLibraryReads)
{
    void* library = dlopen(KYR_SETUP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym returns an untyped address, so this cast is the only statement of the signature here;
    // it has to match the library's function.
    auto setupProc = reinterpret_cast<void (*)(const char16_t*, const char16_t*)>(dlsym(library, "KyrSetupProc"));
    ASSERT_NE(setupProc, nullptr);
    CKyrUcRegistry::SetP2pEnabled(true); // the installer's key exists
    setupProc(nullptr, u"de");
    EXPECT_EQ(CKyrUcRegistry::GetLang(), "de");
    // A character outside ASCII checks the conversion: U+00E7 goes in as one UTF-16 unit and comes
    // out as the two UTF-8 bytes C3 A7.
    setupProc(nullptr, u"fr\u00e7");
    EXPECT_EQ(CKyrUcRegistry::GetLang(), "fr\xc3\xa7");
}

TEST_F(CKyrUcRegistryTest, MissingLanguageValueIsAnAssertion)
{
    // Setting another value creates the key, so only the language value is missing. GetLang still
    // returns "", but the failed read is asserted once.
    CKyrUcRegistry::SetP2pEnabled(true);
    EXPECT_EQ(CKyrUcRegistry::GetLang(), "");
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("regKey.GetValue(rv, REGVAL_LANG, false)"), 1);
}

TEST_F(CKyrUcRegistryTest, SavedLoginReadsOnlyThisUsersPassword)
{
    std::vector<uint8_t> blob;
    std::wstring password = L"s3cr\u00e9t";
    std::string plain = Utf16(password);
    // The password is sealed as UTF-16 bytes without a terminator, so its length has to come from
    // the unsealed data.
    ASSERT_TRUE(KyrProtectData(plain.data(), plain.size(), blob));
    StoreBinary("SavedPassword", std::string(blob.begin(), blob.end()));
    // 12 bytes of name, a zero unit and 4 bytes of junk: reading must stop at the zero unit and
    // not use the whole stored size.
    StoreBinary("SavedUserName", Utf16(L"player") + std::string(2, '\0') + "junk");
    EXPECT_EQ(CKyrUcRegistry::GetSavedUserName(), L"player");
    EXPECT_EQ(CKyrUcRegistry::GetSavedPassword(), password);

    CKyrUcRegistry::ClearSavedLogin();
    // After clearing, both getters return empty strings, and the password read logs the failed
    // decryption instead of returning old data.
    EXPECT_EQ(CKyrUcRegistry::GetSavedUserName(), L"");
    EXPECT_EQ(CKyrUcRegistry::GetSavedPassword(), L"");
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("CryptUnprotectData() has failed"));
}

TEST_F(CKyrUcRegistryTest, PasswordOfAnotherUserReadsEmpty)
{
    if (!KyrTestCanActAsNobody())
        GTEST_SKIP() << "needs root to act as user nobody";
    // nobody's key folder lies outside the test's folder, which only its owner may enter.
    char folder[] = "/tmp/kyr-nobody-keys-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why folder is a writable array and not
    // a pointer to a literal.
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string keys = folder;
    // mkdtemp creates the folder for its owner alone, so nobody could not store a key there
    // without this change of owner.
    ASSERT_EQ(chown(keys.c_str(), KYR_TEST_NOBODY, KYR_TEST_NOBODY), 0);
    std::string blob;
    bool ran = KyrTestRunAsNobody(
        [&] {
            // Has to precede KyrProtectData, so that the key nobody seals with is kept in the
            // folder nobody owns.
            setenv("KYR_DPAPI_DIR", keys.c_str(), 1);
            std::string plain = Utf16(L"theirs");
            std::vector<uint8_t> sealed;
            return KyrProtectData(plain.data(), plain.size(), sealed) ? std::string(sealed.begin(), sealed.end())
                                                                       : std::string();
        },
        blob);
    // Removed before the assertions, since a failing ASSERT would return and leave the folder
    // behind in /tmp.
    std::filesystem::remove_all(keys);
    ASSERT_TRUE(ran);
    ASSERT_FALSE(blob.empty());
    std::vector<uint8_t> own;
    // With a key of this user's own present, the failure below comes from the blob belonging to
    // someone else and not from having no key at all.
    ASSERT_TRUE(KyrProtectData("x", 1, own)); // this user has a key of its own
    StoreBinary("SavedPassword", blob);
    EXPECT_EQ(CKyrUcRegistry::GetSavedPassword(), L"");
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("CryptUnprotectData() has failed"));
}

// Odd-length data: the last byte cannot form a code unit and is never read past.
TEST_F(CKyrUcRegistryTest, UserNameDataWithoutTerminatorOrOfOddLength)
{
    struct SCase
    {
        const char* what;
        std::string stored;
        std::wstring expected;
    };
    // Traced for "odd length": 6 bytes of "abc" plus one more make 7, which is three whole units
    // and a leftover byte that is dropped. In the last case the first unit is already zero, so the
    // name is empty although "x" follows.
    const SCase cases[] = {
        {"no zero unit", Utf16(L"abc"), L"abc"},
        {"odd length", Utf16(L"abc") + "d", L"abc"},
        {"one byte", "a", L""},
        {"empty", "", L""},
        {"zero unit first", std::string(2, '\0') + Utf16(L"x"), L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreBinary("SavedUserName", c.stored);
        EXPECT_EQ(CKyrUcRegistry::GetSavedUserName(), c.expected);
    }
}

TEST_F(CKyrUcRegistryTest, EmptyRegistryPathReadsDefaultsAndWritesNothing)
{
    // Replaces the path the fixture set, so the accessors have no key to go to.
    KyrTestEnv().Settings().SetValue(CKyrUcSettings::KYR_UCS_APPLICATION_REGISTRY_PATH, "");
    // A value at the hive's root is none of the launcher's: it is neither read nor replaced.
    HKEY root = nullptr;
    ASSERT_EQ(KyrRegCreateKeyExA(HKEY_CURRENT_USER, "", KEY_READ | KEY_SET_VALUE, &root, nullptr), ERROR_SUCCESS);
    // The bytes 01 02 00 00 are 0x0201, or 513, which differs from both the default 39000 and the
    // 5 set below. Reading or overwriting this value would therefore be noticed.
    ASSERT_EQ(KyrRegSetValueExA(root, "P2pListeningPort", REG_DWORD, "\x01\x02\0\0", 4), ERROR_SUCCESS);
    EXPECT_EQ(CKyrUcRegistry::GetP2pListeningPort(), 39000);
    EXPECT_EQ(CKyrUcRegistry::GetLang(), "");
    CKyrUcRegistry::SetP2pListeningPort(5);
    // Two reads and one write have run by now, yet the message appears once in total.
    EXPECT_EQ(KyrTestEnv().Capture().Count("application registry path is empty"), 1);
    unsigned char stored[4] = {};
    DWORD size = sizeof(stored);
    ASSERT_EQ(KyrRegQueryValueExA(root, "P2pListeningPort", nullptr, stored, &size), ERROR_SUCCESS);
    // The shift binds tighter than the or: 1 | (2 << 8) is 513. A write of 5 would have changed
    // the first byte.
    EXPECT_EQ(stored[0] | stored[1] << 8, 0x0201);
    KyrRegCloseKey(root);
}

TEST_F(CKyrUcRegistryTest, ProxyModeFollowsTheProxyVariables)
{
    const char* const variables[] = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
    // Removes proxy settings inherited from the surrounding environment, which would otherwise
    // turn the first expected "none" into "auto".
    auto clear = [&] {
        for (const char* name : variables)
            unsetenv(name);
    };
    clear();
    EXPECT_EQ(CKyrUcRegistry::GetProxyMode(), std::optional<std::string>("none"));
    for (const char* name : variables) {
        SCOPED_TRACE(name);
        // One variable alone is enough for "auto", whichever spelling it has, while one that is
        // set but empty counts as absent.
        setenv(name, "http://proxy.test:3128", 1);
        EXPECT_EQ(CKyrUcRegistry::GetProxyMode(), std::optional<std::string>("auto"));
        setenv(name, "", 1);
        EXPECT_EQ(CKyrUcRegistry::GetProxyMode(), std::optional<std::string>("none"));
        // Unset before the next round, so that each name is tested with the other five missing.
        unsetenv(name);
    }
    clear();
}

} // namespace
