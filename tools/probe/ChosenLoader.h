#pragma once

// The loader the options choose, for the load and for --load-each alike: a trial of the tree's DLLs
// must search, and check, as the load it stands for did.

#include "Options.h"

#include <storage/sharedlib/DynamicLoader.h>

#include <memory>

namespace probe {

// May throw std::invalid_argument for a --signer that is no thumbprint.
std::shared_ptr<storage::sharedlib::DynamicLoader> makeLoader(const Options& options);

} // namespace probe
