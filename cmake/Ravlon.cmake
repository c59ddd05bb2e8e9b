# Build helpers shared by every library of the workspace.
include(GoogleTest)

# GCC 12 reports a false new/delete mismatch in the frames of Asio's
# coroutines (its operator new lives in the promise type), so that one is off.
set(RAVLON_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough
    -Wno-mismatched-new-delete)
if(RAVLON_WERROR)
  list(APPEND RAVLON_WARNINGS -Werror)
endif()

if(RAVLON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ravlon_library(<name> [PURE] [DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...])
#
# Builds libs/ravlon-<name> as the static library ravlon_<name> from src/**.cpp,
# with include/ public, and its unit tests from tests/*.cpp as ravlon_<name>_tests.
# DEPS are what its public headers need; PRIVATE_DEPS what only its sources use
# (an OS library behind the platform seam): their headers reach nobody else.
# The tests link the PRIVATE_DEPS too, since they drive the library's own
# facilities from outside.
# PURE marks a library without platform code; only those are built in the
# sanitizer build, so a PURE library must depend on PURE libraries only.
function(ravlon_library name)
  cmake_parse_arguments(A "PURE" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(RAVLON_SANITIZE AND NOT A_PURE)
    return()
  endif()
  set(target ravlon_${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    target_compile_options(${target} PRIVATE ${RAVLON_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  add_library(ravlon::${name} ALIAS ${target})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${A_PRIVATE_DEPS} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_tests PRIVATE ${RAVLON_WARNINGS})
    target_compile_definitions(${target}_tests PRIVATE RAVLON_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  endif()
endfunction()

# Precompiled headers. Most of a file's compile time here goes to the same
# few headers (GoogleTest, Asio, the standard library), parsed again for
# every file. Each target of three C++ files or more gets one precompiled
# header of the standard and third-party headers that at least a third of
# its files include, themselves or through our headers, found when CMake
# runs, so that a new file or target is covered without a list to keep.
# Platform headers (X11, GLib, POSIX C headers) stay out: their macros must
# come where the files put them.
set(RAVLON_PCH_HEADERS "^(gtest|gmock|boost|fmt|tl|nlohmann|benchmark)/[A-Za-z0-9_/.]+$|^[a-z_]+$")
# Off by default: ccache keeps such builds only with a sloppiness setting
# (scripts/test sets it), and a build without them still shows a missing
# include at once.
option(RAVLON_PCH "Precompile the headers most files of a target include" OFF)
file(GLOB RAVLON_INCLUDE_ROOTS ${CMAKE_SOURCE_DIR}/libs/*/include ${CMAKE_SOURCE_DIR}/libs/*/testing/include
  ${CMAKE_SOURCE_DIR}/libs/*/src ${CMAKE_SOURCE_DIR}/apps/*/src ${CMAKE_SOURCE_DIR}/tests/drivers/common)

# ravlon_precompile_tree(<dir>): every target of three C++ files or more in
# the directory and the ones below it gets its precompiled header.
function(ravlon_precompile_tree dir)
  if(NOT RAVLON_PCH)
    return()
  endif()
  set_property(GLOBAL PROPERTY RAVLON_PCH_MANIFEST "")
  ravlon_pch_collect(${dir})
  get_property(manifest GLOBAL PROPERTY RAVLON_PCH_MANIFEST)
  file(WRITE ${CMAKE_BINARY_DIR}/pch_targets.txt "${manifest}")
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/pch_headers.py "${RAVLON_PCH_HEADERS}"
    ${CMAKE_BINARY_DIR}/pch_targets.txt ${RAVLON_INCLUDE_ROOTS}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" found "${found}")
  foreach(line ${found})
    if(line MATCHES "^([^\t]+)\t(.+)$")
      string(REPLACE "|" ";" headers "${CMAKE_MATCH_2}")
      target_precompile_headers(${CMAKE_MATCH_1} PRIVATE ${headers})
    endif()
  endforeach()
endfunction()

# One manifest line a target: its name and its C++ sources, tab-separated.
function(ravlon_pch_collect dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(srcs ${target} SOURCES)
    get_target_property(src_dir ${target} SOURCE_DIR)
    set(cxx)
    foreach(src ${srcs})
      if(src MATCHES "\\.(cpp|cc)$")
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir})
        list(APPEND cxx ${src})
      endif()
    endforeach()
    list(LENGTH cxx files)
    if(files GREATER_EQUAL 3)
      string(REPLACE ";" "\t" line "${target};${cxx}")
      set_property(GLOBAL APPEND_STRING PROPERTY RAVLON_PCH_MANIFEST "${line}\n")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    ravlon_pch_collect(${sub})
  endforeach()
endfunction()
