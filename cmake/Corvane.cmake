include(GoogleTest)

# Adds every direct subfolder of DIR that holds a CMakeLists.txt, so that each area owns its own
# build file and nobody edits a shared list to add one.
function(corvane_add_subdirectories dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
      if(dir STREQUAL "tools" OR dir STREQUAL "station")
        corvane_collect_executables(${child})
      endif()
    endif()
  endforeach()
endfunction()

# corvane_require_targets(WHO target...): stops the configure when a target WHO builds on is
# missing, so a suite can never be left out without a word.
function(corvane_require_targets who)
  set(missing "")
  foreach(t ${ARGN})
    if(NOT TARGET ${t})
      list(APPEND missing ${t})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${who} needs ${missing}, which no folder declared (yet)")
  endif()
endfunction()

# corvane_add_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS threads] [TIMEOUT s])
# Label "threads" marks suites whose threads share state: CI runs them under ThreadSanitizer too.
function(corvane_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} CorvaneTestSupport CorvaneTestMain GTest::gtest
    GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if("threads" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY CORVANE_THREADED_TESTS ${name})
  endif()
endfunction()

# Target "threaded_tests": the suites labelled "threads" and every program in tools/ that tests
# start as a child, so the ThreadSanitizer run builds only what it runs.
function(corvane_add_threaded_tests_target)
  get_property(tests GLOBAL PROPERTY CORVANE_THREADED_TESTS)
  get_property(tools GLOBAL PROPERTY CORVANE_TOOL_TARGETS)
  add_custom_target(threaded_tests)
  foreach(t ${tests} ${tools})
    if(TARGET ${t})
      add_dependencies(threaded_tests ${t})
    endif()
  endforeach()
endfunction()

# Collects the executables defined under DIR (recursively), for corvane_add_threaded_tests_target.
function(corvane_collect_executables dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "UTILITY")
      set_property(GLOBAL APPEND PROPERTY CORVANE_TOOL_TARGETS ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    corvane_collect_executables(${d})
  endforeach()
endfunction()
