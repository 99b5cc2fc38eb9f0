#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/MockLoader.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace storage::sharedlib {
namespace {

using foundation::core::except::Exception;
using foundation::core::except::IException;
using foundation::core::except::IInternalException;
using foundation::core::except::detail::AnonymousInternalException;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Return;
using testkit::fail;
using testkit::fakeHandle;
using testkit::MockLoader;

using Thrown = AnonymousInternalException<SharedLibraryException>;

class ThrownObject : public ::testing::Test {
protected:
    ThrownObject() {
        ON_CALL(*loader, load(_, _)).WillByDefault(Return(fakeHandle()));
        ON_CALL(*loader, find(_, _, _)).WillByDefault(fail(127, "The specified procedure could not be found."));
    }

    // A throwing look-up of a missing symbol, through a library with a non-ASCII path.
    void lookUpMissing() const {
        const SharedLibrary library = SharedLibrary::load(path, loader);
        library.findSymbol(symbol);
    }

    std::shared_ptr<NiceMock<MockLoader>> loader = std::make_shared<NiceMock<MockLoader>>();
    Path path{u"/opt/Bibliothèk-€/lib😀.so"};
    std::string symbol = "create_plugin";
};

template <class CatchType>
bool caughtAs(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const CatchType&) {
        return true;
    } catch (...) {
    }
    return false;
}

TEST_F(ThrownObject, IsCaughtByEveryTypeOfItsClassTree) {
    const auto raise = [this] { lookUpMissing(); };
    EXPECT_TRUE(caughtAs<Thrown>(raise));
    EXPECT_TRUE((caughtAs<Exception<IInternalException, SharedLibraryException, void>>(raise)));
    EXPECT_TRUE(caughtAs<IInternalException>(raise));
    EXPECT_TRUE(caughtAs<IException>(raise));
    EXPECT_TRUE(caughtAs<boost::exception_detail::clone_base>(raise));
    EXPECT_TRUE(caughtAs<boost::exception>(raise));
    EXPECT_TRUE(caughtAs<SharedLibraryException>(raise));
    EXPECT_TRUE(caughtAs<std::runtime_error>(raise));
    EXPECT_TRUE(caughtAs<std::exception>(raise));
}

TEST_F(ThrownObject, CarriesTheErrorCodePathAndName) {
    try {
        lookUpMissing();
        FAIL() << "expected a throw";
    } catch (const Thrown& e) {
        EXPECT_EQ(e.getErrorCode().value(), 127);
        EXPECT_EQ(e.getErrorCode().message(), "The specified procedure could not be found.");
        EXPECT_STREQ(e.std::runtime_error::what(), "127: The specified procedure could not be found.");
        ASSERT_NE(boost::get_error_info<errinfo::LibraryPath>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(e), path.text());
        ASSERT_NE(boost::get_error_info<errinfo::SymbolName>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(e), symbol);
    }
}

TEST_F(ThrownObject, WhatThroughAnyBaseIsTheExceptionLibrarysText) {
    try {
        lookUpMissing();
    } catch (const std::exception& e) {
        const auto& asInterface = dynamic_cast<const IException&>(e);
        EXPECT_STREQ(e.what(), asInterface.what());
        EXPECT_STREQ(e.what(), "127: The specified procedure could not be found.");
    }
}

TEST_F(ThrownObject, DiagnosticInformationShowsPathAsTextAndName) {
    try {
        lookUpMissing();
    } catch (const boost::exception& e) {
        const std::string text = boost::diagnostic_information(e);
        EXPECT_THAT(text, HasSubstr("[storage::sharedlib::errinfo::TagLibraryPath*] = /opt/Bibliothèk-€/lib😀.so\n"));
        EXPECT_THAT(text, HasSubstr("[storage::sharedlib::errinfo::TagSymbolName*] = create_plugin\n"));
        EXPECT_THAT(text, HasSubstr("127: The specified procedure could not be found."));
    }
}

TEST_F(ThrownObject, RethrownCopyKeepsTypeCodeAndInfos) {
    boost::exception_ptr captured;
    try {
        lookUpMissing();
    } catch (...) {
        captured = boost::current_exception();
    }
    ASSERT_TRUE(captured);
    try {
        boost::rethrow_exception(captured);
    } catch (const Thrown& e) {
        EXPECT_EQ(e.getErrorCode().value(), 127);
        ASSERT_NE(boost::get_error_info<errinfo::LibraryPath>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(e), path.text());
        ASSERT_NE(boost::get_error_info<errinfo::SymbolName>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(e), symbol);
        return;
    } catch (...) {
    }
    FAIL() << "the rethrown object lost its type";
}

TEST_F(ThrownObject, CloneIsIndependentOfTheOriginal) {
    try {
        lookUpMissing();
    } catch (const Thrown& e) {
        std::unique_ptr<const boost::exception_detail::clone_base> clone(e.clone());
        const auto* copy = dynamic_cast<const Thrown*>(clone.get());
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(boost::get_error_info<errinfo::SymbolName>(*copy), boost::get_error_info<errinfo::SymbolName>(e));
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(*copy), symbol);
    }
}

// What differs between `e` and the object lookUpMissing() throws; empty when nothing does.
std::string mismatchOf(const std::exception& e, const Path& path, const std::string& symbol) {
    const auto* thrown = dynamic_cast<const Thrown*>(&e);
    if (thrown == nullptr || typeid(e) != typeid(Thrown)) {
        return std::string("type ") + typeid(e).name();
    }
    if (thrown->getErrorCode().value() != 127 ||
        thrown->getErrorCode().message() != "The specified procedure could not be found.") {
        return "code " + thrown->getErrorCode().toString();
    }
    const auto* libraryPath = boost::get_error_info<errinfo::LibraryPath>(*thrown);
    if (libraryPath == nullptr || *libraryPath != path.text()) {
        return "path";
    }
    const auto* symbolName = boost::get_error_info<errinfo::SymbolName>(*thrown);
    if (symbolName == nullptr || *symbolName != symbol) {
        return "name";
    }
    return {};
}

