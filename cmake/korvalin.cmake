# Helpers that give every component the same shape: one static library per
# directory, aliased korvalin::<name>, and one test binary per *_test.cc.
include(GoogleTest)

# The tests that run threads of their own (the HTTP server, the snapshot
# builder, the scan's batches, the reporter's heartbeat, cancellation across
# threads, thumbnails made on several threads at once, the walk's stats and
# the manifest's pieces). A KORVALIN_TSAN tree
# builds only these, and what they link, under ThreadSanitizer. Every name
# must stay a test target: the configure step fails on one that no longer
# exists, so a renamed file cannot drop out of the race check unnoticed.
set(KORVALIN_THREADED_TESTS
  base_cancel_test
  httpx_server_test
  httpx_worker_pool_test
  serve_server_test
  serve_admin_facts_test
  adminui_system_photos_test
  serve_catalog_cache_test
  serve_content_index_test
  serve_scan_slot_test
  serve_scan_roots_test
  serve_scan_run_test
  serve_idle_test
  serve_uploads_test
  serve_media_test
  serve_delete_jobs_test
  state_concurrency_test
  state_snapshot_test
  state_write_gate_test
  pipeline_run_test
  pipeline_faces_test
  pipeline_reporter_test
  catalog_catalog_test
  manifest_manifest_test
  thumbnails_decode_test
  companion_core_daemon_process_test
  companion_core_adopted_daemon_stopper_test
  companion_model_admin_authenticator_test
  companion_model_companion_app_model_daemon_test
  usertrash_usertrash_test
  adminui_store_test
  companion_core_update_archive_test)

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

# korvalin_test(<component> <file>_test.cc... [LIBS ...])
# Each file becomes its own binary so process-wide state stays per test file;
# every one gets korvalin::testing (testing/temp_dir.h and the like).
function(korvalin_test component)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  foreach(src IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${component}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE korvalin::${component} ${ARG_LIBS}
                          korvalin::testing GTest::gmock GTest::gtest_main)
    if(KORVALIN_TSAN)
      # A TSan tree keeps every directory out of `all` and registers only the
      # threaded tests; the others stay defined for the lines that name them.
      if(NOT target IN_LIST KORVALIN_THREADED_TESTS)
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

# Fails the configure step when a name in KORVALIN_THREADED_TESTS is no
# longer a test target.
function(korvalin_check_threaded_tests)
  foreach(target IN LISTS KORVALIN_THREADED_TESTS)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "KORVALIN_THREADED_TESTS names ${target}, which is no test target")
    endif()
  endforeach()
endfunction()
