# The libraries of the Windows build that Debian ships only for Linux:
# SQLite, expat and cpp-httplib come from their Debian source packages (pinned by
# version and checksum, downloaded into the build folder at configure time);
# GoogleTest from Debian's googletest sources; the header-only libraries and
# libpcap's headers from the build machine's /usr/include, through folders of
# links that hold nothing else (the rest of /usr/include describes Linux).

set(ORV_DEPS_DIR ${PROJECT_BINARY_DIR}/_deps)

function(orv_debian_source pkg version dsc_sha256)
  set(dest ${ORV_DEPS_DIR}/${pkg})
  if(NOT EXISTS ${dest}/src/.unpacked)
    message(STATUS "Fetching Debian source package ${pkg} ${version}")
    execute_process(
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh ${pkg} ${version} ${dsc_sha256} ${dest}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Could not fetch the Debian source package ${pkg} ${version}")
    endif()
  endif()
  set(${pkg}_SOURCE_DIR ${dest}/src PARENT_SCOPE)
endfunction()

# --- SQLite: the amalgamation (sqlite3.c), made by SQLite's own build from
# the source tree, compiled in unchanged. Made once per source package: the
# user's cache folder keeps it under the .dsc's checksum for other clones.
set(ORV_SQLITE_DSC_SHA256 ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23)
orv_debian_source(sqlite3 3.40.1-2+deb12u2 ${ORV_SQLITE_DSC_SHA256})
set(ORV_SQLITE_AMALGAMATION ${ORV_DEPS_DIR}/sqlite3/amalgamation)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(ORV_USER_CACHE $ENV{XDG_CACHE_HOME}/orvane-dataclient)
else()
  set(ORV_USER_CACHE $ENV{HOME}/.cache/orvane-dataclient)
endif()
set(ORV_SQLITE_CACHED ${ORV_USER_CACHE}/sqlite-amalgamation/${ORV_SQLITE_DSC_SHA256})
set(ORV_SQLITE_FILES sqlite3.c sqlite3.h sqlite3ext.h)
if(NOT EXISTS ${ORV_SQLITE_AMALGAMATION}/sqlite3.c AND EXISTS ${ORV_SQLITE_CACHED}/.complete)
  file(MAKE_DIRECTORY ${ORV_SQLITE_AMALGAMATION})
  foreach(f ${ORV_SQLITE_FILES})
    file(COPY_FILE ${ORV_SQLITE_CACHED}/${f} ${ORV_SQLITE_AMALGAMATION}/${f})
  endforeach()
endif()
if(NOT EXISTS ${ORV_SQLITE_AMALGAMATION}/sqlite3.c)
  message(STATUS "Making the SQLite amalgamation")
  file(MAKE_DIRECTORY ${ORV_DEPS_DIR}/sqlite3/host-build)
  # A host build folder: the generators (lemon, mkkeywordhash) run here.
  execute_process(
    COMMAND env -u CC -u CXX -u CFLAGS sh -c
            "${sqlite3_SOURCE_DIR}/configure --disable-tcl >configure.log 2>&1 && make sqlite3.c >make.log 2>&1"
    WORKING_DIRECTORY ${ORV_DEPS_DIR}/sqlite3/host-build
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Making the SQLite amalgamation failed: see ${ORV_DEPS_DIR}/sqlite3/host-build/make.log")
  endif()
  file(MAKE_DIRECTORY ${ORV_SQLITE_AMALGAMATION})
  foreach(f ${ORV_SQLITE_FILES})
    file(COPY ${ORV_DEPS_DIR}/sqlite3/host-build/${f} DESTINATION ${ORV_SQLITE_AMALGAMATION})
  endforeach()
  # Kept for other clones; the marker is written last, so a copy cut short is
  # never used, and a cache folder that cannot be written is left alone.
  file(REMOVE_RECURSE ${ORV_SQLITE_CACHED})
  execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${ORV_SQLITE_CACHED} RESULT_VARIABLE kept)
  foreach(f ${ORV_SQLITE_FILES})
    if(kept EQUAL 0)
      file(COPY_FILE ${ORV_SQLITE_AMALGAMATION}/${f} ${ORV_SQLITE_CACHED}/${f} RESULT kept)
    endif()
  endforeach()
  if(kept EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} -E touch ${ORV_SQLITE_CACHED}/.complete)
  endif()