// Runs `body` on `count` threads released at once; each returns what it found wrong, empty for nothing.
void expectAllRightOnThreadsAtOnce(std::size_t count, const std::function<std::string()>& body) {
    std::atomic<std::size_t> waiting{count};
    std::vector<std::string> mismatches(count);
    std::vector<std::thread> workers;
    for (std::string& mismatch : mismatches) {
        workers.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            mismatch = body();
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (std::size_t t = 0; t < count; ++t) {
        EXPECT_EQ(mismatches[t], "") << "thread " << t;
    }
}

// Boost counts the owners of error infos with a plain int: a copy that touched its
// source's count would race here, losing the infos or freeing them under another thread.
TEST_F(ThrownObject, CopiesMadeOnManyThreadsAtOnceKeepTypeCodeAndInfos) {
    constexpr std::size_t threads = 8;
    constexpr int rounds = 300;
    try {
        lookUpMissing();
    } catch (const Thrown& original) {
        const boost::exception_ptr captured = boost::current_exception();
        expectAllRightOnThreadsAtOnce(threads, [&] {
            std::string mismatch;
            Thrown assigned(original);
            for (int round = 0; round < rounds && mismatch.empty(); ++round) {
                try {
                    boost::rethrow_exception(captured);
                } catch (const Thrown& rethrown) {
                    const Thrown copy(original);
                    assigned = original;
                    for (const Thrown* e : std::initializer_list<const Thrown*>{&rethrown, &copy, &assigned}) {
                        if (mismatch.empty()) {
                            mismatch = mismatchOf(*e, path, symbol);
                        }
                    }
                } catch (...) {
                    mismatch = "the rethrown object lost its type";
                }
            }
            return mismatch;
        });
        EXPECT_EQ(mismatchOf(original, path, symbol), "");
        return;
    }
    FAIL() << "expected a throw";
}

// What a log line needs of a failure, read the way the guide's describe() reads it.
std::string logLineOf(const SharedLibraryException& e) {
    const auto& details = dynamic_cast<const boost::exception&>(e);
    const std::u16string* path = boost::get_error_info<errinfo::LibraryPath>(details);
    const std::string* name = boost::get_error_info<errinfo::SymbolName>(details);
    return (name != nullptr ? *name : "-") + " in " + (path != nullptr ? Path(*path).utf8() : "-") + ": " + e.what() +
           " / " + e.getErrorCode().toString();
}

// std::async, std::shared_future and thread pools hand every waiter the one object a failed task
// left, through a std::exception_ptr. The calls the guide has logs make only read it, so any number
// of threads log it at once. (Boost's diagnostic_information writes a string kept inside the object:
// in their place here it corrupts the heap.)
TEST_F(ThrownObject, OneFailureSharedByManyThreadsIsLoggedByAllAtOnce) {
    constexpr std::size_t threads = 8;
    constexpr int rounds = 2000;
    std::exception_ptr failure;
    try {
        lookUpMissing();
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    const std::string expected = "create_plugin in /opt/Bibliothèk-€/lib😀.so: 127: The specified procedure could not "
                                 "be found. / 127: The specified procedure could not be found.";
    expectAllRightOnThreadsAtOnce(threads, [&] {
        for (int round = 0; round < rounds; ++round) {
            try {
                std::rethrow_exception(failure);
            } catch (const SharedLibraryException& e) {
                if (std::string line = logLineOf(e); line != expected) {
                    return line;
                }
            } catch (...) {
                return std::string("the rethrown object lost its type");
            }
        }
        return std::string();
    });
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcatch-value"
#endif
TEST_F(ThrownObject, CatchingByValueKeepsOnlyTheStandardPart) {
    try {
        lookUpMissing();
    } catch (SharedLibraryException copy) { // NOLINT(misc-throw-by-value-catch-by-reference): slicing is the point
        EXPECT_STREQ(copy.what(), "127: The specified procedure could not be found.");
        EXPECT_TRUE(typeid(copy) == typeid(SharedLibraryException));
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(ThrownObject, FailedLoadCarriesThePathButNoName) {
    ON_CALL(*loader, load(_, _)).WillByDefault(fail(126, "The specified module could not be found."));
    try {
        SharedLibrary::load(path, loader);
        FAIL() << "expected a throw";
    } catch (const boost::exception& e) {
        ASSERT_NE(boost::get_error_info<errinfo::LibraryPath>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(e), path.text());
        EXPECT_EQ(boost::get_error_info<errinfo::SymbolName>(e), nullptr);
    }
}

TEST(SharedLibraryException, TextIsTheErrorCodesText) {
    const SharedLibraryException e(ErrorCode(-3, "negative"));
    EXPECT_STREQ(e.what(), "-3: negative");
    EXPECT_EQ(e.getErrorCode().toString(), "-3: negative");
}

TEST(SharedLibraryException, CopyAssignmentReplacesTextAndCode) {
    SharedLibraryException target(ErrorCode(1, "one"));
    target = SharedLibraryException(ErrorCode(2, "two"));
    EXPECT_STREQ(target.what(), "2: two");
    EXPECT_EQ(target.getErrorCode().value(), 2);
    SharedLibraryException& alias = target;
    target = alias;
    EXPECT_STREQ(target.what(), "2: two");
}

} // namespace
} // namespace storage::sharedlib
