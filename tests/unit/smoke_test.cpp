/*
 * Checks that a size just under 1024 stays in bytes.
 */
#include <gtest/gtest.h>
#include "app/format_utils.h"
TEST(FormatFileSize, Table) { EXPECT_EQ(kestrel::FormatFileSize(1023), "1023 B"); }
