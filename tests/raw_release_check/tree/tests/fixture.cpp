// Tests are not held to it.
TEST(Kernel, CloseTwice) { EXPECT_FALSE(CloseHandle(handle)); }
