#pragma once

#include <string>
#include <vector>

#include "platform/UpdateArchive.hpp"

namespace velmora::testing {

// The bytes `tar <formatOption> -cf - -C folder .` writes for a folder holding
// these files (executable ones with mode 0755), as a release is packed.
std::string tarArchive(const std::vector<UpdateArchiveFile>& files, const std::string& formatOption = "");

// A release as the maker packs it: the files and, beside them, the
// "velmora-update.manifest" that names `version` and is signed with
// `privateKey` (raw Ed25519), as `velmora-sign update` writes it.
std::string signedUpdateArchive(const std::vector<UpdateArchiveFile>& files, const std::string& version,
                                const std::string& privateKey);

}  // namespace velmora::testing
