#include "support/TarArchive.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/linux/Ed25519CodeSignature.hpp"
#include "support/TempHome.hpp"

namespace velmora::testing {

namespace {

void writeFolder(const std::filesystem::path& root, const std::vector<UpdateArchiveFile>& files) {
    for (const auto& file : files) {
        auto path = root / file.path;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << file.contents;
        std::filesystem::permissions(path, file.executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    }
    std::filesystem::create_directories(root);
}

std::string tarFolder(const std::filesystem::path& root, const std::string& formatOption) {
    std::string command = "tar " + formatOption + " -cf - -C '" + root.string() + "' .";
    std::string archive;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return archive;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) archive.append(buffer, n);
    ::pclose(pipe);
    return archive;
}

}  // namespace

std::string tarArchive(const std::vector<UpdateArchiveFile>& files, const std::string& formatOption) {
    TempDirectory folder;
    std::filesystem::path root = std::filesystem::path(folder.path()) / "version";
    writeFolder(root, files);
    return tarFolder(root, formatOption);
}

std::string signedUpdateArchive(const std::vector<UpdateArchiveFile>& files, const std::string& version,
                                const std::string& privateKey) {
    TempDirectory folder;
    std::filesystem::path root = std::filesystem::path(folder.path()) / "version";
    writeFolder(root, files);
    signUpdateFolder(root.string(), version, privateKey);
    return tarFolder(root, "");
}

}  // namespace velmora::testing