endif()
add_library(orv_sqlite3 STATIC ${ORV_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(orv_sqlite3 SYSTEM PUBLIC ${ORV_SQLITE_AMALGAMATION})
# Serialized threading as in Debian's Linux library; no extension loading.
target_compile_definitions(orv_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(orv_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS orv_sqlite3)

# --- expat: its three C files, with the configuration its CMake build would
# write for Windows.
orv_debian_source(expat 2.5.0-1+deb12u2 6fc87dbd01f49999ed368cfb37c08d35e41348dda2281d60642f3aa14cb77e32)
set(ORV_EXPAT_LIB ${expat_SOURCE_DIR}/expat/lib)
file(WRITE ${ORV_DEPS_DIR}/expat/config/expat_config.h
  "#pragma once\n#define BYTEORDER 1234\n#define XML_CONTEXT_BYTES 1024\n#define XML_DTD 1\n#define XML_NS 1\n"
  "#define HAVE_MEMMOVE 1\n#define XML_DEV_URANDOM 0\n")
add_library(orv_expat STATIC ${ORV_EXPAT_LIB}/xmlparse.c ${ORV_EXPAT_LIB}/xmltok.c ${ORV_EXPAT_LIB}/xmlrole.c)
target_include_directories(orv_expat SYSTEM PUBLIC ${ORV_EXPAT_LIB})
target_include_directories(orv_expat PRIVATE ${ORV_DEPS_DIR}/expat/config)
target_compile_definitions(orv_expat PUBLIC XML_STATIC PRIVATE _CRT_RAND_S)
target_compile_options(orv_expat PRIVATE -w)
add_library(EXPAT::EXPAT ALIAS orv_expat)

# --- cpp-httplib (the web UI's server): Debian ships it compiled for Linux
# only; its source package holds the whole header, used as it is (no TLS,
# no compression: the server only listens on loopback).
orv_debian_source(cpp-httplib 0.11.4+ds-1+deb12u1 a4dde747bbde7cc9fa62cdf50d61140a0eaefb7f1383497ef2d48daf3bf5f9ec)
file(MAKE_DIRECTORY ${ORV_DEPS_DIR}/cpp-httplib/include)
file(COPY ${cpp-httplib_SOURCE_DIR}/httplib.h DESTINATION ${ORV_DEPS_DIR}/cpp-httplib/include)
add_library(orv_httplib INTERFACE)
target_include_directories(orv_httplib SYSTEM INTERFACE ${ORV_DEPS_DIR}/cpp-httplib/include)
target_link_libraries(orv_httplib INTERFACE ws2_32)

# --- Header-only libraries and libpcap's headers, from the build machine.
set(ORV_SHIM ${ORV_DEPS_DIR}/include)
file(MAKE_DIRECTORY ${ORV_SHIM})
foreach(h nlohmann pcap pcap.h)
  if(NOT EXISTS ${ORV_SHIM}/${h})
    file(CREATE_LINK /usr/include/${h} ${ORV_SHIM}/${h} SYMBOLIC)
  endif()
endforeach()
add_library(orv_nlohmann_json INTERFACE)
target_include_directories(orv_nlohmann_json SYSTEM INTERFACE ${ORV_SHIM})
add_library(nlohmann_json::nlohmann_json ALIAS orv_nlohmann_json)
# libpcap's declarations; the functions come from wpcap.dll at run time.
add_library(orv_pcap_headers INTERFACE)
target_include_directories(orv_pcap_headers SYSTEM INTERFACE ${ORV_SHIM})
target_link_libraries(orv_pcap_headers INTERFACE ws2_32)

# --- GoogleTest from Debian's sources.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${ORV_DEPS_DIR}/googletest-build EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()

# find_package() of these names finds the targets above.
foreach(pkg nlohmann_json SQLite3 EXPAT GTest)
  string(TOLOWER ${pkg} lower)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config.cmake "# defined by WindowsDeps.cmake\n")
endforeach()
