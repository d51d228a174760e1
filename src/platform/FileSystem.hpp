#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace velmora {

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual bool exists(const std::string& path) const = 0;
    virtual bool isDirectory(const std::string& path) const = 0;
    // A regular file the current user may execute.
    virtual bool isExecutable(const std::string& path) const = 0;
    virtual std::optional<std::string> readFile(const std::string& path) const = 0;
    // Creates the folder and its missing parents with the given mode; an
    // existing folder keeps its mode. Throws Error on failure.
    virtual void createDirectories(const std::string& path, mode_t mode) = 0;
    // Writes through a temporary file in the same folder (fsync, then rename
    // over the target), so a reader sees the old or the new content, never a
    // part. Missing folders are created with folderMode. Nothing is left
    // behind on failure. Throws Error on failure.
    virtual void writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode,
                                     mode_t folderMode) = 0;
    // Sets the permission bits of a file or folder. Throws Error on failure.
    virtual void setPermissions(const std::string& path, mode_t mode) = 0;
    // Removes a file; true when it is gone afterwards.
    virtual bool removeFile(const std::string& path) = 0;
    // Moves a file in one step, replacing the target. Throws Error on failure.
    virtual void moveFile(const std::string& from, const std::string& to) = 0;
};

}  // namespace velmora
