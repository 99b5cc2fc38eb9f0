#pragma once

#include <storage/sharedlib/Handle.h>

namespace storage::sharedlib::detail {

// Reaches the handle's private attached flag, which no caller can.
struct HandleTestPeer {
    static bool isAttached(const Handle& handle) { return handle.isAttached(); }
    static void setAttached(Handle& handle, bool attached) { handle.setAttached(attached); }
};

} // namespace storage::sharedlib::detail
