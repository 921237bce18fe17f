/*
 * Exercises the global memory calls through their public functions: allocation gives a handle, a
 * lock turns it into an address, and sizes, lock counts and block counts are read back after each
 * step. The block table outlives the single test, so the tests that count blocks compare with a
 * number taken at their start and not with zero. The memory ceiling also lasts until it is changed
 * again, so the test that lowers it puts it back.
 */
#include "platform/GlobalMemory.h"
#include "platform/Bitmap.h"
#include "platform/TestSeams.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(GlobalMemory, ABlockIsZeroFilledAndStaysPutWhileLocked)
{
    const std::size_t blocksBefore = GlobalBlockCount();
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 1000);
    ASSERT_GT(block, 32u);
    EXPECT_EQ(GlobalSize(block), 1000u);
    EXPECT_EQ(GlobalBlockCount(), blocksBefore + 1);

    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    // This mark in the last byte is read at the later lock, after the count has been down to 0, so
    // the contents must survive a complete unlock.
    bytes[999] = 42;
    EXPECT_EQ(GlobalLock(block), bytes) << "a second lock gives the same address";
    EXPECT_EQ(GlobalLockCount(block), 2u);
    // The count goes 2, 1, 0 and stays at 0 on the surplus call. False alone therefore does not
    // tell the last matching unlock from one without a lock.
    EXPECT_TRUE(GlobalUnlock(block)) << "still locked once";
    EXPECT_FALSE(GlobalUnlock(block)) << "now unlocked";
    EXPECT_FALSE(GlobalUnlock(block)) << "was not locked";
    EXPECT_EQ(GlobalLockCount(block), 0u);
    EXPECT_EQ(static_cast<unsigned char*>(GlobalLock(block))[999], 42);
    GlobalUnlock(block);

    EXPECT_EQ(GlobalFree(block), 0u);
    EXPECT_EQ(GlobalBlockCount(), blocksBefore);
}

TEST(GlobalMemory, BadAndFreedHandlesFailSafely)
{
    const HGLOBAL freed = GlobalAlloc(GHND, 16);
    ASSERT_EQ(GlobalFree(freed), 0u);
    for (const HGLOBAL bad : { HGLOBAL { 0 }, HGLOBAL { 1 }, HGLOBAL { 32 }, HGLOBAL { 12345 }, freed }) {
        EXPECT_EQ(GlobalLock(bad), nullptr) << bad;
        EXPECT_FALSE(GlobalUnlock(bad)) << bad;
        EXPECT_EQ(GlobalSize(bad), 0u) << bad;
        // GlobalFree gives 0 for success and the handle itself for failure, so for the handle 0
        // both answers look the same.
        EXPECT_EQ(GlobalFree(bad), bad) << "not freed again: " << bad;
    }
}

TEST(GlobalMemory, HandlesAreNotHandedOutAgain)
{
    std::set<HGLOBAL> seen;
    for (int i = 0; i < 100; ++i) {
        const HGLOBAL block = GlobalAlloc(GHND, 8);
        // The previous block is already freed here, so a table that reused numbers would repeat
        // one and fail the insert.
        EXPECT_TRUE(seen.insert(block).second) << block;
        GlobalFree(block);
    }
}

TEST(GlobalMemory, ALockedBlockIsFreedAllTheSame)
{
    const HGLOBAL block = GlobalAlloc(GHND, 8);
    ASSERT_NE(GlobalLock(block), nullptr);
    EXPECT_EQ(GlobalFree(block), 0u);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_FALSE(GlobalUnlock(block));
}

TEST(GlobalMemory, AnEmptyBlockHasAHandleButNoMemory)
{
    const HGLOBAL block = GlobalAlloc(GHND, 0);
    ASSERT_GT(block, 32u);
    EXPECT_EQ(GlobalSize(block), 0u);
    // Null does not mean a bad handle here: the block has size 0, and the free below still
    // succeeds.
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GlobalFree(block), 0u);
}

TEST(GlobalMemory, ABlockBeyondWhatCanBeHadIsRefused)
{
    pixelmemory::SetCeiling(1000);
    // The ceiling is inclusive: 1001 bytes are refused while 1000 still fit.
    EXPECT_EQ(GlobalAlloc(GHND, 1001), 0u);
    const HGLOBAL fits = GlobalAlloc(GHND, 1000);
    pixelmemory::SetCeiling(0);
    EXPECT_NE(fits, 0u);
    GlobalFree(fits);
}

TEST(GlobalMemory, ThreadsShareOneTable)
{
    const std::size_t blocksBefore = GlobalBlockCount();
    std::vector<std::thread> threads;
    // The four inner lists exist before any thread starts and each thread appends only to its own,
    // so the test needs no lock.
    std::vector<std::vector<HGLOBAL>> made(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &made] {
            for (int i = 0; i < 500; ++i) {
                const HGLOBAL block = GlobalAlloc(GHND, 64);
                auto* p = static_cast<int*>(GlobalLock(block));
                p[0] = t;
                // With 4-byte ints, index 15 covers bytes 60 to 63, the end of the 64-byte block,
                // so overlapping blocks would spoil a tag.
                p[15] = i;
                GlobalUnlock(block);
                made[t].push_back(block);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::set<HGLOBAL> all;
    for (int t = 0; t < 4; ++t) {
        for (std::size_t i = 0; i < made[t].size(); ++i) {
            const HGLOBAL block = made[t][i];
            EXPECT_TRUE(all.insert(block).second);
            auto* p = static_cast<int*>(GlobalLock(block));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p[0], t);
            EXPECT_EQ(p[15], static_cast<int>(i));
            GlobalUnlock(block);
            GlobalFree(block);
        }
    }
    EXPECT_EQ(GlobalBlockCount(), blocksBefore);
}

} // namespace
