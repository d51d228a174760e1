#pragma once

#include <string>
#include <vector>

#include "platform/SignedManifest.hpp"

namespace velmora {

// What a folder may hold beside the files its manifest lists.
struct FolderRules {
    // Symbolic links whose target, fully resolved, is a listed file under
    // `root`/`subfolder` or a folder strictly inside it; they are not listed
    // themselves. Without this any link is refused.
    bool linksWithinTree = false;
    // Paths relative to the root that may exist unlisted (the manifest itself).
    std::vector<std::string> unlisted;
    // Refuse the root and every folder in the tree when group or others may write it.
    bool unwritableFolders = false;
};

// The regular files under `root`/`subfolder` (the whole root when
// `subfolder` is empty) as manifest entries, paths relative to `root`.
// Throws Error ("VelmoraManifest") for an entry that is not a folder, a
// regular file or an allowed link, or for a tree over 20,000 entries or 64
// levels deep.
std::vector<ManifestFile> folderManifestFiles(const std::string& root, const std::string& subfolder,
                                              const FolderRules& rules);

// Whether the tree under `root`/`subfolder` holds exactly the manifest's
// files, each with its digest and permission bits, and beside them only
// folders, the rules' unlisted paths and allowed links. Never throws.
bool folderMatchesManifest(const std::string& root, const std::string& subfolder, const SignedManifest& manifest,
                           const FolderRules& rules);

}  // namespace velmora
