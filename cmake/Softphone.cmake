# Shared build helpers.
#
# Tests: every library keeps its tests in <library>/tests/sNN/ (one folder per
# subsystem label) and declares each label in <library>/tests/CMakeLists.txt
# with softphone_test_suite(). A label becomes ONE executable
# <library>_sNN_tests built from every sNN/*_test.cpp and sNN/*_support.cpp,
# so adding a test file needs no CMake edit. What the executable links and
# which of its files also run under ThreadSanitizer are written there, not in
# the sources.
#
# Fuzz targets and benchmarks read marker comments at configure time:
#   // fuzz-label: sNN                     subsystem label of a fuzz target
#   // fuzz-sources: <paths from the repo root>  extra sources for the target
#                                          (their folders join its include path)
#   // link: <cmake targets or -l flags>   extra libraries of that executable

# Unity builds: a target's sources are compiled in batches, each batch one
# translation unit, so the headers (GoogleTest, the foundation's templates)
# are parsed and instrumented once per batch instead of once per file. Every
# file of a batch shares its file-local names with the others: helpers live
# in an anonymous namespace with names unique in the target, or the file is
# kept out with set_source_files_properties(<file> PROPERTIES
# SKIP_UNITY_BUILD_INCLUSION ON). -DSOFTPHONE_UNITY=OFF builds file by file
# (to find such a clash, or for tools that want one unit per file).
#
# Test executables are built as one unit per batch only when listed in
# SOFTPHONE_UNITY_TESTS (<library>_<label>): a label joins once its files
# compile together, which needs helper names unique across the label. The
# list is a plain variable, not a cache entry, so a label added here takes
# effect in build folders configured before.
option(SOFTPHONE_UNITY "Unity builds of the libraries and the test executables" ON)
set(SOFTPHONE_UNITY_BATCH 16 CACHE STRING "Source files per unity translation unit")
# Test files are larger and slower to compile than library files: a batch of
# 16 made single units of over three minutes that the whole build waited
# for. Smaller batches still parse GoogleTest once per few files and spread
# over the cores.
set(SOFTPHONE_UNITY_TEST_BATCH 5 CACHE STRING "Test files per unity translation unit")
unset(SOFTPHONE_UNITY_TESTS CACHE)
set(SOFTPHONE_UNITY_TESTS kivo_s01 kivo_s02 kivo_s03 kivo_s04 kivo_s05 kivo_s06 kivo_s07 platform_s02)

