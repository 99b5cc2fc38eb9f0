#pragma once

// The names of IMAGE_FILE_MACHINE_* values, behind the public machineName.

#include <cstdint>
#include <string>

namespace storage::sharedlib::image {

std::string machineText(std::uint16_t machine);

} // namespace storage::sharedlib::image
