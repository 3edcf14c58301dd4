# kiv_abseil: what the core, the module and the engine link for Abseil's hash tables, its
# hashing (seeded per process) and its small vector.
#
# Builds of the core alone use Debian's shared libraries. The modules link Abseil statically, so
# that a wheel installs where Abseil is not, and Debian's static archives cannot go into a shared
# object (compiled for executables, their thread-local variables use the local-exec model, which
# the linker refuses there). The modules compile those parts from the source of the same release
# instead.
if(NOT TOLM_STATIC_DEPENDENCIES)
  find_package(absl CONFIG QUIET)
  if(NOT absl_FOUND)
    message(FATAL_ERROR "Abseil was not found: install the Debian package libabsl-dev "
                        "(apt-get install libabsl-dev)")
  endif()
  add_library(kiv_abseil INTERFACE)
  target_link_libraries(kiv_abseil INTERFACE absl::flat_hash_map absl::flat_hash_set absl::hash
                                             absl::inlined_vector)
  return()
endif()

# A checkout has the source in build/abseil-src (scripts/fetch-sources puts it there). Where it
# is missing, as in a source distribution, the same release is fetched from Debian's archive and
# checked against its SHA-256 before anything of it is built; TOLM_ABSEIL_URL may point
# elsewhere (a local copy: file:///...), with the same contents.
set(TOLM_ABSEIL_SOURCE "${CMAKE_SOURCE_DIR}/build/abseil-src" CACHE PATH
    "Abseil's source tree, compiled into the modules")
set(TOLM_ABSEIL_URL
    "https://deb.debian.org/debian/pool/main/a/abseil/abseil_20220623.1.orig.tar.gz"
    CACHE STRING "Where Abseil's source is fetched from when TOLM_ABSEIL_SOURCE has none")
set(abseil_sha256 abfe2897f3a30edaa74bc34365afe3c2a3cd012091a97dc7e008f7016adcd5fe)
if(NOT EXISTS "${TOLM_ABSEIL_SOURCE}/CMakeLists.txt")
  message(STATUS "Abseil's source is not in ${TOLM_ABSEIL_SOURCE}: fetching ${TOLM_ABSEIL_URL}")
  include(FetchContent)
  FetchContent_Populate(
    tolm_abseil
    URL "${TOLM_ABSEIL_URL}"
    URL_HASH SHA256=${abseil_sha256}
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE
    SOURCE_DIR "${CMAKE_BINARY_DIR}/abseil-fetched"
    QUIET)
  set(TOLM_ABSEIL_SOURCE "${CMAKE_BINARY_DIR}/abseil-fetched" CACHE PATH
      "Abseil's source tree, compiled into the modules" FORCE)
endif()

# The only objects of Abseil's that the modules link: its own build would compile 78 (Cord,
# time zones, synchronization, symbolizing; what its targets depend on, for features of them
# this project never uses), for these five. Everything else used is in headers. A newer release
# that moves code into another file fails the link by name, not silently.
add_library(kiv_abseil STATIC
  "${TOLM_ABSEIL_SOURCE}/absl/base/internal/raw_logging.cc"
  "${TOLM_ABSEIL_SOURCE}/absl/container/internal/raw_hash_set.cc"
  "${TOLM_ABSEIL_SOURCE}/absl/hash/internal/city.cc"
  "${TOLM_ABSEIL_SOURCE}/absl/hash/internal/hash.cc"
  "${TOLM_ABSEIL_SOURCE}/absl/hash/internal/low_level_hash.cc"
)
target_include_directories(kiv_abseil SYSTEM PUBLIC "${TOLM_ABSEIL_SOURCE}")
# Abseil's symbols stay inside the module, like the core's. Its code is compiled as released,
# warnings and all: they are Abseil's to fix, and would only bury ours.
set_target_properties(kiv_abseil PROPERTIES CXX_VISIBILITY_PRESET hidden
                                            VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(kiv_abseil PRIVATE -w)
