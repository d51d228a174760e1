#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace velmora {

enum class ExclusiveCreation { created, exists, failed };

// What a write must survive. Every write survives a crash of the program (a
// reader finds the old or the new content, never a part); one that must also
// survive a power cut has its data synced before the rename and its folder
// after it, at the cost of waiting for the disk.
enum class WriteDurability { survivesPowerCut, survivesCrash };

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
    // Writes through a temporary file in the same folder, renamed over the
    // target, as durable as asked. Missing folders are created with
    // folderMode. Nothing is left behind on failure. Throws Error on failure.
    virtual void writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode,
                                     mode_t folderMode,
                                     WriteDurability durability = WriteDurability::survivesPowerCut) = 0;
    // Sets the permission bits of a file or folder. Throws Error on failure.
    virtual void setPermissions(const std::string& path, mode_t mode) = 0;
    // Removes a file; true when it is gone afterwards.
    virtual bool removeFile(const std::string& path) = 0;
    // Moves a file in one step, replacing the target. Throws Error on failure.
    virtual void moveFile(const std::string& from, const std::string& to) = 0;
    // Creates a file that must not exist yet with the mode and the data: the
    // name appears with its whole content, synced, or not at all.
    virtual ExclusiveCreation createFileExclusively(const std::string& path, const std::string& data, mode_t mode) = 0;
    // Last modification, in seconds since 1970-01-01 UTC.
    virtual std::optional<double> modificationTime(const std::string& path) const = 0;
    // The absolute path with every symbolic link resolved; none when it does not exist.
    virtual std::optional<std::string> resolvedPath(const std::string& path) const = 0;
    // Creates one new folder with exactly this mode; an existing entry at the
    // path is an error (a private folder is never shared). Throws Error.
    virtual void createPrivateDirectory(const std::string& path, mode_t mode) = 0;
    // Removes a file or a folder with everything in it, without following
    // symbolic links; true when nothing is left at the path.
    virtual bool removeRecursively(const std::string& path) = 0;
};

}  // namespace velmora
