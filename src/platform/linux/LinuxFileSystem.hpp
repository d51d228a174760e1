#pragma once

#include "platform/FileSystem.hpp"

namespace velmora {

class LinuxFileSystem final : public FileSystem {
public:
    bool exists(const std::string& path) const override;
    bool isDirectory(const std::string& path) const override;
    bool isExecutable(const std::string& path) const override;
    std::optional<std::string> readFile(const std::string& path) const override;
    void createDirectories(const std::string& path, mode_t mode) override;
    void writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode, mode_t folderMode,
                             WriteDurability durability = WriteDurability::survivesPowerCut) override;
    void setPermissions(const std::string& path, mode_t mode) override;
    bool removeFile(const std::string& path) override;
    void moveFile(const std::string& from, const std::string& to) override;
    ExclusiveCreation createFileExclusively(const std::string& path, const std::string& data, mode_t mode) override;
    std::optional<double> modificationTime(const std::string& path) const override;
    std::optional<std::string> resolvedPath(const std::string& path) const override;
    void createPrivateDirectory(const std::string& path, mode_t mode) override;
    bool removeRecursively(const std::string& path) override;
};

}  // namespace velmora
