# qn_library(<folder> [DEPS <target>...] [PRIVATE_HEADERS <file>...]) - one library per source
# folder, named qn_<folder>, built from every .cpp in the folder; static unless
# BUILD_SHARED_LIBS is on. Headers are included as "<folder>/<file>.h". A library sees only its
# own folder and the folders of the libraries it names in DEPS (and theirs): each folder gets an
# include root of its own in the build tree holding just that folder, so including a folder a
# library does not depend on fails to compile. DEPS may name only lower folders.
# PRIVATE_HEADERS are implementation details that are not installed.
function(qn_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_HEADERS" ${ARGN})
  list(FIND QN_LIBRARY_FOLDERS ${folder} level)
  if(level LESS 0)
    message(FATAL_ERROR "qn_library(${folder}): ${folder} is not in QN_LIBRARY_FOLDERS")
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^qn_(.+)$")
      list(FIND QN_LIBRARY_FOLDERS ${CMAKE_MATCH_1} depLevel)
      if(depLevel GREATER_EQUAL level)
        message(FATAL_ERROR "qn_library(${folder}): ${dep} is not below ${folder}; the folders are layered "
                            "${QN_LIBRARY_FOLDERS}, each using only the ones before it")
      endif()
    endif()
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qn_${folder} ${sources})
  add_library(QuarnSmtp::${folder} ALIAS qn_${folder})

  set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(qn_${folder} PUBLIC
    $<BUILD_INTERFACE:${root}>
    $<INSTALL_INTERFACE:${QN_INSTALL_INCLUDEDIR}/quarnsmtp>
    $<INSTALL_INTERFACE:${QN_INSTALL_INCLUDEDIR}>)
  target_link_libraries(qn_${folder} PUBLIC ${ARG_DEPS} Threads::Threads)
  target_compile_features(qn_${folder} PUBLIC cxx_std_20)
  set_target_properties(qn_${folder} PROPERTIES
    EXPORT_NAME ${folder}
    OUTPUT_NAME quarnsmtp_${folder}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    # Shared: the libraries find each other beside themselves wherever the tree is installed.
    INSTALL_RPATH "$ORIGIN")

  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header IN LISTS ARG_PRIVATE_HEADERS)
    list(REMOVE_ITEM headers ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endforeach()
  install(TARGETS qn_${folder} EXPORT QuarnSmtpTargets
    ARCHIVE DESTINATION ${QN_INSTALL_LIBDIR} COMPONENT library
    LIBRARY DESTINATION ${QN_INSTALL_LIBDIR} COMPONENT library
    RUNTIME DESTINATION ${QN_INSTALL_BINDIR} COMPONENT library)
  set_target_properties(qn_${folder} PROPERTIES QN_PUBLIC_HEADERS "${headers}")
  install(FILES ${headers} DESTINATION ${QN_INSTALL_INCLUDEDIR}/quarnsmtp/${folder} COMPONENT library)
  set_property(GLOBAL APPEND PROPERTY QN_LIBRARY_TARGETS qn_${folder})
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
  qn_use_test_helpers(${folder}_tests)
  target_link_libraries(${folder}_tests PRIVATE qn_${folder} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${folder}_tests PRIVATE
    QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${folder}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${folder} TIMEOUT 300)
endfunction()

# qn_use_test_helpers(<target>) - lets <target> include the test helpers as "tests/support/X.h";
# the library folders still come only through the libraries it links.
function(qn_use_test_helpers target)
  set(root ${PROJECT_BINARY_DIR}/include-roots/tests)
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/tests ${root}/tests SYMBOLIC)
  target_include_directories(${target} PRIVATE ${root})
endfunction()
