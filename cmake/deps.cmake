# Every third-party library comes from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(tl-expected REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(simdjson REQUIRED)
find_package(GTest REQUIRED)
find_package(sdbus-c++ REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(CMARKGFM IMPORTED_TARGET libcmark-gfm)

# Debian builds cpp-httplib as a shared library (the header only declares most of it); its
# pkg-config flags carry the feature macros that must match how the library was compiled.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(dep_httplib INTERFACE)
target_link_libraries(dep_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# Header-only libraries.

find_path(DATE_INCLUDE date/tz.h REQUIRED)
add_library(dep_date INTERFACE)
target_include_directories(dep_date INTERFACE ${DATE_INCLUDE})
find_library(DATE_TZ_LIB NAMES date-tz)
if(DATE_TZ_LIB)
  target_link_libraries(dep_date INTERFACE ${DATE_TZ_LIB})
  target_compile_definitions(dep_date INTERFACE USE_OS_TZDB=1)
endif()

find_path(STB_INCLUDE stb_image.h PATH_SUFFIXES stb REQUIRED)
add_library(dep_stb INTERFACE)
target_include_directories(dep_stb INTERFACE ${STB_INCLUDE})
find_library(STB_LIB NAMES stb)
if(STB_LIB)
  target_link_libraries(dep_stb INTERFACE ${STB_LIB})
endif()

if(KOLVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()
