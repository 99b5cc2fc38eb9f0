#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/Platform.h"

#include <foundation/log/DiagnosticLogger.h>
#include <kernel32/Kernel32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace storage::sharedlib {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::CapturedRecord;
using testkit::CapturingSink;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::pointerText;

namespace levels = foundation::log::levels;

// One loader with the channel it logs to and the signatures it traces. The three must belong
// together, or the trace test compares against the wrong records.
struct OwnLoader {
    const char* name;
    std::function<std::shared_ptr<DynamicLoader>()> make;
    const char* channel;
    const testkit::TraceSignatures* signatures;
    friend void PrintTo(const OwnLoader& loader, std::ostream* out) { *out << loader.name; }
};

const OwnLoader ownLoaders[] = {
    {"Plain", defaultLoader, dynamicLoaderImplChannel, &testkit::plainLoaderSignatures},
    {"Restricted", restrictedSearchLoader, restrictedSearchChannel, &testkit::restrictedLoaderSignatures},
};

class OrdinalLookUp : public ::testing::TestWithParam<OwnLoader> {
protected:
    // Uses EXPECT because ASSERT returns without a value, which a function returning a library
    // cannot do.
    SharedLibrary plugin() {
        ErrorCode error;
        SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()), error, GetParam().make());
        EXPECT_FALSE(error) << error.toString();
        return library;
    }
};

// MAKEINTRESOURCEA(0) is a null name and 0x10000 the first value the system would read as a
// pointer: neither may reach it.
TEST_P(OrdinalLookUp, OutsideOneToSixteenBitsIsRefusedBeforeTheSystemIsAsked) {
    const SharedLibrary library = plugin();
    // Zero lies just below the range, 0x10000 (65536) just above it, and the last is the largest
    // value 32 bits hold.
    for (const std::uint32_t value : {0U, 0x10000U, 0xFFFFFFFFU}) {
        const Ordinal ordinal(value);
        // Cleared in each round, so that the code read at the end was set by this look-up and is
        // not left from the one before.
        SetLastError(ERROR_SUCCESS);
        ErrorCode error;
        EXPECT_EQ(library.findSymbol(ordinal, error), nullptr);
        // The full text is fixed, code first: for zero it reads "127: #0: no export has this
        // ordinal: ordinals run from 1 to 65535".
        EXPECT_EQ(error.toString(),
                  "127: " + ordinal.text() + ": no export has this ordinal: ordinals run from 1 to 65535");
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
}

TEST_P(OrdinalLookUp, AfterAFailedLoadIsAnInvalidHandleLedByTheOrdinal) {
    ErrorCode loadError;
    const SharedLibrary library =
        SharedLibrary::load(Path::fromUtf8("/nonexistent/libnothing.so"), loadError, GetParam().make());
    ASSERT_TRUE(loadError);
    ErrorCode error;
    // Ordinal 1 is in range, so the failure comes from the missing handle and not from the range
    // check.
    EXPECT_EQ(library.findSymbol(Ordinal(1), error), nullptr);
    EXPECT_EQ(error.value(), testkit::invalidHandle);
    EXPECT_THAT(error.message(), StartsWith("#1: "));
}

// The throwing form names "#n" where a look-up by name names the symbol.
TEST_P(OrdinalLookUp, TheExceptionCarriesTheOrdinalAsTheSymbol) {
    const SharedLibrary library = plugin();
    try {
        // Zero is refused on every system, so the test needs no export with a known ordinal.
        library.findSymbol(Ordinal(0));
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        // A cast to a reference throws if the exception has no boost::exception part, which fails
        // the test. get_error_info gives null when the item is absent, hence the check before it
        // is read.
        const auto& decorated = dynamic_cast<const boost::exception&>(e);
        ASSERT_NE(boost::get_error_info<errinfo::SymbolName>(decorated), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(decorated), "#0");
        EXPECT_EQ(e.getErrorCode().value(), testkit::procedureNotFound);
    }
}

// Traced as a look-up by name, the ordinal where the name goes.
TEST_P(OrdinalLookUp, IsTracedAsALookUpByNameWithTheOrdinalForTheName) {
    const OwnLoader& own = GetParam();
    const auto loader = own.make();
    ErrorCode error;
    // Loaded directly from the loader to learn the native value that the trace must print;
    // detail::Handle does not show it here.
    void* native = loader->load(pathOf(pluginFixture()), error);
    ASSERT_NE(native, nullptr) << error.toString();
    const auto handle = std::make_shared<detail::Handle>(pathOf(pluginFixture()), error, loader);
    CapturingSink sink{own.channel};
    // Opened after both loads and shut before the unload, so that only the look-up's own records
    // are caught.
    sink.setMask(levels::input | levels::output | levels::trace);
    EXPECT_EQ(handle->findSymbol(Ordinal(0), error), nullptr);
    sink.setMask(0);
    loader->unload(native, error);
    const auto at = [&](std::uint32_t level, int indent, std::string text) {
        return CapturedRecord{static_cast<int>(level), own.channel, indent, std::move(text)};
    };
    // The handle's own load maps the same module: the same handle value.
    EXPECT_THAT(sink.records(), ElementsAre(at(levels::trace, 0, own.signatures->find),
                                            at(levels::input, 1, " library=" + pointerText(native) + " name=#0"),
                                            at(levels::output, 1, " error=true address=" + pointerText(nullptr)),
                                            at(levels::traceExit, 0, own.signatures->find)));
}

INSTANTIATE_TEST_SUITE_P(Loaders, OrdinalLookUp, ::testing::ValuesIn(ownLoaders),
                         [](const ::testing::TestParamInfo<OwnLoader>& p) { return std::string(p.param.name); });

// ELF has no ordinals: the stand-in says so, and the loader leads with the ordinal.
TEST(OrdinalLookUpPosix, SharedObjectsHaveNoOrdinalsAndTheStandInSaysSo) {
    if (testkit::onWindows) {
        GTEST_SKIP() << "a DLL has ordinals";
    }
    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()));
    for (const std::uint32_t value : {1U, 3U, 0xFFFFU}) {
        ErrorCode error;
        EXPECT_EQ(library.findSymbol(Ordinal(value), error), nullptr);
        EXPECT_EQ(error.value(), testkit::procedureNotFound);
        EXPECT_THAT(error.message(),
                    StartsWith(Ordinal(value).text() + ": " + testkit::systemText(ERROR_PROC_NOT_FOUND)));
        EXPECT_THAT(error.message(), HasSubstr("shared objects have no ordinals"));
    }
}

} // namespace
} // namespace storage::sharedlib