# softphone_unity(<target> [<batch size>])
function(softphone_unity target)
  set(batch ${SOFTPHONE_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(batch ${ARGV1})
  endif()
  if(SOFTPHONE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # A type from a file's anonymous namespace used in a named type is fine
    # in that file; GCC only warns because the file is no longer the main one.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(softphone_sanitize target)
  if(SOFTPHONE_SAN_FLAGS)
    target_compile_options(${target} PRIVATE ${SOFTPHONE_SAN_FLAGS})
    target_link_options(${target} PUBLIC ${SOFTPHONE_SAN_FLAGS})
  endif()
endfunction()

# Reference libraries used by tests and benchmarks only (never the product).
find_package(OpenSSL QUIET)
find_package(ZLIB QUIET)
find_package(SQLite3 QUIET)
find_package(fmt QUIET)
find_package(spdlog QUIET)
find_package(EXPAT QUIET)
find_package(LibXml2 QUIET)
find_package(ICU QUIET COMPONENTS uc i18n data)
find_package(Threads REQUIRED)
# QSettings: the reference of the persistent-storage benchmark.
find_package(Qt6 QUIET COMPONENTS Core)
find_library(GMP_LIBRARY gmp)
find_library(ARGON2_LIBRARY argon2)
if(GMP_LIBRARY AND NOT TARGET ref::gmp)
  add_library(ref::gmp UNKNOWN IMPORTED)
  set_target_properties(ref::gmp PROPERTIES IMPORTED_LOCATION ${GMP_LIBRARY})
endif()
if(ARGON2_LIBRARY AND NOT TARGET ref::argon2)
  add_library(ref::argon2 UNKNOWN IMPORTED)
  set_target_properties(ref::argon2 PROPERTIES IMPORTED_LOCATION ${ARGON2_LIBRARY})
endif()

# libosip2: the reference SIP parser of the SIP codec's differential tests
# and benchmark.
find_library(OSIPPARSER2_LIBRARY osipparser2)
find_path(OSIPPARSER2_INCLUDE_DIR osipparser2/osip_parser.h)
if(OSIPPARSER2_LIBRARY AND OSIPPARSER2_INCLUDE_DIR AND NOT TARGET ref::osip2)
  add_library(ref::osip2 UNKNOWN IMPORTED)
  set_target_properties(ref::osip2 PROPERTIES IMPORTED_LOCATION ${OSIPPARSER2_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${OSIPPARSER2_INCLUDE_DIR})
endif()

# libosip2's transaction machines (on top of osipparser2): the reference of
# the SIP transaction benchmark.
find_library(OSIP2_LIBRARY osip2)
if(OSIP2_LIBRARY AND TARGET ref::osip2 AND NOT TARGET ref::osip2_transactions)
  add_library(ref::osip2_transactions UNKNOWN IMPORTED)
  set_target_properties(ref::osip2_transactions PROPERTIES IMPORTED_LOCATION ${OSIP2_LIBRARY}
                        INTERFACE_LINK_LIBRARIES ref::osip2)
endif()

# speexdsp's jitter buffer and GStreamer's RTCP buffer: the references of the
# RTP playout benchmark; GStreamer's SDP reader for the RTP session's tests.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(SPEEXDSP QUIET IMPORTED_TARGET speexdsp)
  pkg_check_modules(GST_RTP QUIET IMPORTED_TARGET gstreamer-rtp-1.0)
  pkg_check_modules(GST_SDP QUIET IMPORTED_TARGET gstreamer-sdp-1.0)
  pkg_check_modules(GLIB QUIET IMPORTED_TARGET glib-2.0)
  if(TARGET PkgConfig::SPEEXDSP AND NOT TARGET ref::speexdsp)
    add_library(ref::speexdsp INTERFACE IMPORTED)
    set_target_properties(ref::speexdsp PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::SPEEXDSP)
  endif()
  if(TARGET PkgConfig::GST_RTP AND NOT TARGET ref::gst_rtp)
    add_library(ref::gst_rtp INTERFACE IMPORTED)
    set_target_properties(ref::gst_rtp PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::GST_RTP)
  endif()
  # GStreamer's SDP reader: a peer that must accept the descriptions the
  # RTP session writes.
  if(TARGET PkgConfig::GST_SDP AND NOT TARGET ref::gst_sdp)
    add_library(ref::gst_sdp INTERFACE IMPORTED)
    set_target_properties(ref::gst_sdp PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::GST_SDP)
  endif()
  # GLib's GAsyncQueue: the reference of the video I/O benchmark.
  if(TARGET PkgConfig::GLIB AND NOT TARGET ref::glib)
    add_library(ref::glib INTERFACE IMPORTED)
    set_target_properties(ref::glib PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::GLIB)
  endif()
endif()

# c-ares: the reference DNS answer parser of the DNS benchmark.
find_library(CARES_LIBRARY cares)
find_path(CARES_INCLUDE_DIR ares.h)
if(CARES_LIBRARY AND CARES_INCLUDE_DIR AND NOT TARGET ref::cares)
  add_library(ref::cares UNKNOWN IMPORTED)
  set_target_properties(ref::cares PROPERTIES IMPORTED_LOCATION ${CARES_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${CARES_INCLUDE_DIR})
endif()

# libnice: the reference STUN agent and ICE pair priority of the STUN/ICE
# tests and benchmark.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT TARGET ref::nice)
  pkg_check_modules(NICE QUIET IMPORTED_TARGET nice)
  if(NICE_FOUND)
    add_library(ref::nice INTERFACE IMPORTED)
    set_target_properties(ref::nice PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::NICE)
  endif()
endif()

# libliquid: the reference IIR filter of the comfort-noise benchmark.
find_library(LIQUID_LIBRARY liquid)
find_path(LIQUID_INCLUDE_DIR liquid/liquid.h)
if(LIQUID_LIBRARY AND LIQUID_INCLUDE_DIR AND NOT TARGET ref::liquid)
  add_library(ref::liquid UNKNOWN IMPORTED)
  set_target_properties(ref::liquid PROPERTIES IMPORTED_LOCATION ${LIQUID_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${LIQUID_INCLUDE_DIR})
endif()

# libgammu: the reference SMS coder of the short-message benchmark.
if(PKG_CONFIG_FOUND AND NOT TARGET ref::gammu)
  pkg_check_modules(GAMMU QUIET IMPORTED_TARGET gammu)
  if(GAMMU_FOUND)
    add_library(ref::gammu INTERFACE IMPORTED)
    set_target_properties(ref::gammu PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::GAMMU)
  endif()
endif()

# sofia-sip's SDP parser: a second reference of the SDP reader's
# differential tests and benchmark.
find_library(SOFIA_SIP_LIBRARY sofia-sip-ua)
find_path(SOFIA_SIP_INCLUDE_DIR sofia-sip/sdp.h PATH_SUFFIXES sofia-sip-1.12)
if(SOFIA_SIP_LIBRARY AND SOFIA_SIP_INCLUDE_DIR AND NOT TARGET ref::sofia_sip)
  add_library(ref::sofia_sip UNKNOWN IMPORTED)
  set_target_properties(ref::sofia_sip PROPERTIES IMPORTED_LOCATION ${SOFIA_SIP_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${SOFIA_SIP_INCLUDE_DIR})
endif()

# libsrtp2: the reference of the SRTP suite table's key and salt lengths.
find_library(SRTP2_LIBRARY srtp2)
find_path(SRTP2_INCLUDE_DIR srtp2/srtp.h)
if(SRTP2_LIBRARY AND SRTP2_INCLUDE_DIR AND NOT TARGET ref::srtp2)
  add_library(ref::srtp2 UNKNOWN IMPORTED)
  set_target_properties(ref::srtp2 PROPERTIES IMPORTED_LOCATION ${SRTP2_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${SRTP2_INCLUDE_DIR})
endif()

# libbzrtp: a second ZRTP implementation, the peer of the ZRTP interop
# tests and the reference of the ZRTP exchange benchmark.
find_library(BZRTP_LIBRARY bzrtp)
find_path(BZRTP_INCLUDE_DIR bzrtp/bzrtp.h)
if(BZRTP_LIBRARY AND BZRTP_INCLUDE_DIR AND NOT TARGET ref::bzrtp)
  add_library(ref::bzrtp UNKNOWN IMPORTED)
  set_target_properties(ref::bzrtp PROPERTIES IMPORTED_LOCATION ${BZRTP_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${BZRTP_INCLUDE_DIR})
endif()

# Audio references of the codec, converter and noise-subtractor tests and
# benchmarks: libspandsp (G.722), speexdsp (resampler and preprocessor),
# libsoxr, libsamplerate and FFTW (single precision).
foreach(ref_lib IN ITEMS spandsp speexdsp soxr samplerate fftw3f)
  string(TOUPPER ${ref_lib} ref_var)
  find_library(${ref_var}_LIBRARY ${ref_lib})
  if(${ref_var}_LIBRARY AND NOT TARGET ref::${ref_lib})
    add_library(ref::${ref_lib} UNKNOWN IMPORTED)
    set_target_properties(ref::${ref_lib} PROPERTIES IMPORTED_LOCATION ${${ref_var}_LIBRARY})
  endif()
endforeach()

function(softphone_read_marker file marker out)
  file(STRINGS ${file} lines REGEX "^// ${marker}:")
  set(values "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "^// ${marker}:[ ]*" "" v "${l}")
    separate_arguments(v UNIX_COMMAND "${v}")
    list(APPEND values ${v})
  endforeach()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# Tests compare with Python scripts that need Debian's modules (bson,
# cryptography): the first python3 on PATH that has them, handed to every
# test as SOFTPHONE_PYTHON3 (plain "python3" when none has, so the scripts
# fail with Python's own reason).
function(softphone_python_has_modules result candidate)
  execute_process(COMMAND ${candidate} -c "import bson, cryptography"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
if(SOFTPHONE_TESTS)
  find_program(SOFTPHONE_PYTHON3 NAMES python3 VALIDATOR softphone_python_has_modules)
  if(NOT SOFTPHONE_PYTHON3)
    message(WARNING "no python3 with the modules bson and cryptography: the Python comparisons will fail")
  endif()
endif()

# GoogleTest's headers are the heaviest part of every test file: one
# precompiled header, built once and reused by every test executable.
if(SOFTPHONE_TESTS AND NOT TARGET softphone_test_pch)
  add_library(softphone_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(softphone_test_pch PUBLIC GTest::gtest GTest::gmock)
  target_precompile_headers(softphone_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <memory> <functional>)
  softphone_sanitize(softphone_test_pch)
endif()

# Every test executable and corpus replay links this object: names no hosts
# file answers are never sent to the configured name servers.
if(SOFTPHONE_TESTS AND NOT TARGET softphone_test_resolver)
  add_library(softphone_test_resolver OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_resolver.cpp)
  target_include_directories(softphone_test_resolver PRIVATE ${PROJECT_SOURCE_DIR})
  softphone_sanitize(softphone_test_resolver)
endif()

# softphone_test_support(<name> <files...> [LINK <libraries...>])
# Compiles test helper sources once, as the object library <name>, with the
# test executables' flags and precompiled header. Any test executable (or
# the fuzz replay) that links <name> gets its objects and include folders,
# so a helper several executables use is not compiled for each of them.
# softphone_test_suite() makes one for its label's *_support.cpp, named
# <library>_<label>_support: another suite reuses those helpers with e.g.
#   softphone_test_suite(siplib s07 LINK siplib kivo_s07_support)
# and includes their headers by file name (the label folder is exported).
function(softphone_test_support name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  set(files "")
  foreach(f IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(f ${f} ABSOLUTE)
    list(APPEND files ${f})
  endforeach()
  add_library(${name} OBJECT ${files})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} GTest::gtest GTest::gmock Threads::Threads)
  set(dirs "")
  foreach(f IN LISTS files)
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
    # The fuzz replay links this library instead of compiling the file again.
    set_property(GLOBAL PROPERTY SOFTPHONE_SUPPORT_OF_${f} ${name})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  target_include_directories(${name} PUBLIC ${dirs})
  list(GET dirs 0 dir)
  softphone_test_defaults(${name} ${dir})
endfunction()

# Definitions, precompiled header and sanitizers shared by every test target.
function(softphone_test_defaults target dir)
  target_precompile_headers(${target} REUSE_FROM softphone_test_pch)
  target_compile_definitions(${target} PRIVATE
    SOFTPHONE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SOFTPHONE_PYTHON3="$<IF:$<BOOL:${SOFTPHONE_PYTHON3}>,${SOFTPHONE_PYTHON3},python3>"
    SOFTPHONE_TEST_DATA_DIR="${dir}/data")
  softphone_sanitize(${target})
endfunction()

# softphone_test_suite(<library> <label>
#                      LINK <libraries...>
#                      [TSAN <files of the label that also run under TSan>]
#                      [ENV <VAR=value...> set for every test of the label])
# Builds <library>_<label>_tests from <tests dir>/<label>/*_test.cpp (and the
# label's *_support.cpp helpers) and registers each GoogleTest case with CTest
# under the label. In the ThreadSanitizer build only the TSAN files are
# compiled (and the executable is skipped when there are none).
function(softphone_test_suite library label)
  if(NOT SOFTPHONE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINK;TSAN;ENV" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${label})
  if(SOFTPHONE_TSAN)
    set(sources "")
    foreach(f IN LISTS ARG_TSAN)
      list(APPEND sources ${dir}/${f})
    endforeach()
    if(NOT sources)
      return()
    endif()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(f IN LISTS ARG_TSAN)
      if(NOT EXISTS ${dir}/${f})
        message(FATAL_ERROR "${dir}: TSAN lists ${f}, which does not exist")
      endif()
    endforeach()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_support.cpp)
  set(support "")
  if(helpers)
    set(support ${library}_${label}_support)
    softphone_test_support(${support} ${helpers} LINK ${ARG_LINK})
    target_include_directories(${support} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(exe ${library}_${label}_tests)
  add_executable(${exe} ${sources} $<TARGET_OBJECTS:softphone_test_resolver>)
  target_link_libraries(${exe} PRIVATE ${support} ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${exe} PRIVATE ${dir} ${CMAKE_CURRENT_SOURCE_DIR})
  softphone_test_defaults(${exe} ${dir})
  if("${library}_${label}" IN_LIST SOFTPHONE_UNITY_TESTS)
    softphone_unity(${exe} ${SOFTPHONE_UNITY_TEST_BATCH})
  endif()
  if(ARG_ENV)
    # Through env(1) as the executable's launcher, so the test listing at
    # discovery sees the same environment as the tests.
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "env;${ARG_ENV}")
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label})
endfunction()
