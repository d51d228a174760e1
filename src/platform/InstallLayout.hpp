#pragma once

#include <string>
#include <vector>

namespace velmora {

// Where a per-user installation keeps the program: each version in a folder
// of its own under the versions folder, and one stable path, a symbolic link
// to the version in use, that the desktop entry, the autostart entry and
// Claude Zovovud's credential helper setting run.
//   ~/.local/bin/velmora-zovovud -> ~/.local/lib/velmora-zovovud/versions/<version>/velmora-zovovud
// The desktop module and the web extension sit beside the executable in the
// version's folder.
std::string perUserStablePath(const std::string& home);
std::string perUserVersionsDirectory(const std::string& home);

// The path the running program is installed under: the per-user stable path
// when the program runs from one of its versions or through that link,
// otherwise `runningExecutable` itself. A " (deleted)" suffix (the file was
// replaced while running) is dropped. Never a versioned path.
std::string installedExecutablePath(std::string runningExecutable, const std::string& home);

// Points `linkPath` at `target` in one step: a new link under a temporary
// name in the same folder, renamed over the old one. Throws Error.
void swapSymbolicLink(const std::string& linkPath, const std::string& target);

// Removes every entry of `folder` whose path is not in `keep`, without
// following symbolic links. Failures are ignored: what stays is only space.
void removeEntriesExcept(const std::string& folder, const std::vector<std::string>& keep);

}  // namespace velmora
