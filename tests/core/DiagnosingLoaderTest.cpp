// diagnosingLoader() over a caller's loader: every call goes to that loader as before, and only a
// failed throwing load carries a diagnosis, made under the plain rules (a caller's loader says
// nothing of how it searches), beside the loader's own code and message.

#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/LoaderTexts.h"
#include "../support/MockLoader.h"
#include "../support/ThrownLoad.h"
#include "NoRttiLoader.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace storage::sharedlib {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Ref;
using ::testing::Return;
using ::testing::StrictMock;
using testkit::carriedDiagnosis;
using testkit::fail;
using testkit::fakeHandle;
using testkit::MockLoader;

const char* const notFoundMessage = "The specified module could not be found.";

// A library no folder holds, named by its path.
Path absentLibrary(const std::string& name = "libkx-absent-plugin.so") {
    return Path::fromUtf8("/kx-no-such-folder/" + name);
}

class DiagnosingCallersLoader : public ::testing::Test {
protected:
    std::shared_ptr<StrictMock<MockLoader>> mock = std::make_shared<StrictMock<MockLoader>>();
    std::shared_ptr<DynamicLoader> loader = diagnosingLoader(mock);
};

TEST_F(DiagnosingCallersLoader, HandsEveryCallToTheLoaderItWraps) {
    const Path path = absentLibrary();
    ErrorCode error;
    EXPECT_CALL(*mock, load(_, Ref(error))).WillOnce(Return(fakeHandle(3)));
    EXPECT_CALL(*mock, find(fakeHandle(3), "entry", Ref(error))).WillOnce(Return(fakeHandle(4)));
    EXPECT_CALL(*mock, unload(fakeHandle(3), _));
    {
        const auto handle = std::make_shared<detail::Handle>(path, error, loader);
        EXPECT_EQ(handle->findSymbol("entry", error), fakeHandle(4));
        // What only the library's own loaders can do fails as through the caller's loader itself.
        ErrorCode location;
        EXPECT_TRUE(handle->location(location).text().empty());
        EXPECT_EQ(location.value(), testkit::notSupported);
        ErrorCode ordinal;
        EXPECT_EQ(handle->findSymbol(Ordinal(1), ordinal), nullptr);
        EXPECT_EQ(ordinal.value(), testkit::notSupported);
    }
    EXPECT_FALSE(error);
}

TEST_F(DiagnosingCallersLoader, AFailedThrowingLoadCarriesThePlainRulesDiagnosisBesideTheLoadersOwnMessage) {
    const Path path = absentLibrary();
    EXPECT_CALL(*mock, load(_, _)).Times(2).WillRepeatedly(fail(testkit::moduleNotFound, notFoundMessage));
    ErrorCode recorded;
    SharedLibrary::load(path, recorded, loader);
    EXPECT_EQ(recorded.toString(), std::string("126: ") + notFoundMessage);
    try {
        SharedLibrary::load(path, loader);
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().toString(), recorded.toString());
        EXPECT_EQ(std::string(e.what()), std::string("126: ") + notFoundMessage);
        const auto& details = dynamic_cast<const boost::exception&>(e);
        ASSERT_NE(boost::get_error_info<errinfo::LibraryPath>(details), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(details), path.text());
        const LoadFailureDiagnosis* diagnosis = carriedDiagnosis(e);
        ASSERT_NE(diagnosis, nullptr);
        EXPECT_EQ(diagnosis->text, diagnoseLoad(path, LoadSearch::plain).text(recorded));
        EXPECT_THAT(diagnosis->text, HasSubstr("libkx-absent-plugin.so does not exist"));
        EXPECT_EQ(diagnosis->kind, LoadDiagnosis::Kind::fileMissing);
        EXPECT_TRUE(diagnosis->explainsCode);
        EXPECT_EQ(diagnosis->faultCount, 1U);
        EXPECT_THAT(boost::diagnostic_information(e), HasSubstr("] = " + diagnosis->text + " (faults: 1)\n"));
    }
}

TEST_F(DiagnosingCallersLoader, AFailedLookUpCarriesNoDiagnosis) {
    EXPECT_CALL(*mock, load(_, _)).WillOnce(Return(fakeHandle()));
    EXPECT_CALL(*mock, find(_, _, _)).WillOnce(fail(testkit::procedureNotFound, "no such entry"));
    EXPECT_CALL(*mock, unload(fakeHandle(), _));
    const SharedLibrary library = SharedLibrary::load(absentLibrary(), loader);
    try {
        library.findSymbol("entry");
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(carriedDiagnosis(e), nullptr);
    }
}

