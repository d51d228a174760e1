#pragma once

// app/: launch modes, the composition root and the application delegate.
// How the folders fit together: docs/architecture.md.

namespace velmora {

// The composition root: picks the launch mode from the environment, builds
// the Linux platform and the shell, and runs the application.
int runApplication(int argc, char** argv);

}  // namespace velmora
