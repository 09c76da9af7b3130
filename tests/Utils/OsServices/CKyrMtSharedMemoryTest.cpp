#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Utils/CKyrMtSharedMemory.h"
#include "Utils/CKyrSmartPtr.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Utils/OsServices/KyrTestChildRun.h"

namespace {

// A name of this test run, so that runs on one machine do not meet.
std::wstring Name(const char* what)
{
    std::string name = std::string("KyrShmTest.") + std::to_string(getpid()) + "." + what;
    return std::wstring(name.begin(), name.end());
}

TEST(CKyrMtSharedMemory, CreatorAndReaderShareTheValue)
{
    auto creator = KyrMakeRef<CKyrMtSharedMemory>();
    ASSERT_TRUE(creator->Create(Name("pid")));
    EXPECT_NE(creator->GetLastError(), ERROR_ALREADY_EXISTS);
    auto* published = static_cast<uint32_t*>(creator->Map());
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(*published, 0u); // a new block starts zeroed
    *published = 4242;

    auto reader = KyrMakeRef<CKyrMtSharedMemory>();
    ASSERT_TRUE(reader->Open(Name("pid")));
    auto* seen = static_cast<const uint32_t*>(reader->Map());
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(*seen, 4242u);

    // Creating a name that exists joins it and says so.
    auto second = KyrMakeRef<CKyrMtSharedMemory>();
    ASSERT_TRUE(second->Create(Name("pid")));
    EXPECT_EQ(second->GetLastError(), ERROR_ALREADY_EXISTS);
    auto* again = static_cast<uint32_t*>(second->Map());
    ASSERT_NE(again, nullptr);
    *again = 7;
    EXPECT_EQ(*seen, 7u);
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("Cannot"));
}

TEST(CKyrMtSharedMemory, MisuseIsLoggedAndRefused)
{
    auto memory = KyrMakeRef<CKyrMtSharedMemory>();
    EXPECT_EQ(memory->Map(), nullptr);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Cannot map memory object that is not opened"));

    ASSERT_TRUE(memory->Create(Name("misuse")));
    EXPECT_FALSE(memory->Create(Name("misuse")));
    EXPECT_FALSE(memory->Open(Name("other")));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Cannot recreate active mapping, close it first"), 2);

    int local = 0;
    EXPECT_FALSE(memory->Unmap(&local));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Given memory view has not been mapped."));

    void* first = memory->Map();
    void* second = memory->Map();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(memory->Unmap(first));
    EXPECT_FALSE(memory->Unmap(first));

    // Close unmaps what is left; the object can be opened again afterwards.
    memory->Close();
    EXPECT_FALSE(memory->Unmap(second));
    memory->Close();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Attempt to close shared memory that is not opened"));
    ASSERT_TRUE(memory->Create(Name("misuse")));
    EXPECT_NE(memory->Map(), nullptr);
}

TEST(CKyrMtSharedMemory, BlockGoesWithItsLastHolder)
{
    {
        auto memory = KyrMakeRef<CKyrMtSharedMemory>();
        ASSERT_TRUE(memory->Create(Name("gone")));
        *static_cast<uint32_t*>(memory->Map()) = 1;
    }
    auto reader = KyrMakeRef<CKyrMtSharedMemory>();
    EXPECT_FALSE(reader->Open(Name("gone")));
    EXPECT_EQ(reader->GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Cannot map file, OpenFileMappingW returned an error 2"));
}

TEST(CKyrMtSharedMemory, BlockOfAKilledCreatorIsReplaced)
{
    std::wstring name = Name("crash");
    ASSERT_EQ(RunTestChild({"shm-crash", std::string(name.begin(), name.end())}), 128 + SIGKILL);

    // Nobody holds the block any more: it does not count as existing ...
    auto reader = KyrMakeRef<CKyrMtSharedMemory>();
    EXPECT_FALSE(reader->Open(name));
    EXPECT_EQ(reader->GetLastError(), ERROR_FILE_NOT_FOUND);
    // ... and a new creator starts from a fresh, zeroed block.
    auto creator = KyrMakeRef<CKyrMtSharedMemory>();
    ASSERT_TRUE(creator->Create(name));
    EXPECT_NE(creator->GetLastError(), ERROR_ALREADY_EXISTS);
    auto* value = static_cast<uint32_t*>(creator->Map());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 0u);
}

} // namespace
