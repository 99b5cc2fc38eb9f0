#pragma once

#include <storage/sharedlib/DynamicLoader.h>

#include <gmock/gmock.h>

namespace storage::sharedlib::testkit {

class MockLoader : public DynamicLoader {
public:
    MOCK_METHOD(void*, load, (const Path& libraryPath, ErrorCode& error), (const, override));
    MOCK_METHOD(void*, find, (void* library, const std::string& name, ErrorCode& error), (const, override));
    MOCK_METHOD(void, unload, (void* library, ErrorCode& error), (const, override));
};

// A native handle no real loader would hand out; only compared, never dereferenced.
inline void* fakeHandle(std::uintptr_t n = 1) { return reinterpret_cast<void*>(0x1000 * n); }

// gmock action: the failure a loader reports, written the way the contract says.
inline auto fail(int value, const std::string& message) {
    return [value, message](auto&&... args) -> void* {
        ErrorCode& error = std::get<sizeof...(args) - 1>(std::forward_as_tuple(args...));
        error = ErrorCode(value, message);
        return nullptr;
    };
}

} // namespace storage::sharedlib::testkit
