#pragma once

namespace velmora::testing {

// A private session bus that starts no service on demand: only what the test
// serves (or starts itself) is there.
inline constexpr const char* kBareSessionBusConfiguration =
    R"XML(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)XML";

}  // namespace velmora::testing
