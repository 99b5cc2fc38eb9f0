#pragma once

// A throwing load that is expected to fail, and what its exception carried.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace storage::sharedlib::testkit {

inline const LoadFailureDiagnosis* carriedDiagnosis(const SharedLibraryException& e) {
    return boost::get_error_info<errinfo::Diagnosis>(dynamic_cast<const boost::exception&>(e));
}

struct ThrownLoad {
    ErrorCode error;
    std::optional<LoadFailureDiagnosis> diagnosis;
};

inline ThrownLoad throwingLoad(const Path& path, std::shared_ptr<DynamicLoader> loader) {
    try {
        SharedLibrary::load(path, std::move(loader));
    } catch (const SharedLibraryException& e) {
        ThrownLoad thrown{e.getErrorCode(), std::nullopt};
        if (const LoadFailureDiagnosis* carried = carriedDiagnosis(e)) {
            thrown.diagnosis = *carried;
        }
        return thrown;
    }
    ADD_FAILURE() << "expected the load to throw";
    return {};
}

} // namespace storage::sharedlib::testkit
