# Helpers for the project's packages.
#
# qovi_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A static library qovi_<name> (alias qovi::<name>) from the current folder.
#   PRIVATE_DEPS are what its sources use and none of its headers include.
# qovi_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest binary <name>_test, its tests registered with CTest.
#   LABELS "asan" / "tsan" mark the packages that the sanitizer builds run.

# Warnings are fatal in the presets (developers and CI), not in every build:
# a compiler newer or older than ours may warn where ours does not.
option(QOVI_WERROR "treat compiler warnings as errors" OFF)
set(QOVI_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(QOVI_WERROR)
  list(APPEND QOVI_WARNINGS -Werror)
endif()

# What every target of the project is compiled with: the tree's include
# directories (with the generated headers) and the warnings.
add_library(qovi_options INTERFACE)
add_library(qovi::options ALIAS qovi_options)
target_include_directories(qovi_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
target_compile_options(qovi_options INTERFACE ${QOVI_WARNINGS})

function(qovi_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT M_SOURCES)  # a package whose code has not been written yet
    add_library(qovi_${name} INTERFACE)
    add_library(qovi::${name} ALIAS qovi_${name})
    target_link_libraries(qovi_${name} INTERFACE ${M_DEPS} qovi::options Threads::Threads)
    return()
  endif()
  add_library(qovi_${name} STATIC ${M_SOURCES})
  add_library(qovi::${name} ALIAS qovi_${name})
  target_link_libraries(qovi_${name} PUBLIC ${M_DEPS} qovi::options Threads::Threads)
  if(M_PRIVATE_DEPS)
    target_link_libraries(qovi_${name} PRIVATE ${M_PRIVATE_DEPS})
  endif()
endfunction()

function(qovi_test name)
  if(NOT QOVI_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_compile_options(${name}_test PRIVATE ${QOVI_TEST_OPTIONS})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} qovi::options GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(${name}_test REUSE_FROM qovi_test_pch)
  # One label per binary ("sys:asan:tsan"): test discovery cannot carry a
  # list, and `ctest -L` matches a label by regular expression.
  string(REPLACE ";" ":" labels "${name};${T_LABELS}")
  gtest_discover_tests(${name}_test
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
  foreach(label ${T_LABELS})
    if(TARGET qovi_${label}_tests)
      add_dependencies(qovi_${label}_tests ${name}_test)
    endif()
  endforeach()
endfunction()

function(qovi_bench name)
  if(NOT QOVI_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} qovi::options benchmark::benchmark Threads::Threads)
endfunction()

# qovi_package(<name> SOURCES ... [TESTS ...] [DEPS ...] [PRIVATE_DEPS ...]
#              [TEST_DEPS ...] [LABELS ...])
#   The package in the current directory: SOURCES make the library qovi_<name>,
#   TESTS its test binary, which links the library and TEST_DEPS. A folder
#   holds one library: a second one lives in a sub-folder of its own. Every
#   *.cpp of the folder must be named in SOURCES or TESTS, so that a new file
#   is never left out of the build; a file named for another platform
#   (*_darwin.cpp on Linux, *_linux.cpp on macOS), which the folder's list
#   adds under if(APPLE) or if(LINUX), is the one exception.
function(qovi_package name)
  cmake_parse_arguments(P "" "" "SOURCES;TESTS;DEPS;PRIVATE_DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(present AND P_SOURCES)
    list(REMOVE_ITEM present ${P_SOURCES})
  endif()
  if(present AND P_TESTS)
    list(REMOVE_ITEM present ${P_TESTS})
  endif()
  if(NOT APPLE)
    list(FILTER present EXCLUDE REGEX "_darwin(_test)?\\.cpp$")
  endif()
  if(NOT LINUX)
    list(FILTER present EXCLUDE REGEX "_linux(_test)?\\.cpp$")
  endif()
  if(present)
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    message(FATAL_ERROR "${dir}: ${present} not named in SOURCES or TESTS of qovi_${name}")
  endif()
  qovi_module(${name} SOURCES ${P_SOURCES} DEPS ${P_DEPS} PRIVATE_DEPS ${P_PRIVATE_DEPS})
  if(P_TESTS)
    qovi_test(${name} SOURCES ${P_TESTS} DEPS qovi::${name} ${P_TEST_DEPS} LABELS ${P_LABELS})
  endif()
endfunction()

# What a reader (a package that turns what the system reports into documents)
# must not link: the spool, the sender, the pipeline around them and the
# HTTP client.
set(QOVI_DELIVERY_STACK qovi::telemetry qovi::sys_http PkgConfig::CURL)

# qovi_forbid_links(<name> <target>...)
#   Fails the configuration when qovi_<name> links any of the targets, itself
#   or through what it links. Checked once every target is defined.
function(qovi_forbid_links name)
  set(args)
  foreach(t ${ARGN})
    string(APPEND args " [[${t}]]")
  endforeach()
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _qovi_check_links [[qovi_${name}]]${args})")
endfunction()

# The real name of a target (an alias resolved); empty when it is none.
function(_qovi_real_target t out)
  set(real "")
  if(TARGET ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(real ${aliased})
    else()
      set(real ${t})
    endif()
  endif()
  set(${out} ${real} PARENT_SCOPE)
endfunction()

function(_qovi_check_links target)
  set(forbidden)
  foreach(t ${ARGN})
    _qovi_real_target(${t} real)
    if(real)
      list(APPEND forbidden ${real})
    endif()
  endforeach()
  # Walk what the target links: a static library's own link list (its
  # private dependencies are linked into every program that uses it), and
  # the interface lists of everything below.
  set(seen)
  set(via_${target} "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t IN_LIST forbidden)
      message(FATAL_ERROR "${target} must not link ${t} (through:${via_${t}})")
    endif()
    set(libs)
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      if(own)
        list(APPEND libs ${own})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(lib ${libs})
      if(lib MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(lib ${CMAKE_MATCH_1})
      endif()
      _qovi_real_target(${lib} real)
      if(real AND NOT real IN_LIST seen)
        list(APPEND todo ${real})
        if(NOT DEFINED via_${real})
          set(via_${real} "${via_${t}} ${t}")
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()
