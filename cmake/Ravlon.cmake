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
