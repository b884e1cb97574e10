# One static library per subsystem: every .cpp under src/<name>/ belongs to it,
# so adding a module means adding its files, not editing build scripts.
function(zqw_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  # Platform twins sit side by side; each system builds only its own.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_(posix|linux)\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
  endif()
  if(sources)
    add_library(zqw_${name} STATIC ${sources})
    target_include_directories(zqw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zqw_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(zqw_${name} INTERFACE)
    target_include_directories(zqw_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zqw_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# One test program per tests/<sub>/*_test.cpp, so that a module's tests build
# and run on their own. Programs named in HEAVY (file stems) run whole
# time-frequency analyses; their label gets the suffix "_heavy", which the
# ThreadSanitizer run leaves out to keep CI short (they run in the normal and
# AddressSanitizer builds). Programs named in SLOW run several such analyses
# at the full sample rate; their label "_slow" keeps them to the normal build.
function(zqw_tests sub)
  cmake_parse_arguments(ARG "" "" "LIBS;HEAVY;SLOW" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${sub}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} zqw_test_support GTest::gtest GTest::gtest_main)
    # One label per test (the discovered tests' properties are written out as
    # plain text, so a list would not survive): "<sub>", "<sub>_heavy" or
    # "<sub>_slow"; ctest's -L and -LE take regular expressions, so each
    # matches "<sub>".
    set(label ${sub})
    if(stem IN_LIST ARG_HEAVY)
      set(label ${sub}_heavy)
    elseif(stem IN_LIST ARG_SLOW)
      set(label ${sub}_slow)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
  endforeach()
endfunction()
