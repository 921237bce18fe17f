/*
 * Tests the handle table as a map from numbers to values: Add hands out a number, With and Update
 * reach the value behind it, and Take removes it. Each test makes a table with a start value that
 * suits its case, one of them close to the 32-bit limit.
 */
#include "platform/HandleTable.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

TEST(HandleTable, ValuesStartAboveTheErrorRangeAndAreNotHandedOutAgain)
{
    static auto& table = HandleTable<std::string>::Make(0);
    const auto first = table.Add("a");
    EXPECT_GT(first, 32u);
    std::set<std::uint32_t> seen { first };
    // Taken before the loop, so that its number would be free for reuse; it is already in the set
    // and would be noticed.
    ASSERT_TRUE(table.Take(first));
    for (int i = 0; i < 50; ++i) {
        const auto handle = table.Add("b");
        EXPECT_TRUE(seen.insert(handle).second) << handle;
        table.Take(handle);
    }
}

TEST(HandleTable, BadHandlesAreNotFound)
{
    static auto& table = HandleTable<int>::Make(0x1000);
    const auto live = table.Add(7);
    const auto freed = table.Add(8);
    ASSERT_TRUE(table.Take(freed));
    // The neighbour of a live handle must fail although the live one is found, so a lookup has to
    // match the whole value.
    for (const std::uint32_t bad : { 0u, 1u, 32u, live + 1, freed }) {
        EXPECT_FALSE(table.Contains(bad)) << bad;
        EXPECT_EQ(table.With(bad, -1, [](int& v) { return v; }), -1) << bad;
        EXPECT_FALSE(table.Take(bad)) << bad;
        EXPECT_FALSE(table.Update(bad, [](int&) { return true; })) << bad;
    }
    EXPECT_EQ(table.With(live, -1, [](int& v) { return v; }), 7);
    EXPECT_EQ(table.Count(), 1u);
}

TEST(HandleTable, AfterTheCounterWrapsLiveValuesAreSkipped)
{
    static auto& table = HandleTable<int>::Make(0xFFFFFFF0u);
    const auto a = table.Add(1);
    const auto b = table.Add(2);
    const auto c = table.Add(3);
    const auto d = table.Add(4);
    // Four values from 0xFFFFFFF0 on end at 0xFFFFFFFC, which fits steps of 4; one more step
    // passes the 32-bit limit.
    EXPECT_EQ(d, 0xFFFFFFFCu);
    table.Take(b);
    // The counter is back at the start: a is alive, so b's value is next.
    EXPECT_EQ(table.Add(5), b);
    EXPECT_EQ(table.With(a, 0, [](int& v) { return v; }), 1);
    EXPECT_EQ(table.With(c, 0, [](int& v) { return v; }), 3);
}

TEST(HandleTable, UpdateRemovesWhenAskedAndFindOrAddReusesAMatch)
{
    static auto& table = HandleTable<int>::Make(0x2000);
    const auto h = table.Add(2);
    // The callback's answer decides on removal: 2 becomes 1 and the entry stays, then 1 becomes 0
    // and it goes. Update itself returns true both times because the handle was found.
    EXPECT_TRUE(table.Update(h, [](int& v) { return --v == 0; }));
    EXPECT_TRUE(table.Contains(h));
    EXPECT_TRUE(table.Update(h, [](int& v) { return --v == 0; }));
    EXPECT_FALSE(table.Contains(h));

    int found = 0;
    // The first call finds no 9 and adds one; the second matches it and runs the middle callback,
    // so found ends at 1.
    const auto x = table.FindOrAdd(
        [](int& v) { return v == 9; }, [&](std::uint32_t, int&) { ++found; }, [] { return 9; });
    const auto y = table.FindOrAdd(
        [](int& v) { return v == 9; }, [&](std::uint32_t, int&) { ++found; }, [] { return 9; });
    EXPECT_EQ(x, y);
    EXPECT_EQ(found, 1);
}

} // namespace
