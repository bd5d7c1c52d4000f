# Warnings, sanitizers and the helpers every folder uses.
add_compile_options(-Wall -Wextra)

if(SELVARO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SELVARO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(SELVARO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SELVARO_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# selvaro_library(NAME DEPS...): one static library from the .cpp files of the calling folder
# and its internal/ subfolder. Static libraries may depend on each other in a cycle (certificates
# and key material); CMake repeats them on the link line.
function(selvaro_library name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  # Linked once every folder is known, so a dependency on a higher folder may be declared too.
  set_property(GLOBAL APPEND PROPERTY SELVARO_LIBRARIES ${name})
  set_property(TARGET ${name} PROPERTY SELVARO_DEPS ${ARGN})
endfunction()

# Called by the top level once every library folder has been added.
function(selvaro_link_libraries)
  get_property(_libs GLOBAL PROPERTY SELVARO_LIBRARIES)
  foreach(name ${_libs})
    get_property(_deps TARGET ${name} PROPERTY SELVARO_DEPS)
    foreach(dep ${_deps})
      if(TARGET ${dep})
        target_link_libraries(${name} PUBLIC ${dep})
      endif()
    endforeach()
  endforeach()
endfunction()

# selvaro_test_suite(NAME [SOURCES files...] [LABELS labels...] LIBS libs...): one GoogleTest
# executable, by default from every .cpp file of the calling folder; each test is registered with
# ctest under the suite's name as a label (plus LABELS).
find_package(GTest REQUIRED)
include(GoogleTest)
function(selvaro_test_suite name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  if(T_SOURCES)
    set(_src ${T_SOURCES})
  else()
    file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${_src})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    SELVARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SELVARO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    SELVARO_PROBE="$<TARGET_FILE:selvaro-probe>")
  add_dependencies(${name} selvaro-probe)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name};${T_LABELS}")
endfunction()

find_package(Threads REQUIRED)

# selvaro_shared_library(NAME [LIBS libs...]): one shared library from the .cpp files of the calling
# folder and its internal/ subfolder, for the platform stand-ins that are loaded like system
# libraries. It links only what LIBS names, never the static libraries of the tree.
function(selvaro_shared_library name)
  cmake_parse_arguments(S "" "" "LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  add_library(${name} SHARED ${_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${S_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
