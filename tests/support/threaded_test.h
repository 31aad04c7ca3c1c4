// Tests that start threads, directly or through the code they test. They
// carry the ctest label "threads" (tests/CMakeLists.txt finds them by these
// macros), which `make tsan` runs under ThreadSanitizer.
#pragma once

#include <gtest/gtest.h>

#define THREADED_TEST(suite, name) TEST(suite, name)
#define THREADED_TEST_F(fixture, name) TEST_F(fixture, name)
