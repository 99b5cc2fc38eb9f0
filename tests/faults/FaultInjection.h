#pragma once

// Allocation faults for the whole process: this executable replaces every form of the
// global operator new and delete, and the project's libraries, the standard library and
// Boost resolve theirs to it, so an armed thread sees every allocation made on it.

#include <cstddef>

namespace storage::sharedlib::testkit::faults {

// Arms the calling thread while it lives: its allocations are counted and remembered, and
// the `failAt`-th one fails as exhausted memory would (throws std::bad_alloc, or gives null
// in the nothrow forms); 0 fails none. Only one fault per arming, and no nesting.
class ArmedAllocations {
public:
    explicit ArmedAllocations(long failAt);
    ~ArmedAllocations();
    ArmedAllocations(const ArmedAllocations&) = delete;
    ArmedAllocations& operator=(const ArmedAllocations&) = delete;

    bool fired() const noexcept;
    long allocations() const noexcept;
};

// How many blocks allocated while armed, on any thread, have not been freed since; it then
// forgets them, so one leak is reported once. Negative when there were too many to keep track of.
long takeSurvivingBlocks() noexcept;

} // namespace storage::sharedlib::testkit::faults
