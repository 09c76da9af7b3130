/*
 * Checks two containers meant for use by several threads, here from one thread only. The list can
 * keep an event that is set exactly while it holds items, so a consumer can wait on it. The map is
 * filled with counted pointers, so reference counts show when it lets go of a value.
 */
#include <gtest/gtest.h>
#include <string>

#include "Platform/KyrWaitable.h"
#include "Utils/CKyrMtSafeList.h"
#include "Utils/CKyrMtSafeMap.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

bool IsSet(const CKyrSmartPtr<CKyrMtEvent>& event) { return KyrWaitForSingleObject(event->GetHandle(), 0) == WAIT_OBJECT_0; }

TEST(CKyrMtSafeList, EventFollowsContents)
{
    CKyrMtSafeList<std::string> list(true);
    CKyrSmartPtr<CKyrMtEvent> event = list.GetNotEmptyEvent();
    ASSERT_TRUE(event);
    // Popping an empty list returns a default value instead of blocking or failing.
    EXPECT_EQ(list.Pop(), "");
    EXPECT_FALSE(IsSet(event));
    list.Push("a");
    list.Push("b");
    EXPECT_TRUE(IsSet(event));
    EXPECT_EQ(list.Pop(), "a");
    EXPECT_TRUE(IsSet(event));
    EXPECT_EQ(list.Pop(), "b");
    EXPECT_FALSE(IsSet(event));
    list.Push("c");
    list.Clear();
    EXPECT_FALSE(IsSet(event));
    EXPECT_EQ(list.Pop(), "");
}

TEST(CKyrMtSafeList, WithoutEventAsserts)
{
    CKyrMtSafeList<std::wstring> names(false);
    names.Push(L"x");
    EXPECT_FALSE(names.GetNotEmptyEvent());
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_notEmptyEvent != NULL"), 1);
    EXPECT_EQ(names.Pop(), L"x");
}

TEST(CKyrMtSafeMap, SetFindEraseClear)
{
    CKyrMtSafeMap<int, CKyrSmartPtr<CKyrMtEvent>> map;
    CKyrSmartPtr<CKyrMtEvent> first(new CKyrMtEvent(true));
    CKyrSmartPtr<CKyrMtEvent> second(new CKyrMtEvent(true));
    map.Set(1, first);
    map.Set(1, second);
    EXPECT_EQ(map.Size(), 1u);
    CKyrSmartPtr<CKyrMtEvent> found;
    ASSERT_TRUE(map.Find(1, found));
    EXPECT_EQ(found.Get(), second.Get());
    // Only the test's own pointer is left, so overwriting key 1 released the old value.
    EXPECT_EQ(first->RefTarg_NumRefs(), 1);
    EXPECT_FALSE(map.Find(2, found));
    map.Set(0, first);
    auto all = map.GetAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, 0);
    // The copies hold references too; keeping them would make the final count 3.
    all.clear();
    map.Erase(0);
    map.Erase(5);
    EXPECT_EQ(map.Size(), 1u);
    map.Clear();
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_EQ(second->RefTarg_NumRefs(), 2); // this test's pointer and `found`
}

} // namespace
