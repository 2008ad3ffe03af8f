# qn_library(<folder> [DEPS <lib>...]) - one static library per source folder, named qn_<folder>,
# built from every .cpp in the folder. Include paths are rooted at the project top ("net/Socket.h").
function(qn_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qn_${folder} STATIC ${sources})
  target_include_directories(qn_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qn_${folder} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# qn_test_suite(<folder> [DEPS <lib>...]) - one GoogleTest executable per folder of tests/,
# every case registered with CTest and labelled with the folder name (ctest -L <folder>).
function(qn_test_suite folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(QN_TEST_FOLDERS AND NOT folder IN_LIST QN_TEST_FOLDERS)
    return()
  endif()
  if(NOT TARGET qn_${folder})
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${folder}_tests ${sources})
  target_include_directories(${folder}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${folder}_tests PRIVATE qn_${folder} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${folder}_tests PRIVATE
    QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${folder}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${folder} TIMEOUT 300)
endfunction()
