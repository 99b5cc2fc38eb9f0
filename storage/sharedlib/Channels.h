#pragma once

// The channels the library's own loaders trace on, for foundation::log::setLevelMask and for
// KX_LOG_LEVELS entries. Log readers match them, so they never change.

namespace storage::sharedlib {

// The plain loaders: defaultLoader(), globalVisibilityLoader(), localVisibilityLoader().
inline constexpr char dynamicLoaderImplChannel[] = "storage::sharedlib::windows::DynamicLoaderImpl";

// restrictedSearchLoader().
inline constexpr char restrictedSearchChannel[] = "storage::sharedlib::windows::RestrictedSearchLoaderImpl";

// searchFlagsLoader(), whatever its flags.
inline constexpr char searchFlagsChannel[] = "storage::sharedlib::windows::SearchFlagsLoaderImpl";

// signedOnlyLoader().
inline constexpr char signedOnlyChannel[] = "storage::sharedlib::windows::SignedOnlyLoaderImpl";

} // namespace storage::sharedlib
