# Included by the top level after src/.
# The library for other programs: the layers up to the sysop's operations, as
# the programs ship them (no fault checkpoints), behind the public headers of
# sysop::Bbs alone (the list below), installed as <tavrin/bbs.h> and its
# siblings; a CMake package (find_package(Tavrin)
# gives Tavrin::tavrin) and a pkg-config file (tavrin).
#
# Tavrin::tavrin is the static archives, or with BUILD_SHARED_LIBS=ON the
# shared library libtavrin, which is also built beside the archives as
# Tavrin::tavrin_shared: the same position-independent objects, showing only
# the names marked TAVRIN_API.
set(tavrin_public_headers bbs.h findings.h live_view.h locks.h options.h program.h record_fields.h result.h values.h
                          wording.h)
set(tavrin_archives tavrin_sysop tavrin_dataset tavrin_fileio tavrin_platform_shipped)

set(tavrin_library_targets tavrin_library)
if(NOT WIN32)
  set(tavrin_objects "")
  foreach(archive ${tavrin_archives})
    list(APPEND tavrin_objects $<TARGET_OBJECTS:${archive}>)
  endforeach()
  add_library(tavrin_shared SHARED ${tavrin_objects})
  set_target_properties(tavrin_shared PROPERTIES OUTPUT_NAME tavrin EXPORT_NAME tavrin_shared
                                                 VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_link_options(tavrin_shared PRIVATE -Wl,--no-undefined
                      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/tavrin.map)
  set_property(TARGET tavrin_shared APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/tavrin.map)
  list(APPEND tavrin_library_targets tavrin_shared)
endif()

add_library(tavrin_library INTERFACE)
if(BUILD_SHARED_LIBS AND TARGET tavrin_shared)
  target_link_libraries(tavrin_library INTERFACE tavrin_shared)
else()
  target_link_libraries(tavrin_library INTERFACE tavrin_sysop)
endif()
set_target_properties(tavrin_library PROPERTIES EXPORT_NAME tavrin)
add_library(Tavrin::tavrin ALIAS tavrin_library)
foreach(target ${tavrin_library_targets})
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} INTERFACE cxx_std_20)
endforeach()

# The front ends (tools/, as examples/ from the installed package) include the
# public headers alone, as <tavrin/NAME.h>: in this build through links (or
# copies, where no link can be made) in include/tavrin/ of the build tree,
# which tests/tools/front_end_includes.cmake holds them to.
set(tavrin_build_headers ${CMAKE_BINARY_DIR}/include/tavrin)
file(MAKE_DIRECTORY ${tavrin_build_headers})
foreach(header ${tavrin_public_headers})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/sysop/${header} ${tavrin_build_headers}/${header} COPY_ON_ERROR
       SYMBOLIC)
endforeach()
add_library(tavrin_front_end INTERFACE)
target_include_directories(tavrin_front_end INTERFACE ${CMAKE_BINARY_DIR}/include)
target_link_libraries(tavrin_front_end INTERFACE tavrin_sysop)

list(TRANSFORM tavrin_public_headers PREPEND ${PROJECT_SOURCE_DIR}/src/sysop/ OUTPUT_VARIABLE tavrin_header_paths)
install(FILES ${tavrin_header_paths} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavrin)
install(TARGETS ${tavrin_library_targets} tavrin_sysop tavrin_dataset tavrin_fileio tavrin_platform
                tavrin_platform_shipped
        EXPORT TavrinTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
if(BUILD_SHARED_LIBS AND TARGET tavrin_shared)
  set(TAVRIN_PC_LIBS "-ltavrin")
else()
  set(TAVRIN_PC_LIBS "-ltavrin_sysop -ltavrin_dataset -ltavrin_fileio -ltavrin_platform")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrin.pc.in ${CMAKE_BINARY_DIR}/tavrin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tavrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
