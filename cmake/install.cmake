# Installing makes the board package: the hardware folder an IDE loads (platform.txt,
# boards.txt, the core), with the programs in its tools/ folder, where its recipes look for
# them and where the Quibex Loader (quibex.exe, quibex on Linux) goes beside them. CPack packs
# the same tree as quibex/boards/, so the archive unpacks straight into a sketchbook's hardware
# folder.

# The pluggable discovery and monitor join the list once their folders are part of the build.
set(QUIBEX_INSTALLED_PROGRAMS quibex_post_compile quibex_reboot quibex_ports quibex_serialmon
    quibex_discovery quibex_monitor)
foreach(program ${QUIBEX_INSTALLED_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION tools)
  endif()
endforeach()

if(WIN32)
  # The check a user runs on a Windows machine with one board, beside the programs: in the
  # build's bin folder as in the package's tools folder. The launcher starts the check program.
  install(TARGETS quibex_check RUNTIME DESTINATION tools)
  configure_file(${PROJECT_SOURCE_DIR}/scripts/windows-check.cmd ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/windows-check.cmd
                 COPYONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/windows-check.cmd DESTINATION tools)
endif()

set(package_source ${PROJECT_SOURCE_DIR}/board-package)
if(NOT WIN32 AND QUIBEX_DEVICES STREQUAL "linux")
  # What a Linux user with a board needs beside the programs: the udev rules that open the
  # boards' nodes to them, and the check a person runs with one board (in the build's bin
  # folder as in the package's tools folder).
  configure_file(${package_source}/udev/60-quibex-boards.rules ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/60-quibex-boards.rules COPYONLY)
  install(FILES ${package_source}/udev/60-quibex-boards.rules DESTINATION tools)
  configure_file(${PROJECT_SOURCE_DIR}/scripts/linux-check.sh ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/linux-check.sh COPYONLY)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/linux-check.sh DESTINATION tools)
endif()
install(FILES ${package_source}/platform.txt ${package_source}/boards.txt DESTINATION .)
install(DIRECTORY ${package_source}/cores DESTINATION .)
if(NOT WIN32 AND QUIBEX_DEVICES STREQUAL "sim")
  # The simulated PC's package compiles sketches with the host's compiler (platform.local.txt
  # overrides the ".linux" compile recipes) and writes them as Intel HEX with sim/hex_image.sh.
  install(FILES ${package_source}/sim/platform.local.txt DESTINATION .)
  install(PROGRAMS ${package_source}/sim/hex_image.sh DESTINATION sim)
endif()

# The README's user part: its introduction and the section on wiring a board platform.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## " intro_end)
string(SUBSTRING "${readme}" 0 ${intro_end} intro)
set(wiring_title "\n## How a board platform wires the suite\n")
string(FIND "${readme}" "${wiring_title}" wiring_start)
if(wiring_start LESS 0)
  message(FATAL_ERROR "README.md has no section \"How a board platform wires the suite\"")
endif()
string(SUBSTRING "${readme}" ${wiring_start} -1 wiring)
string(LENGTH "${wiring_title}" title_length)
string(SUBSTRING "${wiring}" ${title_length} -1 after_title)
string(FIND "${after_title}" "\n## " wiring_end)
if(wiring_end GREATER_EQUAL 0)
  math(EXPR wiring_end "${wiring_end} + ${title_length}")
  string(SUBSTRING "${wiring}" 0 ${wiring_end} wiring)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/package/README.md "${intro}\n${wiring}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
install(FILES ${CMAKE_BINARY_DIR}/package/README.md DESTINATION .)

set(CPACK_PACKAGE_NAME quibex-boards)
set(CPACK_PACKAGE_VERSION 1.0.0)
# The Windows release is a zip; the Linux release (the native build) a tar.gz, which keeps the
# programs' execute bits.
if(WIN32)
  set(CPACK_SYSTEM_NAME windows)
  set(CPACK_GENERATOR ZIP)
elseif(QUIBEX_DEVICES STREQUAL "linux")
  set(CPACK_SYSTEM_NAME linux)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_SYSTEM_NAME linux-simulated-pc)
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /quibex/boards)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
