#pragma once

namespace velmora {

// The composition root: picks the launch mode from the environment, builds
// the Linux platform and the shell, and runs the application.
int runApplication(int argc, char** argv);

}  // namespace velmora
