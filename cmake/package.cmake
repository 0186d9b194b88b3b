# Included by the top level after src/.
# The library for other programs: the layers up to the sysop's operations, as
# the programs ship them (no fault checkpoints), their headers, a CMake package
# (find_package(Tavrin) gives Tavrin::tavrin) and a pkg-config file (tavrin).
add_library(tavrin_library INTERFACE)
set_target_properties(tavrin_library PROPERTIES EXPORT_NAME tavrin)
target_link_libraries(tavrin_library INTERFACE tavrin_sysop)
add_library(Tavrin::tavrin ALIAS tavrin_library)

set(tavrin_installed_layers platform fileio dataset sysop)
foreach(layer ${tavrin_installed_layers})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${layer} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavrin
          FILES_MATCHING PATTERN "*.h")
endforeach()
install(TARGETS tavrin_library tavrin_sysop tavrin_dataset tavrin_fileio tavrin_platform tavrin_platform_shipped
        EXPORT TavrinTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(tavrin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrin)
install(EXPORT TavrinTargets NAMESPACE Tavrin:: DESTINATION ${tavrin_cmake_dir})
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TavrinConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/TavrinConfig.cmake INSTALL_DESTINATION ${tavrin_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TavrinConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TavrinConfig.cmake ${CMAKE_BINARY_DIR}/TavrinConfigVersion.cmake
        DESTINATION ${tavrin_cmake_dir})
file(RELATIVE_PATH TAVRIN_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TAVRIN_PC_UP "${TAVRIN_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrin.pc.in ${CMAKE_BINARY_DIR}/tavrin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tavrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
