#include "support/TarArchive.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/TempHome.hpp"

namespace velmora::testing {

std::string tarArchive(const std::vector<UpdateArchiveFile>& files, const std::string& formatOption) {
    TempDirectory folder;
    std::filesystem::path root = std::filesystem::path(folder.path()) / "version";
    for (const auto& file : files) {
        auto path = root / file.path;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << file.contents;
        std::filesystem::permissions(path, file.executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    }
    std::filesystem::create_directories(root);
    std::string command = "tar " + formatOption + " -cf - -C '" + root.string() + "' .";
    std::string archive;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return archive;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) archive.append(buffer, n);
    ::pclose(pipe);
    return archive;
}

}  // namespace velmora::testing
