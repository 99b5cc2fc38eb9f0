#pragma once

#include "../support/LoaderTexts.h"
#include "FaultInjection.h"

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <gtest/gtest.h>

#include <exception>
#include <iostream>
#include <new>
#include <ostream>
#include <string>
#include <typeinfo>

namespace storage::sharedlib::testkit::faults {

// What the caller held before the call; an operation that fails by throwing must leave it so.
inline ErrorCode sentinel() { return ErrorCode(4242, "sentinel"); }

inline bool isSentinel(const ErrorCode& error) { return error.value() == 4242 && error.message() == "sentinel"; }

struct Attempt {
    bool fired = false;
    long allocations = 0;
    std::exception_ptr thrown;
};

// Runs `operation` with the `failAt`-th allocation failing. The exception is only caught
// while armed; everything that looks at it runs after.
template <class Operation>
Attempt attempt(long failAt, Operation&& operation) {
    Attempt result;
    {
        const ArmedAllocations armed(failAt);
        try {
            operation();
        } catch (...) {
            result.thrown = std::current_exception();
        }
        result.fired = armed.fired();
        result.allocations = armed.allocations();
    }
    return result;
}

// Runs `once(k)` with the k-th `unit` (an allocation, a record) failing, for k = 1, 2, ... up
// to the first run in which no fault fired, and reports how many the operation needed.
// `once` checks its own run and returns whether the fault fired.
template <class Once>
void sweep(const std::string& name, const std::string& unit, Once once) {
    constexpr long limit = 20000;
    for (long k = 1; k < limit; ++k) {
        bool fired = false;
        {
            SCOPED_TRACE(unit + " " + std::to_string(k) + " fails");
            fired = once(k);
        }
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << name << ": first failure when " << unit << " " << k << " fails";
            return;
        }
        if (!fired) {
            std::cout << "[ faults   ] " << name << ": " << k - 1 << " " << unit << "s, " << k << " runs\n";
            ::testing::Test::RecordProperty(unit + "s", static_cast<int>(k - 1));
            return;
        }
    }
    ADD_FAILURE() << name << ": still failing " << unit << "s after " << limit << " runs";
}

enum class Ending { Completed, BadAlloc, LibraryError, Other };

inline std::ostream& operator<<(std::ostream& out, Ending ending) {
    switch (ending) {
    case Ending::Completed:
        return out << "completed";
    case Ending::BadAlloc:
        return out << "std::bad_alloc";
    case Ending::LibraryError:
        return out << "SharedLibraryException";
    case Ending::Other:
        break;
    }
    return out << "another exception";
}

struct Outcome {
    Ending ending = Ending::Completed;
    int errorValue = 0;
    std::string description;

    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        return out << o.ending << (o.description.empty() ? "" : ": ") << o.description;
    }
};

// Takes the exception out of `thrown`, so what it owns is gone before blocks are counted.
inline Outcome classify(std::exception_ptr& thrown) {
    if (!thrown) {
        return {};
    }
    Outcome outcome;
    try {
        std::exception_ptr taken = std::move(thrown);
        thrown = nullptr;
        std::rethrow_exception(taken);
    } catch (const std::bad_alloc& e) {
        // A subclass or a Boost wrapper would be a change of what the caller sees.
        if (typeid(e) == typeid(std::bad_alloc)) {
            outcome.ending = Ending::BadAlloc;
        } else {
            outcome.ending = Ending::Other;
            outcome.description = std::string("bad_alloc of another type: ") + typeid(e).name();
        }
    } catch (const SharedLibraryException& e) {
        outcome.ending = Ending::LibraryError;
        outcome.errorValue = e.getErrorCode().value();
        outcome.description = e.getErrorCode().toString();
    } catch (const std::exception& e) {
        outcome.ending = Ending::Other;
        outcome.description = std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        outcome.ending = Ending::Other;
        outcome.description = "an exception of unknown type";
    }
    return outcome;
}

} // namespace storage::sharedlib::testkit::faults
