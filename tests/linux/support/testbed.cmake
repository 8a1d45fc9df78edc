# The faked machine (testbed.h) and the preload re-exec (umockdev_preload.h), for the native
# backend's tests and its benchmarks alike.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)

add_library(quibex_linux_testbed STATIC ${CMAKE_CURRENT_LIST_DIR}/testbed.cpp
            ${CMAKE_CURRENT_LIST_DIR}/umockdev_preload.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/private_network_linux.cpp)
target_include_directories(quibex_linux_testbed PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(quibex_linux_testbed PRIVATE ${QUIBEX_WARNINGS})
target_link_libraries(quibex_linux_testbed PUBLIC PkgConfig::UMOCKDEV quibex_platform util)
if(QUIBEX_THREAD_SANITIZE)
  target_compile_definitions(quibex_linux_testbed PRIVATE
    QUIBEX_TSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
endif()
