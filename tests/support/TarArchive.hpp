#pragma once

#include <string>
#include <vector>

#include "platform/UpdateArchive.hpp"

namespace velmora::testing {

// The bytes `tar <formatOption> -cf - -C folder .` writes for a folder holding
// these files (executable ones with mode 0755), as a release is packed.
std::string tarArchive(const std::vector<UpdateArchiveFile>& files, const std::string& formatOption = "");

}  // namespace velmora::testing
