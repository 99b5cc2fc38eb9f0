#include <storage/sharedlib/SharedLibrary.h>

#include <gtest/gtest.h>

namespace storage::sharedlib {
namespace {

struct ThrowCase {
    const char* name;
    const char* library;
    // What standard error holds when the process has ended.
    const char* said;
    friend void PrintTo(const ThrowCase& c, std::ostream* out) { *out << c.name; }
};

// A C++ destructor is noexcept unless declared otherwise: the runtime ends the process inside the
// library, and the library's path is never written. A destructor function may throw, and the
// stand-in names the library before it ends the process.
const ThrowCase throwCases[] = {
    {"StaticObjectsDestructor", KX_FIXTURE_THROWING_DESTRUCTOR,
     "terminate called after throwing an instance of 'std::runtime_error'"},
    {"DestructorFunction", KX_FIXTURE_THROWING_DESTRUCTOR_FUNCTION,
     "an exception escaped a destructor of " KX_FIXTURE_THROWING_DESTRUCTOR_FUNCTION},
};

class ThrowingDestructor : public ::testing::TestWithParam<ThrowCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ThrowingDestructor, EndsTheProcessAtTheUnloadAsDocumented) {
    const ThrowCase& c = GetParam();
    EXPECT_DEATH(
        {
            SharedLibrary library = SharedLibrary::load(Path::fromUtf8(c.library));
            library.close();
        },
        c.said);
}

INSTANTIATE_TEST_SUITE_P(Libraries, ThrowingDestructor, ::testing::ValuesIn(throwCases),
                         [](const ::testing::TestParamInfo<ThrowCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace storage::sharedlib
