# Fuzz targets. Each <name>.cpp defines LLVMFuzzerTestOneInput. The fuzz preset (clang 16,
# YORL_FUZZ=ON) links it with libFuzzer; every other build links it with a replay main
# that ctest runs over the target's seed corpus, so the corpora stay passing in CI.

option(YORL_FUZZ "link the fuzz targets with libFuzzer (clang only; see the fuzz preset)" OFF)
set(YORL_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)

# yorl_fuzz_target(<name> [DEPS targets...]): fuzz_<name> from <name>.cpp of the calling folder,
# with its corpus in corpus/<name>/.
function(yorl_fuzz_target name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  if(YORL_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${source} ${YORL_FUZZ_REPLAY_MAIN})
    add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz_replay)
  endif()
  target_compile_options(fuzz_${name} PRIVATE ${YORL_WARNINGS})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
endfunction()
