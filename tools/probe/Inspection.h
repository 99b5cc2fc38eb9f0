#pragma once

// The probe's views of a file read without loading it: its exports, its imports, and (through
// the library's diagnosis) what would stand in the way of loading it.

#include "Options.h"

#include <storage/sharedlib/Path.h>

namespace probe {

ExitStatus printExports(const std::string& file);
ExitStatus printImports(const std::string& file);

} // namespace probe
