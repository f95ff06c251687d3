# Packaging: install rules, the exported target and the package files.
#
# find_package(Zorvat) works from an install prefix and from the build tree:
# both places hold ZorvatConfig.cmake, its version file and ZorvatTargets.cmake
# side by side, and the config file finds the targets file beside itself, so
# one generated config serves both. A pkg-config file is installed as well.
# CTest builds and runs tests/consumer against each of them.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZORVAT_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zorvat)
# The targets' INSTALL_INTERFACE include directory is fixed (include, for
# <zorvat/MultiQEL.h> and <zorvat/planner/index.h>), so the headers go
# exactly there, whatever CMAKE_INSTALL_INCLUDEDIR says.
set(ZORVAT_HEADER_INSTALL_DIR include/zorvat)

# ---- install rules -------------------------------------------------------------

install(TARGETS zorvat zorvat_planner zorvat_classic EXPORT ZorvatTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION include)
install(FILES include/zorvat/topology.h
  include/zorvat/QEL.h include/zorvat/kdgeom.h include/zorvat/kd_split.h include/zorvat/kd_tree.h
  include/zorvat/kd_search.h include/zorvat/nn.h include/zorvat/MultiQEL.h
  DESTINATION ${ZORVAT_HEADER_INSTALL_DIR})
install(FILES include/zorvat/planner/space.h include/zorvat/planner/queries.h include/zorvat/planner/index.h
  include/zorvat/planner/position_map.h include/zorvat/planner/threads.h
  include/zorvat/planner/concurrent.h include/zorvat/planner/saved.h include/zorvat/planner/precision.h
  DESTINATION ${ZORVAT_HEADER_INSTALL_DIR}/planner)
# testzorvat is a test program of this build, not a tool for users: it stays
# in the build tree.

# ---- CMake package -------------------------------------------------------------

# The exported targets (Zorvat::planner, Zorvat::classic and Zorvat::zorvat,
# which is both) carry the libraries' usage requirements: the include
# directories, C++17, -ffp-contract=off (the header-only index must sum floats
# exactly as the library does) and, in a sanitized build, the sanitizer link
# options that the static library's objects need in whatever links them.
install(EXPORT ZorvatTargets NAMESPACE Zorvat::
  FILE ZorvatTargets.cmake
  DESTINATION ${ZORVAT_CMAKE_INSTALL_DIR})
export(EXPORT ZorvatTargets NAMESPACE Zorvat::
  FILE ${PROJECT_BINARY_DIR}/ZorvatTargets.cmake)

if(ZORVAT_SANITIZE)
  set(ZORVAT_PACKAGE_SANITIZED TRUE)
else()
  set(ZORVAT_PACKAGE_SANITIZED FALSE)
endif()
if(ZORVAT_SANITIZE_THREAD)
  set(ZORVAT_PACKAGE_SANITIZED_THREAD TRUE)
else()
  set(ZORVAT_PACKAGE_SANITIZED_THREAD FALSE)
endif()
if(TARGET zorvat_ompl)
  set(ZORVAT_PACKAGE_OMPL TRUE)
else()
  set(ZORVAT_PACKAGE_OMPL FALSE)
endif()
configure_package_config_file(cmake/ZorvatConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZorvatConfig.cmake
  INSTALL_DESTINATION ${ZORVAT_CMAKE_INSTALL_DIR})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZorvatConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ZorvatConfig.cmake
  ${PROJECT_BINARY_DIR}/ZorvatConfigVersion.cmake
  DESTINATION ${ZORVAT_CMAKE_INSTALL_DIR})

# ---- pkg-config ----------------------------------------------------------------

# The prefix is found from the .pc file's own place, so that an install with
# cmake --install --prefix elsewhere still points at its own headers.
file(RELATIVE_PATH ZORVAT_PC_PREFIX_FROM_PCFILEDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZORVAT_PC_PREFIX_FROM_PCFILEDIR "${ZORVAT_PC_PREFIX_FROM_PCFILEDIR}")
if(ZORVAT_SANITIZE)
  set(ZORVAT_PC_EXTRA_LIBS " -fsanitize=address,undefined")
elseif(ZORVAT_SANITIZE_THREAD)
  set(ZORVAT_PC_EXTRA_LIBS " -fsanitize=thread")
else()
  set(ZORVAT_PC_EXTRA_LIBS "")
