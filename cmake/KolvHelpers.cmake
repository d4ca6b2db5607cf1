# Small helpers shared by every CMakeLists of the project.

# kolv_glob(<var> <dir>...): the C++ sources and headers of the given folders (not recursive).
function(kolv_glob var)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.h ${dir}/*.hpp ${dir}/*.ui ${dir}/*.qrc)
    list(APPEND files ${found})
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# kolv_gtest(<name> SOURCES ... LIBS ... [SHARED_SUITES suite...]): a GoogleTest program whose cases
# run one by one, each in a fresh HOME, TMPDIR and runtime folder, with Qt's offscreen platform.
# A suite named in SHARED_SUITES runs as one test in one process, so a costly fixture (the real
# models, a running worker) is set up once for all its cases; tests/shared_suite.sh reports it as
# skipped when every case skipped, and as failed when that happens under CI.
function(kolv_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;SHARED_SUITES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  # The header-only helpers of tests/support (LogCapture.h, CiSkip.h) serve every test.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    KOLV_TEST_BIN_DIR="${KOLV_BIN_DIR}"
    KOLV_TEST_PHOTOS_DIR="${KOLV_SHARED_DIR}/photos"
    KOLV_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/isolate.sh)
  include(GoogleTest)
  set(filter "*")
  if(T_SHARED_SUITES)
    set(excluded)
    foreach(suite ${T_SHARED_SUITES})
      add_test(NAME ${suite}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/isolate.sh ${CMAKE_SOURCE_DIR}/tests/shared_suite.sh
          $<TARGET_FILE:${name}> --gtest_filter=${suite}.*)
      set_tests_properties(${suite} PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS 2
        SKIP_REGULAR_EXPRESSION "kolv-suite: every case skipped")
      list(APPEND excluded "${suite}.*")
    endforeach()
    list(JOIN excluded ":" excluded)
    set(filter "-${excluded}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "${filter}"
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# kolv_folder_lib(<name> DIRS ... LIBS ...): a static library of the sources in the given folders
# below src/. Headers are included from src/. A folder without sources or a library name that is no
# target (a misspelling, or a library declared later) stops the configuration.
function(kolv_folder_lib name)
  cmake_parse_arguments(L "" "" "DIRS;LIBS" ${ARGN})
  set(dirs)
  foreach(d ${L_DIRS})
    kolv_glob(found ${CMAKE_SOURCE_DIR}/src/${d})
    if(NOT found)
      message(FATAL_ERROR "kolv_folder_lib(${name}): src/${d} holds no sources")
    endif()
    list(APPEND dirs ${CMAKE_SOURCE_DIR}/src/${d})
  endforeach()
  kolv_glob(sources ${dirs})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(lib ${L_LIBS})
    # Names with "::" are imported targets, checked by CMake itself at generation.
    if(NOT TARGET ${lib} AND NOT lib MATCHES "::")
      message(FATAL_ERROR "kolv_folder_lib(${name}): no library target named ${lib}")
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()
