/*
 * Lets four writing threads and one saving thread work on a single settings object at once, then
 * checks that no value was lost. The final counts are read only after all threads have joined.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Utils/CKyrXmlSettings.h"
#include "tests/Support/KyrTestFiles.h"

namespace {

TEST(CKyrXmlSettingsThreadTest, ConcurrentReadersWritersAndSaves)
{
    CKyrSmartPtr<CKyrXmlSettings> settings = new CKyrXmlSettings();
    const std::string text = "<root><s name='S'><record name='shared' value='0'/></s></root>";
    ASSERT_TRUE(settings->LoadBuffer(text.data(), static_cast<int>(text.size()), false));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The smart pointer is captured by value, so each thread holds its own reference.
        threads.emplace_back([settings, t] {
            std::string own = "own" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                // Each thread alone writes its own record, so i is the next free index and every
                // call appends one value.
                settings->SetValueAt(own, i, std::to_string(i));
                settings->SetValue("shared", std::to_string(i));
                (void)settings->GetValue("shared");
                (void)settings->GetRecordsCount();
                (void)settings->GetSection("s")->GetValuesCount("shared");
            }
        });
    }
    threads.emplace_back([settings] {
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(settings->SaveFile(KyrTestWPath("concurrent.xml")));
    });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(settings->GetValuesCount("own" + std::to_string(t)), 200);
    // Four own records and the top-level shared make five; the section and the shared inside it do
    // not count.
    EXPECT_EQ(settings->GetRecordsCount(), 5);
}

} // namespace