TEST_F(DiagnosingCallersLoader, CopiesOfTheExceptionKeepTheDiagnosis) {
    EXPECT_CALL(*mock, load(_, _)).WillOnce(fail(testkit::moduleNotFound, notFoundMessage));
    std::exception_ptr standard;
    boost::exception_ptr cloned;
    try {
        SharedLibrary::load(absentLibrary(), loader);
    } catch (...) {
        standard = std::current_exception();
        cloned = boost::current_exception();
    }
    std::string viaStandard;
    std::string viaBoost;
    try {
        std::rethrow_exception(standard);
    } catch (const SharedLibraryException& e) {
        ASSERT_NE(carriedDiagnosis(e), nullptr);
        viaStandard = carriedDiagnosis(e)->text;
    }
    try {
        boost::rethrow_exception(cloned);
    } catch (const SharedLibraryException& e) {
        ASSERT_NE(carriedDiagnosis(e), nullptr);
        viaBoost = carriedDiagnosis(e)->text;
    }
    EXPECT_THAT(viaStandard, HasSubstr("does not exist"));
    EXPECT_EQ(viaBoost, viaStandard);
}

// One loader, every thread failing its own loads through it at once: each exception carries the
// diagnosis of its own path.
TEST_F(DiagnosingCallersLoader, ManyThreadsFailingAtOnceEachGetTheirOwnDiagnosis) {
    constexpr std::size_t threads = 8;
    constexpr int rounds = 25;
    EXPECT_CALL(*mock, load(_, _)).WillRepeatedly(fail(testkit::moduleNotFound, notFoundMessage));
    std::atomic<std::size_t> waiting{threads};
    std::vector<std::string> wrong(threads);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            for (int round = 0; round < rounds && wrong[t].empty(); ++round) {
                const std::string name = "libkx-absent-" + std::to_string(t) + "-" + std::to_string(round) + ".so";
                try {
                    SharedLibrary::load(absentLibrary(name), loader);
                    wrong[t] = "no throw";
                } catch (const SharedLibraryException& e) {
                    const LoadFailureDiagnosis* diagnosis = carriedDiagnosis(e);
                    if (diagnosis == nullptr || diagnosis->text.find(name + " does not exist") == std::string::npos) {
                        wrong[t] = diagnosis == nullptr ? "no diagnosis" : diagnosis->text;
                    }
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (std::size_t t = 0; t < threads; ++t) {
        EXPECT_EQ(wrong[t], "") << "thread " << t;
    }
}

struct HostilePath {
    const char* name;
    std::u16string text;
};

void PrintTo(const HostilePath& c, std::ostream* out) { *out << c.name; }

class DiagnosingHostilePaths : public ::testing::TestWithParam<HostilePath> {};

// Whatever the diagnosis makes of a path (refuses it, finds nothing there), the caller gets the
// load's own failure, and a diagnosis only where one could be made.
TEST_P(DiagnosingHostilePaths, ReachTheCallerAsTheLoadsOwnFailure) {
    const auto mock = std::make_shared<StrictMock<MockLoader>>();
    EXPECT_CALL(*mock, load(_, _)).WillOnce(fail(testkit::moduleNotFound, notFoundMessage));
    const testkit::ThrownLoad thrown = testkit::throwingLoad(Path(GetParam().text), diagnosingLoader(mock));
    EXPECT_EQ(thrown.error.toString(), std::string("126: ") + notFoundMessage);
    if (thrown.diagnosis) {
        EXPECT_FALSE(thrown.diagnosis->text.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DiagnosingHostilePaths,
    ::testing::Values(HostilePath{"Empty", u""}, HostilePath{"EmbeddedNul", std::u16string(u"/tmp/a\0b.so", 11)},
                      HostilePath{"LoneSurrogate", u"/tmp/\xD800.so"},
                      HostilePath{"ControlsAndNewlines", u"/tmp/\x1b[2J\nplugin\r.so"},
                      HostilePath{"DeviceName", u"CON"}, HostilePath{"Long", u"/" + std::u16string(40000, u'a')},
                      HostilePath{"Folder", u"/"}, HostilePath{"DotDots", u"../../../../../../etc/passwd"}),
    [](const ::testing::TestParamInfo<HostilePath>& p) { return std::string(p.param.name); });

// A host built without RTTI: wrapping its loader asks it for nothing but its calls.
TEST(DiagnosingLoader, WrapsALoaderBuiltWithoutRtti) {
#ifdef KX_VPTR_CHECKED
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check fails every call into a class built without RTTI";
#endif
    const auto loader = diagnosingLoader(testkit::makeNoRttiLoader(false));
    try {
        SharedLibrary::load(absentLibrary(), loader);
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), testkit::moduleNotFound);
        const LoadFailureDiagnosis* diagnosis = testkit::carriedDiagnosis(e);
        ASSERT_NE(diagnosis, nullptr);
        EXPECT_EQ(diagnosis->kind, LoadDiagnosis::Kind::fileMissing);
    }
}

TEST(DiagnosingLoader, AnEmptyLoaderIsRefused) { EXPECT_THROW(diagnosingLoader(nullptr), std::invalid_argument); }

} // namespace
} // namespace storage::sharedlib
