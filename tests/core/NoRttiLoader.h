#pragma once

// A caller's loader compiled without RTTI (its source is built with -fno-rtti), as a host built so
// may pass one: nothing of the library may ask it for its type.

#include <storage/sharedlib/DynamicLoader.h>

#include <memory>

namespace storage::sharedlib::testkit {

// Its load returns a fake handle, or fails with 126 when `loads` is false.
std::shared_ptr<DynamicLoader> makeNoRttiLoader(bool loads);

} // namespace storage::sharedlib::testkit
