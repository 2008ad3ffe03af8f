# The installed CMake package and pkg-config file of the component library. After
#   cmake --install build --prefix P
# a program finds it with find_package(QuarnSmtp 1.0 REQUIRED) (CMAKE_PREFIX_PATH=P) and links
# QuarnSmtp::smtp, QuarnSmtp::tls, ... or QuarnSmtp::QuarnSmtp for all of them; or with
# pkg-config --cflags --libs quarnsmtp.
include(CMakePackageConfigHelpers)

get_property(qn_libraries GLOBAL PROPERTY QN_LIBRARY_TARGETS)

# The umbrella target: every library folder.
add_library(qn_umbrella INTERFACE)
target_link_libraries(qn_umbrella INTERFACE ${qn_libraries})
set_target_properties(qn_umbrella PROPERTIES EXPORT_NAME QuarnSmtp)
add_library(QuarnSmtp::QuarnSmtp ALIAS qn_umbrella)
install(TARGETS qn_umbrella EXPORT QuarnSmtpTargets)

set(QN_INSTALL_CMAKEDIR ${QN_INSTALL_LIBDIR}/cmake/QuarnSmtp)
install(EXPORT QuarnSmtpTargets NAMESPACE QuarnSmtp:: DESTINATION ${QN_INSTALL_CMAKEDIR}
  COMPONENT library)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuarnSmtpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuarnSmtpConfig.cmake INSTALL_DESTINATION ${QN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuarnSmtpConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuarnSmtpConfig.cmake ${PROJECT_BINARY_DIR}/QuarnSmtpConfigVersion.cmake
  DESTINATION ${QN_INSTALL_CMAKEDIR} COMPONENT library)

# pkg-config: the libraries highest first, so that a static link resolves downwards. A static
# library needs OpenSSL at the program's link, a shared one only at its own.
set(qn_pc_libs "")
list(REVERSE qn_libraries)
foreach(target IN LISTS qn_libraries)
  get_target_property(name ${target} OUTPUT_NAME)
  string(APPEND qn_pc_libs " -l${name}")
endforeach()
if(BUILD_SHARED_LIBS)
  set(QN_PC_REQUIRES "")
  set(QN_PC_REQUIRES_PRIVATE "libssl libcrypto")
else()
  set(QN_PC_REQUIRES "libssl libcrypto")
  set(QN_PC_REQUIRES_PRIVATE "")
endif()
set(QN_PC_LIBS "${qn_pc_libs}")
# Relative to the .pc file, so that the installed tree can move (cmake --install --prefix).
file(RELATIVE_PATH QN_PC_PREFIX /root/${QN_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" QN_PC_PREFIX "${QN_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarnsmtp.pc.in ${PROJECT_BINARY_DIR}/quarnsmtp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarnsmtp.pc DESTINATION ${QN_INSTALL_LIBDIR}/pkgconfig
  COMPONENT library)
