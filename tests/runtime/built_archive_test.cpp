#include <gtest/gtest.h>

#include "platform/runtime/embedded_runtime.hpp"

namespace brenvo {
namespace {
TEST(BuiltArchive, Placeholder) { EXPECT_FALSE(embedded_runtime().archive.empty()); }
}  // namespace
}  // namespace brenvo