endif()
configure_file(cmake/zorvat.pc.in ${PROJECT_BINARY_DIR}/zorvat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zorvat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- the OMPL adapter: Zorvat::ompl and zorvat-ompl.pc ----------------------------

# The adapter's target is exported on its own, so that find_package(Zorvat)
# without the ompl component never looks at OMPL.
if(TARGET zorvat_ompl)
  install(TARGETS zorvat_ompl EXPORT ZorvatOmplTargets)
  install(EXPORT ZorvatOmplTargets NAMESPACE Zorvat::
    FILE ZorvatOmplTargets.cmake
    DESTINATION ${ZORVAT_CMAKE_INSTALL_DIR})
  export(EXPORT ZorvatOmplTargets NAMESPACE Zorvat::
    FILE ${PROJECT_BINARY_DIR}/ZorvatOmplTargets.cmake)
  # zorvat-ompl carries OMPL's include directories and library itself
  # rather than requiring OMPL's own ompl.pc, whose Cflags add -std=c++14:
  # placed after -std=c++17, that breaks these C++17 headers.
  list(JOIN OMPL_INCLUDE_DIRS " -I" ZORVAT_OMPL_PC_INCLUDES)
  set(ZORVAT_OMPL_PC_INCLUDES "-I${ZORVAT_OMPL_PC_INCLUDES}")
  # As -L and -l: pkg-config users' tools take a full path for a flag.
  get_filename_component(ZORVAT_OMPL_PC_LIBDIR "${ZORVAT_OMPL_ADAPTER_LIBRARY}" DIRECTORY)
  configure_file(cmake/zorvat-ompl.pc.in ${PROJECT_BINARY_DIR}/zorvat-ompl.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zorvat-ompl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  # The consumer builds and runs docs/ompl.md's example as well.
  set(ZORVAT_CONSUMER_OMPL -DCONSUMER_OMPL_SOURCE=${PROJECT_SOURCE_DIR}/ompl/examples/usage.cpp)
else()
  set(ZORVAT_CONSUMER_OMPL "")
endif()

# ---- tests: a consumer project against the build tree and an install -----------

set(ZORVAT_PACKAGE_TEST_DIR ${PROJECT_BINARY_DIR}/package-test)
set(ZORVAT_PACKAGE_PREFIX ${ZORVAT_PACKAGE_TEST_DIR}/prefix)
# The consumer uses the same compiler, flags and configuration as this build.
set(ZORVAT_CONSUMER_BUILD_OPTIONS
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS})
set(ZORVAT_CONSUMER_BUILD_ARGS --build-generator ${CMAKE_GENERATOR})
if(CMAKE_MAKE_PROGRAM)
  list(APPEND ZORVAT_CONSUMER_BUILD_ARGS --build-makeprogram ${CMAKE_MAKE_PROGRAM})
endif()
get_property(ZORVAT_MULTI_CONFIG GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(ZORVAT_MULTI_CONFIG)
  list(APPEND ZORVAT_CONSUMER_BUILD_ARGS --build-config $<CONFIG>)
else()
  list(APPEND ZORVAT_CONSUMER_BUILD_OPTIONS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE})
endif()

# Configures, builds and runs tests/consumer in package-test/<name> with the
# extra cache options given after the name.
function(zorvat_add_consumer_test test_name build_name)
  add_test(NAME ${test_name}
    COMMAND ${CMAKE_CTEST_COMMAND}
      --build-and-test ${PROJECT_SOURCE_DIR}/tests/consumer ${ZORVAT_PACKAGE_TEST_DIR}/${build_name}
      ${ZORVAT_CONSUMER_BUILD_ARGS}
      --build-project ZorvatConsumer
      --build-options ${ZORVAT_CONSUMER_BUILD_OPTIONS} ${ARGN}
      --test-command ${CMAKE_CTEST_COMMAND} --output-on-failure)
endfunction()

zorvat_add_consumer_test(Package.ConsumerFindsBuildTree consumer-build-tree
  -DZorvat_DIR=${PROJECT_BINARY_DIR} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${ZORVAT_CONSUMER_OMPL})

# A fresh prefix each run, so that a file dropped from the install rules is
# missed instead of being found left over from an earlier run.
add_test(NAME Package.CleanPrefix
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZORVAT_PACKAGE_PREFIX})
add_test(NAME Package.Install
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --config $<CONFIG>
    --prefix ${ZORVAT_PACKAGE_PREFIX})
set_tests_properties(Package.CleanPrefix Package.Install PROPERTIES
  FIXTURES_SETUP ZorvatInstalled)
set_tests_properties(Package.Install PROPERTIES DEPENDS Package.CleanPrefix)

# Only the prefix is given: no Zorvat_DIR, so the build tree cannot be found
# by accident.
zorvat_add_consumer_test(Package.ConsumerFindsInstall consumer-install
  -DCMAKE_PREFIX_PATH=${ZORVAT_PACKAGE_PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${ZORVAT_CONSUMER_OMPL})
set_tests_properties(Package.ConsumerFindsInstall PROPERTIES
  FIXTURES_REQUIRED ZorvatInstalled)

# Every public header, as installed, compiled with strict warnings and
# -Werror: a warning in a header reaches every user who turns them on.
zorvat_add_consumer_test(Package.HeadersCompileWithStrictWarnings consumer-strict-warnings
  -DCMAKE_PREFIX_PATH=${ZORVAT_PACKAGE_PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCONSUMER_STRICT_WARNINGS=ON)
set_tests_properties(Package.HeadersCompileWithStrictWarnings PROPERTIES
  FIXTURES_REQUIRED ZorvatInstalled)

find_program(ZORVAT_PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf)
if(ZORVAT_PKG_CONFIG_EXECUTABLE)
  zorvat_add_consumer_test(Package.ConsumerFindsPkgConfig consumer-pkg-config
    -DCONSUMER_USE_PKG_CONFIG=ON -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${ZORVAT_CONSUMER_OMPL})
  set_tests_properties(Package.ConsumerFindsPkgConfig PROPERTIES
    FIXTURES_REQUIRED ZorvatInstalled
    ENVIRONMENT "PKG_CONFIG_PATH=${ZORVAT_PACKAGE_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
