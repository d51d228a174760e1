#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One file of an update: its path inside the version's folder, whether it is
// executable, and its bytes.
struct UpdateArchiveFile {
    std::string path;
    bool executable = false;
    std::string contents;

    bool operator==(const UpdateArchiveFile&) const = default;
};

// An update is a tar archive (POSIX ustar, or GNU tar's default header) of
// the version's folder: the executable "velmora-zovovud" and the modules
// beside it. Only regular files and folders are taken, under plain relative
// paths ("a-z A-Z 0-9 . _ -" components, no "." or ".."; a leading "./" is
// dropped); links, devices, long-name and extended headers are refused, as
// are more than 256 files, a bad checksum, a file cut short, a path given
// twice, and an archive without "velmora-zovovud". Throws Error (domain
// "VelmoraUpdater") whose message is the member's "could not be verified" text.
std::vector<UpdateArchiveFile> readUpdateArchive(std::string_view archive);

}  // namespace velmora
