#include "Kernel32TestSupport.h"

namespace k32test {
namespace {

// The dynamic linker expands $ORIGIN from the name it was given, in every entry that names
// another file: an image mapped through a descriptor's name would look beside /proc/self/fd.
struct Filter {
    const char* name;
    const std::string* file;
};

const Filter kFilters[] = {
    {"Auxiliary", &kFixtureAuxiliary},
    {"Filter", &kFixtureFilter},
};

class OriginInAFilterTest : public testing::TestWithParam<Filter> {};

TEST_P(OriginInAFilterTest, FindsTheFilteeBesideTheImage) {
    Module module(*GetParam().file);
    ASSERT_NE(module.get(), nullptr) << testing::PrintToString(formatMessage(GetLastError()));
    auto answer = symbolAs<int (*)()>(GetProcAddress(module.get(), "k32_filtered_answer"));
    ASSERT_NE(answer, nullptr) << GetLastError();
    EXPECT_EQ(answer(), 42);
}

INSTANTIATE_TEST_SUITE_P(Kernel32, OriginInAFilterTest, testing::ValuesIn(kFilters), CaseName());

} // namespace
} // namespace k32test
