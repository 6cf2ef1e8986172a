# Helpers every folder uses to declare its library, tests and benchmarks.

set(MARQUELLE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)

# Flags for code we write (not generated code).
function(marquelle_own_code target)
  target_compile_options(${target} PRIVATE ${MARQUELLE_WARNINGS})
  if(MARQUELLE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Common standard-library headers, precompiled once for every library (marquelle_pch) and once more
# with GoogleTest for every test program (marquelle_test_pch). A header precompiled per target was
# 100-130 MB each, 3.7 GB of the build folder, and a compile of its own for each target. Every
# target that reuses one is compiled with the same options (-Winvalid-pch makes a header that
# does not fit an error under MARQUELLE_WERROR).
set(MARQUELLE_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <unordered_map> <utility> <vector> <fmt/format.h>)
set(marquelle_pch_source ${PROJECT_BINARY_DIR}/generated/PrecompiledHeader.cpp)
file(CONFIGURE OUTPUT ${marquelle_pch_source} CONTENT "// Compiles the shared precompiled header.\n")
add_library(marquelle_pch OBJECT ${marquelle_pch_source})
target_link_libraries(marquelle_pch PRIVATE fmt::fmt)
target_precompile_headers(marquelle_pch PRIVATE ${MARQUELLE_PCH_HEADERS})
marquelle_own_code(marquelle_pch)
if(MARQUELLE_BUILD_TESTS)
  add_library(marquelle_test_pch OBJECT ${marquelle_pch_source})
  target_link_libraries(marquelle_test_pch PRIVATE fmt::fmt GTest::gtest)
  target_precompile_headers(marquelle_test_pch PRIVATE ${MARQUELLE_PCH_HEADERS} <gtest/gtest.h>)
  marquelle_own_code(marquelle_test_pch)
endif()

# marquelle_add_library(<name> [SOURCES ...] [DEPENDS ...] [PRIVATE_DEPENDS ...] [NO_PCH])
# Declares the static library marquelle_<name> from every .cpp in the calling folder (recursively)
# plus any SOURCES given. Headers are included as "<name>/Header.h" from src/.
function(marquelle_add_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(marquelle_${name} STATIC ${found} ${ARG_SOURCES})
  target_include_directories(marquelle_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(marquelle_${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  marquelle_own_code(marquelle_${name})
  if(NOT ARG_NO_PCH)
    target_precompile_headers(marquelle_${name} REUSE_FROM marquelle_pch)
  endif()
endfunction()

# marquelle_add_tests(<name> [DEPENDS ...] [LABELS ...] [TIMEOUT seconds] [TIMED pattern ...]
#                     [HEAVY pattern ... HEAVY_TIMEOUT seconds])
# Builds every .cpp of the calling folder into the executable <name>_tests and registers each
# GoogleTest case with CTest. Each case runs in its own process inside a temporary home, so the
# GStreamer plugin registry is kept in the build tree (one scan for the whole suite, not one per case).
#
# TIMEOUT (default 600 s) is only the guard against a hung case: a case waits for what it checks,
# however long a loaded machine makes it, and this fires only when nothing comes at all.
# TIMED names, as GoogleTest filter patterns ("QuitEndToEndTest.*"), the cases that measure time (a
# quit bound, playback paced to real time, a deadline). They hold the CTest resource lock
# "wall_clock", so no two of them run at once, and each takes MARQUELLE_TIMED_TEST_SLOTS of the
# parallel run's slots, so fewer tests run beside it. The rest of the suite runs in parallel as usual.
# HEAVY names the cases that make and play real media for long (a table row of films, a kind of
# file); they get HEAVY_TIMEOUT instead of TIMEOUT, the time one of them may take on a machine
# loaded several times over its cores, declared here beside the cases rather than left to the
# command line's default, and a COST that has a parallel run start them early (see the screen tests).
set(MARQUELLE_TIMED_TEST_SLOTS 4)
function(marquelle_add_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT;HEAVY_TIMEOUT" "DEPENDS;LABELS;SOURCES;TIMED;HEAVY" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name}_tests ${found} ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPENDS} marquelle_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  marquelle_own_code(${name}_tests)
  target_precompile_headers(${name}_tests REUSE_FROM marquelle_test_pch)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(ARG_HEAVY AND NOT ARG_HEAVY_TIMEOUT)
    message(FATAL_ERROR "marquelle_add_tests(${name}): HEAVY cases need their HEAVY_TIMEOUT")
  endif()
  marquelle_discover_tests(${name}_tests
    LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} TIMED ${ARG_TIMED}
    HEAVY ${ARG_HEAVY} HEAVY_TIMEOUT ${ARG_HEAVY_TIMEOUT}
    ENVIRONMENT "MARQUELLE_LOOPBACK_ONLY=1;MARQUELLE_FIXTURE_CACHE=${PROJECT_BINARY_DIR}/fixtures;GST_REGISTRY=${PROJECT_BINARY_DIR}/fixtures/gstreamer-registry.bin")
endfunction()

# marquelle_discover_tests(<target> LABELS label TIMEOUT seconds ENVIRONMENT "A=1;B=2" [TIMED pattern ...]
#                          [HEAVY pattern ... HEAVY_TIMEOUT seconds])
# Registers the GoogleTest cases of <target> with CTest; the TIMED and HEAVY ones as
# marquelle_add_tests says (a case named in both is TIMED).
# GoogleTest's PROPERTIES writes every list element as an argument of its own, so a list value
# such as ENVIRONMENT would reach CTest as its first element only (the rest read as property
# names). The environment is set instead by a script CTest reads after the discovered cases,
# with the whole list as one argument; LABELS holds one label.
function(marquelle_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LABELS;TIMEOUT;HEAVY_TIMEOUT;ENVIRONMENT" "TIMED;HEAVY")
  include(GoogleTest)
  if(NOT ARG_TIMED AND NOT ARG_HEAVY)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_ALL
      PROPERTIES LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
    marquelle_test_environment(${target} "${ARG_ENVIRONMENT}" ${target}_ALL)
    return()
  endif()
  list(JOIN ARG_TIMED ":" timed)
  list(JOIN ARG_HEAVY ":" heavy)
  set(lists ${target}_PLAIN)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${timed}:${heavy}" TEST_LIST ${target}_PLAIN
    PROPERTIES LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_HEAVY)
    set(heavy_filter "${heavy}")
    if(ARG_TIMED)
      string(APPEND heavy_filter "-${timed}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${heavy_filter}" TEST_LIST ${target}_HEAVY
      PROPERTIES LABELS ${ARG_LABELS} TIMEOUT ${ARG_HEAVY_TIMEOUT} COST 30)
    list(APPEND lists ${target}_HEAVY)
  endif()
  if(ARG_TIMED)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${timed}" TEST_LIST ${target}_TIMED
      PROPERTIES LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK wall_clock
                 PROCESSORS ${MARQUELLE_TIMED_TEST_SLOTS})
    list(APPEND lists ${target}_TIMED)
  endif()
  marquelle_test_environment(${target} "${ARG_ENVIRONMENT}" ${lists})
endfunction()

# The environment of the cases a gtest_discover_tests call listed in the given TEST_LIST variables.
function(marquelle_test_environment target environment)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
  set(content "")
  foreach(list_variable IN LISTS ARGN)
    string(APPEND content "if(${list_variable})\n"
                          "  set_tests_properties(\${${list_variable}} PROPERTIES ENVIRONMENT [==[${environment}]==])\n"
                          "endif()\n")
  endforeach()
  file(WRITE "${script}" "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# marquelle_add_bench(<name> [DEPENDS ...]): <name>.cpp of the calling folder as the executable bench_<name>.
function(marquelle_add_bench name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;SOURCES" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPENDS} marquelle_test_support benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  marquelle_own_code(bench_${name})
endfunction()
