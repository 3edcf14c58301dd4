# kivkit_nanoarrow: what the engine links to read and write Arrow arrays through the Arrow C data
# interface. The library is bundled in third_party/ as its authors ship it for copying into a
# project, so a build needs nothing fetched; it is compiled here with warnings off, as the other
# libraries we build from source are.
set(TOLM_NANOARROW_SOURCE "${CMAKE_SOURCE_DIR}/third_party/nanoarrow")
add_library(kivkit_nanoarrow STATIC "${TOLM_NANOARROW_SOURCE}/src/nanoarrow.cc")
target_include_directories(kivkit_nanoarrow SYSTEM PUBLIC "${TOLM_NANOARROW_SOURCE}/include")
target_compile_options(kivkit_nanoarrow PRIVATE -w)
set_target_properties(kivkit_nanoarrow PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                  VISIBILITY_INLINES_HIDDEN ON)
set(TOLM_NANOARROW_NOTICE "${TOLM_NANOARROW_SOURCE}/LICENSE.txt")
