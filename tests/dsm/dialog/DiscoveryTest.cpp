// Looking for devices costs seconds with network scanners: the source looks
// once when it opens, the dialog shows that search, and only 刷新 looks again.
#include "DialogSession.h"

#include "support/FakeSane.h"

#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(Discovery, OnceWhenTheSourceOpensAndAgainOnlyOnRefresh)
{
    ResetFakeDevice();
    DialogSession d(&FakeSane());
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    EXPECT_EQ(TheFakeDevice().searches, 1);
    d.Click("refreshButton");
    ASSERT_TRUE(d.WaitReady());
    EXPECT_EQ(TheFakeDevice().searches, 2);
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

} // namespace
