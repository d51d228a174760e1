#pragma once

namespace velmora::testing {

// A substitute codex-velmora wrapper: "status" reports the switch (and waits
// while a gate file exists until it is opened), "on"/"off" flip it; every
// command is logged. Its state lives next to it.
inline const char* kWrapperScript = R"SH(#!/bin/sh
state="$(dirname "$0")/wrapper-state"
mkdir -p "$state"
echo "$1" >> "$state/log"
case "$1" in
  status)
    if [ -f "$state/gate" ]; then while [ ! -f "$state/open" ]; do sleep 0.02; done; fi
    [ -f "$state/status-fails" ] && { echo broken; exit 2; }
    if [ -f "$state/on" ]; then echo "Codex default: Velmora (gpt-5.1)"; else echo "Codex default: OpenAI login"; fi ;;
  on)
    [ -f "$state/on-fails" ] && { cat "$state/on-fails"; exit 1; }
    touch "$state/on"; echo "Switched on" ;;
  off)
    rm -f "$state/on"; echo "Switched off" ;;
esac
)SH";

}  // namespace velmora::testing
