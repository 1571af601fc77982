# Helpers shared by every package: one library per package directory, one test
# executable per test directory, and the installed libraries as imported targets.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(absl REQUIRED)
include(GoogleTest)

# Installed libraries, found once here so that every package directory sees them.
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET GLOBAL liblzma)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET GLOBAL snappy)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET GLOBAL libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
pkg_check_modules(MAGICKPP REQUIRED IMPORTED_TARGET GLOBAL Magick++)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET GLOBAL libwebp)

set(KIV_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

# kiv_library(<name> SOURCES <files...> [DEPS <targets...>])
# A static library whose headers are included as "<package path>/<file>.h".
# A package without sources (headers only) becomes an interface library.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${KIV_SRC_ROOT} ${PROJECT_BINARY_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${KIV_SRC_ROOT} ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# kiv_test(<name> SOURCES <files...> [DEPS <targets...>])
# A GoogleTest executable registered with CTest; tests run from their build directory.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KIV_SRC_ROOT} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The trees where tests find their helper files (tests/common/paths.h).
  target_compile_definitions(${name} PRIVATE KIV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KIV_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    # Listing the tests of a sanitized binary on a busy machine can take long.
    DISCOVERY_TIMEOUT 300
    # Two properties of one value each: a list here would be split on the way.
    PROPERTIES ENVIRONMENT "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "KIV_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

# Adds every leaf directory under <dir> that holds a CMakeLists.txt.
function(kiv_add_package_dirs dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
