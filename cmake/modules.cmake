# One static library per module: `vestigar_module(<name> DEPS <targets...>)` builds
# vestigar_<name> from every .cpp in the calling folder; a module without sources is an
# INTERFACE library so that dependants can link it either way.
function(vestigar_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;HOT_PATH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target vestigar_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    # HOT_PATH: the files every request and every relayed chunk runs through. Asio's and Beast's
    # templates make them large, and GCC stops inlining in a file once it has grown by
    # inline-unit-growth (40% by default), down to calls as small as a string's move. A larger
    # budget for these files alone takes 6 to 8% off the instructions of a request, for about
    # 0.3 MB more code; for the whole program it saves little more and costs three times the code.
    list(TRANSFORM ARG_HOT_PATH PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    foreach(file IN LISTS ARG_HOT_PATH)
      if(NOT EXISTS ${file})
        message(FATAL_ERROR "HOT_PATH names a file that is not there: ${file}")
      endif()
    endforeach()
    if(ARG_HOT_PATH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties(${ARG_HOT_PATH} PROPERTIES COMPILE_OPTIONS
                                                             "--param=inline-unit-growth=200")
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test program per module folder under tests/: every *_test.cpp in it. A list in
# ENVIRONMENT would reach set_tests_properties split into words, hence the second variable goes
# through ENVIRONMENT_MODIFICATION.
function(vestigar_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  set(target vestigar_${name}_tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VESTIGAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  ENVIRONMENT_MODIFICATION "VESTIGAR_BINARY=set:$<TARGET_FILE:vestigar>")
endfunction()
