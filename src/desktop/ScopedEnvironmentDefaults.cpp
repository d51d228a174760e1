#include "desktop/ScopedEnvironmentDefaults.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace velmora {
namespace {

// Every array ever published, and the texts they added: a thread may still be
// reading one after it has been replaced.
std::vector<std::unique_ptr<char*[]>>& publishedArrays() {
    static auto* arrays = new std::vector<std::unique_ptr<char*[]>>;
    return *arrays;
}

std::vector<std::unique_ptr<char[]>>& publishedTexts() {
    static auto* texts = new std::vector<std::unique_ptr<char[]>>;
    return *texts;
}

void publish(const std::vector<char*>& entries) {
    auto array = std::make_unique<char*[]>(entries.size() + 1);
    std::copy(entries.begin(), entries.end(), array.get());
    array[entries.size()] = nullptr;
    __atomic_store_n(&environ, array.get(), __ATOMIC_RELEASE);
    publishedArrays().push_back(std::move(array));
}

std::vector<char*> currentEntries() {
    std::vector<char*> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.push_back(*entry);
    return entries;
}

// The first render node the kernel offers, named even where there is none:
// WebKit then finds no GPU, as it would have through EGL.
std::string firstRenderNode() {
    std::string first;
    if (DIR* folder = opendir("/dev/dri")) {
        while (dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name.starts_with("renderD") && (first.empty() || name < first)) first = name;
        }
        closedir(folder);
    }
    return "/dev/dri/" + (first.empty() ? std::string("renderD128") : first);
}

}  // namespace

ScopedEnvironmentDefaults::ScopedEnvironmentDefaults(const std::vector<std::pair<std::string, std::string>>& defaults) {
    std::vector<char*> entries = currentEntries();
    for (const auto& [name, value] : defaults) {
        if (std::getenv(name.c_str())) continue;
        std::string text = name + "=" + value;
        auto copy = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(copy.get(), text.c_str(), text.size() + 1);
        entries.push_back(copy.get());
        added_.push_back(copy.get());
        publishedTexts().push_back(std::move(copy));
    }
    if (!added_.empty()) publish(entries);
}

ScopedEnvironmentDefaults::~ScopedEnvironmentDefaults() {
    if (added_.empty()) return;
    // What the call changed meanwhile (GTK drops the startup notification's
    // identifier, for one) stays changed.
    std::vector<char*> entries = currentEntries();
    std::erase_if(entries, [this](char* entry) {
        return std::find(added_.begin(), added_.end(), entry) != added_.end();
    });
    publish(entries);
}

std::vector<std::pair<std::string, std::string>> toolkitWithoutGL() { return {{"GDK_GL", "disable"}}; }

std::vector<std::pair<std::string, std::string>> webViewWithoutGL() {
    return {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", firstRenderNode()}};
}

}  // namespace velmora
