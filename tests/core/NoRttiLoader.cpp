#include "NoRttiLoader.h"

#include <cstdint>

namespace storage::sharedlib::testkit {

namespace {

// No GoogleTest or GoogleMock header here: this file is built without RTTI and they are not.

class NoRttiLoader final : public DynamicLoader {
public:
    explicit NoRttiLoader(bool loads) : m_loads(loads) {}

    void* load(const Path&, ErrorCode& error) const override {
        if (!m_loads) {
            error = ErrorCode(126, "not found");
            return nullptr;
        }
        return reinterpret_cast<void*>(std::uintptr_t{0x1000});
    }
    void* find(void*, const std::string&, ErrorCode& error) const override {
        error = ErrorCode(127, "not found");
        return nullptr;
    }
    void unload(void*, ErrorCode&) const override {}

private:
    bool m_loads;
};

} // namespace

std::shared_ptr<DynamicLoader> makeNoRttiLoader(bool loads) { return std::make_shared<NoRttiLoader>(loads); }

} // namespace storage::sharedlib::testkit
