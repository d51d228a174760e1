#include "app/DesktopModule.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/Error.hpp"

namespace velmora {
namespace {

constexpr const char* kModuleFileName = "libvelmora-zovovud-desktop.so";

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool wantsDesktopShell(const Environment& environment, const std::vector<std::string>& arguments) {
    if (std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end()) return false;
    auto named = [&](const char* name) {
        auto value = environment.get(name);
        return value && !value->empty();
    };
    return named("DISPLAY") || named("WAYLAND_DISPLAY");
}

std::vector<std::string> desktopModuleCandidates(const std::string& executablePath) {
    std::string bin = folderOf(executablePath);
    return {bin + "/" + kModuleFileName, bin + "/../lib/velmora-zovovud/" + kModuleFileName};
}

std::string buildTreeIconFolder(const std::string& executablePath) {
    std::string build = VELMORA_BUILD_FOLDER "/";
    return executablePath.starts_with(build) ? VELMORA_SOURCE_ICON_FOLDER : "";
}

std::unique_ptr<DesktopView> loadDesktopView(const std::string& executablePath, DesktopViewEvents& events) {
    std::string reasons;
    for (const auto& candidate : desktopModuleCandidates(executablePath)) {
        if (!isRegularFile(candidate)) continue;
        void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* reason = ::dlerror();
            reasons += std::string(reason ? reason : candidate) + ". ";
            continue;
        }
        auto create = reinterpret_cast<VelmoraDesktopViewFactory>(::dlsym(module, VELMORA_DESKTOP_ENTRY_POINT));
        if (!create) throw Error("VelmoraDesktop", 1, candidate + " is not the desktop module.");
        DesktopView* view = create(&events, buildTreeIconFolder(executablePath).c_str());
        if (!view) throw Error("VelmoraDesktop", 2, "The display could not be opened.");
        return std::unique_ptr<DesktopView>(view);
    }
    throw Error("VelmoraDesktop", 1, reasons.empty() ? "The desktop module is not installed." : reasons);
}

}  // namespace velmora
