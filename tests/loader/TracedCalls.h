#pragma once

// What one load, one look-up of fixture_add and one unload through a loader write with every level
// on, beside the records its channel and trace signatures promise: how the loader tests check that
// a loader traces on its own channel and on no other.

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/Loaders.h>

#include <foundation/log/DiagnosticLogger.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {

struct TracedCalls {
    // Every record written, whatever its channel.
    std::vector<CapturedRecord> written;
    std::vector<CapturedRecord> expected;
};

inline TracedCalls traceOneOfEach(const DynamicLoader& loader, const std::string& channel,
                                  const TraceSignatures& signatures) {
    namespace levels = foundation::log::levels;
    constexpr std::uint32_t everything = levels::input | levels::output | levels::trace;
    const CapturingSink sink{channel};
    sink.setMask(everything);
    // Every other loader's channel on as well, so that a record written there shows among the sink's.
    std::vector<std::unique_ptr<CapturingSink>> others;
    for (const char* other : {dynamicLoaderImplChannel, restrictedSearchChannel, searchFlagsChannel}) {
        if (channel != other) {
            others.push_back(std::make_unique<CapturingSink>(other));
            others.back()->setMask(everything);
        }
    }
    const Path path = pathOf(pluginFixture());
    ErrorCode error;
    void* native = loader.load(path, error);
    if (native == nullptr) {
        ADD_FAILURE() << "the fixture did not load: " << error.toString();
        return {};
    }
    void* address = loader.find(native, "fixture_add", error);
    loader.unload(native, error);
    EXPECT_FALSE(error) << error.toString();
    const std::string handle = pointerText(native);
    const auto record = [&channel](std::uint32_t level, int indent, std::string text) {
        return CapturedRecord{static_cast<int>(level), channel, indent, std::move(text)};
    };
    return TracedCalls{sink.records(),
                       {record(levels::trace, 0, signatures.load),
                        record(levels::input, 1, " libraryPath=" + path.utf8()),
                        record(levels::output, 1, " error=false handle=" + handle),
                        record(levels::traceExit, 0, signatures.load), record(levels::trace, 0, signatures.find),
                        record(levels::input, 1, " library=" + handle + " name=fixture_add"),
                        record(levels::output, 1, " error=false address=" + pointerText(address)),
                        record(levels::traceExit, 0, signatures.find), record(levels::trace, 0, signatures.unload),
                        record(levels::input, 1, " library=" + handle), record(levels::output, 1, " error=false"),
                        record(levels::traceExit, 0, signatures.unload)}};
}

} // namespace storage::sharedlib::testkit
