/*
 * Calls one function with C linkage and expects zero back.
 */
#include <gtest/gtest.h>

extern "C" int wweCApiRoundTrip(void);

TEST(CApi, HeadersBuildAsC99AndCallsLinkFromC) { EXPECT_EQ(wweCApiRoundTrip(), 0); }
