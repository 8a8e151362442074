# Helpers that let each module folder describe itself in a few lines.

set(YORL_WARNINGS -Wall -Wextra)
# g++ 12 reports -Wrestrict for plain std::string concatenation once it is inlined (a known
# false positive of that release); later releases do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND YORL_WARNINGS -Wno-restrict)
endif()

# yorl_module(<target> [DEPS targets...]) — a static library from the *.cpp of the calling folder.
function(yorl_module target)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_compile_options(${target} PRIVATE ${YORL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
endfunction()

# yorl_test(<name> [DEPS targets...]) — one GoogleTest program from the *.cpp of the calling folder.
function(yorl_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${YORL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()

# yorl_benchmark(<name> SOURCES files... DEPS targets...) — built, never run by ctest.
function(yorl_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()

# yorl_paired_bench(<name> SOURCES files... DEPS targets...) — a benchmark of paired rounds
# (bench/paired.hpp) with its own main; built, never run by ctest, run by scripts/bench.
function(yorl_paired_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${YORL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY YORL_PAIRED_BENCHES ${name})
endfunction()

# Adds every subfolder (one, two or three levels down) that has a CMakeLists.txt.
function(yorl_add_subfolders base)
  file(GLOB lists LIST_DIRECTORIES false CONFIGURE_DEPENDS ${base}/*/CMakeLists.txt ${base}/*/*/CMakeLists.txt
    ${base}/*/*/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
