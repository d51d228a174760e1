#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmora {

// Which file a path named when it was checked.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The regular file at the absolute `path` when nobody but root and the
// current user can change it or put another file in its place: the file and
// every folder on the way to it (through every link, and the folders holding
// those links) belong to root or to the current user and are writable by
// neither group nor others. One exception leaves the check sound: a folder of
// root's with the sticky bit (/tmp), where only an entry's owner can rename or
// remove it and the entry below is checked in turn. None when the path breaks the rule,
// does not lead to a regular file, or passes through more than 40 links.
std::optional<FileIdentity> fileOnlyUserCanReplace(const std::string& path);

}  // namespace velmora
