/*
 * Checks look-up by ordinal against a real DLL with numbered, nameless and forwarded exports.
 * inspectImage reads the export table, findSymbol asks the system, and the two must agree entry by
 * entry. The other tests cover ordinals the table lacks, how long an imported symbol keeps the DLL
 * mapped, and the trace of a successful look-up. moduleBase serves both as the base for addresses
 * and as the sign of whether the DLL is still mapped.
 */
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/Location.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/Platform.h"

#include <foundation/log/DiagnosticLogger.h>
#include <kernel32/Kernel32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace storage::sharedlib {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testkit::ordinalsFixture;
using testkit::pathOf;
using testkit::pointerText;

// The module the fixture is mapped as, for the addresses the reader's RVAs give.
const char* moduleBase() {
    // GetModuleHandleW takes no reference, so asking does not keep the DLL loaded, and it gives
    // null once the DLL is gone. The result is a char pointer so that an RVA, counted in bytes,
    // can be added to it.
    return reinterpret_cast<const char*>(GetModuleHandleW(ordinalsFixture().filename().c_str()));
}

// The reader lists the DLL's export table; the system must find each entry by its ordinal, at the
// address the table gives it: the one its name finds, the RVA's for an entry without a name, and
// the target's for a forwarder.
TEST(OrdinalsOnWindows, EveryExportTheReaderListsIsFoundByItsOrdinalWhereTheTableSays) {
    const ImageInfo image = inspectImage(pathOf(ordinalsFixture()));
    const SharedLibrary library = SharedLibrary::load(pathOf(ordinalsFixture()));
    ASSERT_NE(moduleBase(), nullptr);
    std::set<std::uint32_t> listed;
    // Without these flags a fixture that had lost its nameless or forwarded entries would pass
    // with those branches never run.
    bool sawNameless = false;
    bool sawForwarder = false;
    for (const ImageExport& entry : image.exports) {
        SCOPED_TRACE(Ordinal(entry.ordinal).text() + " " + entry.name);
        listed.insert(entry.ordinal);
        ErrorCode error;
        void* const byOrdinal = library.findSymbol(Ordinal(entry.ordinal), error);
        ASSERT_NE(byOrdinal, nullptr) << error.toString();
        if (!entry.forwarder.empty()) {
            sawForwarder = true;
            EXPECT_EQ(entry.forwarder, "KERNEL32.GetTickCount");
            // A forwarder's RVA points at its text in the export table and not at code, so the
            // address is compared with the target's own.
            EXPECT_EQ(byOrdinal,
                      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount")));
        } else {
            EXPECT_EQ(byOrdinal, moduleBase() + entry.rva);
        }
        if (!entry.name.empty()) {
            EXPECT_EQ(byOrdinal, library.findSymbol(entry.name));
        } else {
            sawNameless = true;
            // Each function returns its own ordinal.
            EXPECT_EQ(static_cast<std::uint32_t>(reinterpret_cast<int (*)()>(byOrdinal)()), entry.ordinal);
        }
    }
    EXPECT_TRUE(sawNameless && sawForwarder);
    EXPECT_EQ(listed, (std::set<std::uint32_t>{1, 3, 4, 5, 7, 9}));
}

TEST(OrdinalsOnWindows, AnOrdinalTheTableLacksIsProcNotFoundLedByTheOrdinal) {
    const SharedLibrary library = SharedLibrary::load(pathOf(ordinalsFixture()));
    // 2, 6 and 8 are gaps between the listed ordinals and 10 is just past the last. 0xFFFF is the
    // highest value in range, so it too reaches the system's look-up.
    for (const std::uint32_t value : {2U, 6U, 8U, 10U, 0xFFFFU}) {
        ErrorCode error;
        EXPECT_EQ(library.findSymbol(Ordinal(value), error), nullptr);
        EXPECT_EQ(error.value(), testkit::procedureNotFound) << value;
        EXPECT_THAT(error.message(), StartsWith(Ordinal(value).text() + ": "));
    }
}

TEST(OrdinalsOnWindows, ASymbolImportedByOrdinalKeepsTheLibraryLoaded) {
    // Declared outside the block so that it outlives the library object and is then the one thing
    // holding the DLL.
    Symbol<int()> hidden;
    {
        const SharedLibrary library = SharedLibrary::load(pathOf(ordinalsFixture()));
        hidden = library.importSymbol<int()>(Ordinal(7));
    }
    EXPECT_NE(moduleBase(), nullptr);
    EXPECT_EQ(hidden(), 7);
    // Dropping the symbol gives up the last reference. The null that follows relies on no other
    // load of this fixture being open in the process.
    hidden = {};
    EXPECT_EQ(moduleBase(), nullptr);
}

TEST(OrdinalsOnWindows, AFoundOrdinalIsTracedWithItsAddress) {
    const auto loader = defaultLoader();
    const SharedLibrary library = SharedLibrary::load(pathOf(ordinalsFixture()), loader);
    testkit::CapturingSink sink{dynamicLoaderImplChannel};
    // The trace level is left out, so there is no enclosing entry and both records are expected at
    // indent 0.
    sink.setMask(foundation::log::levels::input | foundation::log::levels::output);
    void* const address = library.findSymbol(Ordinal(9));
    sink.setMask(0);
    const std::string channel = dynamicLoaderImplChannel;
    const auto at = [&](std::uint32_t level, std::string text) {
        return testkit::CapturedRecord{static_cast<int>(level), channel, 0, std::move(text)};
    };
    EXPECT_THAT(sink.records(),
                ElementsAre(at(foundation::log::levels::input, " library=" + pointerText(moduleBase()) + " name=#9"),
                            at(foundation::log::levels::output, " error=false address=" + pointerText(address))));
}

} // namespace
} // namespace storage::sharedlib
