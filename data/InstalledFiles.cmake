# Writes the desktop entry, the autostart entry, the systemd user unit and
# the metainfo with the installed executable's absolute path, escaped for
# each file's own rules, so that any install prefix works. Run by
# `cmake --install` with VELMORA_DATA_SOURCE, VELMORA_DATA_GENERATED,
# VELMORA_BINDIR and PROJECT_VERSION set.

set(VELMORA_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/${VELMORA_BINDIR}/velmora-zovovud")
if(VELMORA_EXECUTABLE MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a line break or a tab, which no desktop entry or unit can name: ${CMAKE_INSTALL_PREFIX}")
endif()

# Desktop entry Exec: one double-quoted argument in which ", `, $ and \ take a
# backslash; the key's string value then doubles every backslash, and a
# literal percent sign is doubled.
string(REPLACE "\\" "\\\\\\\\" exec "${VELMORA_EXECUTABLE}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\\\${special}" exec "${exec}")
endforeach()
string(REPLACE "%" "%%" exec "${exec}")
set(VELMORA_DESKTOP_EXEC "\"${exec}\"")
# TryExec is a plain string value: only the backslash is escaped.
string(REPLACE "\\" "\\\\" VELMORA_DESKTOP_TRYEXEC "${VELMORA_EXECUTABLE}")

# systemd: a quoted word with \ and " escaped and % doubled (specifiers). The
# executable's own name may hold no quote or backslash at all, and takes "$"
# literally; such a path goes to /usr/bin/env as an argument, where "$" is
# written "$$".
string(REPLACE "\\" "\\\\" unit "${VELMORA_EXECUTABLE}")
string(REPLACE "\"" "\\\"" unit "${unit}")
string(REPLACE "%" "%%" unit "${unit}")
if(VELMORA_EXECUTABLE MATCHES "[\"'\\\\]")
  string(REPLACE "$" "$$" unit "${unit}")
  set(VELMORA_UNIT_EXEC "/usr/bin/env \"${unit}\"")
else()
  set(VELMORA_UNIT_EXEC "\"${unit}\"")
endif()

foreach(name velmora-zovovud.desktop velmora-zovovud-autostart.desktop velmora-zovovud.service
             app.velmora.zovovud.metainfo.xml)
  configure_file("${VELMORA_DATA_SOURCE}/${name}.in" "${VELMORA_DATA_GENERATED}/${name}" @ONLY)
endforeach()
