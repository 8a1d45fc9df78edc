# Installing makes the board package: the hardware folder an IDE loads (platform.txt,
# boards.txt, the core), with the programs in its tools/ folder, where its recipes look for
# them and where the Quibex Loader (quibex.exe) goes beside them. CPack zips the same tree as
# quibex/boards/, so the archive unpacks straight into a sketchbook's hardware folder.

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
  # build's bin folder as in the package's tools folder.
  foreach(check windows-check.cmd windows-check.ps1)
    configure_file(${PROJECT_SOURCE_DIR}/scripts/${check} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${check} COPYONLY)
    install(FILES ${PROJECT_SOURCE_DIR}/scripts/${check} DESTINATION tools)
  endforeach()
endif()

set(package_source ${PROJECT_SOURCE_DIR}/board-package)
install(FILES ${package_source}/platform.txt ${package_source}/boards.txt DESTINATION .)
install(DIRECTORY ${package_source}/cores DESTINATION .)
if(NOT WIN32)
  # The simulated PC's stand-in for the boards' objcopy step (the ".linux" recipes).
  install(DIRECTORY ${package_source}/sim DESTINATION .)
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
if(WIN32)
  set(CPACK_SYSTEM_NAME windows)
else()
  set(CPACK_SYSTEM_NAME linux-simulated-pc)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /quibex/boards)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
