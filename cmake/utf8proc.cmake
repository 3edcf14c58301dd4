# kiv_utf8proc: what the core links for Unicode's character classes, and TOLM_UTF8PROC_NOTICE,
# the licence a wheel carries for it.
#
# The system's utf8proc is used where pkg-config finds it (the shared library for builds of the
# core, the static archive for the modules). Elsewhere, as when a source distribution is built
# on a machine without it, the pinned release is fetched and checked against its SHA-256 before
# anything of it is built; TOLM_UTF8PROC_URL may point elsewhere (a local copy: file:///...),
# with the same contents.
option(TOLM_SYSTEM_UTF8PROC "Use the system's utf8proc where it is installed" ON)
set(TOLM_UTF8PROC_URL
    "https://deb.debian.org/debian/pool/main/u/utf8proc/utf8proc_2.8.0.orig.tar.gz"
    CACHE STRING "Where utf8proc's source is fetched from when the system has none")
set(utf8proc_sha256 a0a60a79fe6f6d54e7d411facbfcc867a6e198608f2cd992490e46f04b1bcecc)

add_library(kiv_utf8proc INTERFACE)
if(TOLM_SYSTEM_UTF8PROC)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(UTF8PROC QUIET IMPORTED_TARGET libutf8proc)
  endif()
endif()

if(UTF8PROC_FOUND AND NOT TOLM_STATIC_DEPENDENCIES)
  target_link_libraries(kiv_utf8proc INTERFACE PkgConfig::UTF8PROC)
  return()
endif()
if(UTF8PROC_FOUND)
  find_library(UTF8PROC_ARCHIVE NAMES libutf8proc.a HINTS ${UTF8PROC_LIBRARY_DIRS})
  set(system_notice /usr/share/doc/libutf8proc-dev/copyright)
  if(UTF8PROC_ARCHIVE AND EXISTS "${system_notice}")
    target_include_directories(kiv_utf8proc INTERFACE ${UTF8PROC_INCLUDE_DIRS})
    target_link_libraries(kiv_utf8proc INTERFACE "${UTF8PROC_ARCHIVE}")
    # Without it the header marks utf8proc's functions for export from whatever links them.
    target_compile_definitions(kiv_utf8proc INTERFACE UTF8PROC_STATIC)
    set(TOLM_UTF8PROC_NOTICE "${system_notice}")
    return()
  endif()
endif()

message(STATUS "utf8proc is not installed for this build: fetching ${TOLM_UTF8PROC_URL}")
include(FetchContent)
FetchContent_Populate(
  tolm_utf8proc
  URL "${TOLM_UTF8PROC_URL}"
  URL_HASH SHA256=${utf8proc_sha256}
  DOWNLOAD_EXTRACT_TIMESTAMP TRUE
  SOURCE_DIR "${CMAKE_BINARY_DIR}/utf8proc-fetched"
  QUIET)
# One C file, which includes its data tables; it is compiled as released (its warnings are its
# own) and stays inside the module.
enable_language(C)
add_library(kiv_utf8proc_source STATIC "${CMAKE_BINARY_DIR}/utf8proc-fetched/utf8proc.c")
target_include_directories(kiv_utf8proc_source SYSTEM PUBLIC "${CMAKE_BINARY_DIR}/utf8proc-fetched")
target_compile_definitions(kiv_utf8proc_source PUBLIC UTF8PROC_STATIC)
target_compile_options(kiv_utf8proc_source PRIVATE -w)
set_target_properties(kiv_utf8proc_source PROPERTIES C_VISIBILITY_PRESET hidden)
target_link_libraries(kiv_utf8proc INTERFACE kiv_utf8proc_source)
set(TOLM_UTF8PROC_NOTICE "${CMAKE_BINARY_DIR}/utf8proc-fetched/LICENSE.md")
