# Helpers that give every component the same shape: one static library per
# directory, aliased korvalin::<name>, and one test binary per *_test.cc.
include(GoogleTest)

# korvalin_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# DEPS name our own components (linked publicly as korvalin::<dep>);
# PRIVATE_DEPS are imported targets or libraries kept inside the component.
function(korvalin_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(korvalin_${name} STATIC ${ARG_SOURCES})
  add_library(korvalin::${name} ALIAS korvalin_${name})
  target_include_directories(korvalin_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(korvalin_${name} PUBLIC korvalin::${dep})
  endforeach()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(korvalin_${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# What marks a test file as one that starts threads: a thread or task of its
# own, or an HTTP server listening in-process.
set(KORVALIN_THREAD_STARTERS "std::j?thread[^a-z_]|std::async|Listener::Listen\\(|StartServer\\(")

# korvalin_test(<component> [THREADED] <file>_test.cc... [LIBS ...])
# Each file becomes its own binary so process-wide state stays per test file;
# every one gets korvalin::testing (testing/temp_dir.h and the like).
# THREADED declares that the files run threads of their own (an HTTP server,
# background work, cancellation across threads): a KORVALIN_TSAN tree builds
# only those, and what they link, under ThreadSanitizer. A file that starts
# threads and is not declared so fails the configure step, so a race check
# cannot be forgotten.
function(korvalin_test component)
  cmake_parse_arguments(ARG "THREADED" "" "LIBS" ${ARGN})
  foreach(src IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${component}_${stem})
    if(NOT ARG_THREADED)
      file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${src} text)
      string(REGEX MATCH "${KORVALIN_THREAD_STARTERS}" starter "${text}")
      if(starter)
        string(REGEX REPLACE "[^a-z_:(]$" "" starter "${starter}")
        message(FATAL_ERROR "${target} starts threads (${starter}): register it with "
                            "korvalin_test(${component} THREADED ...) so ThreadSanitizer checks it")
      endif()
    endif()
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE korvalin::${component} ${ARG_LIBS}
                          korvalin::testing GTest::gmock GTest::gtest_main)
    if(KORVALIN_TSAN)
      # A TSan tree keeps every directory out of `all` and registers only the
      # threaded tests; the others stay defined for the lines that name them.
      if(NOT ARG_THREADED)
        continue()
      endif()
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL OFF)
    endif()
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "KORVALIN_BUILD_DIR=${PROJECT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# korvalin_fuzz_test(<component> <name>_fuzz.cc [ARGS seed files or dirs...])
# Builds the fuzz entry point with our replay driver and registers it as a
# test; under KORVALIN_SANITIZE it runs with ASan and UBSan.
function(korvalin_fuzz_test component src)
  cmake_parse_arguments(ARG "" "" "ARGS" ${ARGN})
  get_filename_component(stem ${src} NAME_WE)
  set(target ${component}_${stem})
  add_executable(${target} ${src} ${PROJECT_SOURCE_DIR}/testing/fuzz_driver.cc)
  target_link_libraries(${target} PRIVATE korvalin::${component})
  if(KORVALIN_TSAN)
    return()  # single-threaded replays: nothing for ThreadSanitizer to see
  endif()
  add_test(NAME ${target} COMMAND ${target} ${ARG_ARGS}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
